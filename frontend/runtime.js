"use strict";

// The servers page: server list and editor, each server's clients with their
// policy editor, and the client export dialog.

const runtimeState = {
  session: null,
  serial: 0, // counts session changes, so late replies can be told apart
  view: null, // the last "status" reply
  etag: "", // the server's tag of that reply
  unavailable: false,
  editor: null, // null or { kind: "server" | "clients" | "policy", ... }
  exporting: null, // { client, config, png, server }
  refreshing: false,
  refreshTimer: 0, // the periodic refresh (a test stops it to run refreshes itself)
};

const FIRST_SERVER_PORT = 51820;
// Clients shown at once in a server's list; the filter finds the others.
const CLIENTS_PAGE_SIZE = 50;
const BASE64_RULE = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function runtimeCan(capability, serverName) {
  const session = runtimeState.session;
  if (!session) return false;
  if (hasCapability(session, "admin.full")) return true;
  if (!hasCapability(session, capability)) return false;
  const scope = session.scope || {};
  if (!serverName) return scope.mode === "all" || (scope.mode === "owned" && capability === "servers.create");
  if (scope.mode === "all") return true;
  if (scope.mode === "owned") {
    const server = runtimeServer(serverName);
    return Boolean(server) && server.owner === session.username;
  }
  if (scope.mode === "selected") return (scope.server_ids || []).includes(serverName);
  return false;
}

function runtimeServer(name) {
  const servers = (runtimeState.view && runtimeState.view.servers) || {};
  return Object.prototype.hasOwnProperty.call(servers, name) ? servers[name] : null;
}

function runtimeElements() {
  return {
    page: $("page-servers"),
    add: $("server-create"),
    note: $("runtime-unavailable"),
    list: $("server-list"),
    area: $("server-editor"),
    dialog: $("export-dialog"),
    config: $("export-config"),
    qr: $("export-qr"),
    qrError: $("export-qr-error"),
    status: $("export-status"),
  };
}

// ---- Loading and the list ----

function showRuntimeSession(session) {
  runtimeState.session = session || null;
  runtimeState.serial += 1;
  runtimeState.view = null;
  runtimeState.etag = "";
  runtimeState.unavailable = false;
  closeServerArea();
  closeExport();
  renderRuntime();
}

async function loadRuntime() {
  if (!sessionActive(runtimeState.session)) return;
  try {
    takeRuntimeView(await apiIfChanged("/api/runtime", ""));
  } catch (failure) {
    if (errorCode(failure) !== "RUNTIME_UNAVAILABLE") throw failure;
    runtimeState.view = null;
    runtimeState.etag = "";
    runtimeState.unavailable = true;
  }
  renderRuntime();
}

function takeRuntimeView(read) {
  runtimeState.view = read.data;
  runtimeState.etag = read.etag;
  runtimeState.unavailable = false;
}

// A value the daemon sends shows the locale's text for it when there is one.
function transportText(transport) {
  const key = "transport_" + transport;
  return hasText(key) ? t(key) : String(transport || "");
}

function serverMeta(server) {
  const input = server.input || {};
  const uplink = server.active_uplink_id || server.uplink_id || t("system_routes");
  return [transportText(input.transport), input.client_network, uplink, t(server.active ? "running" : "stopped")].join(
    " · ",
  );
}

function serverButtons(name, server) {
  const buttons = [];
  if (runtimeCan("clients.read", name)) buttons.push(rowButton("clients", name, () => openClients(name)));
  if (runtimeCan("servers.manage", name)) {
    if (server.autostart) {
      buttons.push(rowButton("restart", name, () => serverAction({ action: "server-restart", server_id: name })));
    } else {
      buttons.push(
        rowButton(server.enabled ? "disable" : "enable", name, () =>
          serverAction({ action: "server-toggle", server_id: name, enabled: !server.enabled }),
        ),
      );
    }
    buttons.push(rowButton("edit", name, () => openServerEditor(name)));
    if (!server.enabled && !server.autostart) {
      buttons.push(
        rowButton(
          "delete",
          name,
          () => {
            if (confirm(t("confirm_delete"))) serverAction({ action: "server-delete", server_id: name });
          },
          { className: "danger" },
        ),
      );
    }
  }
  return buttons;
}

// What the daemon found wrong with a server (an unreadable record, a plan
// that does not compile): its clients are shut out until it is mended.
function brokenRecords() {
  return (runtimeState.view && runtimeState.view.broken_records) || [];
}

function serverFaults(name) {
  return brokenRecords()
    .filter((record) => record.server === name)
    .map((record) =>
      node(
        "p",
        { className: "note warning server-fault" },
        filledText("server_fault", { reason: t(record.code), file: String(record.file || "") }),
      ),
    );
}

function serverCard(name, server) {
  // An autostarted server has neither stop nor delete: say how to get there.
  const hint =
    server.autostart && runtimeCan("servers.manage", name)
      ? control("p", { key: "server_autostart_hint" }, { className: "help autostart-hint" })
      : null;
  return node(
    "div",
    { className: "card server", dataset: { server: name } },
    node("strong", { className: "card-title" }, name),
    node("div", { className: "meta" }, serverMeta(server)),
    ...serverFaults(name),
    node("div", { className: "actions" }, serverButtons(name, server)),
    hint,
  );
}

