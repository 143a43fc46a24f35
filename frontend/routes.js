"use strict";

// The routes sub-pane of the settings page: the system's current routes,
// the manual static routes, their editor and the confirm-or-rollback window.

const routesState = {
  session: null,
  serial: 0,
  view: null, // the last "route-status" reply
  editing: null, // null, { fresh: true } or the route being edited
  editingRevision: 0, // the routes revision the editor's values were read at
  deleting: null,
  touched: new Set(),
  loading: false,
  nextTry: 0, // no automatic reload before this time (ms)
};

// Once the window has passed, the page asks again this often until the
// daemon's rollback shows.
const ROUTE_OVERDUE_RETRY_MS = 2000;

const ROUTE_SOURCES = {
  2: "route_source_kernel",
  3: "route_source_boot",
  4: "route_source_static",
  16: "route_source_dhcp",
  244: "routes_manual",
};
const CUSTOM_INTERFACE = "\u0000custom";
const ROUTE_NAME_LIMIT = 80;
const INTERFACE_NAME_LIMIT = 15;

function routesElements() {
  return {
    pane: $("routes-section"),
    refresh: $("routes-refresh"),
    current: $("routes-current-body"),
    list: $("route-list"),
    empty: $("routes-empty"),
    add: $("route-new"),
    pending: $("route-pending"),
    pendingText: $("route-pending-text"),
    confirm: $("route-confirm"),
    rollback: $("route-rollback"),
    editor: $("route-editor"),
    form: $("route-form"),
    title: $("route-editor-title"),
    name: $("route-name"),
    destination: $("route-destination"),
    mode: $("route-mode"),
    interfaceField: $("route-interface-field"),
    interface: $("route-interface"),
    customField: $("route-custom-field"),
    custom: $("route-custom"),
    gatewayField: $("route-gateway-field"),
    gateway: $("route-gateway"),
    metric: $("route-metric"),
    enabled: $("route-enabled"),
    errors: $("route-errors"),
    save: $("route-save"),
    saveReason: $("route-save-reason"),
    deletePanel: $("route-delete"),
    deleteName: $("route-delete-name"),
  };
}

// The editor's fields, built once into the page's editor section.
function buildRouteEditor(section) {
  const input = (props) => node("input", { type: "text", autocomplete: "off", spellcheck: false, ...props });
  const wrap = (id, ...children) => node("div", { id }, ...children);
  section.replaceChildren(
    node(
      "form",
      { id: "route-form", noValidate: true },
      control("h3", { key: "route_new" }, { id: "route-editor-title" }),
      field("object_name", input({ id: "route-name", name: "name" })),
      field(
        "route_destination",
        input({ id: "route-destination", name: "destination", placeholder: "192.168.50.0/24" }),
      ),
      field("route_mode", node("select", { id: "route-mode", name: "mode" })),
      wrap(
        "route-interface-field",
        field("route_device", node("select", { id: "route-interface", name: "interface" })),
      ),
      wrap("route-custom-field", field("route_custom_interface", input({ id: "route-custom", name: "custom" }))),
      wrap("route-gateway-field", field("route_gateway", input({ id: "route-gateway", name: "gateway" }))),
      field("route_metric", input({ id: "route-metric", name: "metric", inputMode: "numeric" })),
      checkbox("route_enabled", { id: "route-enabled", name: "enabled" }).label,
      control("p", { key: "route_apply_help" }, { className: "help" }),
      node("ul", {
        id: "route-errors",
        className: "field-error",
        hidden: true,
        attributes: { "aria-live": "assertive" },
      }),
      node(
        "div",
        { className: "actions" },
        control("button", { key: "save" }, { type: "submit", id: "route-save" }),
        button("cancel", null, { id: "route-cancel", className: "secondary" }),
      ),
      node("p", { id: "route-save-reason", className: "help save-reason", hidden: true }),
    ),
  );
}

