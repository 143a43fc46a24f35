// The backup actions of the daemon's API: a fresh archive for one
// download, the restore tool's status, a check of an uploaded archive by
// unpacking it once, and the start of the restore tool's unit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/account.h"
#include "common/context.h"
#include "common/host_paths.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "vpngateway/backup/update.h"
#include "vpngateway/restore_status.h"
#include "zundbackup/backup.h"

namespace vpngateway {

inline constexpr const char* kRestoreUnit = "zund-vpn-restore.service";
// The account that fetches exported archives.
inline constexpr const char* kBackupAccount = "zund-vpn";

// Every path of the backup actions. Fixed in production (the daemon's flags
// do not move them); tests move them.
struct BackupPaths {
  std::string webState = common::host::kWebStateDir;          // archived as "web/"
  std::string runtimeState = common::host::kRuntimeStateDir;  // archived as "runtime/"
  std::string exportDir = common::host::kWebExportsDir;       // one archive for download
  std::string incoming = common::host::kWebRestoreUpload;
  std::string preview = common::host::kRestorePreviewDir;  // only during backup-validate
  std::string restoreStatus = kRestoreStatusPath;
  std::string restoreLock = kRestoreLockPath;
  std::string locksTable = "/proc/locks";
};

using zundbackup::BackupSummary;

using common::AccountIds;
using common::lookupAccount;
// 24 random bytes in URL-safe base64 without padding: 32 characters.
std::string backupToken();

class BackupControl {
 public:
  struct Deps {
    BackupPaths paths;
    std::string version;  // the build's version text and source revision,
    std::string source;   // written into every manifest
    common::NowFn now = common::systemNow;
    // Runs systemctl for backup-restore; throws on any failure.
    RuntimeCommandFn command;
    // Whether the restore unit's job runs; false when that cannot be told.
    std::function<bool(const common::Context&)> restoreUnitRunning;
    // Whether an update or update check runs; false when that cannot be told.
    std::function<bool(const common::Context&)> updateRunning;
    // The account that owns exports; the system's "zund-vpn" when empty.
    std::function<AccountIds()> exportAccount;
  };
  explicit BackupControl(Deps deps);

  // The "backup-" actions, once the daemon's dispatcher found "admin.full".
  common::json::Value backupCreate() const;
  common::json::Value backupValidate() const;
  common::json::Value backupRestore(const common::Context& ctx, bool confirm) const;
  // The restore status with a dead run's "running" reported as interrupted.
  common::json::Value restoreStatus(const common::Context& ctx) const;
  bool restoreInProgress(const common::Context& ctx) const;

 private:
  Deps deps_;
};

}  // namespace vpngateway
