// The error codes the VPN manager throws, both sides. Each is the text of
// a common::Error and part of the API: callers and the web pages match
// them by value. Those the daemon or the web server name as well are
// written in runtimeapi/codes.h.
#pragma once

#include "runtimeapi/codes.h"

namespace vpn {

// Callers match the text, not the pointer: equal text elsewhere may sit at another address. Toggle
// and its rollback throw this one when no source row exists for the record's transport, since
// without a row there is no unit name to hand to systemctl.
inline constexpr const char* kAdapterUnavailable = "VPN_ADAPTER_UNAVAILABLE";
inline constexpr const char* kAuthenticationFailed = "VPN_AUTHENTICATION_FAILED";
inline constexpr const char* kCertificateFailed = "VPN_CERTIFICATE_FAILED";
inline constexpr const char* kClientExportNotFound = "VPN_CLIENT_EXPORT_NOT_FOUND";
inline constexpr const char* kClientProfileUnavailable = "VPN_CLIENT_PROFILE_UNAVAILABLE";
// requireAcceptableText throws this for text that is empty, longer than kMaxConfigBytes, holds a
// NUL byte or is not valid UTF-8. The code does not tell which of the four it was.
inline constexpr const char* kConfigInvalid = "VPN_CONFIG_INVALID";
inline constexpr const char* kConfigPreflightFailed = "VPN_CONFIG_PREFLIGHT_FAILED";
inline constexpr const char* kConfigUnsafe = "VPN_CONFIG_UNSAFE";
inline constexpr const char* kDefaultConflict = "VPN_DEFAULT_CONFLICT";
inline constexpr const char* kDeleteFailed = "VPN_DELETE_FAILED";
inline constexpr const char* kDisableFailed = "VPN_DISABLE_FAILED";
inline constexpr const char* kEndpointRefused = "VPN_ENDPOINT_REFUSED";
inline constexpr const char* kEndpointResolveFailed = "VPN_ENDPOINT_RESOLVE_FAILED";
inline constexpr const char* kEndpointRouteConflict = "VPN_ENDPOINT_ROUTE_CONFLICT";
inline constexpr const char* kEndpointTimeout = "VPN_ENDPOINT_TIMEOUT";
inline constexpr const char* kEndpointUnreachable = "VPN_ENDPOINT_UNREACHABLE";
// An alias, so the text is written once in runtimeapi and a change there reaches both sides. The
// other names set from runtimeapi work the same way; giving one of them its own literal here would
// let the two drift apart.
inline constexpr const char* kIdentityImmutable = runtimeapi::kVpnIdentityImmutable;
inline constexpr const char* kInvalidName = runtimeapi::kVpnInvalidName;
// Means another L2TP record, client or server, is marked enabled or its unit is found active or
// enabled. lifecycle_toggle.cpp throws the same text as a literal, so the two must change
// together.
inline constexpr const char* kL2TPInstanceConflict = "VPN_L2TP_INSTANCE_CONFLICT";
// Toggle's general failure, thrown after the rollback has succeeded and when comeUpFailure gave no
// narrower code. It tells the caller that the earlier state is back.
inline constexpr const char* kLifecycleFailed = "VPN_LIFECYCLE_FAILED";
inline constexpr const char* kMethodNotAllowed = runtimeapi::kVpnMethodNotAllowed;
inline constexpr const char* kPortInventoryUnavailable = "VPN_PORT_INVENTORY_UNAVAILABLE";
inline constexpr const char* kProviderDirUntrusted = "VPN_PROVIDER_DIR_UNTRUSTED";
inline constexpr const char* kReconcileFailed = "VPN_RECONCILE_FAILED";
// Thrown by Toggle for an OpenVPN record whose configuration still lists missing inputs. The check
// comes before the provider file, the routes or the unit are touched, so nothing has to be undone.
inline constexpr const char* kRequiredInputMissing = "VPN_REQUIRED_INPUT_MISSING";
// Takes the place of the failure that started the rollback: once the earlier state could not be
// restored, that matters more to the caller than the first cause.
inline constexpr const char* kRollbackFailed = "VPN_ROLLBACK_FAILED";
inline constexpr const char* kRouteAllUnsupported = "VPN_ROUTE_ALL_UNSUPPORTED";
inline constexpr const char* kRouteConflict = "VPN_ROUTE_CONFLICT";
inline constexpr const char* kRouteFailed = "VPN_ROUTE_FAILED";
inline constexpr const char* kRouteStateMismatch = "VPN_ROUTE_STATE_MISMATCH";
inline constexpr const char* kServerActive = "VPN_SERVER_ACTIVE";
inline constexpr const char* kServerAdapterUnavailable = "VPN_SERVER_ADAPTER_UNAVAILABLE";
inline constexpr const char* kServerAutostartEnabled = runtimeapi::kVpnServerAutostartEnabled;
inline constexpr const char* kServerClientExists = runtimeapi::kVpnServerClientExists;
inline constexpr const char* kServerClientNetworkConflict = "VPN_SERVER_CLIENT_NETWORK_CONFLICT";
inline constexpr const char* kServerClientNotFound = "VPN_SERVER_CLIENT_NOT_FOUND";
inline constexpr const char* kServerCredentialInvalid = "VPN_SERVER_CREDENTIAL_INVALID";
inline constexpr const char* kServerDeleteFailed = "VPN_SERVER_DELETE_FAILED";
inline constexpr const char* kServerEndpointRequired = "VPN_SERVER_ENDPOINT_REQUIRED";
inline constexpr const char* kServerExists = runtimeapi::kVpnServerExists;
inline constexpr const char* kServerFirewallFailed = "VPN_SERVER_FIREWALL_FAILED";
inline constexpr const char* kServerKeyFailed = "VPN_SERVER_KEY_FAILED";
inline constexpr const char* kServerKeyInvalid = "VPN_SERVER_KEY_INVALID";
inline constexpr const char* kServerLifecycleFailed = "VPN_SERVER_LIFECYCLE_FAILED";
inline constexpr const char* kServerListenConflict = "VPN_SERVER_LISTEN_CONFLICT";
inline constexpr const char* kServerListenInvalid = runtimeapi::kVpnServerListenInvalid;
inline constexpr const char* kServerNetworkInvalid = runtimeapi::kVpnServerNetworkInvalid;
inline constexpr const char* kServerNetworkOverlap = "VPN_SERVER_NETWORK_OVERLAP";
inline constexpr const char* kServerNotFound = runtimeapi::kVpnServerNotFound;
inline constexpr const char* kServerPKIFailed = "VPN_SERVER_PKI_FAILED";
inline constexpr const char* kServerPKIInvalid = "VPN_SERVER_PKI_INVALID";
inline constexpr const char* kServerPoolExhausted = "VPN_SERVER_POOL_EXHAUSTED";
inline constexpr const char* kServerRestartNotAllowed = runtimeapi::kVpnServerRestartNotAllowed;
inline constexpr const char* kServerSyncFailed = runtimeapi::kVpnServerSyncFailed;
inline constexpr const char* kServerSyncReadbackFailed = runtimeapi::kVpnServerSyncReadbackFailed;
inline constexpr const char* kStateInvalid = "VPN_STATE_INVALID";
inline constexpr const char* kStateUnavailable = "VPN_STATE_UNAVAILABLE";
inline constexpr const char* kStateUntrusted = "VPN_STATE_UNTRUSTED";
// Toggle throws this when the tunnel was switched but its record could not be written; the switch
// has been rolled back by then.
inline constexpr const char* kStateWriteFailed = "VPN_STATE_WRITE_FAILED";
inline constexpr const char* kTLSFailed = "VPN_TLS_FAILED";
inline constexpr const char* kTunnelActive = runtimeapi::kVpnTunnelActive;
inline constexpr const char* kTunnelExists = "VPN_TUNNEL_EXISTS";
inline constexpr const char* kTunnelNotFound = "VPN_TUNNEL_NOT_FOUND";
// The come-up failure for transports other than OpenVPN, PPTP and L2TP, which have their own
// failure lookups in comeUpFailure.
inline constexpr const char* kTunnelNotReady = "VPN_TUNNEL_NOT_READY";
inline constexpr const char* kURIInvalid = "VPN_URI_INVALID";

}  // namespace vpn
