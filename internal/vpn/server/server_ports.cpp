// Listening ports and conflicts between servers.
#include <algorithm>
#include <map>
#include <set>
#include "vpn/codes.h"

#include "common/error.h"
#include "common/netaddr.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/vpn_servers.h"

namespace vpn {

namespace {

bool sameServer(const ServerRecord& a, const ServerRecord* b) {
  return b != nullptr && a.input.transport == b->input.transport && a.input.name == b->input.name;
}

// The ports listening for a server protocol ("udp" or "tcp").
std::set<int> listeningPorts(common::ListeningPorts& inventory, const common::Context& ctx,
                             std::string_view protocol) {
  auto ports =
      inventory.Read(ctx, protocol == "tcp" ? common::SocketProtocol::kTcp : common::SocketProtocol::kUdp);
  if (!ports) throw common::Error(kPortInventoryUnavailable);
  return std::move(*ports);
}

}  // namespace

void VPNServers::validateServerConflicts(const ServerRecord* current, const vpn::ServerPreview& next) const {
  // An unreadable record's port, if in use, is caught as a listening socket.
  std::vector<BrokenServerRecord> unreadable;
  const auto stored = serverRecords(&unreadable);
  const auto protocol = serverProtocol(next.transport);
  const ServerKind* kind = findServerKind(next.transport);
  const bool onePerHost = kind != nullptr && kind->onePerHost;
  for (const auto& rec : stored) {
    if (sameServer(rec, current)) continue;
    if (onePerHost && rec.input.transport == next.transport) {
      throw common::Error(kServerListenConflict);
    }
    if (serverProtocol(rec.input.transport) == protocol && rec.input.listen_port == next.listen_port) {
      throw common::Error(kServerListenConflict);
    }
  }
  auto network = common::Prefix::parse(next.client_network);
  if (!network) throw common::Error(kServerNetworkInvalid);
  const auto mine = network->masked();
  for (const auto& rec : stored) {
    if (sameServer(rec, current)) continue;
    auto other = common::Prefix::parse(rec.input.client_network);
    if (!other) throw common::Error(kStateInvalid);
    const auto theirs = other->masked();
    if (mine.contains(theirs.addr()) || theirs.contains(mine.addr())) {
      throw common::Error(kServerNetworkOverlap);
    }
  }
}

void VPNServers::serverPortAvailable(const common::Context& ctx, const ServerRecord* current,
                                     const vpn::ServerPreview& next) {
  if (!settings_.serverPortInventory) return;
  const auto protocol = serverProtocol(next.transport);
  if (current != nullptr && current->input.listen_port == next.listen_port &&
      serverProtocol(current->input.transport) == protocol) {
    return;
  }
  if (listeningPorts(*settings_.serverPortInventory, ctx, protocol).contains(next.listen_port)) {
    throw common::Error(kServerListenConflict);
  }
}

std::vector<ServerPortUse> VPNServers::ServerPortUses(const ManagerReadGuard&, const common::Context& ctx) {
  // Keyed by (protocol, port): sorted by protocol bytewise, then port.
  std::map<std::pair<std::string, int>, ServerPortUse> table;
  // An unreadable record is shown by Servers; its port, if in use, as a
  // listening socket.
  std::vector<BrokenServerRecord> unreadable;
  for (const auto& rec : serverRecords(&unreadable)) {
    std::string protocol(serverProtocol(rec.input.transport));
    table[{protocol, rec.input.listen_port}] = {protocol, rec.input.listen_port,
                                                rec.input.transport + "/" + rec.input.name};
  }
  if (!settings_.serverPortInventory) throw common::Error(kPortInventoryUnavailable);
  for (const std::string protocol : {"udp", "tcp"}) {
    for (int port : listeningPorts(*settings_.serverPortInventory, ctx, protocol)) {
      table.try_emplace({protocol, port}, ServerPortUse{protocol, port, "system"});
    }
  }
  std::vector<ServerPortUse> out;
  out.reserve(table.size());
  for (auto& [key, use] : table) out.push_back(std::move(use));
  return out;
}

}  // namespace vpn