function routesVisible(session) {
  return (
    sessionActive(session) &&
    session.scope &&
    session.scope.mode === "all" &&
    ["admin.full", "policies.read", "policies.manage"].some((capability) => hasCapability(session, capability))
  );
}

function routesMayChange() {
  return routesVisible(routesState.session) && runtimeCan("policies.manage");
}

function routesPending() {
  return Boolean(routesState.view && routesState.view.pending_until > 0);
}

function showRoutesSession(session) {
  routesState.session = session || null;
  routesState.serial += 1;
  routesState.view = null;
  closeRouteEditor();
  closeRouteDelete();
  renderRoutes();
}

async function loadRoutes() {
  if (!routesVisible(routesState.session)) return;
  routesState.view = await api("/api/runtime", { action: "route-status" });
  renderRoutes();
}

function routeSource(protocol) {
  const key = ROUTE_SOURCES[Number(protocol)];
  return key ? t(key) : String(protocol);
}

function routeState(route) {
  if (!route.type || route.type === "unicast") return t(route.available ? "route_active" : "route_exit_down");
  const key = "route_type_" + route.type;
  return hasText(key) ? t(key) : route.type;
}

function currentRow(route) {
  const cell = (text) => node("td", {}, text);
  return node(
    "tr",
    {},
    cell(route.destination),
    cell(route.gateway || "—"),
    cell(route.interface || "—"),
    cell(String(route.metric)),
    cell(routeSource(route.protocol)),
    cell(routeState(route)),
  );
}

function routeTarget(route) {
  return route.destination + " → " + (route.mode === "gateway" ? route.gateway : route.interface);
}

function routeCard(route) {
  const blocked = !routesMayChange() || routesPending();
  const edit = rowButton("edit", route.name, () => openRouteEditor(route));
  const remove = rowButton("delete", route.name, () => openRouteDelete(route), { className: "danger" });
  setDisabled(edit, blocked);
  setDisabled(remove, blocked);
  return node(
    "div",
    { className: "card route", dataset: { route: route.id } },
    node("strong", { className: "card-title" }, route.name),
    node("div", { className: "meta" }, routeTarget(route)),
    node("div", { className: "meta" }, t("route_metric") + " " + route.metric + " · " + t(route.status)),
    route.device ? node("div", { className: "meta" }, t("route_device") + " " + route.device) : null,
    node("div", { className: "actions" }, edit, remove),
  );
}

// Whole seconds left, rounded up: 0 only once the window has passed.
function pendingSeconds() {
  const left = Math.ceil(routesState.view.pending_until - Date.now() / 1000);
  return Math.max(0, left);
}

function pendingText() {
  const seconds = pendingSeconds();
  if (seconds === 0) return t("route_rolling_back");
  return pluralText("route_pending", seconds, { seconds: String(seconds) });
}

function renderPending() {
  const parts = routesElements();
  if (!parts.pending) return;
  const pending = routesPending();
  parts.pending.hidden = !pending;
  parts.pendingText.textContent = pending ? pendingText() : "";
  // Once the window has passed the daemon rolls the change back itself: a
  // confirm or rollback then would only meet a changed revision.
  const open = pending && pendingSeconds() > 0;
  setDisabled(parts.confirm, !open || !routesMayChange());
  setDisabled(parts.rollback, !open || !routesMayChange());
}

function renderRoutes() {
  const parts = routesElements();
  if (!parts.list) return;
  const view = routesState.view;
  parts.current.replaceChildren(...((view && view.current) || []).map(currentRow));
  const routes = (view && view.routes) || [];
  parts.list.replaceChildren(...routes.map(routeCard));
  parts.empty.hidden = !view || routes.length > 0;
  parts.add.hidden = Boolean(routesState.editing);
  setDisabled(parts.add, !view || !routesMayChange() || routesPending());
  renderPending();
  if (routesState.editing) validateRoute();
}

// ---- Editor ----

