// The host paths of the VPN programs and their configuration, each named
// once; the manager's settings start from them.
#pragma once

namespace vpn::paths {

inline constexpr const char* kWireGuardDir = "/etc/wireguard";
inline constexpr const char* kAmneziaWGDir = "/etc/amnezia/amneziawg";
inline constexpr const char* kAmneziaWGV3Dir = "/etc/amnezia/amneziawg-v3";
inline constexpr const char* kOpenVPNClientDir = "/etc/openvpn/client";
inline constexpr const char* kOpenVPNServerDir = "/etc/openvpn/server";

// The servers' run files: the settings' default and the WireGuard-only
// manager's.
inline constexpr const char* kServerRunDir = "/run/brenix/vpn-servers";
inline constexpr const char* kWireGuardServerRunDir = "/run/zund/vpn-servers";
// Where wireguard-go keeps its control sockets.
inline constexpr const char* kWireGuardSocketDir = "/var/run/wireguard";

inline constexpr const char* kAWGV2UserspaceUnit = "/usr/lib/systemd/system/brenix-awg-v2-userspace@.service";
inline constexpr const char* kAWGV3Unit = "/usr/lib/systemd/system/brenix-awg-v3@.service";
inline constexpr const char* kClientProviderHelper = "/usr/local/libexec/brenix-vpn-client-provider";
inline constexpr const char* kPppd = "/usr/sbin/pppd";
inline constexpr const char* kPptp = "/usr/sbin/pptp";
inline constexpr const char* kXl2tpd = "/usr/sbin/xl2tpd";
inline constexpr const char* kIpsec = "/usr/sbin/ipsec";

}  // namespace vpn::paths
