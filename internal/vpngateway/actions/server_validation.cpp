// Whether a server definition may be created or applied on this host (the
// gateway's own checks, then the manager's preview).
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include "awggateway/source_routing.h"
#include "common/error.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "runtimeapi/transports.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

using common::Error;

// Asks the kernel and not the configured interface list, so a name like "lo" is found even where
// that list lacks it.
bool hostHasInterface(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// The set starts with the primary, so a backup equal to it is refused just like a repeated one:
// primary u1 with backups {u1} fails on the first. Backups must be among the stored uplinks.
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
      // Without a "/" the find gives npos and the whole text is compared.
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

// The first failing check decides the code, and nothing is stored. The manager is asked last,
// about a server that passed everything here.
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
    // Servers are routed by table number, so two names that give the same number cannot both be
    // stored.
    if (id != name && awggateway::ClientRouteTable(id) == table) throw Error(kRouteTableConflict);
  }
  const bool stored = state_.serverMap().count(name) != 0;
  // A stored server may well have its interface up. For a new name, an existing interface belongs
  // to something else.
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
  // Taken from the catalog just loaded, so the compile judges the contents and not a stale
  // revision.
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

}  // namespace vpngateway
