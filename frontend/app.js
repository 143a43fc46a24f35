"use strict";

// The shell: texts, messages, the busy lock, sign-in, sign-out and the
// password change.

const LANGUAGE_KEY = "zund-vpn-language";
const MESSAGE_CLEAR_MS = 10000;
const LAST_RESORT_TEXT = "The request failed.";
const LOCKABLE = "input, button, select, summary, textarea";
const PASSWORD_FIELDS = ["password-current", "password-next", "password-repeat"];
const USERNAME_LIMIT = 64;
const PASSWORD_BYTE_LIMIT = 1024;

const shell = {
  strings: {},
  fallback: {},
  locale: "en",
  busyDepth: 0,
  remembered: new Map(), // control -> disabled state to restore at unlock
  messageKey: "",
  messageParams: {}, // placeholder name -> text
  messageKind: "error", // error, warning or success: how the line looks
  messageTimer: 0,
  reasonKey: "", // why the session ended: shown whenever no other message is, until the next sign-in
  touched: new Set(),
  session: null,
  focused: null, // the element that had the focus when the lock began
  focusNext: null, // where a page wants the focus once the lock ends
};

function $(id) {
  return document.getElementById(id);
}

function t(key) {
  if (Object.hasOwn(shell.strings, key)) return shell.strings[key];
  if (Object.hasOwn(shell.fallback, key)) return shell.fallback[key];
  // A code without a text shows the general failure text, in the page's language.
  if (Object.hasOwn(shell.strings, "ERROR")) return shell.strings.ERROR;
  if (Object.hasOwn(shell.fallback, "ERROR")) return shell.fallback.ERROR;
  return LAST_RESORT_TEXT;
}

function locale() {
  return shell.locale;
}

function api(path, body) {
  return monitoredAPI(path, body);
}

function apiIfChanged(path, etag) {
  return monitoredRead(path, etag);
}

function translate(root) {
  const scope = root || document;
  for (const element of scope.querySelectorAll("[data-i18n]")) {
    element.textContent = t(element.dataset.i18n);
  }
  for (const element of scope.querySelectorAll("[data-i18n-label]")) {
    element.setAttribute("aria-label", t(element.dataset.i18nLabel));
  }
  for (const element of scope.querySelectorAll("button[data-row]")) nameRowButton(element);
  renderMessage();
  renderPasswordIssues();
}

// The text of a key with each "{name}" replaced by its parameter.
function filledText(key, params) {
  let text = t(key);
  for (const [name, value] of Object.entries(params || {})) text = text.replaceAll(`{${name}}`, value);
  return text;
}

// The text of a key for a count: the key with "_one", "_few" or "_many"
// when the language's plural rule picks that form and the locale has it,
// else the key itself.
function pluralText(key, count, params) {
  let form = "other";
  try {
    form = new Intl.PluralRules(shell.locale).select(count);
  } catch {
    // Without plural rules the general form stays.
  }
  const keyed = `${key}_${form}`;
  const known = Object.hasOwn(shell.strings, keyed) || Object.hasOwn(shell.fallback, keyed);
  return filledText(known ? keyed : key, params);
}

const MESSAGE_KINDS = ["error", "warning", "success"];

function renderMessage() {
  const own = shell.messageKey !== "";
  const text = own ? filledText(shell.messageKey, shell.messageParams) : shell.reasonKey ? t(shell.reasonKey) : "";
  const kind = own ? shell.messageKind : "error";
  const line = $("message");
  line.textContent = text;
  line.classList.toggle("shown", text !== "");
  for (const name of MESSAGE_KINDS) line.classList.toggle(name, text !== "" && kind === name);
}

// The reason the session ended stays until the next sign-in; "" drops it.
function showReason(key) {
  shell.reasonKey = key || "";
  renderMessage();
}

function showMessage(key, params, kind) {
  clearTimeout(shell.messageTimer);
  shell.messageKey = key || "";
  shell.messageParams = params || {};
  shell.messageKind = MESSAGE_KINDS.includes(kind) ? kind : "error";
  renderMessage();
  if (shell.messageKey) {
    shell.messageTimer = setTimeout(() => message(), MESSAGE_CLEAR_MS);
  }
}

// A failure's code, with its line number when it has one.
function message(key, line) {
  showMessage(key, { line: line === undefined || line === null ? "" : String(line) }, "error");
}