function interfaceChoices(stored) {
  const parts = routesElements();
  parts.interface.replaceChildren();
  appendOption(parts.interface, "", t("route_choose_interface")).dataset.i18n = "route_choose_interface";
  const faces = (routesState.view && routesState.view.interfaces) || [];
  faces.forEach((face) => {
    const addresses = (face.addresses || []).join(", ");
    appendOption(parts.interface, face.name, addresses ? face.name + " (" + addresses + ")" : face.name);
  });
  appendOption(parts.interface, CUSTOM_INTERFACE, t("route_custom_interface")).dataset.i18n = "route_custom_interface";
  const offered = faces.some((face) => face.name === stored);
  parts.interface.value = !stored ? "" : offered ? stored : CUSTOM_INTERFACE;
  parts.custom.value = stored && !offered ? stored : "";
}

function chosenInterface() {
  const parts = routesElements();
  return parts.interface.value === CUSTOM_INTERFACE ? parts.custom.value.trim() : parts.interface.value;
}

function routeRecord() {
  const parts = routesElements();
  const mode = parts.mode.value;
  return {
    id: routesState.editing && !routesState.editing.fresh ? routesState.editing.id : routesState.editing.newId,
    name: parts.name.value.trim(),
    destination: parts.destination.value.trim(),
    mode,
    interface: mode === "interface" ? chosenInterface() : "",
    gateway: mode === "gateway" ? parts.gateway.value.trim() : "",
    metric: /^[0-9]+$/.test(parts.metric.value.trim()) ? Number(parts.metric.value.trim()) : parts.metric.value.trim(),
    enabled: parts.enabled.checked,
  };
}

function outsideReserved(parsed) {
  return !ipv4Within(parsed, "127.0.0.0", 8) && !ipv4Within(parsed, "224.0.0.0", 4);
}

// One code per failing field, keyed by the field's name.
function routeIssues(route) {
  const issues = {};
  if (!validPolicyName(route.name)) issues.name = "ROUTE_INVALID_NAME";
  if (longerThan(route.name, ROUTE_NAME_LIMIT)) issues.name = { limit: ROUTE_NAME_LIMIT };
  const destination = route.destination.includes("/") ? parseIPv4Network(route.destination) : null;
  if (!destination || destination.address !== destination.network || !outsideReserved(destination)) {
    issues.destination = "ROUTE_INVALID_DESTINATION";
  }
  if (route.mode === "interface" && (!NAME_RULE.test(route.interface) || route.interface === "lo")) {
    issues.interface = longerThan(route.interface, INTERFACE_NAME_LIMIT)
      ? { limit: INTERFACE_NAME_LIMIT }
      : "ROUTE_INVALID_INTERFACE";
  }
  if (route.mode === "gateway") {
    const gateway = route.gateway.includes("/") ? null : parseIPv4Network(route.gateway);
    if (
      !gateway ||
      gateway.address === 0n ||
      ipv4Within(gateway, "127.0.0.0", 8) ||
      ipv4Within(gateway, "224.0.0.0", 3)
    ) {
      issues.gateway = "ROUTE_INVALID_GATEWAY";
    }
  }
  if (!Number.isInteger(route.metric) || route.metric < 0 || route.metric > 32765)
    issues.metric = "ROUTE_INVALID_METRIC";
  return issues;
}