// A server the listing leaves out because its record does not read.
function brokenServerCard(name) {
  return node(
    "div",
    { className: "card server broken", dataset: { server: name } },
    node("strong", { className: "card-title" }, name),
    ...serverFaults(name),
  );
}

function renderRuntime() {
  const parts = runtimeElements();
  if (!parts.list) return;
  const servers = (runtimeState.view && runtimeState.view.servers) || {};
  const names = Object.keys(servers);
  const shown = sessionActive(runtimeState.session);
  parts.note.hidden = !(shown && runtimeState.unavailable);
  const unlisted = brokenRecords()
    .map((record) => record.server)
    .filter((name, index, all) => name && !Object.hasOwn(servers, name) && all.indexOf(name) === index);
  const items = [
    ...names.map((name) => ({ key: name, signature: serverSignature(name, servers[name]), name })),
    ...unlisted.map((name) => ({ key: "broken:" + name, signature: faultSignature(name), name, broken: true })),
  ];
  if (shown && runtimeState.view && names.length === 0) items.push({ key: "", signature: locale(), name: null });
  syncList(parts.list, items, (item) => {
    if (item.name === null) return control("p", { key: "no_servers" }, { className: "note" });
    return item.broken ? brokenServerCard(item.name) : serverCard(item.name, servers[item.name]);
  });
  parts.add.hidden = Boolean(runtimeState.editor);
  setDisabled(parts.add, !runtimeState.view || !runtimeCan("servers.create"));
  if (runtimeState.editor && runtimeState.editor.revalidate) runtimeState.editor.revalidate();
}

// Everything a server's card shows, as text: the card is rebuilt when it changes.
function serverSignature(name, server) {
  return JSON.stringify([
    locale(),
    server.input && server.input.transport,
    server.input && server.input.client_network,
    server.active_uplink_id,
    server.uplink_id,
    server.active,
    server.enabled,
    server.autostart,
    server.owner,
    runtimeCan("clients.read", name),
    runtimeCan("servers.manage", name),
    faultSignature(name),
  ]);
}

function faultSignature(name) {
  return JSON.stringify([locale(), brokenRecords().filter((record) => record.server === name)]);
}

function viewRevision() {
  return runtimeState.view ? runtimeState.view.revision : 0;
}

// A change carries the revision its editor's data was read at (the current
// view's when none is given), so the daemon refuses it when that is stale.
function runtimeCall(mutation, revision) {
  return api("/api/runtime", { revision: revision === undefined ? viewRevision() : revision, ...mutation });
}

function staleRevision(failure) {
  return errorCode(failure) === "STALE_REVISION";
}

function serverAction(mutation) {
  foreground(async () => {
    try {
      await runtimeCall(mutation);
    } catch (failure) {
      // The cards were drawn from an older view: show the current one.
      if (staleRevision(failure)) await loadRuntime();
      throw failure;
    }
    await loadRuntime();
  });
}

// ---- Editor area ----

function openServerArea(editor, content) {
  const parts = runtimeElements();
  runtimeState.editor = editor;
  parts.area.replaceChildren(content);
  parts.area.hidden = false;
  parts.add.hidden = true;
  reveal(parts.area);
}

function closeServerArea() {
  const parts = runtimeElements();
  const closed = runtimeState.editor;
  runtimeState.editor = null;
  if (!parts.area) return;
  const hadFocus = parts.area.contains(document.activeElement);
  parts.area.querySelectorAll("button").forEach((element) => changeTests.delete(element));
  parts.area.replaceChildren();
  parts.area.hidden = true;
  parts.add.hidden = false;
  // The keyboard goes back to the server the area was about, else to "new server".
  if (hadFocus) focusAfterLock(serverCardControl(closed && closed.name) || parts.add);
}

function serverCardControl(name) {
  if (!name) return null;
  const card = runtimeElements().list.querySelector(`.card.server[data-server="${CSS.escape(name)}"]`);
  return card ? card.querySelector("button") : null;
}

// ---- Defaults of a new server ----

function firstFreePort(ports) {
  const used = new Set((ports || []).filter((use) => use.protocol === "udp").map((use) => use.port));
  for (let port = FIRST_SERVER_PORT; port <= 65535; port++) if (!used.has(port)) return String(port);
  for (let port = 1024; port < FIRST_SERVER_PORT; port++) if (!used.has(port)) return String(port);
  return "";
}

// The IPv4 networks in use, for a server named editedName (empty for a new one).
function networksInUse(editedName) {
  const view = runtimeState.view || {};
  const texts = [];
  Object.entries(view.servers || {}).forEach(([name, server]) => {
    if (name !== editedName && server.input) texts.push(server.input.client_network);
  });
  (view.interfaces || []).forEach((face) => {
    if (face.name !== editedName) texts.push(...(face.addresses || []));
  });
  return texts.map(parseIPv4Network).filter(Boolean);
}

