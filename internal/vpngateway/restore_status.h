// The restore tool's status file as the daemon reads it: passed through
// whole, judged only on whether it says a restore runs.
#pragma once

#include <string>

#include "common/json.h"

namespace vpngateway {

inline constexpr const char* kRestoreDir = "/var/lib/zund-vpn-restore";
inline constexpr const char* kRestoreStatusPath = "/var/lib/zund-vpn-restore/status.json";
inline constexpr size_t kRestoreStatusLimit = 65536;

// The file's JSON value unchanged; {"schema":1,"phase":"idle"} when it is
// missing; {"schema":1,"phase":"failed","error":"RESTORE_STATUS_INVALID"}
// when it cannot be read, is no regular file, is larger than 65536 bytes
// or is not one JSON value.
common::json::Value restoreState(const std::string& path = kRestoreStatusPath);
// An object whose "phase" is exactly the string "running".
bool restoreRunning(const common::json::Value& state);

}  // namespace vpngateway
