// What sets one kind of server apart from the others. Each kind's entry
// sits in that kind's own file (server_peers.cpp for the WireGuard family,
// server_openvpn.cpp, server_ppp.cpp); server_kind.cpp lists them and
// finds one by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/timefmt.h"
#include "vpn/server/server.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/settings.h"

namespace vpn {

// The extra lines AmneziaWG adds to both ends' [Interface].
enum class PeerObfuscation { kNone, kAmneziaV2, kAmneziaV3 };

struct ServerKind {
  std::string_view transport;
  int defaultPort;
  bool fixedPort;
  std::string_view protocol;  // "udp" or "tcp"
  ServerFamily family;
  // The systemd unit template up to and with its "@".
  std::string (*unitTemplate)();
  // The program that shows a peer server's interface; empty for the others.
  std::string_view peerTool;
  PeerObfuscation obfuscation;
  // Where <name>.conf goes (the setting, and the default when it is empty);
  // null for the kinds that keep their files in the secrets directory.
  std::string ManagerSettings::*configDir;
  const char* defaultConfigDir;
  // The running unit brings up an interface of the server's name.
  bool makesInterface;
  // A host runs at most one server of the kind.
  bool onePerHost;
  // Client changes reach the running interface in place, and a changed
  // network readdresses the clients; the other kinds restart their unit
  // and keep their clients' network.
  bool syncsLive;
  // The kind's keys in a new server's secrets directory, before its client
  // list; null for a kind without any.
  void (*createSecrets)(const VPNServers& servers, ServerRecord& rec, common::SysTime created);
  // Every file the kind's program reads; a peer render fills `read`.
  void (*writeFiles)(const VPNServers& servers, const ServerRecord& rec, VPNServers::PeerServerFiles* read);
  IssuedServerClient (*issueClient)(const VPNServers& servers, const std::string& client,
                                    const std::vector<ServerClientRecord>& clients, const ServerRecord& rec);
  // The client's pre-shared key or password file; null for a kind without one.
  std::string (*clientSecretPath)(const VPNServers& servers, std::string_view client,
                                  const ServerRecord& rec);
  // Whether a linked server has its listening sockets; null when the
  // interface check says it all.
  bool (*listens)(const common::Context& ctx, const ServerRecord& rec,
                  VPNServers::ListeningSockets& listening);
};

extern const ServerKind kWireGuardServer;
extern const ServerKind kAmneziaWGServer;
extern const ServerKind kAmneziaWGV3Server;
extern const ServerKind kOpenVPNServer;
extern const ServerKind kL2TPServer;
extern const ServerKind kPPTPServer;

// A secret file of mode 0600; `code` when it cannot be written.
void writeSecret(const std::string& path, const std::string& text, const char* code);

// The kind's obfuscation; none for a transport outside the table.
PeerObfuscation peerObfuscation(std::string_view transport);

// The kind of a record whose transport was checked when it was read;
// VPN_STATE_INVALID otherwise.
const ServerKind& serverKindOf(const ServerRecord& rec);

}  // namespace vpn
