/*
 * Vets uplink input before it is stored and holds the failover memory. The two checks refuse by
 * throwing an error code and otherwise return nothing, though the interface check also normalises
 * the record it is given. Selection updates the memory of active uplinks, and the lookup at the
 * end reads it.
 */
#include "vpngateway/service/uplink_checks.h"

#include "common/error.h"
#include "common/names.h"
#include "vpngateway/codes.h"

namespace vpngateway {

using common::Error;

void UplinkChecks::checkTunnelEndpoint(const common::Context& ctx, const std::string& endpoint,
                                       const RuntimeServers& servers) const {
  std::string host, port;
  if (!common::splitHostPort(endpoint, host, port)) throw Error(kInvalidUplink);
  std::vector<common::Addr> addresses;
  try {
    addresses = resolveHost_(ctx, host);
  } catch (const std::exception&) {
    throw Error(kInvalidUplink);
  }
  for (const common::Addr& address : addresses) {
    for (const auto& [name, server] : servers) {
      auto network = common::Prefix::parse(server.input.client_network);
      if (!network || network->contains(address.unmap())) throw Error(kUplinkRouteLoop);
    }
  }
}

void UplinkChecks::checkInterface(RuntimeUplink& next, bool update, const RuntimeServers& servers) const {
  // The default applies to new uplinks only; an update with both fields empty goes on to the
  // interface check.
  if (!update && next.routing.empty() && next.gateway.empty()) next.routing = "system";
  if (!next.routing.empty() && next.routing != "system") throw Error(kInvalidUplink);
  if (next.routing == "system") {
    next.gateway.clear();
    if (next.interface.empty()) return;
  }

  const std::vector<RuntimeInterface> host = interfaces_();
  // Points into the local inventory copy, which must outlive it.
  const RuntimeInterface* found = nullptr;
  for (const auto& iface : host) {
    if (iface.name == next.interface) found = &iface;
  }
  // The inventory leaves the loopback out.
  if (found == nullptr || !common::matchesNamePattern(next.interface) || servers.count(next.interface) != 0) {
    throw Error(kInvalidUplink);
  }
  if (next.gateway.empty()) return;
  auto gateway = common::Addr::parse(next.gateway);
  if (!gateway || !gateway->is4()) throw Error(kInvalidUplink);
  for (const auto& a : found->addresses) {
    auto prefix = common::Prefix::parse(a);
    if (prefix && prefix->contains(*gateway)) return;
  }
  throw Error(kInvalidUplink);
}

void UplinkChecks::select(const common::Context& ctx, const policy::PlanState& state, bool countFailures,
                          const UplinkProbes& probes) {
  selectUplinks(ctx, state, countFailures, UplinkFailover{activeUplinks_, failCounts_}, probes);
}

std::string UplinkChecks::selected(const std::string& serverId, const RuntimeServers& servers) const {
  auto it = servers.find(serverId);
  // An unknown server gets the empty id, which names the implicit system uplink.
  if (it == servers.end()) return "";
  return policy::selectedUplink(activeUplinks_, serverId, it->second.uplink_id, it->second.backup_uplink_ids);
}

}  // namespace vpngateway
