// Update control: what the daemon says about the package updater, and the
// starts of its two one-shot units. The daemon never runs the updater
// itself; the updater reports only through its status file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "zundupdate/status.h"

namespace vpngateway {

inline constexpr const char* kUpdateUnit = "zund-vpn-update.service";
inline constexpr const char* kUpdateCheckUnit = "zund-vpn-update-check.service";

// The updater's status with the live state of its units laid over it.
struct RuntimeUpdateView {
  zundupdate::Status status;
  bool running = false;  // either unit's job runs

  template <class V> void visit(V& v) {
    status.visit(v);
    v("running", running);
  }
  bool operator==(const RuntimeUpdateView&) const = default;
};

// Runs a program, discarding its output; throws on any failure (the
// service's runtimeCommand).
using RuntimeCommandFn = std::function<void(const common::Context&, const std::string& program,
                                            const std::vector<std::string>& args)>;
// Whether the unit of a one-shot job runs (jobUnitRunning); false when that
// cannot be told.
using JobUnitRunningFn = std::function<bool(const common::Context&, const std::string& unit)>;

class UpdateControl {
 public:
  UpdateControl(std::string statusPath, RuntimeCommandFn command, JobUnitRunningFn unitRunning,
                std::string locksTable = "/proc/locks");

  // The "update-" actions, once the daemon's dispatcher found "admin.full".
  //
  // The status file with the units' state laid over it. A job still holding
  // its lock counts as running too; a "running" record that no unit and no
  // lock backs reads as phase "failed" with UPDATE_INTERRUPTED. Throws
  // UPDATE_STATE_INVALID for a status file it cannot trust.
  RuntimeUpdateView updateStatus(const common::Context& ctx) const;
  // Starts a check and waits for systemd's start job, unless an install runs.
  // The wait runs through `unlocked`, which lets go of the caller's lock for
  // it: a check whose repository does not answer must not hold up every
  // other call for as long as its unit runs.
  using Unlocked = std::function<void(const std::function<void()>& wait)>;
  RuntimeUpdateView startUpdateCheck(const common::Context& ctx, const Unlocked& unlocked) const;

  // Starts an install without waiting, refused while a restore runs
  // (`restoreRunning`: the restore status says so), without `confirm`, or
  // while a job runs; replies running whatever the file says.
  RuntimeUpdateView startUpdate(const common::Context& ctx, bool confirm,
                                const std::function<bool()>& restoreRunning) const;

 private:
  bool jobHoldsItsLock() const;

  zundupdate::System system_;
  RuntimeCommandFn command_;
  JobUnitRunningFn unitRunning_;
  std::string locksTable_;
};

}  // namespace vpngateway