function firstFreeNetwork(editedName) {
  const used = networksInUse(editedName);
  for (let second = 77; second <= 254; second++) {
    const candidate = parseIPv4Network("10." + second + ".0.0/24");
    if (!used.some((network) => networksOverlap(network, candidate))) {
      return { server: "10." + second + ".0.1/24", network: "10." + second + ".0.0/24" };
    }
  }
  return { server: "", network: "" };
}

function listenAddresses(stored) {
  const choices = [{ value: "0.0.0.0", label: t("all_ipv4"), key: "all_ipv4" }];
  ((runtimeState.view && runtimeState.view.interfaces) || []).forEach((face) => {
    (face.addresses || []).forEach((cidr) => {
      const address = String(cidr).split("/")[0];
      const parsed = parseIPv4Network(address);
      if (parsed) choices.push({ value: address, label: address + " (" + face.name + ")" });
    });
  });
  if (stored && !choices.some((choice) => choice.value === stored)) choices.push({ value: stored, label: stored });
  return choices;
}

// ---- Group choices shared by the server and client editors ----

function groupChoices(chosen) {
  const groups = policyState.catalog ? sortedGroups() : [];
  const known = new Set(groups.map((group) => group.id));
  const choices = groups.map((group) => ({ id: group.id, label: group.name }));
  (chosen || []).forEach((id) => {
    if (!known.has(id)) choices.push({ id, label: id });
  });
  return choices;
}

function groupBoxes(chosen) {
  const boxes = groupChoices(chosen).map((choice) =>
    checkbox({ text: choice.label }, { value: choice.id, checked: (chosen || []).includes(choice.id) }),
  );
  const container = node(
    "div",
    { className: "choices" },
    boxes.map((box) => box.label),
  );
  const checked = () => boxes.filter((box) => box.input.checked).map((box) => box.input.value);
  return { container, boxes, checked };
}

// ---- Server editor ----

// The server form's fields in the order of the form, each with its label.
const SERVER_FIELD_LABELS = {
  name: "object_name",
  listen_port: "listen_port",
  published_endpoint: "public_endpoint",
  server_address: "server_address",
  client_network: "client_network",
  dns: "client_dns",
  groups: "network_groups",
};

// A port another server listens on: the daemon would refuse it.
function portHeldByOtherServer(port, editedName) {
  const servers = (runtimeState.view && runtimeState.view.servers) || {};
  return Object.entries(servers).some(
    ([name, server]) => name !== editedName && server.input && Number(server.input.listen_port) === port,
  );
}

function listenPortIssue(port, editedName) {
  if (!(port >= 1 && port <= 65535)) return "issue_listen_port";
  return portHeldByOtherServer(port, editedName) ? "issue_port_in_use" : null;
}

function clientNetworkIssue(clientNetwork, editedName) {
  if (!clientNetwork || clientNetwork.address !== clientNetwork.network) return "issue_client_network";
  const inUse = networksInUse(editedName).some((network) => networksOverlap(network, clientNetwork));
  return inUse ? "issue_network_in_use" : null;
}

function serverAddressIssue(serverAddress, clientNetwork) {
  if (!serverAddress || serverAddress.address === 0n) return "issue_server_address";
  const inside =
    !clientNetwork ||
    (serverAddress.prefix === clientNetwork.prefix && serverAddress.network === clientNetwork.network);
  return inside ? null : "issue_address_outside_network";
}

// What is wrong with each failing field: field name -> text key.
function serverFieldIssues(values, editedName) {
  const serverAddress = values.server_address.includes("/") ? parseIPv4Network(values.server_address) : null;
  const clientNetwork = values.client_network.includes("/") ? parseIPv4Network(values.client_network) : null;
  const endpoint = /^(.+):([0-9]{1,5})$/s.exec(values.published_endpoint);
  const port = /^[0-9]+$/.test(values.listen_port) ? Number(values.listen_port) : 0;
  const dns = values.dns
    .split(",")
    .map((entry) => entry.trim())
    .filter((entry) => entry !== "");
  const found = {
    name: NAME_RULE.test(values.name) ? null : "issue_name_rule",
    listen_port: listenPortIssue(port, editedName),
    published_endpoint: endpoint && Number(endpoint[2]) >= 1 && Number(endpoint[2]) <= 65535 ? null : "issue_endpoint",
    server_address: serverAddressIssue(serverAddress, clientNetwork),
    client_network: clientNetworkIssue(clientNetwork, editedName),
    dns: dns.every((entry) => !entry.includes("/") && parseNetworkOrNull(entry) !== null) ? null : "issue_dns",
    groups: values.group_ids.length > 0 ? null : "issue_groups_required",
  };
  return Object.fromEntries(Object.entries(found).filter(([, issue]) => issue));
}

// "Label: what is wrong", the way a failing field is named to the user.
function fieldIssueText(labelKey, issueKey) {
  return t(labelKey) + ": " + t(issueKey);
}

function parseNetworkOrNull(text) {
  try {
    return parseNetwork(text);
  } catch (failure) {
    return null;
  }
}