function validateRoute() {
  const parts = routesElements();
  if (!routesState.editing) return;
  const mode = parts.mode.value;
  parts.interfaceField.hidden = mode !== "interface";
  parts.customField.hidden = !(mode === "interface" && parts.interface.value === CUSTOM_INTERFACE);
  parts.gatewayField.hidden = mode !== "gateway";
  const issues = routeIssues(routeRecord());
  const touched = routesState.touched;
  const shown = Object.entries(issues).filter(([key]) => touched.has(key) || touched.has("*"));
  // The texts stand together under the fields; each failing field is marked
  // and points at its own text.
  parts.errors.replaceChildren(
    ...shown.map(([key, issue]) => node("li", { id: "route-error-" + key }, routeIssueText(issue))),
  );
  parts.errors.hidden = shown.length === 0;
  const inputs = {
    name: [parts.name],
    destination: [parts.destination],
    interface: [parts.interface, parts.custom],
    gateway: [parts.gateway],
    metric: [parts.metric],
  };
  Object.entries(inputs).forEach(([key, elements]) => {
    const failing = shown.some(([name]) => name === key);
    elements.forEach((element) => {
      element.classList.toggle("invalid", failing);
      element.setAttribute("aria-invalid", failing ? "true" : "false");
      if (failing) element.setAttribute("aria-describedby", "route-error-" + key);
      else element.removeAttribute("aria-describedby");
    });
  });
  setDisabled(parts.save, Object.keys(issues).length > 0 || !routesMayChange() || routesPending());
  setSaveReason(parts.saveReason, routeSaveReason(issues, shown.length));
}

function routeIssueText(issue) {
  return typeof issue === "object" ? tooLongText(issue.limit) : t(issue);
}

// Why saving is off, the first that holds; the failing fields that were
// edited are named in the list above.
function routeSaveReason(issues, namedCount) {
  if (!routesMayChange()) return "save_no_right";
  if (routesPending()) return "route_save_pending";
  if (Object.keys(issues).length > namedCount) return "save_fix_fields";
  if (Object.keys(issues).length === 0 && unchangedButton(routesElements().save)) return "save_unchanged";
  return "";
}

function fieldKey(element) {
  return element === routesElements().custom ? "interface" : element.name;
}

function openRouteEditor(route) {
  const parts = routesElements();
  closeRouteDelete();
  const fresh = !route;
  routesState.editing = fresh ? { fresh: true, newId: "r-" + crypto.randomUUID() } : route;
  routesState.editingRevision = routesRevision();
  routesState.touched = new Set();
  parts.title.dataset.i18n = fresh ? "route_new" : "route_edit";
  parts.title.textContent = t(parts.title.dataset.i18n);
  parts.name.value = fresh ? "" : route.name;
  parts.destination.value = fresh ? "" : route.destination;
  parts.mode.value = fresh ? "interface" : route.mode;
  interfaceChoices(fresh ? "" : route.interface);
  parts.gateway.value = fresh ? "" : route.gateway;
  parts.metric.value = fresh ? "100" : String(route.metric);
  parts.enabled.checked = fresh ? true : Boolean(route.enabled);
  parts.editor.hidden = false;
  parts.add.hidden = true;
  if (fresh) resetChanges(parts.save);
  else trackChanges(parts.form, parts.save, () => JSON.stringify(routeRecord()));
  validateRoute();
  reveal(parts.editor);
  parts.name.focus();
}

function closeRouteEditor() {
  const parts = routesElements();
  routesState.editing = null;
  if (!parts.editor) return;
  parts.editor.hidden = true;
  parts.add.hidden = false;
  resetChanges(parts.save);
}

function openRouteDelete(route) {
  const parts = routesElements();
  closeRouteEditor();
  routesState.deleting = route;
  parts.deleteName.textContent = route.name;
  parts.deletePanel.hidden = false;
  reveal(parts.deletePanel);
}

function closeRouteDelete() {
  const parts = routesElements();
  routesState.deleting = null;
  if (parts.deletePanel) parts.deletePanel.hidden = true;
}

function routesRevision() {
  return routesState.view ? routesState.view.revision : 0;
}

// After a stale revision no editor keeps values older than the routes it
// would be sent with: an edited route is filled again from the current view
// (or closed when it is gone); a new one keeps what was typed.
function refreshStaleRouteEditor() {
  closeRouteDelete();
  const editing = routesState.editing;
  if (!editing) return;
  if (editing.fresh) {
    routesState.editingRevision = routesRevision();
    return;
  }
  const current = ((routesState.view && routesState.view.routes) || []).find((route) => route.id === editing.id);
  if (current) openRouteEditor(current);
  else closeRouteEditor();
}