// What went well (or, as a warning, what the system did by itself).
function notice(key, params, kind) {
  showMessage(key, params, kind || "success");
}

// Busy lock. Summaries have no disabled property, so the attribute is the
// state of every control alike.
function isControlDisabled(control) {
  return control.hasAttribute("disabled");
}

function setControlDisabledNow(control, disabled) {
  control.toggleAttribute("disabled", disabled);
}

function isBusy() {
  return shell.busyDepth > 0;
}

// A page's wish for a control: applied now, or kept for the unlock while
// the page is busy, the control staying disabled until then.
function applyDisabled(control, disabled) {
  if (isBusy()) {
    shell.remembered.set(control, disabled);
    setControlDisabledNow(control, true);
  } else {
    setControlDisabledNow(control, disabled);
  }
}

function lock(on) {
  if (on) {
    shell.busyDepth++;
    if (shell.busyDepth > 1) return;
    // Disabling the focused control drops the focus; the unlock gives it back.
    shell.focused = document.activeElement;
    for (const control of document.querySelectorAll(LOCKABLE)) {
      shell.remembered.set(control, isControlDisabled(control));
      setControlDisabledNow(control, true);
    }
    $("busy").hidden = false;
    return;
  }
  if (shell.busyDepth === 0) return;
  shell.busyDepth--;
  if (shell.busyDepth > 0) return;
  const remembered = shell.remembered;
  shell.remembered = new Map();
  for (const [control, disabled] of remembered) setControlDisabledNow(control, disabled);
  $("busy").hidden = true;
  validate();
  restoreFocus();
}

// Whether the element can take the focus now: in the page, shown, enabled
// and not behind the lost-connection block.
function focusable(element) {
  return (
    Boolean(element) &&
    element.isConnected &&
    !isControlDisabled(element) &&
    element.getClientRects().length > 0 &&
    !element.closest("[inert]")
  );
}

// Where the focus goes when what held it is gone: the sign-in form, or the
// tab of the page shown.
function homeFocus() {
  if (!$("login-form").hidden) return $("login-username");
  return document.querySelector('#tabs [role="tab"][aria-selected="true"]');
}

function focusHome() {
  const home = homeFocus();
  if (focusable(home)) home.focus({ preventScroll: true });
}

function focusLost() {
  return document.activeElement === null || document.activeElement === document.body;
}

// The element the focus goes to once the current foreground action ends
// (a created row, a reopened form); focused at once when nothing is busy.
function focusAfterLock(element) {
  if (isBusy()) shell.focusNext = element;
  else if (focusable(element)) element.focus();
}

function restoreFocus() {
  const wanted = shell.focusNext;
  const focused = shell.focused;
  shell.focusNext = null;
  shell.focused = null;
  if (focusable(wanted)) return wanted.focus();
  if (!focusLost()) return;
  if (focusable(focused)) focused.focus({ preventScroll: true });
  else focusHome();
}

// A focused control that disappears (a closed editor, a hidden form) would
// leave the focus on the page itself, where the keyboard has no place: it
// goes home instead. A click beside the controls is left alone.
function guardFocus(event) {
  if (event.relatedTarget) return;
  const left = event.target;
  setTimeout(() => {
    if (isBusy() || !focusLost() || focusable(left)) return;
    focusHome();
  }, 0);
}

async function foreground(action) {
  if (!isBusy()) message();
  lock(true);
  try {
    return await action();
  } catch (error) {
    const code = error && error.code ? error.code : "ERROR";
    if (code === "UNAUTHORIZED") showSession(null);
    // An ended session already says so.
    if (code !== "UNAUTHORIZED" || !shell.reasonKey) message(code, error && error.line);
    return undefined;
  } finally {
    lock(false);
  }
}

function localeURL(name) {
  return `locales/${name}.json?v=${encodeURIComponent(document.body.dataset.version || "")}`;
}

// A locale file is named by the build ("?v="): the browser may keep it.
async function fetchLocaleFile(name) {
  const response = await fetch(localeURL(name));
  if (!response.ok) throw apiError("ERROR");
  const data = await response.json();
  if (data === null || typeof data !== "object" || Array.isArray(data)) throw apiError("ERROR");
  return data;
}

function callHook(name, ...args) {
  const hook = globalThis[name];
  if (typeof hook === "function") return hook(...args);
  return undefined;
}