function serverRecord(values) {
  return {
    input: {
      name: values.name,
      transport: "wireguard",
      listen_address: values.listen_address,
      listen_port: Number(values.listen_port),
      server_address: values.server_address,
      client_network: values.client_network,
      published_endpoint: values.published_endpoint,
      dns: values.dns
        .split(",")
        .map((entry) => entry.trim())
        .filter((entry) => entry !== ""),
      client_isolation: true,
      internet_access: false,
    },
    uplink_id: "",
    backup_uplink_ids: [],
    defaults: {
      group_ids: values.group_ids,
      input_id: "input-networks",
      forward_id: "forward-networks",
      nat_id: "nat-masquerade",
    },
    autostart: values.autostart,
  };
}

function textInput(props) {
  return node("input", { type: "text", autocomplete: "off", spellcheck: false, ...props });
}

function openServerEditor(name) {
  const server = name ? runtimeServer(name) : null;
  const input = (server && server.input) || {};
  const defaults = server ? null : firstFreeNetwork("");
  const listen = node("select", { name: "listen_address" });
  listenAddresses(input.listen_address).forEach((choice) => {
    const option = appendOption(listen, choice.value, choice.label);
    // A text of the page follows the language while the editor is open.
    if (choice.key) option.dataset.i18n = choice.key;
  });
  listen.value = input.listen_address || "0.0.0.0";
  const fields = {
    name: textInput({
      name: "name",
      required: true,
      value: input.name || "",
      readOnly: Boolean(server),
    }),
    listen_address: listen,
    listen_port: textInput({
      name: "listen_port",
      inputMode: "numeric",
      value: server ? String(input.listen_port) : firstFreePort(runtimeState.view && runtimeState.view.ports),
    }),
    published_endpoint: textInput({
      name: "published_endpoint",
      required: true,
      value: input.published_endpoint || "",
      placeholder: "vpn.example.net:51820",
    }),
    server_address: textInput({ name: "server_address", value: server ? input.server_address : defaults.server }),
    client_network: textInput({ name: "client_network", value: server ? input.client_network : defaults.network }),
    dns: textInput({ name: "dns", value: server ? (input.dns || []).join(", ") : "1.1.1.1" }),
  };
  const autostart = checkbox("server_autostart", { checked: server ? Boolean(server.autostart) : true });
  const groups = groupBoxes(server && server.defaults ? server.defaults.group_ids : []);
  const groupSet = node(
    "fieldset",
    { className: "groups" },
    control("legend", { key: "network_groups" }),
    control("p", { key: "zund_network_help" }, { className: "help" }),
    groups.container,
  );
  const warning = node("p", { className: "warning", hidden: true });
  // Each failing field's text stands under it; by the buttons, a summary.
  const error = control("p", { key: "SERVER_FIELDS_INVALID" }, { className: "field-error", hidden: true });
  const saveWhy = saveReasonLine();
  const save = control("button", { key: server ? "apply_changes" : "add" }, { type: "submit" });
  const check = button("check_configuration", null, { className: "secondary" });
  const form = node(
    "form",
    { className: "server-form", noValidate: true },
    server
      ? node("h3", {}, control("span", { key: "edit_server" }), " · " + name)
      : control("h3", { key: "new_servers" }),
    field("object_name", fields.name),
    field("listen_address", fields.listen_address),
    field("listen_port", fields.listen_port),
    field("public_endpoint", fields.published_endpoint),
    field("server_address", fields.server_address),
    field("client_network", fields.client_network),
    field("client_dns", fields.dns),
    autostart.label,
    groupSet,
    warning,
    error,
    node("div", { className: "actions" }, save, check, button("cancel", closeServerArea, { className: "secondary" })),
    saveWhy,
  );

  const touched = new Set();
  let submitted = false;
  const peers = (server && server.peers) || [];
  const values = () => ({
    name: fields.name.value.trim(),
    listen_address: fields.listen_address.value,
    listen_port: fields.listen_port.value.trim(),
    published_endpoint: fields.published_endpoint.value.trim(),
    server_address: fields.server_address.value.trim(),
    client_network: fields.client_network.value.trim(),
    dns: fields.dns.value,
    autostart: autostart.input.checked,
    group_ids: groups.checked(),
  });
  const addressChanged = () =>
    Boolean(server) &&
    peers.length > 0 &&
    (values().server_address !== input.server_address || values().client_network !== input.client_network);
  const warningText = () => pluralText("server_address_change_warning", peers.length, { count: String(peers.length) });
  const marked = (key) => submitted || touched.has(key);
  const revalidate = () => {
    const issues = serverFieldIssues(values(), name || "");
    // Every failing field that was edited (all of them after a submit) is named.
    const shown = Object.keys(SERVER_FIELD_LABELS).filter((key) => key in issues && marked(key));
    Object.keys(SERVER_FIELD_LABELS).forEach((key) => {
      const text = shown.includes(key) ? fieldIssueText(SERVER_FIELD_LABELS[key], issues[key]) : "";
      if (key === "groups") showFieldIssue(groupSet, text, groups.container);
      else showFieldIssue(fields[key], text);
    });
    error.hidden = shown.length === 0;
    warning.hidden = !addressChanged();
    warning.textContent = warning.hidden ? "" : warningText();
    setSaveReason(saveWhy, unchangedButton(save) ? "save_unchanged" : "");
    return issues;
  };
  const firstInvalid = (issues) => {
    const key = Object.keys(SERVER_FIELD_LABELS).find((candidate) => candidate in issues);
    if (!key) return null;
    if (key !== "groups") return fields[key];
    return groups.boxes[0] ? groups.boxes[0].input : groupSet;
  };
  const checkFields = () => {
    submitted = true;
    const invalid = firstInvalid(revalidate());
    if (!invalid) return true;
    invalid.focus();
    invalid.scrollIntoView({ block: "center" });
    return false;
  };
  form.addEventListener("input", (event) => {
    touched.add(event.target.closest(".groups") ? "groups" : event.target.name);
    revalidate();
  });
  form.addEventListener("change", (event) => {
    touched.add(event.target.closest(".groups") ? "groups" : event.target.name);
    revalidate();
  });
  const editor = { kind: "server", name, revalidate, revision: viewRevision(), form };
  const send = async (mutation) => {
    try {
      await runtimeCall(mutation, editor.revision);
    } catch (failure) {
      if (staleRevision(failure)) await refreshStaleServerEditor(editor);
      throw failure;
    }
  };
  check.addEventListener("click", () => {
    if (!checkFields()) return;
    foreground(async () => {
      await send({ action: "server-preview", server_id: name || "", server: serverRecord(values()) });
      notice("SERVER_CHECKED");
    });
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!checkFields()) return;
    if (addressChanged() && !confirm(warningText())) return;
    const record = serverRecord(values());
    foreground(async () => {
      await send({ action: "server-preview", server_id: name || "", server: record });
      await send({ action: server ? "server-update" : "server-create", server_id: name || "", server: record });
      closeServerArea();
      await loadRuntime();
      focusAfterLock(serverCardControl(record.input.name) || runtimeElements().add);
      if (!server) notice("server_created", { name: record.input.name });
    });
  });
  openServerArea(editor, form);
  if (server) {
    const original = JSON.stringify(serverRecord(values()));
    trackChanges(form, save, () => (JSON.stringify(serverRecord(values())) === original ? original : "changed"));
  }
  revalidate();
  (server ? fields.published_endpoint : fields.name).focus();
}

