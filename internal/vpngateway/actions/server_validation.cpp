// Whether a server definition may be created or applied on this host (the
// gateway's own checks, then the manager's preview), and the unit drop-in
// that binds a server's unit to the daemon's.
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "awggateway/source_routing.h"
#include "common/error.h"
#include "common/file_access.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "runtimeapi/transports.h"
#include "statefile/statefile.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

using common::Error;

constexpr const char* kUnitDropIn = "brenix-corporate.conf";
// The daemon's unit, pulled in and ordered first, puts up the deny guard
// before it counts as started; the check then keeps the server down
// whenever the client firewall does not stand (the daemon's start failed,
// another program took the table away).
constexpr const char* kUnitDropInText =
    "[Unit]\nWants=zund-vpn-runtimed.service\nAfter=zund-vpn-runtimed.service\n\n"
    "[Service]\nExecStartPre=/usr/sbin/zund-vpn-runtimed -firewall-check\n";

// The template unit of a server transport; nothing for a transport that
// has no drop-in of ours.
std::optional<std::string> unitPrefix(const std::string& transport) {
  if (transport == runtimeapi::kTransportWireGuard) return "wg-quick@";
  if (transport == runtimeapi::kTransportAmneziaWG) return "awg-quick@";
  if (transport == runtimeapi::kTransportAmneziaWGV3) return "brenix-awg-v3@";
  return std::nullopt;
}

bool hostHasInterface(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// mkdir -p with mode 0755 for what it creates; what exists is left alone.
void makeUnitDirs(const std::string& dir) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(dir)) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) common::throwSystem("mkdir", at.string());
  }
}

void checkBackupUplinks(const RuntimeServer& server, const RuntimeUplinks& stored) {
  std::set<std::string> seen = {server.uplink_id};
  for (const std::string& id : server.backup_uplink_ids) {
    auto found = stored.find(id);
    if (found == stored.end() || seen.count(id) != 0 || found->second.interface == server.input.name) {
      throw Error(kInvalidUplink);
    }
    seen.insert(id);
  }
}

// Any address of the listed interfaces, as its text before the "/".
bool onSomeInterface(const std::string& address, const std::vector<RuntimeInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    for (const auto& a : iface.addresses) {
      if (a.substr(0, a.find('/')) == address) return true;
    }
  }
  return false;
}

void checkPoolFree(const common::Prefix& network, const std::string& name,
                   const std::vector<RuntimeInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (iface.name == name) continue;
    for (const auto& a : iface.addresses) {
      auto prefix = common::Prefix::parse(a);
      if (prefix && prefix->overlaps(network)) throw Error(kPoolConflict);
    }
  }
}

}  // namespace

vpn::ServerPreview RuntimeService::validateServer(const common::Context& ctx, const RuntimeServer& server) {
  const vpn::ServerInput& input = server.input;
  const std::string& name = input.name;
  if (!common::matchesNamePattern(name) || input.published_endpoint.empty()) throw Error(kInvalidServer);
  if (input.transport != runtimeapi::kTransportWireGuard) throw Error(kVpnMethodNotAllowed);

  checkBackupUplinks(server, state_.uplinkMap());
  const RuntimeUplinks uplinks = uplinksWithSystem(state_.uplinkMap());
  auto primary = uplinks.find(server.uplink_id);
  if (primary == uplinks.end() || primary->second.interface == name) throw Error(kInvalidUplink);

  const uint32_t table = awggateway::ClientRouteTable(name);
  for (const auto& [id, stored] : state_.serverMap()) {
    if (id != name && awggateway::ClientRouteTable(id) == table) throw Error(kRouteTableConflict);
  }
  const bool stored = state_.serverMap().count(name) != 0;
  if (!stored && hostHasInterface(name)) throw Error(kVpnServerExists);

  const std::vector<RuntimeInterface> host = interfaces_();
  if (!input.listen_address.empty() && input.listen_address != "0.0.0.0" &&
      !onSomeInterface(input.listen_address, host)) {
    throw Error(kVpnServerListenInvalid);
  }
  auto network = common::Prefix::parse(input.client_network);
  if (!network || !network->addr().is4()) throw Error(kInvalidPool);
  checkPoolFree(*network, name, host);

  const policy::LoadedPolicy loaded = policy::policy(policySource());
  policy::PolicyInput check;
  check.expectedRevision = loaded.catalog.revision;
  check.serverDefaults = server.defaults;
  const RuntimeUplink& uplink = primary->second;
  check.uplinkName =
      policy::uplinkName(policy::PlanUplink{uplink.routing, uplink.kind, uplink.interface, uplink.gateway});
  check.ownPools = {input.client_network};
  policy::CompilePolicy(loaded.catalog, check);

  const std::string currentName = stored ? name : "";
  return manager_->ServerPreview(ctx, input.transport, currentName, input);
}

std::string RuntimeService::unitDropInDir(const std::string& name, const std::string& transport) const {
  // The name and the transport become a path: only checked values may.
  if (!common::matchesNamePattern(name)) throw Error(kInvalidServer);
  const std::optional<std::string> prefix = unitPrefix(transport);
  if (!prefix) throw Error(kVpnMethodNotAllowed);
  return common::joinPath({unitDir_, *prefix + name + ".service.d"});
}

void RuntimeService::serverUnitGuard(const std::string& name, const std::string& transport) {
  const std::string dir = unitDropInDir(name, transport);
  makeUnitDirs(dir);
  statefile::Bytes(common::joinPath({dir, kUnitDropIn}), kUnitDropInText, 0644);
}

void RuntimeService::refreshServerUnitGuards(const common::Context& ctx) {
  bool rewritten = false;
  for (const auto& [id, server] : state_.serverMap()) {
    if (!unitPrefix(server.input.transport)) continue;
    const std::string file = common::joinPath({unitDropInDir(id, server.input.transport), kUnitDropIn});
    common::FileRules rules;
    rules.maxBytes = 4096;
    if (common::readCheckedFile(file, rules).data == kUnitDropInText) continue;
    serverUnitGuard(id, server.input.transport);
    rewritten = true;
  }
  if (rewritten) runtimeCommand(ctx, "systemctl", {"daemon-reload"});
}

void RuntimeService::removeServerUnitGuard(const std::string& name, const std::string& transport) {
  const std::string dir = unitDropInDir(name, transport);
  const std::string file = common::joinPath({dir, kUnitDropIn});
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) common::throwSystem("unlink", file);
  // Drop-ins an administrator put beside ours keep the directory.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    common::throwSystem("rmdir", dir);
  }
}

}  // namespace vpngateway