const LANGUAGE_HOOKS = [
  "refreshAccountsLanguage",
  "refreshPolicyLanguage",
  "renderRuntime",
  "renderRoutes",
  "renderUpdate",
  "renderRestoreStatus",
];
const SESSION_HOOKS = [
  "showAdministration",
  "showPolicySection",
  "showUpdateSession",
  "showBackupSession",
  "updateNavigation",
  "showRuntimeSession",
  "showRoutesSession",
];

async function setLanguage(id) {
  let strings = { ...shell.fallback };
  let chosen = "en";
  if (id !== "en") {
    try {
      strings = { ...strings, ...(await fetchLocaleFile(id)) };
      chosen = id;
    } catch {
      // An unreadable locale falls back to English without a message.
    }
  }
  shell.strings = strings;
  shell.locale = chosen;
  $("language").value = chosen;
  document.documentElement.lang = chosen;
  try {
    localStorage.setItem(LANGUAGE_KEY, chosen);
  } catch {
    // Storage may be unavailable; the choice still holds for this page.
  }
  translate();
  for (const hook of LANGUAGE_HOOKS) callHook(hook);
}

function storedLanguage() {
  try {
    return localStorage.getItem(LANGUAGE_KEY);
  } catch {
    return null;
  }
}

function offerLocales(manifest) {
  const select = $("language");
  select.replaceChildren();
  const ids = [];
  for (const entry of Array.isArray(manifest.locales) ? manifest.locales : []) {
    if (!entry || typeof entry.id !== "string") continue;
    const option = document.createElement("option");
    option.value = entry.id;
    option.textContent = typeof entry.name === "string" ? entry.name : entry.id;
    select.append(option);
    ids.push(entry.id);
  }
  return ids;
}

async function startPage() {
  await foreground(async () => {
    try {
      shell.fallback = await fetchLocaleFile("en");
    } catch {
      throw apiError("ERROR");
    }
    shell.strings = { ...shell.fallback };
    const manifest = await fetchLocaleFile("index");
    const offered = offerLocales(manifest);
    const stored = storedLanguage();
    const id = stored !== null && offered.includes(stored) ? stored : String(manifest.default || "en");
    applyDisabled($("language"), false);
    await setLanguage(id);
    try {
      await loadSession();
      callHook("resumeWork");
    } catch (error) {
      if (error.code !== "UNAUTHORIZED") throw error;
      showSession(null);
      // A reload after the session ended keeps saying so.
      if (callHook("keptWorkWaiting")) showReason("SESSION_EXPIRED");
    }
  });
  if (!$("login-form").hidden || !$("dashboard").hidden) return;
  // The start failed before any session was known: offer the sign-in form.
  const { messageKey, messageParams, messageKind } = shell;
  showSession(null);
  showMessage(messageKey, messageParams, messageKind);
}

function hasCapability(session, capability) {
  return Boolean(session) && Array.isArray(session.capabilities) && session.capabilities.includes(capability);
}

function showSession(session) {
  const current = session || null;
  shell.session = current;
  if (current) shell.reasonKey = "";
  setSessionShown(current !== null);
  message();
  shell.touched.clear();
  if (!current) {
    for (const id of PASSWORD_FIELDS) $(id).value = "";
  }
  $("login-form").hidden = current !== null;
  $("dashboard").hidden = current === null;
  $("session-user").textContent = current ? String(current.username || "") : "";
  $("password-username").value = current ? String(current.username || "") : "";
  $("about-version").textContent = current ? String(current.version || "") : "";
  $("about-source").textContent = current ? String(current.source || "") : "";
  const mustChange = Boolean(current && current.must_change);
  $("first-login").hidden = !mustChange;
  if (mustChange) $("password-panel").open = true;
  for (const hook of SESSION_HOOKS) callHook(hook, current);
  validate();
}

function validPassword(password) {
  return passwordIssues(password).length === 0;
}

function passwordIssues(password) {
  const issues = [];
  if ([...password].length < 8) issues.push("PASSWORD_TOO_SHORT");
  if (!/\p{Lu}/u.test(password)) issues.push("PASSWORD_NEEDS_UPPER");
  if (passwordTooLong(password)) issues.push("PASSWORD_TOO_LONG");
  return issues;
}

