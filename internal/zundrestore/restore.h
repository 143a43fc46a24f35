// The restore transaction: checks and unpacks the uploaded archive, keeps
// a rollback archive of the current state, stops both services, swaps the
// web and the runtime state trees, starts the services again, and undoes
// the swaps when they do not come back. Every run that takes the lock
// reports through the status file.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "common/host_paths.h"
#include "zundrestore/tree_swap.h"

#include "runtimeapi/codes.h"

namespace zundrestore {

inline constexpr const char* kWorkDir = common::host::kRestoreDir;
inline constexpr const char* kLockPath = common::host::kRestoreLockPath;
inline constexpr const char* kStatusPath = common::host::kRestoreStatusPath;
inline constexpr const char* kStageDir = common::host::kRestoreStageDir;
inline constexpr const char* kRollbackPath = common::host::kRestoreRollbackPath;
inline constexpr const char* kJournalPath = common::host::kRestoreJournalPath;
inline constexpr const char* kUploadDir = common::host::kWebRestoreDir;
inline constexpr const char* kUploadName = "incoming.tar.gz";
inline constexpr const char* kWebState = common::host::kWebStateDir;
inline constexpr const char* kRuntimeState = common::host::kRuntimeStateDir;
inline constexpr const char* kServiceAccount = "zund-vpn";
inline constexpr const char* kDaemonUnit = "zund-vpn-runtimed.service";
inline constexpr const char* kWebUnit = "zund-vpn-server.service";

inline constexpr const char* kRestoreRunning = runtimeapi::kRestoreRunning;
inline constexpr const char* kBackupIncomplete = runtimeapi::kBackupIncomplete;
inline constexpr const char* kRollbackArchiveFailed = runtimeapi::kBackupRollbackFailed;
inline constexpr const char* kAccountFailed = runtimeapi::kRestoreAccountFailed;
inline constexpr const char* kStopFailed = runtimeapi::kRestoreStopFailed;
inline constexpr const char* kServiceFailed = runtimeapi::kRestoreServiceFailed;
inline constexpr const char* kRestoreFailed = runtimeapi::kRestoreFailed;
inline constexpr const char* kRollbackFailed = runtimeapi::kRestoreRollbackFailed;
// This run found the swap of a run that died and undid it instead of restoring.
inline constexpr const char* kRestoreInterrupted = runtimeapi::kRestoreInterrupted;

struct RestoreOptions {
  // Where the apply error and repairs are reported.
  std::ostream* err = nullptr;  // standard error when unset
  // How long the services get to settle after the start.
  std::chrono::milliseconds settle{2000};
  // Tests interrupt a swap through it.
  MoveHook moveHook;
};

// One restore run; throws the error the tool prints (exit status 1).
void restore(const RestoreOptions& options = {});

}  // namespace zundrestore
