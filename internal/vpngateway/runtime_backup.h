// The backup actions of the daemon's API: a fresh archive for one
// download, the restore tool's status, a check of an uploaded archive by
// unpacking it once, and the start of the restore tool's unit.
#pragma once

#include <string>

#include "vpngateway/restore_status.h"

namespace vpngateway {

inline constexpr const char* kRestoreUnit = "zund-vpn-restore.service";

// Every path of the backup actions. Fixed in production (the daemon's flags
// do not move them); tests move them.
struct BackupPaths {
  std::string webState = "/var/lib/zund-vpn-server/state";          // archived as "web/"
  std::string runtimeState = "/var/lib/zund-vpn-runtime";           // archived as "runtime/"
  std::string exportDir = "/var/lib/zund-vpn-server/exports";       // one archive for download
  std::string incoming = "/var/lib/zund-vpn-server/restore/incoming.tar.gz";
  std::string preview = "/var/lib/zund-vpn-restore/preview";        // only during backup-validate
  std::string restoreStatus = kRestoreStatusPath;
};

}  // namespace vpngateway