function passwordTooLong(password) {
  return new TextEncoder().encode(password).length > PASSWORD_BYTE_LIMIT;
}

// Over-long sign-in input is refused with its limit, never cut short.
function signInIssues() {
  const username = $("login-username").value.trim();
  const password = $("login-password").value;
  const name = longerThan(username, USERNAME_LIMIT) ? tooLongText(USERNAME_LIMIT) : "";
  showFieldIssue($("login-username"), name);
  const secret = passwordTooLong(password) ? t("PASSWORD_TOO_LONG") : "";
  showFieldIssue($("login-password"), secret);
  return Boolean(name || secret);
}

function markInvalid(input, invalid) {
  const shown = invalid && shell.touched.has(input.id);
  input.classList.toggle("invalid", shown);
  input.setAttribute("aria-invalid", shown ? "true" : "false");
}

function renderPasswordIssues() {
  const next = $("password-next").value;
  const issues = next === "" ? [] : passwordIssues(next);
  const list = $("password-next-issues");
  const showIssues = issues.length > 0 && shell.touched.has("password-next");
  list.replaceChildren(
    ...(showIssues
      ? issues.map((code) => {
          const item = document.createElement("li");
          item.textContent = t(code);
          return item;
        })
      : []),
  );
  list.hidden = !showIssues;
  const mismatch = $("password-repeat").value !== next;
  $("password-repeat-issue").hidden = !(mismatch && shell.touched.has("password-repeat"));
  markInvalid($("password-next"), passwordIssues(next).length > 0);
  markInvalid($("password-repeat"), mismatch);
  const current = $("password-current");
  if (passwordTooLong(current.value)) showFieldIssue(current, t("PASSWORD_TOO_LONG"));
  else {
    showFieldIssue(current, "");
    markInvalid(current, current.value === "");
  }
}

function validate() {
  const canSignIn = !signInIssues() && $("login-username").value.trim() !== "" && $("login-password").value !== "";
  applyDisabled($("login-submit"), !canSignIn);
  const current = $("password-current").value;
  const next = $("password-next").value;
  const canChange =
    current !== "" &&
    !passwordTooLong(current) &&
    validPassword(next) &&
    $("password-repeat").value === next &&
    next !== current;
  applyDisabled($("password-submit"), !canChange);
  renderPasswordIssues();
  callHook("validateAccount");
}

function touch(event) {
  const field = event.target;
  if (!field || !field.id) return;
  shell.touched.add(field.id);
  validate();
}

async function signIn(event) {
  event.preventDefault();
  if (isControlDisabled($("login-submit"))) return;
  const username = $("login-username").value.trim();
  const password = $("login-password").value;
  await foreground(async () => {
    try {
      await api("/api/login", { username, password });
    } finally {
      $("login-password").value = "";
    }
    await loadSession();
    callHook("resumeWork");
  });
}

async function signOut() {
  await foreground(async () => {
    await api("/api/logout", {});
    showReason("");
    showSession(null);
  });
}

async function changePassword(event) {
  event.preventDefault();
  const current = $("password-current").value;
  const next = $("password-next").value;
  const repeat = $("password-repeat").value;
  await foreground(async () => {
    try {
      if (!validPassword(next)) throw apiError("INVALID_CREDENTIAL");
      if (repeat !== next) throw apiError("MISMATCH");
      await api("/api/password", { current, next });
    } finally {
      for (const id of PASSWORD_FIELDS) $(id).value = "";
    }
    // The change ended the session: a probe that met that end before this
    // answer took it for an expiry, which neither keeps work nor is one.
    callHook("dropKeptWork");
    showReason("");
    showSession(null);
    notice("CHANGED");
  });
}

function startShell() {
  document.addEventListener("focusout", guardFocus);
  $("login-form").addEventListener("submit", signIn);
  $("password-form").addEventListener("submit", changePassword);
  $("sign-out").addEventListener("click", signOut);
  $("language").addEventListener("change", (event) => foreground(() => setLanguage(event.target.value)));
  for (const id of ["login-username", "login-password", ...PASSWORD_FIELDS]) {
    const field = $(id);
    for (const type of ["input", "change", "blur", "paste"]) field.addEventListener(type, touch);
  }
  startPage().finally(startConnectionMonitor);
}

document.addEventListener("DOMContentLoaded", startShell);