// After a stale revision an edited server is filled again from the current
// view (or closed when it is gone); a new one keeps what was typed and is
// sent with the current revision, since it undoes nobody's change.
async function refreshStaleServerEditor(editor) {
  await loadRuntime();
  if (runtimeState.editor !== editor) return;
  if (!editor.name) editor.revision = viewRevision();
  else if (runtimeServer(editor.name)) openServerEditor(editor.name);
  else closeServerArea();
}

// ---- Clients ----

// Policy fields of a client: the replace-groups box and the group boxes.
function policyFields(policy) {
  const replace = checkbox("replace_groups", { checked: Boolean(policy && policy.groups_mode === "replace") });
  const groups = groupBoxes(policy && policy.groups_mode === "replace" ? policy.group_ids : []);
  const container = node("div", { className: "policy" }, replace.label, groups.container);
  const record = () =>
    replace.input.checked
      ? { groups_mode: "replace", group_ids: groups.checked() }
      : { groups_mode: "inherit", group_ids: [] };
  const valid = () => !replace.input.checked || groups.checked().length > 0;
  const issue = () => (valid() ? "" : "issue_groups_required");
  const sync = () => groups.boxes.forEach((box) => setDisabled(box.input, !replace.input.checked));
  replace.input.addEventListener("change", sync);
  sync();
  return { container, record, valid, issue, sync };
}

function clientButton(serverName, peer) {
  const open = rowButton("show_profile", peer.name, () => exportClient(serverName, peer.name), {
    className: "client-open",
  });
  setDisabled(open, !runtimeCan("clients.export", serverName));
  const row = node(
    "li",
    { className: "card client", dataset: { client: peer.name } },
    node(
      "div",
      { className: "client-identity" },
      node("strong", { className: "card-title" }, peer.name),
      peer.address ? node("span", { className: "meta" }, " · " + peer.address) : null,
    ),
  );
  const actions = node("div", { className: "actions" }, open);
  row.append(actions);
  if (runtimeCan("clients.manage", serverName)) {
    actions.append(
      rowButton("edit", peer.name, () => openClientPolicy(serverName, peer.name)),
      rowButton(
        "delete",
        peer.name,
        () => {
          if (confirm(t("confirm_delete"))) {
            clientAction({ action: "client-delete", server_id: serverName, client_id: peer.name }, serverName, {});
          }
        },
        { className: "danger" },
      ),
    );
  }
  return row;
}

// What the new-client form holds, to be put back after a failed create.
function clientDraft(name, policy) {
  return { name: name.value, policy: policy.record() };
}

