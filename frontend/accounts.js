"use strict";

// Session loading and the administration of management accounts on the users
// page.

// ---- Session loading ----

async function loadSession() {
  const session = await api("/api/session");
  showSession(session);
  if (hasCapability(session, "admin.full") && !session.must_change) {
    accountsState.catalog = await api("/api/access-catalog");
    buildCapabilityChoices();
    await loadAccounts();
  }
  if (typeof loadPolicy === "function") await loadPolicy();
  if (typeof loadRuntime === "function") await loadRuntime();
  if (typeof loadRoutes === "function") await loadRoutes();
}

// ---- Accounts ----

const accountsState = {
  session: null,
  list: null, // { revision, accounts }
  catalog: null, // { capabilities, presets, dependencies }
  editing: null, // null, { fresh: true } or the AccountView being edited
  deleting: null,
  editingRevision: 0, // the list revision the editor's values were read at
  touched: new Set(), // the editor's fields edited so far; "*" after a submit
};

const CAPABILITY_KEY = (capability) => "cap_" + capability.replaceAll(".", "_");
const PRESETS = ["read", "clients", "servers", "full", "custom"];

function accountElements() {
  return {
    section: $("admin-section"),
    list: $("account-list"),
    add: $("account-new"),
    editor: $("account-editor"),
    form: $("account-editor"),
    title: $("account-editor-title"),
    name: $("account-username"),
    password: $("account-password"),
    repeat: $("account-repeat"),
    disabled: $("account-disabled"),
    preset: $("account-preset"),
    capabilities: $("account-capabilities"),
    scope: $("account-scope"),
    servers: $("account-servers"),
    scopeEmpty: $("account-scope-empty"),
    save: $("account-save"),
    deletePanel: $("account-delete"),
    deleteName: $("account-delete-name"),
  };
}

// The editor's fields, built once into the page's editor form.
function buildAccountEditor(form) {
  const input = (props) => node("input", { autocomplete: "off", spellcheck: false, ...props });
  form.replaceChildren(
    control("h3", { key: "account_editor" }, { id: "account-editor-title" }),
    field("username", input({ id: "account-username", autocapitalize: "off" })),
    node(
      "label",
      { className: "field" },
      control("span", { key: "account_password" }, { id: "account-password-label" }),
      input({ id: "account-password", type: "password", autocomplete: "new-password" }),
    ),
    field("repeat_password", input({ id: "account-repeat", type: "password", autocomplete: "new-password" })),
    checkbox("account_disabled", { id: "account-disabled" }).label,
    field("role_preset", node("select", { id: "account-preset" })),
    node(
      "fieldset",
      { className: "choices-set" },
      control("legend", { key: "privileges" }),
      control("p", { key: "cap_dependencies_help" }, { className: "help" }),
      node("div", { id: "account-capabilities", className: "choices" }),
      node("p", { id: "account-access-issue", className: "field-error field-issue", hidden: true }),
    ),
    field("server_scope", node("select", { id: "account-scope" })),
    node("div", { id: "account-servers", className: "choices", hidden: true }),
    control("p", { key: "scope_empty" }, { id: "account-scope-empty", className: "note", hidden: true }),
    node(
      "div",
      { className: "actions" },
      control("button", { key: "save" }, { type: "submit", id: "account-save" }),
      button("cancel", null, { id: "account-cancel", className: "secondary" }),
    ),
    node("p", { id: "account-save-reason", className: "help save-reason", hidden: true }),
  );
}

function showAdministration(session) {
  accountsState.session = session || null;
  const parts = accountElements();
  const admin = hasCapability(session, "admin.full") && !session.must_change;
  if (parts.section) parts.section.hidden = !admin;
  if (!admin) {
    accountsState.list = null;
    accountsState.catalog = null;
    accountsState.editing = null;
    accountsState.deleting = null;
    clearChildren(parts.list);
    clearChildren(parts.capabilities);
  }
  closeAccountEditor();
  closeAccountDelete();
}

async function loadAccounts() {
  accountsState.list = await api("/api/accounts");
  renderAccounts();
}

function scopeText(scope) {
  const mode = (scope && scope.mode) || "all";
  const text = builtText("scope_", mode);
  if (mode !== "selected") return text;
  const ids = (scope.server_ids || []).join(", ");
  return ids ? text + ": " + ids : text;
}

function accountStateKey(account) {
  if (account.protected) return "account_protected";
  return account.disabled ? "account_disabled" : "account_enabled";
}