// Every route action reloads the routes, also after a failure, so the page
// shows what the daemon holds. revision: the one the action's data was read at.
function routeAction(mutation, revision) {
  message("");
  foreground(async () => {
    try {
      await api("/api/runtime", { revision: revision === undefined ? routesRevision() : revision, ...mutation });
    } catch (failure) {
      await loadRoutes();
      if (errorCode(failure) === "STALE_REVISION") refreshStaleRouteEditor();
      throw failure;
    }
    await loadRoutes();
    closeRouteEditor();
    closeRouteDelete();
    if (typeof loadRuntime === "function") await loadRuntime();
  });
}

function saveRoute(event) {
  event.preventDefault();
  routesState.touched.add("*");
  validateRoute();
  const route = routeRecord();
  if (Object.keys(routeIssues(route)).length > 0 || !routesMayChange() || routesPending()) return;
  routeAction({ action: "route-save", route }, routesState.editingRevision);
}

// ---- The countdown and the reload after the window passed ----

async function routesTick() {
  if (!routesState.view) return;
  renderPending();
  const due = routesPending() && pendingSeconds() === 0;
  if (!due || isBusy() || document.visibilityState !== "visible" || routesState.loading) return;
  if (Date.now() < routesState.nextTry) return;
  routesState.nextTry = Date.now() + ROUTE_OVERDUE_RETRY_MS;
  routesState.loading = true;
  const serial = routesState.serial;
  try {
    const view = await api("/api/runtime", { action: "route-status" });
    if (serial !== routesState.serial) return;
    routesState.view = view;
    renderRoutes();
    // The window passed unconfirmed and the daemon undid the change.
    if (!routesPending()) notice("route_rolled_back", {}, "warning");
  } catch (failure) {
    if (serial === routesState.serial && errorCode(failure) === "UNAUTHORIZED") showSession(null);
  } finally {
    routesState.loading = false;
  }
}

// The open editor for the next sign-in, and putting it back.
function routeEditorDraft() {
  const editing = routesState.editing;
  if (!editing) return null;
  const id = editing.fresh ? "" : editing.id;
  return { kind: "route", id, revision: routesState.editingRevision, values: formDraft(routesElements().form) };
}

function resumeRouteEditor(draft) {
  if (!routesMayChange()) return;
  const route = draft.id ? ((routesState.view && routesState.view.routes) || []).find((r) => r.id === draft.id) : null;
  if (draft.id && !route) return;
  openRouteEditor(route || null);
  routesState.editingRevision = Number(draft.revision) || 0;
  applyFormDraft(routesElements().form, draft.values);
}

function setupRoutes() {
  if (!$("route-editor")) return;
  buildRouteEditor($("route-editor"));
  const parts = routesElements();
  if (parts.mode.options.length === 0) {
    ["interface", "gateway"].forEach((mode) =>
      parts.mode.append(control("option", { key: "route_via_" + mode }, { value: mode })),
    );
  }
  parts.add.addEventListener("click", () => openRouteEditor(null));
  parts.refresh.addEventListener("click", () => foreground(loadRoutes));
  parts.form.addEventListener("submit", saveRoute);
  const touched = (event) => {
    routesState.touched.add(fieldKey(event.target));
    validateRoute();
  };
  parts.form.addEventListener("input", touched);
  parts.form.addEventListener("change", touched);
  $("route-cancel").addEventListener("click", closeRouteEditor);
  parts.confirm.addEventListener("click", () => routeAction({ action: "route-confirm" }));
  parts.rollback.addEventListener("click", () => routeAction({ action: "route-rollback" }));
  $("route-delete-confirm").addEventListener("click", () => {
    if (routesState.deleting) routeAction({ action: "route-delete", route: { id: routesState.deleting.id } });
  });
  $("route-delete-cancel").addEventListener("click", closeRouteDelete);
  setInterval(routesTick, 1000);
}

setupRoutes();