// The new-client form; `names` gives the set of the server's client names
// now, `draft` what to put back after a failed create.
function newClientForm(serverName, names, draft) {
  const name = textInput({ name: "client_name", required: true });
  const policy = policyFields(draft ? draft.policy : null);
  if (draft) name.value = draft.name;
  const add = control("button", { key: "new_client" }, { type: "submit" });
  const why = saveReasonLine();
  const form = node(
    "form",
    { className: "client-new", noValidate: true },
    control("h4", { key: "new_client" }),
    field("client_name", name),
    policy.container,
    node("div", { className: "actions" }, add),
    why,
  );
  let edited = Boolean(draft);
  // Why the button is off: the first thing that keeps it so.
  const reason = () => {
    const wanted = name.value.trim();
    if (!NAME_RULE.test(wanted)) return ["client_name", "issue_name_rule"];
    if (names().has(wanted)) return ["client_name", "issue_client_exists"];
    return policy.valid() ? null : ["network_groups", policy.issue()];
  };
  const ready = () => reason() === null;
  const update = () => {
    const found = reason();
    setDisabled(add, found !== null);
    // A name that was typed and fails is marked and named under the field.
    const nameFails = Boolean(found && found[0] === "client_name" && edited && name.value !== "");
    showFieldIssue(name, nameFails ? fieldIssueText(...found) : "");
    setSaveReasonText(why, found && !nameFails ? fieldIssueText(...found) : "");
  };
  form.addEventListener("input", (event) => {
    if (event.target === name) edited = true;
    update();
  });
  form.addEventListener("change", update);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!ready()) return;
    const created = name.value.trim();
    const typed = clientDraft(name, policy);
    clientAction(
      { action: "client-create", server_id: serverName, client_id: created, client: policy.record() },
      serverName,
      {
        // Done: the form is ready for the next client.
        done: () => {
          name.value = "";
          update();
          focusAfterLock(name);
          notice("client_created", { name: created });
        },
        failed: () => openClients(serverName, typed),
      },
    );
  });
  update();
  return { form, update, name };
}

// What a client's row shows: it is rebuilt only when this changes.
function clientSignature(serverName, peer) {
  return JSON.stringify([
    locale(),
    peer.name,
    peer.address,
    runtimeCan("clients.export", serverName),
    runtimeCan("clients.manage", serverName),
  ]);
}

function clientMatches(peer, needle) {
  if (!needle) return true;
  return (
    String(peer.name).toLowerCase().includes(needle) ||
    String(peer.address || "")
      .toLowerCase()
      .includes(needle)
  );
}

// A server's clients: the new-client form first, then one page of the list
// (filtered by name or address). The view stays open across reloads of the
// servers view and follows them: rows that did not change stay as they are,
// and so does what was typed. draft: the new-client form's values to put
// back when the view is built again (after a failed create, or a sign-in).
function openClients(serverName, draft) {
  const open = runtimeState.editor;
  if (open && open.kind === "clients" && open.name === serverName) return open.revalidate();
  const server = runtimeServer(serverName);
  if (!server) return closeServerArea();
  const state = { filter: "", page: 0 };
  const peers = () => (runtimeServer(serverName) || {}).peers || [];
  const names = () => new Set(peers().map((peer) => peer.name));
  const creator = runtimeCan("clients.manage", serverName) ? newClientForm(serverName, names, draft) : null;
  const filter = node("input", { type: "search", name: "client_filter", autocomplete: "off", spellcheck: false });
  const range = node("p", { className: "help list-range", attributes: { "aria-live": "polite" } });
  const empty = node("p", { className: "note", hidden: true });
  const list = node("ul", { className: "list clients" });
  const previous = button("page_previous", () => turnPage(-1), { className: "secondary" });
  const next = button("page_next", () => turnPage(1), { className: "secondary" });
  const pager = node("div", { className: "actions pager" }, previous, next);
  const tools = node("div", { className: "list-tools" }, field("clients_filter", filter), range);
  const view = node(
    "div",
    { className: "clients-view" },
    node("h3", {}, serverName + " · ", control("span", { key: "clients" })),
    creator ? creator.form : null,
    tools,
    empty,
    list,
    pager,
    node("div", { className: "actions" }, button("close", closeServerArea, { className: "secondary" })),
  );
  const render = () => {
    if (!runtimeServer(serverName)) return closeServerArea();
    const all = peers();
    const needle = state.filter.trim().toLowerCase();
    const found = needle ? all.filter((peer) => clientMatches(peer, needle)) : all;
    const pages = Math.max(1, Math.ceil(found.length / CLIENTS_PAGE_SIZE));
    state.page = Math.min(state.page, pages - 1);
    const first = state.page * CLIENTS_PAGE_SIZE;
    const shown = found.slice(first, first + CLIENTS_PAGE_SIZE);
    syncList(
      list,
      shown.map((peer) => ({ key: peer.name, signature: clientSignature(serverName, peer), peer })),
      (item) => clientButton(serverName, item.peer),
    );
    // The tools matter only once there is more than one page to look through.
    tools.hidden = all.length <= CLIENTS_PAGE_SIZE && !needle;
    pager.hidden = found.length <= CLIENTS_PAGE_SIZE;
    range.textContent =
      found.length === 0
        ? ""
        : filledText("clients_range", {
            first: String(first + 1),
            last: String(first + shown.length),
            count: String(found.length),
          });
    empty.hidden = found.length > 0;
    empty.textContent = t(all.length === 0 ? "no_clients" : "no_matching_clients");
    setDisabled(previous, state.page === 0);
    setDisabled(next, state.page >= pages - 1);
    if (creator) creator.update();
  };
  // At the first or the last page the pressed button goes off: the other one takes the focus.
  const turnPage = (step) => {
    const pressed = step < 0 ? previous : next;
    state.page += step;
    render();
    if (pressed.hasAttribute("disabled")) (step < 0 ? next : previous).focus();
  };
  filter.addEventListener("input", () => {
    state.filter = filter.value;
    state.page = 0;
    render();
  });
  openServerArea({ kind: "clients", name: serverName, revalidate: render, form: creator && creator.form }, view);
  render();
  const first = [creator && creator.name, filter, list.querySelector("button")].find(focusable);
  if (first) focusAfterLock(first);
}

