"use strict";

// The network-group list and editor on the settings page.

const policyState = {
  session: null,
  catalog: null, // { schema, revision, groups, profiles }
  writable: false,
  editing: null, // null, { fresh: true } or the group being edited
  editingRevision: 0, // the catalog revision the editor's text was read at
  deleting: null,
  touched: false,
};

const POLICY_NAME_LIMIT = 80;

function validPolicyName(name) {
  const text = String(name);
  return text.trim() !== "" && [...text].length <= POLICY_NAME_LIMIT && !/[\u0000-\u001f\u007f-\u009f]/.test(text);
}

function appendOption(select, value, label) {
  const option = node("option", { value }, label);
  select.append(option);
  return option;
}

function policyElements() {
  return {
    section: $("policy-section"),
    toggles: $("settings-switch"),
    groupsToggle: $("settings-groups-toggle"),
    routesToggle: $("settings-routes-toggle"),
    groupsPane: $("policy-section"),
    routesPane: $("routes-section"),
    list: $("policy-list"),
    empty: $("policy-empty"),
    add: $("policy-new"),
    editor: $("policy-editor"),
    form: $("policy-editor"),
    name: $("policy-name"),
    entries: $("policy-entries"),
    error: $("policy-error"),
    save: $("policy-save"),
    deletePanel: $("policy-delete"),
    deleteName: $("policy-delete-name"),
  };
}

function policyReadable(session) {
  return (
    sessionActive(session) &&
    ["admin.full", "policies.read", "policies.manage"].some((cap) => hasCapability(session, cap))
  );
}

function policyWritable(session) {
  if (!sessionActive(session)) return false;
  if (hasCapability(session, "admin.full")) return true;
  return hasCapability(session, "policies.manage") && session.scope && session.scope.mode === "all";
}

function showPolicySection(session) {
  policyState.session = session || null;
  policyState.catalog = null;
  policyState.writable = policyWritable(session);
  const parts = policyElements();
  if (!parts.section) return;
  parts.toggles.hidden = !policyReadable(session);
  closeGroupEditor();
  closeGroupDelete();
  renderGroups();
  showSettingsPane("groups");
}

function showSettingsPane(pane) {
  const parts = policyElements();
  const routesAllowed = typeof routesVisible === "function" && routesVisible(policyState.session);
  if (parts.routesToggle) parts.routesToggle.hidden = !routesAllowed;
  const routes = pane === "routes" && routesAllowed;
  parts.groupsPane.hidden = routes || !policyReadable(policyState.session);
  if (parts.routesPane) parts.routesPane.hidden = !routes;
  if (parts.groupsToggle) parts.groupsToggle.setAttribute("aria-pressed", String(!routes));
  if (parts.routesToggle) parts.routesToggle.setAttribute("aria-pressed", String(routes));
}

async function loadPolicy() {
  if (!policyReadable(policyState.session)) return;
  const reply = await api("/api/network-profiles");
  policyState.catalog = reply.catalog || null;
  renderGroups();
}

function sortedGroups() {
  const groups = Object.values((policyState.catalog && policyState.catalog.groups) || {});
  const collator = new Intl.Collator(document.documentElement.lang || undefined);
  return groups.sort((a, b) => collator.compare(a.name, b.name));
}

function groupCard(group) {
  const actions = policyState.writable
    ? node(
        "div",
        { className: "actions" },
        rowButton("edit", group.name, () => openGroupEditor(group)),
        rowButton("delete", group.name, () => openGroupDelete(group), { className: "danger" }),
      )
    : null;
  return node(
    "div",
    { className: "card group", dataset: { group: group.id } },
    node("strong", { className: "card-title" }, group.name),
    node("pre", { className: "entries" }, group.entries),
    actions,
  );
}

function renderGroups() {
  const parts = policyElements();
  if (!parts.list) return;
  const groups = policyState.catalog ? sortedGroups() : [];
  parts.list.replaceChildren(...groups.map(groupCard));
  parts.empty.hidden = !policyState.catalog || groups.length > 0;
  parts.add.hidden = !policyState.writable || Boolean(policyState.editing);
}

function refreshPolicyLanguage() {
  renderGroups();
  if (policyState.editing) validateGroup();
}

// groupIssue gives the first failing rule as { code, line }.
function groupIssue() {
  const parts = policyElements();
  const name = parts.name.value;
  if (name.trim() === "" || [...name].length > POLICY_NAME_LIMIT) return { code: "INVALID_GROUP", field: parts.name };
  let networks;
  try {
    networks = networkLines(parts.entries.value);
  } catch (failure) {
    return { code: errorCode(failure), line: failure.line || "", field: parts.entries };
  }
  if (networks.length === 0 || networks.some((network) => network.family !== 4)) {
    return { code: "INVALID_GROUP", field: parts.entries };
  }
  return null;
}

function codeText(code, line) {
  return t(code).replaceAll("{line}", line || "");
}

function validateGroup() {
  const parts = policyElements();
  if (!policyState.editing) return;
  const issue = groupIssue();
  const shown = policyState.touched ? issue : null;
  // The one text stands under the field it is about, linked to it.
  if (shown) shown.field.closest("label").after(parts.error);
  parts.error.textContent = shown ? codeText(shown.code, shown.line) : "";
  parts.error.hidden = !shown;
  [parts.name, parts.entries].forEach((input) => {
    const failing = Boolean(shown && shown.field === input);
    input.classList.toggle("invalid", failing);
    input.setAttribute("aria-invalid", failing ? "true" : "false");
    if (failing) input.setAttribute("aria-describedby", parts.error.id);
    else input.removeAttribute("aria-describedby");
  });
  markEntriesLine(shown && shown.line ? Number(shown.line) : 0);
  setDisabled(parts.save, issue !== null || !policyState.writable);
  editorSaveReason($("policy-save-reason"), issue !== null, shown !== null, parts.save);
}

