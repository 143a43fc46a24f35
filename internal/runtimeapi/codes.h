// Every code that crosses a program boundary: what the daemon replies with
// on its socket (its own, and the manager's, the deny lists' and the
// backup's that it passes on), and what the web server answers the browser
// with beside them. Each is written once here; a module that throws one
// names it through this header. The text of a code never changes: tests
// and the frontend compare it byte for byte.
#pragma once

namespace runtimeapi {

// Reached as runtimeapi::kX, or brought into a module's namespace with
// `using namespace runtimeapi::codes`.
inline namespace codes {
// Requests and the daemon's own state.
inline constexpr const char* kInvalidRequest = "INVALID_REQUEST";
inline constexpr const char* kForbidden = "FORBIDDEN";
inline constexpr const char* kJsonRequired = "JSON_REQUIRED";
inline constexpr const char* kStaleRevision = "STALE_REVISION";
inline constexpr const char* kObjectExists = "OBJECT_EXISTS";
inline constexpr const char* kConfirmRequired = "CONFIRM_REQUIRED";
inline constexpr const char* kZundModeOnly = "ZUND_MODE_ONLY";
inline constexpr const char* kSelectNetworkGroup = "SELECT_NETWORK_GROUP";
inline constexpr const char* kRuntimeUnavailable = "RUNTIME_UNAVAILABLE";
inline constexpr const char* kRuntimeOperationFailed = "RUNTIME_OPERATION_FAILED";
inline constexpr const char* kRuntimeCommandFailed = "RUNTIME_COMMAND_FAILED";
inline constexpr const char* kRuntimeStateInvalid = "RUNTIME_STATE_INVALID";
// A server the manager holds that runtime.json does not name.
inline constexpr const char* kServerNotInRuntimeState = "SERVER_NOT_IN_RUNTIME_STATE";

// Servers and their clients.
inline constexpr const char* kInvalidServer = "INVALID_SERVER";
inline constexpr const char* kInvalidPool = "INVALID_POOL";
inline constexpr const char* kPoolConflict = "POOL_CONFLICT";
inline constexpr const char* kRouteTableConflict = "ROUTE_TABLE_CONFLICT";
inline constexpr const char* kDisableServerFirst = "DISABLE_SERVER_FIRST";
inline constexpr const char* kVpnIdentityImmutable = "VPN_IDENTITY_IMMUTABLE";
inline constexpr const char* kVpnInvalidName = "VPN_INVALID_NAME";
inline constexpr const char* kVpnMethodNotAllowed = "VPN_METHOD_NOT_ALLOWED";
inline constexpr const char* kVpnServerExists = "VPN_SERVER_EXISTS";
inline constexpr const char* kVpnServerNotFound = "VPN_SERVER_NOT_FOUND";
inline constexpr const char* kVpnServerListenInvalid = "VPN_SERVER_LISTEN_INVALID";
inline constexpr const char* kVpnServerAutostartEnabled = "VPN_SERVER_AUTOSTART_ENABLED";
inline constexpr const char* kVpnServerRestartNotAllowed = "VPN_SERVER_RESTART_NOT_ALLOWED";
inline constexpr const char* kVpnServerClientExists = "VPN_SERVER_CLIENT_EXISTS";
inline constexpr const char* kVpnServerNetworkInvalid = "VPN_SERVER_NETWORK_INVALID";
// The manager could not bring a server's peers in line with its records.
inline constexpr const char* kVpnServerSyncFailed = "VPN_SERVER_SYNC_FAILED";
inline constexpr const char* kVpnServerSyncReadbackFailed = "VPN_SERVER_SYNC_READBACK_FAILED";
inline constexpr const char* kClientNotFound = "CLIENT_NOT_FOUND";
inline constexpr const char* kClientOutsidePool = "CLIENT_OUTSIDE_POOL";
inline constexpr const char* kInvalidClientAddress = "INVALID_CLIENT_ADDRESS";

// Uplinks.
inline constexpr const char* kInvalidUplink = "INVALID_UPLINK";
inline constexpr const char* kUplinkInUse = "UPLINK_IN_USE";
inline constexpr const char* kUplinkRouteLoop = "UPLINK_ROUTE_LOOP";
inline constexpr const char* kVpnTunnelActive = "VPN_TUNNEL_ACTIVE";

// Network groups, profiles and the per-client policy.
inline constexpr const char* kInvalidPolicy = "INVALID_POLICY";
inline constexpr const char* kInvalidGroup = "INVALID_GROUP";
inline constexpr const char* kInvalidProfile = "INVALID_PROFILE";
inline constexpr const char* kBuiltinProfile = "BUILTIN_PROFILE";
inline constexpr const char* kGroupNotFound = "GROUP_NOT_FOUND";
inline constexpr const char* kProfileNotFound = "PROFILE_NOT_FOUND";
inline constexpr const char* kGroupInUse = "GROUP_IN_USE";
inline constexpr const char* kPolicyTooLarge = "POLICY_TOO_LARGE";
inline constexpr const char* kPolicyRollbackFailed = "POLICY_ROLLBACK_FAILED";
// A bad line of a network group: the prefix, then the line's number.
inline constexpr const char* kNetworkLinePrefix = "NETWORK_LINE:";
// A compiled plan's warnings: they do not stop it.
inline constexpr const char* kDnsRuntimeRequired = "DNS_RUNTIME_REQUIRED";
inline constexpr const char* kEmptyForward = "EMPTY_FORWARD";
inline constexpr const char* kSourceBindingRequired = "SOURCE_BINDING_REQUIRED";
inline constexpr const char* kUplinkRequired = "UPLINK_REQUIRED";

// The client firewall, its read-back and the connection flush.
inline constexpr const char* kFirewallCheckFailed = "FIREWALL_CHECK_FAILED";
inline constexpr const char* kFirewallApplyFailed = "FIREWALL_APPLY_FAILED";
// The client firewall would hold more set elements than one pass can load.
inline constexpr const char* kFirewallTooLarge = "FIREWALL_TOO_LARGE";
inline constexpr const char* kFirewallReadbackFailed = "FIREWALL_READBACK_FAILED";
inline constexpr const char* kInvalidNftReadback = "INVALID_NFT_READBACK";
inline constexpr const char* kMissingNftTable = "MISSING_NFT_TABLE";
inline constexpr const char* kConntrackFlushFailed = "CONNTRACK_FLUSH_FAILED";

// Deny lists. A bad line: the prefix, then the line's number.
inline constexpr const char* kAclTooLarge = "ACL_TOO_LARGE";
inline constexpr const char* kAclStateInvalid = "ACL_STATE_INVALID";
inline constexpr const char* kAclServerInvalid = "ACL_SERVER_INVALID";
inline constexpr const char* kAclDomainLinePrefix = "ACL_DOMAIN_LINE:";
inline constexpr const char* kAclCidrLinePrefix = "ACL_CIDR_LINE:";

// Static routes (routes.json) and the per-server system routes.
inline constexpr const char* kRouteInvalidName = "ROUTE_INVALID_NAME";
inline constexpr const char* kRouteInvalidDestination = "ROUTE_INVALID_DESTINATION";
inline constexpr const char* kRouteInvalidGateway = "ROUTE_INVALID_GATEWAY";
inline constexpr const char* kRouteInvalidInterface = "ROUTE_INVALID_INTERFACE";
inline constexpr const char* kRouteInvalidMetric = "ROUTE_INVALID_METRIC";
inline constexpr const char* kRouteInvalidMode = "ROUTE_INVALID_MODE";
inline constexpr const char* kRouteNotFound = "ROUTE_NOT_FOUND";
inline constexpr const char* kRouteConflict = "ROUTE_CONFLICT";
inline constexpr const char* kRouteApplyFailed = "ROUTE_APPLY_FAILED";
inline constexpr const char* kRouteReadbackFailed = "ROUTE_READBACK_FAILED";
inline constexpr const char* kRouteRollbackFailed = "ROUTE_ROLLBACK_FAILED";
inline constexpr const char* kRouteConfirmRequired = "ROUTE_CONFIRM_REQUIRED";
inline constexpr const char* kRouteConfirmExpired = "ROUTE_CONFIRM_EXPIRED";
inline constexpr const char* kRoutesReadFailed = "ROUTES_READ_FAILED";
inline constexpr const char* kRoutesWriteFailed = "ROUTES_WRITE_FAILED";
inline constexpr const char* kRoutesStateInvalid = "ROUTES_STATE_INVALID";
inline constexpr const char* kSystemRouteInvalid = "SYSTEM_ROUTE_INVALID";
inline constexpr const char* kSystemRouteMultipathUnsupported = "SYSTEM_ROUTE_MULTIPATH_UNSUPPORTED";
inline constexpr const char* kSystemRouteApplyFailed = "SYSTEM_ROUTE_APPLY_FAILED";
inline constexpr const char* kSystemRouteReadbackFailed = "SYSTEM_ROUTE_READBACK_FAILED";

// Backup, restore and update.
inline constexpr const char* kBackupCreateFailed = "BACKUP_CREATE_FAILED";
inline constexpr const char* kBackupNotUploaded = "BACKUP_NOT_UPLOADED";
inline constexpr const char* kBackupInvalid = "BACKUP_INVALID";
inline constexpr const char* kRestoreRunning = "RESTORE_RUNNING";
inline constexpr const char* kRestoreInterrupted = "RESTORE_INTERRUPTED";
inline constexpr const char* kRestoreStartFailed = "RESTORE_START_FAILED";
inline constexpr const char* kRestoreStatusInvalid = "RESTORE_STATUS_INVALID";
// What the restore tool's status file reports a run ended with.
inline constexpr const char* kBackupIncomplete = "BACKUP_INCOMPLETE";
inline constexpr const char* kBackupRollbackFailed = "BACKUP_ROLLBACK_FAILED";
inline constexpr const char* kRestoreAccountFailed = "RESTORE_ACCOUNT_FAILED";
inline constexpr const char* kRestoreStopFailed = "RESTORE_STOP_FAILED";
inline constexpr const char* kRestoreServiceFailed = "RESTORE_SERVICE_FAILED";
inline constexpr const char* kRestoreFailed = "RESTORE_FAILED";
inline constexpr const char* kRestoreRollbackFailed = "RESTORE_ROLLBACK_FAILED";
inline constexpr const char* kRestoreJournalInvalid = "RESTORE_JOURNAL_INVALID";
inline constexpr const char* kRestoreSideDirectoryInvalid = "RESTORE_SIDE_DIRECTORY_INVALID";
inline constexpr const char* kUpdateInProgress = "UPDATE_IN_PROGRESS";
inline constexpr const char* kUpdateConfirmationRequired = "UPDATE_CONFIRMATION_REQUIRED";
inline constexpr const char* kUpdateStartFailed = "UPDATE_START_FAILED";
inline constexpr const char* kUpdateCheckStartFailed = "UPDATE_CHECK_START_FAILED";

// The web server's accounts and sessions.
inline constexpr const char* kUnauthorized = "UNAUTHORIZED";
inline constexpr const char* kInvalidLogin = "INVALID_LOGIN";
inline constexpr const char* kRateLimit = "RATE_LIMIT";
inline constexpr const char* kAuthUnavailable = "AUTH_UNAVAILABLE";
inline constexpr const char* kPasswordChangeRequired = "PASSWORD_CHANGE_REQUIRED";
inline constexpr const char* kProtectedAccount = "PROTECTED_ACCOUNT";
inline constexpr const char* kInvalidAccount = "INVALID_ACCOUNT";
inline constexpr const char* kInvalidAccess = "INVALID_ACCESS";
inline constexpr const char* kInvalidCredential = "INVALID_CREDENTIAL";
inline constexpr const char* kAccountExists = "ACCOUNT_EXISTS";
inline constexpr const char* kAccountNotFound = "ACCOUNT_NOT_FOUND";
inline constexpr const char* kAuditUnavailable = "AUDIT_UNAVAILABLE";
inline constexpr const char* kStateWriteFailed = "STATE_WRITE_FAILED";

}  // namespace codes

}  // namespace runtimeapi
