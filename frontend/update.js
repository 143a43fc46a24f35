"use strict";

// The updates page: the update status from the daemon, the check that runs
// whenever the page opens, and the install with its confirmation.

const DEFAULT_UPDATE_REPOSITORY = "https://packages.zund-vpn.net/zund/development";

const updateState = {
  session: null,
  view: null, // the last "update-check" or "update-install" reply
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
  renderUpdate();
}

function renderUpdate() {
  const parts = updateElements();
  if (!parts.repository) return;
  const view = updateState.view || {};
  const session = updateState.session || {};
  parts.repository.textContent = view.repository || DEFAULT_UPDATE_REPOSITORY;
  parts.installed.textContent = view.installed_version || session.version || "—";
  parts.candidate.textContent = view.candidate_version || "—";
  parts.status.textContent = view.phase ? builtText("update_phase_", view.phase) : "—";
  parts.started.textContent = localTime(view.started_at);
  parts.finished.textContent = localTime(view.finished_at);
  parts.error.textContent = view.error ? t(view.error) : "";
  parts.error.hidden = !view.error;
  parts.relogin.hidden = view.phase !== "running";
  setDisabled(parts.check, Boolean(view.running));
  setDisabled(parts.install, Boolean(view.running) || view.phase === "running");
}

async function checkUpdate() {
  updateState.view = await api("/api/runtime", { action: "update-check" });
  renderUpdate();
}

// Opening the page starts a check each time.
function openUpdatePage() {
  foreground(checkUpdate);
}

function installUpdate() {
  if (!confirm(t("update_confirm"))) return;
  foreground(async () => {
    updateState.view = await api("/api/runtime", { action: "update-install", confirm: true });
    renderUpdate();
  });
}

function setupUpdate() {
  const parts = updateElements();
  if (!parts.check) return;
  parts.check.addEventListener("click", openUpdatePage);
  parts.install.addEventListener("click", installUpdate);
}

setupUpdate();
