// The names of the daemon's actions as the envelope's "action" carries
// them. Both programs name them through these constants.
#pragma once

namespace runtimeapi {

// The view and the passes.
inline constexpr const char* kActionStatus = "status";
// The string is what travels in the envelope, so changing it changes the protocol between the two
// programs, whereas renaming the constant does not. These are plain char pointers: using == on two
// of them compares addresses, so one side should be a std::string or std::string_view.
inline constexpr const char* kActionReconcile = "reconcile";
inline constexpr const char* kActionPolicyCheck = "policy-check";

// Servers and their clients.
inline constexpr const char* kActionServerPreview = "server-preview";
// Names starting with "server-" or "client-" have no family constant here, unlike those for
// routes, backups and updates.
inline constexpr const char* kActionServerCreate = "server-create";
inline constexpr const char* kActionServerUpdate = "server-update";
inline constexpr const char* kActionServerToggle = "server-toggle";
inline constexpr const char* kActionServerRestart = "server-restart";
inline constexpr const char* kActionServerDelete = "server-delete";
inline constexpr const char* kActionClientCreate = "client-create";
inline constexpr const char* kActionClientDelete = "client-delete";
inline constexpr const char* kActionClientExport = "client-export";
inline constexpr const char* kActionClientPolicy = "client-policy";

// Uplinks.
inline constexpr const char* kActionUplinkCreate = "uplink-create";
inline constexpr const char* kActionUplinkUpdate = "uplink-update";
inline constexpr const char* kActionUplinkToggle = "uplink-toggle";
inline constexpr const char* kActionUplinkDelete = "uplink-delete";

// Static routes.
inline constexpr const char* kRouteFamily = "route-";  // every name of the family begins so
// The family prefix is part of the full name, so "route-status" stays distinct from the plain
// "status" and from "backup-status" and "update-status".
inline constexpr const char* kActionRouteStatus = "route-status";
inline constexpr const char* kActionRouteSave = "route-save";
inline constexpr const char* kActionRouteDelete = "route-delete";
inline constexpr const char* kActionRouteConfirm = "route-confirm";
inline constexpr const char* kActionRouteRollback = "route-rollback";

// Backup, restore and update.
inline constexpr const char* kBackupFamily = "backup-";
// Like the backup prefix above, this is the start of a name and not an action itself. The three
// update names below begin with it, and a new one must do so too if code that tests the prefix is
// to recognise it.
inline constexpr const char* kUpdateFamily = "update-";
inline constexpr const char* kActionBackupCreate = "backup-create";
inline constexpr const char* kActionBackupList = "backup-list";
inline constexpr const char* kActionBackupValidate = "backup-validate";
inline constexpr const char* kActionBackupRestore = "backup-restore";
inline constexpr const char* kActionBackupStatus = "backup-status";
inline constexpr const char* kActionUpdateCheck = "update-check";
inline constexpr const char* kActionUpdateStatus = "update-status";
inline constexpr const char* kActionUpdateInstall = "update-install";

}  // namespace runtimeapi
