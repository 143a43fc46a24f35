// The kinds of VPN a server or a client tunnel can be, as records, file
// names and the API spell them.
#pragma once

namespace runtimeapi {

inline constexpr char kTransportWireGuard[] = "wireguard";
inline constexpr char kTransportAmneziaWG[] = "amneziawg";
inline constexpr char kTransportAmneziaWGV3[] = "amneziawgv3";
inline constexpr char kTransportOpenVPN[] = "openvpn";
inline constexpr char kTransportL2TP[] = "l2tp";
inline constexpr char kTransportPPTP[] = "pptp";

}  // namespace runtimeapi
