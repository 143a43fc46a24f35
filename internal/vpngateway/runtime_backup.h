// The backup actions of the daemon's API: a fresh archive for one
// download, the restore tool's status, a check of an uploaded archive by
// unpacking it once, and the start of the restore tool's unit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "vpngateway/restore_status.h"
#include "vpngateway/runtime_update.h"

namespace vpngateway {

inline constexpr const char* kRestoreUnit = "zund-vpn-restore.service";
// The account that fetches exported archives.
inline constexpr const char* kBackupAccount = "zund-vpn";

// Every path of the backup actions. Fixed in production (the daemon's flags
// do not move them); tests move them.
struct BackupPaths {
  std::string webState = "/var/lib/zund-vpn-server/state";     // archived as "web/"
  std::string runtimeState = "/var/lib/zund-vpn-runtime";      // archived as "runtime/"
  std::string exportDir = "/var/lib/zund-vpn-server/exports";  // one archive for download
  std::string incoming = "/var/lib/zund-vpn-server/restore/incoming.tar.gz";
  std::string preview = "/var/lib/zund-vpn-restore/preview";  // only during backup-validate
  std::string restoreStatus = kRestoreStatusPath;
};

// What a backup's manifest says, without its file list.
struct BackupSummary {
  std::string created_at;
  int64_t files = 0;
  std::string product;
  int64_t schema = 0;
  std::string source;
  std::string version;

  template <class V> void visit(V& v) {
    v("created_at", created_at);
    v("files", files);
    v("product", product);
    v("schema", schema);
    v("source", source);
    v("version", version);
  }
};

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The numeric ids of a system account, looked up now; throws the lookup's error.
AccountIds lookupAccount(const std::string& name);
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
    // Whether an update or update check runs; false when that cannot be told.
    std::function<bool(const common::Context&)> updateRunning;
    // The account that owns exports; the system's "zund-vpn" when empty.
    std::function<AccountIds()> exportAccount;
  };
  explicit BackupControl(Deps deps);

  // The "backup-" actions. `admin` tells whether the actor holds
  // "admin.full" without a server.
  common::json::Value backupOperation(const common::Context& ctx, const std::string& action,
                                      bool confirm, bool admin) const;

  common::json::Value backupCreate() const;
  common::json::Value backupValidate() const;
  common::json::Value backupRestore(const common::Context& ctx, bool confirm) const;

 private:
  Deps deps_;
};

}  // namespace vpngateway
