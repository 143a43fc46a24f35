#include "vpngateway/backup/update.h"

#include "common/error.h"
#include "common/file_lock.h"
#include "common/undo.h"
#include "vpngateway/codes.h"
#include "vpngateway/restore_status.h"

namespace vpngateway {

using common::Error;

UpdateControl::UpdateControl(std::string statusPath, RuntimeCommandFn command, JobUnitRunningFn unitRunning,
                             std::string locksTable)
    : command_(std::move(command)), unitRunning_(std::move(unitRunning)), locksTable_(std::move(locksTable)) {
  // Only the reader is ever used; the rest names what the updater uses.
  system_.statePath = std::move(statusPath);
  system_.sourcePath = zundupdate::kDefaultSourcePath;
  system_.clock = common::systemNow;
}

RuntimeUpdateView UpdateControl::updateStatus(const common::Context& ctx) const {
  RuntimeUpdateView view;
  view.status = system_.Status();
  // Both always run: one snapshot of the file, then the units as they are now.
  const bool installing = unitRunning_(ctx, kUpdateUnit);
  const bool checking = unitRunning_(ctx, kUpdateCheckUnit);
  if (installing || checking) {
    view.status.phase = installing ? zundupdate::kPhaseRunning : zundupdate::kPhaseChecking;
    view.status.finished_at.clear();
    view.status.error.clear();
    view.running = true;
    return view;
  }
  // No unit says a job runs: a job still holding its lock does (one run by
  // hand, outside its unit). A "running" without one was left by a job that
  // died, and must not keep the page's Install shut.
  view.running = jobHoldsItsLock();
  if (view.running || view.status.phase != zundupdate::kPhaseRunning) return view;
  // A job that ended just now wrote its final record before letting go of
  // the lock: read again, so its end is not taken for a death.
  view.status = system_.Status();
  if (view.status.phase == zundupdate::kPhaseRunning) {
    view.status.phase = zundupdate::kPhaseFailed;
    view.status.error = zundupdate::kInterrupted;
  }
  return view;
}

bool UpdateControl::jobHoldsItsLock() const {
  // Seen in the kernel's lock table, never by taking the lock; a lock that
  // cannot be judged counts as held.
  return common::probeFileLock(system_.LockPath(), locksTable_) != common::LockState::kFree;
}

RuntimeUpdateView UpdateControl::startUpdateCheck(const common::Context& ctx,
                                                  const Unlocked& unlocked) const {
  RuntimeUpdateView view = updateStatus(ctx);
  // No check while an install runs; that is an answer, not an error.
  if (view.status.phase == zundupdate::kPhaseRunning) return view;
  if (!view.running) {
    common::bestEffort([&] { command_(ctx, "systemctl", {"reset-failed", kUpdateCheckUnit}); });
  }
  bool started = true;
  unlocked([&] {
    try {
      command_(ctx, "systemctl", {"start", kUpdateCheckUnit});
    } catch (const std::exception&) {
      started = false;
    }
  });
  if (!started) throw Error(kUpdateCheckStartFailed);
  return updateStatus(ctx);
}

RuntimeUpdateView UpdateControl::startUpdate(const common::Context& ctx, bool confirm,
                                             const std::function<bool()>& restoreRunning) const {
  if (restoreRunning()) throw Error(kRestoreRunning);
  if (!confirm) throw Error(kUpdateConfirmationRequired);
  RuntimeUpdateView view = updateStatus(ctx);
  if (view.running) throw Error(kUpdateInProgress);
  common::bestEffort([&] { command_(ctx, "systemctl", {"reset-failed", kUpdateUnit}); });
  try {
    command_(ctx, "systemctl", {"start", "--no-block", kUpdateUnit});
  } catch (const std::exception&) {
    throw Error(kUpdateStartFailed);
  }
  view.status.phase = zundupdate::kPhaseRunning;
  view.status.finished_at.clear();
  view.status.error.clear();
  view.running = true;
  return view;
}

}  // namespace vpngateway