// The faulty line is also selected in the text area, so it is seen at once.
function markEntriesLine(line) {
  const parts = policyElements();
  parts.entries.dataset.errorLine = line ? String(line) : "";
  if (!line || document.activeElement === parts.entries) return;
  const lines = parts.entries.value.split("\n");
  const start = lines.slice(0, line - 1).reduce((sum, text) => sum + text.length + 1, 0);
  parts.entries.setSelectionRange(start, start + (lines[line - 1] || "").length);
}

function openGroupEditor(group) {
  const parts = policyElements();
  closeGroupDelete();
  const fresh = !group;
  policyState.editing = fresh ? { fresh: true } : group;
  policyState.editingRevision = catalogRevision();
  policyState.touched = false;
  parts.name.value = fresh ? "" : group.name;
  parts.entries.value = fresh ? "" : group.entries;
  parts.editor.hidden = false;
  parts.add.hidden = true;
  if (fresh) resetChanges(parts.save);
  else trackChanges(parts.form, parts.save);
  validateGroup();
  reveal(parts.editor);
  parts.name.focus();
}

function closeGroupEditor() {
  const parts = policyElements();
  policyState.editing = null;
  if (!parts.editor) return;
  parts.editor.hidden = true;
  parts.add.hidden = !policyState.writable;
  resetChanges(parts.save);
}

function openGroupDelete(group) {
  const parts = policyElements();
  closeGroupEditor();
  policyState.deleting = group;
  parts.deleteName.textContent = group.name;
  parts.deletePanel.hidden = false;
  reveal(parts.deletePanel);
}

function closeGroupDelete() {
  const parts = policyElements();
  policyState.deleting = null;
  if (parts.deletePanel) parts.deletePanel.hidden = true;
}

function catalogRevision() {
  return policyState.catalog ? policyState.catalog.revision : 0;
}

// After a stale revision no editor may keep text older than the catalog it
// would be sent with: an edited group is filled again from the current
// catalog (or closed when it is gone); a new one keeps what was typed.
function refreshStaleGroupEditor() {
  closeGroupDelete();
  const editing = policyState.editing;
  if (!editing) return;
  if (editing.fresh) {
    policyState.editingRevision = catalogRevision();
    return;
  }
  const current = sortedGroups().find((group) => group.id === editing.id);
  if (current) openGroupEditor(current);
  else closeGroupEditor();
}

async function sendPolicyChange(change, revision) {
  try {
    await api("/api/network-profiles", { revision: revision === undefined ? catalogRevision() : revision, ...change });
  } catch (failure) {
    if (errorCode(failure) === "STALE_REVISION") {
      await loadPolicy();
      refreshStaleGroupEditor();
    }
    throw failure;
  }
  closeGroupEditor();
  closeGroupDelete();
  await loadPolicy();
  if (typeof loadRuntime === "function") await loadRuntime();
  notice("POLICY_SAVED");
}

function saveGroup(event) {
  event.preventDefault();
  const parts = policyElements();
  policyState.touched = true;
  validateGroup();
  if (!policyState.editing || groupIssue()) return;
  const fresh = Boolean(policyState.editing.fresh);
  const group = {
    id: fresh ? "g-" + crypto.randomUUID() : policyState.editing.id,
    name: parts.name.value,
    entries: parts.entries.value,
    uplink_id: "",
  };
  const revision = policyState.editingRevision;
  foreground(() => sendPolicyChange({ action: fresh ? "group-create" : "group-update", group }, revision));
}

function deleteGroup() {
  const group = policyState.deleting;
  if (group) foreground(() => sendPolicyChange({ action: "group-delete", id: group.id }));
}

// The open editor for the next sign-in, and putting it back.
function groupEditorDraft() {
  const editing = policyState.editing;
  if (!editing) return null;
  const id = editing.fresh ? "" : editing.id;
  return { kind: "group", id, revision: policyState.editingRevision, values: formDraft(policyElements().form) };
}

function resumeGroupEditor(draft) {
  if (!policyState.writable) return;
  const group = draft.id ? sortedGroups().find((candidate) => candidate.id === draft.id) : null;
  if (draft.id && !group) return;
  openGroupEditor(group);
  // Sent with the revision it was typed against: a change meanwhile is refused.
  policyState.editingRevision = Number(draft.revision) || 0;
  applyFormDraft(policyElements().form, draft.values);
}

function currentSettingsPane() {
  const routesPane = policyElements().routesPane;
  return routesPane && !routesPane.hidden ? "routes" : "groups";
}

function setupPolicy() {
  const parts = policyElements();
  if (!parts.form) return;
  parts.add.addEventListener("click", () => openGroupEditor(null));
  parts.form.addEventListener("submit", saveGroup);
  const touched = () => {
    policyState.touched = true;
    validateGroup();
  };
  parts.form.addEventListener("input", touched);
  parts.form.addEventListener("change", touched);
  $("policy-cancel").addEventListener("click", closeGroupEditor);
  $("policy-delete-confirm").addEventListener("click", deleteGroup);
  $("policy-delete-cancel").addEventListener("click", closeGroupDelete);
  parts.groupsToggle.addEventListener("click", () => showSettingsPane("groups"));
  parts.routesToggle.addEventListener("click", () => showSettingsPane("routes"));
}

setupPolicy();
