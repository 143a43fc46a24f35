"use strict";

// Backup and recovery on the settings page: download, upload with its
// validation summary, restore and the restore status.

const backupState = {
  session: null,
  restore: null, // the last "backup-status" reply
  validated: false,
  polling: false,
};

const RESTORE_POLL_MS = 2000;

function backupElements() {
  return {
    section: $("backup-section"),
    download: $("backup-download"),
    file: $("restore-file"),
    check: $("restore-check"),
    progress: $("restore-progress"),
    summary: $("backup-summary"),
    created: $("backup-summary-created"),
    version: $("backup-summary-version"),
    files: $("backup-summary-files"),
    apply: $("restore-apply"),
    state: $("restore-status"),
  };
}

function backupAllowed(session) {
  return hasCapability(session, "admin.full") && !session.must_change;
}

function showBackupSession(session) {
  const parts = backupElements();
  backupState.session = session || null;
  backupState.restore = null;
  resetBackupValidation();
  if (!parts.section) return;
  parts.section.hidden = !backupAllowed(session);
  renderRestoreStatus();
  if (backupAllowed(session)) readRestoreStatus().catch(() => {});
}

function resetBackupValidation() {
  const parts = backupElements();
  backupState.validated = false;
  if (!parts.section) return;
  parts.summary.hidden = true;
  parts.progress.hidden = true;
  setDisabled(parts.apply, true);
  setDisabled(parts.check, !(parts.file.files && parts.file.files.length));
}

function renderRestoreStatus() {
  const parts = backupElements();
  if (!parts.state) return;
  const restore = backupState.restore;
  const phase = restore && restore.phase;
  if (!phase || phase === "idle") {
    parts.state.textContent = "";
    parts.state.hidden = true;
    return;
  }
  parts.state.textContent = builtText("restore_state_", phase) + (restore.error ? " — " + t(restore.error) : "");
  parts.state.hidden = false;
}

// While a restore runs, its status is read again until it ends.
async function readRestoreStatus() {
  const serial = backupState.session;
  backupState.restore = await api("/api/runtime", { action: "backup-status" });
  renderRestoreStatus();
  if (backupState.restore && backupState.restore.phase === "running" && !backupState.polling) {
    backupState.polling = true;
    setTimeout(() => {
      backupState.polling = false;
      if (serial === backupState.session && backupAllowed(serial)) readRestoreStatus().catch(() => {});
    }, RESTORE_POLL_MS);
  }
}

function downloadBackup() {
  foreground(async () => {
    const reply = await api("/api/runtime", { action: "backup-create" });
    const link = node("a", {
      href: "/api/backup/download?token=" + encodeURIComponent(reply.token),
      download: reply.filename || "zund-vpn-backup.tar.gz",
      hidden: true,
    });
    document.body.append(link);
    link.click();
    link.remove();
    notice("backup_ready");
  });
}

// The upload goes around api: no time-out, and a progress indicator.
function uploadBackup(file) {
  const parts = backupElements();
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("POST", "/api/backup/restore-preview");
    request.setRequestHeader(
      "Content-Type",
      file.type === "application/gzip" ? "application/gzip" : "application/octet-stream",
    );
    request.setRequestHeader("Cache-Control", "no-store");
    parts.progress.value = 0;
    parts.progress.hidden = false;
    request.upload.addEventListener("progress", (event) => {
      if (event.lengthComputable) parts.progress.value = event.loaded / event.total;
    });
    request.addEventListener("load", () => {
      parts.progress.hidden = true;
      let reply;
      try {
        reply = JSON.parse(request.responseText);
      } catch (failure) {
        reject(apiError("NETWORK_ERROR"));
        return;
      }
      if (request.status === 401) {
        if (typeof expireSession === "function") expireSession();
        reject(apiError("UNAUTHORIZED"));
      } else if (request.status < 200 || request.status > 299) {
        reject(apiError((reply && reply.error) || "BACKUP_INVALID"));
      } else {
        resolve(reply);
      }
    });
    const lost = () => {
      parts.progress.hidden = true;
      reject(apiError("NETWORK_ERROR"));
    };
    request.addEventListener("error", lost);
    request.addEventListener("abort", lost);
    request.send(file);
  });
}

function checkBackup() {
  const parts = backupElements();
  const file = parts.file.files && parts.file.files[0];
  if (!file) return;
  resetBackupValidation();
  foreground(async () => {
    const reply = await uploadBackup(file);
    const summary = (reply && reply.backup) || {};
    parts.created.textContent = localTime(summary.created_at);
    parts.version.textContent = summary.version || "—";
    parts.files.textContent = String(summary.files || 0);
    parts.summary.hidden = false;
    backupState.validated = true;
    setDisabled(parts.apply, false);
    notice("backup_valid");
  });
}

function restoreBackup() {
  const parts = backupElements();
  if (!backupState.validated || !confirm(t("restore_confirm"))) return;
  foreground(async () => {
    await api("/api/runtime", { action: "backup-restore", confirm: true });
    backupState.restore = { phase: "running" };
    backupState.validated = false;
    renderRestoreStatus();
    setDisabled(parts.apply, true);
    notice("restore_started");
    // The restore stops the web service and ends every session.
    setTimeout(() => {
      probeConnection();
      if (backupAllowed(backupState.session)) readRestoreStatus().catch(() => {});
    }, 2000);
  });
}

function setupBackup() {
  const parts = backupElements();
  if (!parts.section) return;
  parts.download.addEventListener("click", downloadBackup);
  parts.file.addEventListener("change", resetBackupValidation);
  parts.check.addEventListener("click", checkBackup);
  parts.apply.addEventListener("click", restoreBackup);
}

setupBackup();
