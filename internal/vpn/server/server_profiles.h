// Clients of the peer servers (WireGuard and AmneziaWG): tunnel addresses,
// what a client may reach, and the profile text a device imports.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/server/server.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/server_ppp.h"

namespace vpn {

// The re-render of every client's profile after a change of the server:
// the client list (addresses replaced when re-addressing) and, by client
// name, the stored profile bytes and the new profile texts.
struct PeerClientPlan {
  std::vector<ServerClientRecord> clients;
  std::map<std::string, std::string> storedProfiles;
  std::map<std::string, std::string> newProfiles;
};

// "0.0.0.0/0" with internet access, else the access destinations, else the
// client network in network form.
std::string peerClientAllowedIPs(const ServerRecord& rec);
// The one PrivateKey of the profile's [Interface] section
// (VPN_CLIENT_PROFILE_UNAVAILABLE when there is none, several, or a bad one).
std::string peerClientPrivateKey(std::string_view profile);

}  // namespace vpn