function accountCard(account) {
  const access = account.access || {};
  const capabilities = (access.capabilities || []).map((capability) => t(CAPABILITY_KEY(capability))).join(", ");
  const actions = account.protected
    ? null
    : node(
        "div",
        { className: "actions" },
        rowButton("edit", account.username, () => openAccountEditor(account)),
        rowButton("delete", account.username, () => openAccountDelete(account), { className: "danger" }),
      );
  return node(
    "div",
    { className: "card account", dataset: { account: account.username } },
    node("strong", { className: "card-title" }, account.username),
    node("span", { className: "badge" }, t(accountStateKey(account))),
    node("div", { className: "meta" }, scopeText(access.scope)),
    node("div", { className: "meta" }, capabilities),
    actions,
  );
}

function renderAccounts() {
  const parts = accountElements();
  if (!parts.list) return;
  const accounts = (accountsState.list && accountsState.list.accounts) || [];
  parts.list.replaceChildren(...accounts.map(accountCard));
}

function refreshAccountsLanguage() {
  renderAccounts();
  if (accountsState.editing) validateAccount();
}

function buildCapabilityChoices() {
  const parts = accountElements();
  if (!parts.capabilities || !accountsState.catalog) return;
  const boxes = (accountsState.catalog.capabilities || []).map((capability) => {
    const box = checkbox(CAPABILITY_KEY(capability), { value: capability, name: "capability" });
    box.input.addEventListener("click", () => capabilityClicked(box.input));
    return box.label;
  });
  parts.capabilities.replaceChildren(...boxes);
  if (parts.preset && parts.preset.options.length === 0) {
    PRESETS.forEach((preset) => parts.preset.append(control("option", { key: "role_" + preset }, { value: preset })));
  }
}

function capabilityBoxes() {
  const parts = accountElements();
  return parts.capabilities ? [...parts.capabilities.querySelectorAll("input[type=checkbox]")] : [];
}

function checkedCapabilities() {
  return capabilityBoxes()
    .filter((box) => box.checked)
    .map((box) => box.value);
}

// Every capability that a checked one needs is checked and locked, unless
// admin.full is checked.
function applyDependencies() {
  const boxes = capabilityBoxes();
  const dependencies = (accountsState.catalog && accountsState.catalog.dependencies) || {};
  const full = boxes.some((box) => box.value === "admin.full" && box.checked);
  const needed = new Set();
  if (!full) {
    const pending = boxes.filter((box) => box.checked).map((box) => box.value);
    while (pending.length) {
      for (const dependency of dependencies[pending.pop()] || []) {
        if (!needed.has(dependency)) {
          needed.add(dependency);
          pending.push(dependency);
        }
      }
    }
  }
  boxes.forEach((box) => {
    if (needed.has(box.value)) box.checked = true;
    setDisabled(box, needed.has(box.value));
  });
}

function capabilityClicked(box) {
  const parts = accountElements();
  if (box.value === "admin.full" && box.checked) {
    capabilityBoxes().forEach((other) => {
      if (other !== box) other.checked = false;
    });
    parts.scope.value = "all";
  } else if (box.checked) {
    capabilityBoxes().forEach((other) => {
      if (other.value === "admin.full") other.checked = false;
    });
  }
  parts.preset.value = "custom";
  accountTouched();
}

function choosePreset(preset) {
  const parts = accountElements();
  const presets = (accountsState.catalog && accountsState.catalog.presets) || {};
  if (preset === "custom" || !presets[preset]) return;
  capabilityBoxes().forEach((box) => {
    box.checked = presets[preset].includes(box.value);
  });
  if (preset === "full") parts.scope.value = "all";
}

function serverChoiceNames(account) {
  const view = typeof runtimeState !== "undefined" && runtimeState.view ? runtimeState.view.servers || {} : {};
  const stored = (account && account.access && account.access.scope && account.access.scope.server_ids) || [];
  return [...new Set([...Object.keys(view), ...stored])].sort();
}

function renderServerChoices(account, chosen) {
  const parts = accountElements();
  const boxes = serverChoiceNames(account).map(
    (name) => checkbox({ text: name }, { value: name, name: "server", checked: chosen.includes(name) }).label,
  );
  parts.servers.replaceChildren(...boxes);
}

function chosenServers() {
  const parts = accountElements();
  return [...parts.servers.querySelectorAll("input:checked")].map((box) => box.value).sort();
}

