// Listening ports and conflicts between servers.
#include <algorithm>
#include <map>
#include <set>

#include "common/error.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/server/server_ports.h"

namespace vpn {

namespace {

bool sameServer(const serverRecord& a, const serverRecord* b) {
  return b != nullptr && a.input.transport == b->input.transport && a.input.name == b->input.name;
}

std::string ssOption(std::string_view protocol) { return protocol == "tcp" ? "-ltn" : "-lun"; }

}  // namespace

std::set<int> socketPorts(std::string_view output) {
  std::set<int> ports;
  for (auto line : common::splitString(output, "\n")) {
    auto fields = common::splitFields(line);
    if (fields.size() < 4) continue;
    auto local = fields[3];
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = common::parseUint16(common::trimSpace(local.substr(colon + 1)));
    if (port && *port >= 1) ports.insert(*port);
  }
  return ports;
}

void VPNServers::validateServerConflicts(const serverRecord* current,
                                      const vpn::ServerPreview& next) const {
  const auto stored = serverRecords();
  const auto protocol = serverProtocol(next.transport);
  for (const auto& rec : stored) {
    if (sameServer(rec, current)) continue;
    if (next.transport == "l2tp" && rec.input.transport == "l2tp") {
      throw common::Error("VPN_SERVER_LISTEN_CONFLICT");
    }
    if (serverProtocol(rec.input.transport) == protocol && rec.input.listen_port == next.listen_port) {
      throw common::Error("VPN_SERVER_LISTEN_CONFLICT");
    }
  }
  auto network = common::Prefix::parse(next.client_network);
  if (!network) throw common::Error("VPN_SERVER_NETWORK_INVALID");
  const auto mine = network->masked();
  for (const auto& rec : stored) {
    if (sameServer(rec, current)) continue;
    auto other = common::Prefix::parse(rec.input.client_network);
    if (!other) throw common::Error("VPN_STATE_INVALID");
    const auto theirs = other->masked();
    if (mine.contains(theirs.addr()) || theirs.contains(mine.addr())) {
      throw common::Error("VPN_SERVER_NETWORK_OVERLAP");
    }
  }
}

void VPNServers::serverPortAvailable(const common::Context& ctx, const serverRecord* current,
                                  const vpn::ServerPreview& next) {
  if (!settings_.serverPortInventory) return;
  const auto protocol = serverProtocol(next.transport);
  if (current != nullptr && current->input.listen_port == next.listen_port &&
      serverProtocol(current->input.transport) == protocol) {
    return;
  }
  auto result = settings_.runner->Run(ctx, "ss", {"-H", ssOption(protocol)});
  if (!result.ok()) throw common::Error("VPN_PORT_INVENTORY_UNAVAILABLE");
  if (socketPorts(result.output).contains(next.listen_port)) {
    throw common::Error("VPN_SERVER_LISTEN_CONFLICT");
  }
}

std::vector<ServerPortUse> VPNServers::ServerPortUses(const ManagerGuard&, const common::Context& ctx) {
  // Keyed by (protocol, port): sorted by protocol bytewise, then port.
  std::map<std::pair<std::string, int>, ServerPortUse> table;
  // An unreadable record is shown by Servers; its port, if in use, by ss.
  std::vector<BrokenServerRecord> unreadable;
  for (const auto& rec : serverRecords(&unreadable)) {
    std::string protocol(serverProtocol(rec.input.transport));
    table[{protocol, rec.input.listen_port}] = {
        protocol, rec.input.listen_port, rec.input.transport + "/" + rec.input.name};
  }
  if (!settings_.serverPortInventory) throw common::Error("VPN_PORT_INVENTORY_UNAVAILABLE");
  for (const std::string protocol : {"udp", "tcp"}) {
    auto result = settings_.runner->Run(ctx, "ss", {"-H", ssOption(protocol)});
    if (!result.ok()) throw common::Error("VPN_PORT_INVENTORY_UNAVAILABLE");
    for (int port : socketPorts(result.output)) {
      table.try_emplace({protocol, port}, ServerPortUse{protocol, port, "system"});
    }
  }
  std::vector<ServerPortUse> out;
  out.reserve(table.size());
  for (auto& [key, use] : table) out.push_back(std::move(use));
  return out;
}

}  // namespace vpn