// kept: { revision, policy } to reopen with what was chosen after a failure.
function openClientPolicy(serverName, clientName, kept) {
  const server = runtimeServer(serverName);
  if (!server) return closeServerArea();
  if (!(server.peers || []).some((peer) => peer.name === clientName)) return openClients(serverName);
  const stored = (server.clients || {})[clientName] || { groups_mode: "inherit", group_ids: [] };
  const revision = kept ? kept.revision : viewRevision();
  const policy = policyFields((kept && kept.policy) || stored);
  const save = control("button", { key: "save" }, { type: "submit" });
  const why = saveReasonLine();
  const form = node(
    "form",
    { className: "client-policy", noValidate: true },
    node("h3", {}, serverName + " · " + clientName),
    control("p", { key: "client_policy" }, { className: "help" }),
    policy.container,
    node(
      "div",
      { className: "actions" },
      save,
      button("cancel", () => openClients(serverName), { className: "secondary" }),
    ),
    why,
  );
  const original = JSON.stringify(policyFields(stored).record());
  const update = () => {
    setDisabled(save, !policy.valid());
    if (!policy.valid()) setSaveReasonText(why, fieldIssueText("network_groups", policy.issue()));
    else setSaveReason(why, JSON.stringify(policy.record()) === original ? "save_unchanged" : "");
  };
  form.addEventListener("input", update);
  form.addEventListener("change", update);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!policy.valid()) return;
    const chosen = policy.record();
    clientAction(
      { action: "client-policy", server_id: serverName, client_id: clientName, client: chosen },
      serverName,
      {
        revision,
        // Stale: filled again from the current view; else what was chosen stays.
        failed: (failure) =>
          openClientPolicy(serverName, clientName, staleRevision(failure) ? null : { revision, policy: chosen }),
      },
    );
  });
  openServerArea({ kind: "policy", name: serverName, client: clientName, revalidate: update, form }, form);
  trackChanges(form, save, () => (JSON.stringify(policy.record()) === original ? original : "changed"));
  update();
}

// A client change; afterwards the view is read again and the clients view
// reopened, or on a failure what `failed` reopens (the clients view by default).
function clientAction(mutation, serverName, { revision, done, failed }) {
  foreground(async () => {
    try {
      await runtimeCall(mutation, revision);
    } catch (failure) {
      await loadRuntime();
      if (failed) failed(failure);
      else openClients(serverName);
      throw failure;
    }
    await loadRuntime();
    openClients(serverName);
    if (done) done();
  });
}

// The open editor area for the next sign-in, and putting it back. Its
// revision goes with it: a change meanwhile is refused, then shown.
function serverAreaDraft() {
  const editor = runtimeState.editor;
  if (!editor) return null;
  const { kind, name, client, revision, form } = editor;
  return { kind, server: name || "", client: client || "", revision, values: form ? formDraft(form) : {} };
}

function resumeServerArea(draft) {
  const server = String(draft.server || "");
  const known = server === "" || runtimeServer(server) !== null;
  if (!known || !runtimeState.view) return;
  const revision = Number(draft.revision) || 0;
  if (draft.kind === "server") {
    if (!runtimeCan(server ? "servers.manage" : "servers.create", server || undefined)) return;
    openServerEditor(server || null);
    runtimeState.editor.revision = revision;
  } else if (draft.kind === "clients" && runtimeCan("clients.read", server)) {
    openClients(server);
  } else if (draft.kind === "policy" && runtimeCan("clients.manage", server)) {
    openClientPolicy(server, String(draft.client || ""), { revision, policy: null });
  } else {
    return;
  }
  const editor = runtimeState.editor;
  if (editor && editor.kind === draft.kind) applyFormDraft(editor.form, draft.values);
}

// ---- Export dialog ----

// A QR image is shown only for standard base64 text; anything else would
// turn into a data URL of unknown content.
function qrImageSource(value) {
  if (typeof value !== "string" || value === "" || !BASE64_RULE.test(value)) return "";
  return "data:image/png;base64," + value;
}