function accountScope() {
  const mode = accountElements().scope.value;
  return { mode, server_ids: mode === "selected" ? chosenServers() : [] };
}

function accessIssue(capabilities, scope) {
  if (capabilities.length === 0) return "INVALID_ACCESS";
  if (capabilities.includes("admin.full") && (capabilities.length > 1 || scope.mode !== "all")) return "INVALID_ACCESS";
  if ((capabilities.includes("uplinks.manage") || capabilities.includes("policies.manage")) && scope.mode !== "all") {
    return "INVALID_ACCESS";
  }
  if (capabilities.includes("servers.create") && scope.mode === "selected") return "INVALID_ACCESS";
  return "";
}

// What fails, field by field: field -> the keys of its texts.
function accountIssues() {
  const parts = accountElements();
  const fresh = Boolean(accountsState.editing && accountsState.editing.fresh);
  const issues = {};
  if (!ACCOUNT_NAME_RULE.test(parts.name.value)) issues.name = ["INVALID_ACCOUNT"];
  const password = parts.password.value;
  // The rules the password breaks: this editor never asks for a current one.
  if (fresh || password !== "") {
    const broken = passwordIssues(password);
    if (broken.length > 0) issues.password = broken;
  }
  if (parts.repeat.value !== password) issues.repeat = ["MISMATCH"];
  const access = accessIssue(checkedCapabilities(), accountScope());
  if (access) issues.access = [access];
  return issues;
}

function accountFails() {
  return Object.keys(accountIssues()).length > 0;
}

const ACCOUNT_FIELDS = { name: "name", password: "password", repeat: "repeat" };

function accountFieldKey(element) {
  const parts = accountElements();
  const key = Object.keys(ACCOUNT_FIELDS).find((name) => parts[name] === element);
  return key || "access";
}

// The editor's change test: what saving an existing account would change.
function accountSnapshot() {
  const parts = accountElements();
  const scope = accountScope();
  return JSON.stringify([
    parts.password.value,
    parts.disabled.checked,
    sortedTexts(checkedCapabilities()),
    scope.mode,
    scope.mode === "selected" ? scope.server_ids : [],
  ]);
}

function validateAccount() {
  const parts = accountElements();
  if (!accountsState.editing || !parts.form) return;
  applyDependencies();
  const scope = parts.scope.value;
  parts.servers.hidden = scope !== "selected";
  parts.scopeEmpty.hidden = !(scope === "selected" && chosenServers().length === 0);
  const issues = accountIssues();
  const touched = accountsState.touched;
  const shown = Object.keys(issues).filter((key) => touched.has(key) || touched.has("*"));
  const text = (key) => (shown.includes(key) ? issues[key].map((code) => t(code)).join(" ") : "");
  Object.keys(ACCOUNT_FIELDS).forEach((key) => showFieldIssue(parts[key], text(key)));
  const access = $("account-access-issue");
  access.textContent = text("access");
  access.hidden = !text("access");
  const failing = Object.keys(issues).length > 0;
  setDisabled(parts.save, failing);
  editorSaveReason($("account-save-reason"), failing, shown.length === Object.keys(issues).length, parts.save);
}

function accountTouched(event) {
  accountsState.touched.add(event && event.target ? accountFieldKey(event.target) : "access");
  validateAccount();
}

function openAccountEditor(account) {
  const parts = accountElements();
  closeAccountDelete();
  const fresh = !account;
  accountsState.editing = fresh ? { fresh: true } : account;
  accountsState.editingRevision = accountsRevision();
  accountsState.touched = new Set();
  const access = (account && account.access) || {};
  const scope = access.scope || { mode: "all" };
  parts.title.dataset.i18n = fresh ? "account_new" : "account_editor";
  parts.title.textContent = t(parts.title.dataset.i18n);
  // Only an existing account has a password to keep.
  const passwordLabel = $("account-password-label");
  passwordLabel.dataset.i18n = fresh ? "password" : "account_password";
  passwordLabel.textContent = t(passwordLabel.dataset.i18n);
  parts.name.value = fresh ? "" : account.username;
  parts.name.readOnly = !fresh;
  parts.password.value = "";
  parts.repeat.value = "";
  parts.disabled.checked = Boolean(account && account.disabled);
  parts.scope.value = fresh ? "all" : scope.mode;
  renderServerChoices(account, fresh ? [] : scope.server_ids || []);
  if (fresh) {
    parts.preset.value = "read";
    choosePreset("read");
  } else {
    parts.preset.value = "custom";
    capabilityBoxes().forEach((box) => {
      box.checked = (access.capabilities || []).includes(box.value);
    });
  }
  parts.editor.hidden = false;
  if (parts.add) parts.add.hidden = true;
  if (fresh) resetChanges(parts.save);
  else trackChanges(parts.form, parts.save, accountSnapshot);
  validateAccount();
  reveal(parts.editor);
  (fresh ? parts.name : parts.password).focus();
}

