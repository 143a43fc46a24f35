"use strict";

// The four pages and their tabs.

const PAGES = ["servers", "settings", "updates", "users"];
const PAGE_KEY_PREFIX = "zund-vpn-page:";

const navigation = {
  session: null,
  page: "",
};

function pageTab(page) {
  return $(`tab-${page}`);
}

function pagePanel(page) {
  return $(`page-${page}`);
}

function pendingPasswordChange() {
  return Boolean(navigation.session && navigation.session.must_change);
}

function pageStorageKey() {
  return PAGE_KEY_PREFIX + String(navigation.session.username || "");
}

function storedPage() {
  try {
    return localStorage.getItem(pageStorageKey());
  } catch {
    return null;
  }
}

function storePage(page) {
  try {
    localStorage.setItem(pageStorageKey(), page);
  } catch {
    // Without storage the page is simply not remembered.
  }
}

function showPage(page) {
  navigation.page = page;
  for (const name of PAGES) {
    const selected = name === page;
    pagePanel(name).hidden = !selected;
    const tab = pageTab(name);
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    tab.tabIndex = selected ? 0 : -1;
  }
}

function activatePage(page, scrollTop) {
  if (!navigation.session) return;
  message();
  let target = page;
  if (pendingPasswordChange()) target = "users";
  if (!PAGES.includes(target) || pageTab(target).hidden) target = "servers";
  showPage(target);
  if (!pendingPasswordChange()) storePage(target);
  if (scrollTop) window.scrollTo(0, 0);
  if (target === "updates" && typeof checkUpdate === "function") foreground(checkUpdate);
}

function hidePages() {
  navigation.page = "";
  for (const name of PAGES) {
    pagePanel(name).hidden = true;
    const tab = pageTab(name);
    tab.setAttribute("aria-selected", "false");
    tab.tabIndex = -1;
  }
}

function updateNavigation(session) {
  navigation.session = session || null;
  $("session-actions").hidden = !navigation.session;
  pageTab("updates").hidden = !hasCapability(navigation.session, "admin.full");
  for (const name of PAGES) {
    const off = !navigation.session || (pendingPasswordChange() && name !== "users");
    applyDisabled(pageTab(name), off);
  }
  if (!navigation.session) {
    hidePages();
    return;
  }
  activatePage(pendingPasswordChange() ? "users" : storedPage() || "servers", false);
}

function reachableTabs() {
  return PAGES.map(pageTab).filter((tab) => !tab.hidden && !tab.hasAttribute("disabled"));
}

function tabFromKey(tab, key) {
  const tabs = reachableTabs();
  if (tabs.length === 0) return null;
  const index = tabs.indexOf(tab);
  switch (key) {
    case "ArrowLeft":
      return tabs[(index - 1 + tabs.length) % tabs.length];
    case "ArrowRight":
      return tabs[(index + 1) % tabs.length];
    case "Home":
      return tabs[0];
    case "End":
      return tabs[tabs.length - 1];
    default:
      return null;
  }
}

function onTabKey(event) {
  if (isBusy()) return;
  const next = tabFromKey(event.currentTarget, event.key);
  if (!next) return;
  event.preventDefault();
  next.focus();
  activatePage(next.dataset.page, false);
}

// ---- Back to where the administrator was, after an ended session ----

const RESUME_KEY = "zund-vpn-resume";
// Each page script's open editor as { kind, ... }, and who puts it back.
const DRAFT_HOOKS = ["groupEditorDraft", "routeEditorDraft", "accountEditorDraft", "serverAreaDraft"];
const RESUME_HOOKS = {
  group: "resumeGroupEditor",
  route: "resumeRouteEditor",
  account: "resumeAccountEditor",
  server: "resumeServerArea",
  clients: "resumeServerArea",
  policy: "resumeServerArea",
};

// Kept in this tab only, and only until the next sign-in.
function keepWork() {
  if (!navigation.session) return;
  const work = {
    user: String(navigation.session.username || ""),
    page: navigation.page,
    pane: callHook("currentSettingsPane") || "groups",
    editors: DRAFT_HOOKS.map((hook) => callHook(hook)).filter(Boolean),
  };
  try {
    sessionStorage.setItem(RESUME_KEY, JSON.stringify(work));
  } catch {
    // Without storage the work is not kept.
  }
}

function keptWorkWaiting() {
  try {
    return sessionStorage.getItem(RESUME_KEY) !== null;
  } catch {
    return false;
  }
}

function takeKeptWork() {
  try {
    const text = sessionStorage.getItem(RESUME_KEY);
    sessionStorage.removeItem(RESUME_KEY);
    const work = text === null ? null : JSON.parse(text);
    return work && typeof work === "object" ? work : null;
  } catch {
    return null;
  }
}

function dropKeptWork() {
  takeKeptWork();
}

// Only the same user gets the work back; anyone else's sign-in drops it.
function resumeWork() {
  const work = takeKeptWork();
  if (!work || !navigation.session || pendingPasswordChange()) return;
  if (work.user !== String(navigation.session.username || "")) return;
  activatePage(String(work.page || ""), false);
  callHook("showSettingsPane", work.pane === "routes" ? "routes" : "groups");
  for (const draft of Array.isArray(work.editors) ? work.editors : []) {
    if (draft && Object.hasOwn(RESUME_HOOKS, draft.kind)) callHook(RESUME_HOOKS[draft.kind], draft);
  }
}

function startNavigation() {
  for (const name of PAGES) {
    const tab = pageTab(name);
    tab.addEventListener("click", () => {
      if (!isBusy()) activatePage(name, true);
    });
    tab.addEventListener("keydown", onTabKey);
  }
}

startNavigation();
