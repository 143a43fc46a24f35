// Where the programs keep their state on the host, each path named once.
// Several programs share them: the daemon reads the web server's state for a
// backup, the restore tool swaps both trees, the daemon reads the updater's
// status. A program's flags may point elsewhere; these are the defaults.
#pragma once

namespace common::host {

// The daemon's state tree and its run directory.
inline constexpr const char* kRuntimeStateDir = "/var/lib/zund-vpn-runtime";
inline constexpr const char* kRuntimeRunDir = "/run/zund-vpn-runtime";
inline constexpr const char* kRuntimeSocket = "/run/zund-vpn-runtime/api.sock";
inline constexpr const char* kRuntimePrivateRunDir = "/run/zund-vpn-runtime/private";

// The web server's trees.
inline constexpr const char* kWebStateDir = "/var/lib/zund-vpn-server/state";
inline constexpr const char* kWebAuditDir = "/var/lib/zund-vpn-server/audit";
inline constexpr const char* kWebExportsDir = "/var/lib/zund-vpn-server/exports";
// An uploaded archive waits here for the restore tool.
inline constexpr const char* kWebRestoreDir = "/var/lib/zund-vpn-server/restore";
inline constexpr const char* kWebRestoreUpload = "/var/lib/zund-vpn-server/restore/incoming.tar.gz";

// The restore tool's work directory and what it keeps there.
inline constexpr const char* kRestoreDir = "/var/lib/zund-vpn-restore";
inline constexpr const char* kRestoreStatusPath = "/var/lib/zund-vpn-restore/status.json";
inline constexpr const char* kRestoreLockPath = "/var/lib/zund-vpn-restore/lock";
inline constexpr const char* kRestoreStageDir = "/var/lib/zund-vpn-restore/stage";
inline constexpr const char* kRestoreRollbackPath = "/var/lib/zund-vpn-restore/rollback.tar.gz";
inline constexpr const char* kRestoreJournalPath = "/var/lib/zund-vpn-restore/swap-journal.json";
// The daemon unpacks an archive here only while it checks it.
inline constexpr const char* kRestorePreviewDir = "/var/lib/zund-vpn-restore/preview";

// The updater's status file and its package source.
inline constexpr const char* kUpdateStatusPath = "/var/lib/zund-vpn-update/status.json";
inline constexpr const char* kUpdateSourcePath = "/etc/apt/sources.list.d/zund-vpn.sources";

// Where the daemon writes its drop-in units.
inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

}  // namespace common::host
