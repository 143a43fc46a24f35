// The restore tool's status file as the daemon reads it: passed through
// whole, judged only on whether it says a restore runs.
#pragma once

#include <functional>
#include <string>

#include "common/host_paths.h"
#include "common/json.h"
#include "vpngateway/codes.h"

namespace vpngateway {

inline constexpr const char* kRestoreDir = common::host::kRestoreDir;
inline constexpr const char* kRestoreStatusPath = common::host::kRestoreStatusPath;
inline constexpr const char* kRestoreLockPath = common::host::kRestoreLockPath;
inline constexpr const char* kRestoreJournalName = "swap-journal.json";
inline constexpr size_t kRestoreStatusLimit = 65536;

// The file's JSON value unchanged; {"schema":1,"phase":"idle"} when it is
// missing; {"schema":1,"phase":"failed","error":"RESTORE_STATUS_INVALID"}
// when it cannot be read, is no regular file, is larger than 65536 bytes
// or is not one JSON value.
common::json::Value restoreState(const std::string& path = kRestoreStatusPath);
// An object whose "phase" is exactly the string "running".
bool restoreRunning(const common::json::Value& state);

// Whether a restore runs now: the tool holds its lock (seen in the kernel's
// lock table, never by taking the lock, so a probe cannot make a starting
// restore fail) or the restore unit's job runs. A lock that cannot be judged
// counts as held.
struct RestoreLiveness {
  std::string lockPath = kRestoreLockPath;
  std::string locksTable = "/proc/locks";
  // Whether the restore unit's job runs (jobUnitRunning); not asked while
  // the lock is held.
  std::function<bool()> unitRunning;

  bool running() const;
};

// restoreState, with a "running" that no live restore backs (a run that
// died before its final write) reported as phase "failed" with error
// RESTORE_INTERRUPTED, so it holds nothing back.
common::json::Value liveRestoreState(const std::string& statusPath, const RestoreLiveness& live);

// A restore that died in the middle of its swaps: the tool's swap journal
// in `restoreDir` says a swap has not ended, and no run holds the lock. The
// services must not start on those trees before the tool's repair.
bool restoreSwapInterrupted(const std::string& restoreDir = kRestoreDir,
                            const std::string& locksTable = "/proc/locks");

}  // namespace vpngateway