// The dialog opens once the lock has ended, so that its controls can take the focus.
async function exportClient(serverName, clientName) {
  let reply = null;
  await foreground(async () => {
    reply = (await runtimeCall({ action: "client-export", server_id: serverName, client_id: clientName })) || {};
  });
  if (reply) openExport(serverName, clientName, reply);
}

function openExport(serverName, clientName, reply) {
  const parts = runtimeElements();
  const source = qrImageSource(reply.qr_png);
  runtimeState.exporting = {
    server: serverName,
    client: clientName,
    config: String(reply.config || ""),
    png: source ? reply.qr_png : "",
  };
  parts.config.value = runtimeState.exporting.config;
  parts.qr.hidden = !source;
  if (source) parts.qr.src = source;
  else parts.qr.removeAttribute("src");
  parts.qr.alt = clientName;
  $("export-client").textContent = clientName;
  parts.qrError.hidden = !reply.qr_error;
  parts.status.textContent = "";
  if (!parts.dialog.open) parts.dialog.showModal();
  $("export-download").focus();
}

function closeExport() {
  const parts = runtimeElements();
  const closed = runtimeState.exporting;
  runtimeState.exporting = null;
  if (!parts.dialog) return;
  parts.config.value = "";
  parts.qr.removeAttribute("src");
  parts.qr.hidden = true;
  parts.qrError.hidden = true;
  parts.status.textContent = "";
  $("export-client").textContent = "";
  if (parts.dialog.open) parts.dialog.close();
  // The keyboard goes back to the client's "Show profile".
  if (closed) focusAfterLock(exportOpener(closed.client) || homeFocus());
}

function exportOpener(clientName) {
  const row = runtimeElements().area.querySelector(`.card.client[data-client="${CSS.escape(clientName)}"]`);
  return row ? row.querySelector(".client-open") : null;
}

function exportStatus(key) {
  runtimeElements().status.textContent = t(key);
}

function downloadExport() {
  const exporting = runtimeState.exporting;
  if (!exporting) return;
  const url = URL.createObjectURL(new Blob([exporting.config], { type: "text/plain" }));
  const link = node("a", { href: url, download: exporting.client + ".conf", hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function copyExportText() {
  const exporting = runtimeState.exporting;
  if (!exporting) return;
  try {
    await navigator.clipboard.writeText(exporting.config);
    exportStatus("copied");
  } catch (failure) {
    exportStatus("copy_failed");
  }
}

async function copyExportImage() {
  const exporting = runtimeState.exporting;
  if (!exporting || !exporting.png) return;
  try {
    const bytes = Uint8Array.from(atob(exporting.png), (character) => character.charCodeAt(0));
    await navigator.clipboard.write([new ClipboardItem({ "image/png": new Blob([bytes], { type: "image/png" }) })]);
    exportStatus("copied");
  } catch (failure) {
    exportStatus("copy_failed");
  }
}

// ---- Periodic refresh ----

function serversPageShown() {
  const page = runtimeElements().page;
  return Boolean(page) && !page.hidden;
}

// A server's clients view follows the data; an editor holds what is typed
// and is never refreshed under it.
function editorAllowsRefresh() {
  return !runtimeState.editor || runtimeState.editor.kind === "clients";
}

function refreshAllowed() {
  return (
    !runtimeState.refreshing &&
    !isBusy() &&
    sessionActive(runtimeState.session) &&
    document.visibilityState === "visible" &&
    serversPageShown() &&
    editorAllowsRefresh() &&
    !runtimeState.exporting
  );
}

// An unchanged view costs the server's 304: nothing is parsed or drawn.
async function refreshServers() {
  if (!refreshAllowed()) return;
  const serial = runtimeState.serial;
  runtimeState.refreshing = true;
  try {
    const read = await apiIfChanged("/api/runtime", runtimeState.etag);
    if (serial !== runtimeState.serial || isBusy() || !editorAllowsRefresh() || runtimeState.exporting) return;
    if (!read) return;
    const list = runtimeElements().list;
    if (list.contains(document.activeElement)) return;
    takeRuntimeView(read);
    renderRuntime();
  } catch (failure) {
    const code = errorCode(failure);
    if (serial === runtimeState.serial && (code === "UNAUTHORIZED" || code === "FORBIDDEN")) showSession(null);
  } finally {
    runtimeState.refreshing = false;
  }
}

function setupRuntime() {
  const parts = runtimeElements();
  if (!parts.list) return;
  parts.add.addEventListener("click", () => openServerEditor(null));
  $("export-download").addEventListener("click", downloadExport);
  $("export-copy").addEventListener("click", copyExportText);
  $("export-close").addEventListener("click", closeExport);
  parts.qr.addEventListener("click", copyExportImage);
  parts.qr.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      copyExportImage();
    }
  });
  // Escape closes the dialog through its cancel event.
  parts.dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeExport();
  });
  runtimeState.refreshTimer = setInterval(refreshServers, 10000);
}

setupRuntime();
