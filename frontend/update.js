"use strict";

// The updates page: the update status from the daemon, the check that runs
// whenever the page opens, and the install with its confirmation.

const DEFAULT_UPDATE_REPOSITORY = "https://packages.zund-vpn.net/zund/development";
// The updater's answer when the package ships no update source.
const NO_UPDATE_SOURCE = "UPDATE_SOURCE_INVALID";

// While a job runs, the page reads the status again this often.
const UPDATE_POLL_MS = 3000;

const updateState = {
  session: null,
  view: null, // the last update view the daemon sent
  polling: 0, // the timer of the next status read, 0 when none is due
};

function updateElements() {
  return {
    repository: $("update-repository"),
    installed: $("update-installed"),
    candidate: $("update-candidate"),
    status: $("update-status"),
    started: $("update-started"),
    finished: $("update-finished"),
    error: $("update-error"),
    check: $("update-check"),
    install: $("update-install"),
    relogin: $("update-relogin"),
    noSource: $("update-no-source"),
  };
}

// A time text in the local date and time form: the raw text when it does
// not parse, "—" when absent.
function localTime(text) {
  if (!text) return "—";
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? String(text) : time.toLocaleString(document.documentElement.lang || undefined);
}

function showUpdateSession(session) {
  updateState.session = session || null;
  updateState.view = null;
  clearTimeout(updateState.polling);
  updateState.polling = 0;
  renderUpdate();
}

function renderUpdate() {
  const parts = updateElements();
  if (!parts.repository) return;
  const view = updateState.view || {};
  const session = updateState.session || {};
  // Without a source there is no repository to show and nothing to install.
  const noSource = view.error === NO_UPDATE_SOURCE;
  parts.noSource.hidden = !noSource;
  parts.install.hidden = noSource;
  parts.repository.textContent = noSource ? "—" : view.repository || DEFAULT_UPDATE_REPOSITORY;
  parts.installed.textContent = view.installed_version || session.version || "—";
  parts.candidate.textContent = view.candidate_version || "—";
  parts.status.textContent = view.phase ? builtText("update_phase_", view.phase) : "—";
  parts.started.textContent = localTime(view.started_at);
  parts.finished.textContent = localTime(view.finished_at);
  parts.error.textContent = view.error && !noSource ? t(view.error) : "";
  parts.error.hidden = !view.error || noSource;
  parts.relogin.hidden = view.phase !== "running";
  setDisabled(parts.check, Boolean(view.running));
  setDisabled(parts.install, noSource || Boolean(view.running) || view.phase === "running");
}

function readUpdateStatus() {
  return api("/api/runtime", { action: "update-status" });
}

// A check or an install; when it fails, the job may still have run or be
// running, so the page shows what the daemon reports now.
async function updateRequest(mutation) {
  try {
    updateState.view = await api("/api/runtime", mutation);
  } catch (failure) {
    try {
      updateState.view = await readUpdateStatus();
    } catch {
      // Nothing is known now: a new check stays possible.
      if (updateState.view) updateState.view = { ...updateState.view, running: false };
    }
    // A check that failed for want of a source says so, not that it failed to start.
    if (updateState.view && updateState.view.error === NO_UPDATE_SOURCE) throw apiError(NO_UPDATE_SOURCE);
    throw failure;
  } finally {
    renderUpdate();
    pollWhileRunning();
  }
}

function checkUpdate() {
  return updateRequest({ action: "update-check" });
}

function updatePageShown() {
  const page = $("page-updates");
  return Boolean(page) && !page.hidden && hasCapability(updateState.session, "admin.full");
}

// A running job is followed on the page until it ends.
function pollWhileRunning() {
  if (updateState.polling || !updateState.view || !updateState.view.running) return;
  const session = updateState.session;
  updateState.polling = setTimeout(async () => {
    updateState.polling = 0;
    if (session !== updateState.session || !updatePageShown()) return;
    if (!isBusy()) {
      try {
        const view = await readUpdateStatus();
        if (session !== updateState.session) return;
        updateState.view = view;
        renderUpdate();
      } catch {
        // The next read tries again; a lost session was handled by api.
      }
    }
    pollWhileRunning();
  }, UPDATE_POLL_MS);
}

// Opening the page starts a check each time.
function openUpdatePage() {
  foreground(checkUpdate);
}

function installUpdate() {
  if (!confirm(t("update_confirm"))) return;
  foreground(() => updateRequest({ action: "update-install", confirm: true }));
}

function setupUpdate() {
  const parts = updateElements();
  if (!parts.check) return;
  parts.check.addEventListener("click", openUpdatePage);
  parts.install.addEventListener("click", installUpdate);
}

setupUpdate();