function closeAccountEditor() {
  const parts = accountElements();
  accountsState.editing = null;
  if (!parts.editor) return;
  parts.editor.hidden = true;
  parts.password.value = "";
  parts.repeat.value = "";
  if (parts.add) parts.add.hidden = false;
  resetChanges(parts.save);
}

function openAccountDelete(account) {
  const parts = accountElements();
  closeAccountEditor();
  accountsState.deleting = account;
  parts.deleteName.textContent = account.username;
  parts.deletePanel.hidden = false;
  reveal(parts.deletePanel);
}

function closeAccountDelete() {
  const parts = accountElements();
  accountsState.deleting = null;
  if (parts.deletePanel) parts.deletePanel.hidden = true;
}

function accountsRevision() {
  return accountsState.list ? accountsState.list.revision : 0;
}

async function sendAccountChange(change, doneCode, revision) {
  const parts = accountElements();
  try {
    await api("/api/accounts", { revision: revision === undefined ? accountsRevision() : revision, ...change });
    closeAccountEditor();
    closeAccountDelete();
    await loadSession();
    notice(doneCode);
  } catch (failure) {
    if (errorCode(failure) === "STALE_REVISION") {
      closeAccountEditor();
      closeAccountDelete();
      await loadAccounts();
    }
    throw failure;
  } finally {
    parts.password.value = "";
    parts.repeat.value = "";
  }
}

function saveAccount(event) {
  event.preventDefault();
  const parts = accountElements();
  accountsState.touched.add("*");
  validateAccount();
  if (!accountsState.editing || accountFails()) return;
  const fresh = Boolean(accountsState.editing.fresh);
  const capabilities = checkedCapabilities();
  foreground(() =>
    sendAccountChange(
      {
        action: fresh ? "create" : "update",
        username: parts.name.value,
        password: parts.password.value,
        disabled: parts.disabled.checked,
        access: { capabilities, scope: accountScope() },
      },
      "ACCOUNT_SAVED",
      accountsState.editingRevision,
    ),
  );
}

function deleteAccount() {
  const account = accountsState.deleting;
  if (!account) return;
  foreground(() => sendAccountChange({ action: "delete", username: account.username }, "ACCOUNT_DELETED"));
}

// The open editor for the next sign-in (never its passwords), and putting it back.
function accountEditorDraft() {
  const editing = accountsState.editing;
  if (!editing) return null;
  const id = editing.fresh ? "" : editing.username;
  return { kind: "account", id, revision: accountsState.editingRevision, values: formDraft(accountElements().form) };
}

function resumeAccountEditor(draft) {
  if (!accountsState.list) return;
  const account = draft.id ? (accountsState.list.accounts || []).find((a) => a.username === draft.id) : null;
  if (draft.id && (!account || account.protected)) return;
  openAccountEditor(account || null);
  accountsState.editingRevision = Number(draft.revision) || 0;
  applyFormDraft(accountElements().form, draft.values);
}

function setupAccounts() {
  if (!$("account-editor")) return;
  buildAccountEditor($("account-editor"));
  const parts = accountElements();
  if (parts.scope.options.length === 0) {
    ["all", "owned", "selected"].forEach((mode) =>
      parts.scope.append(control("option", { key: "scope_" + mode }, { value: mode })),
    );
  }
  parts.add.addEventListener("click", () => openAccountEditor(null));
  parts.form.addEventListener("submit", saveAccount);
  parts.form.addEventListener("input", accountTouched);
  parts.form.addEventListener("change", accountTouched);
  parts.preset.addEventListener("change", () => {
    choosePreset(parts.preset.value);
    accountTouched();
  });
  $("account-cancel").addEventListener("click", closeAccountEditor);
  $("account-delete-confirm").addEventListener("click", deleteAccount);
  $("account-delete-cancel").addEventListener("click", closeAccountDelete);
}

setupAccounts();
