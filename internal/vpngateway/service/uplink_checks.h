// The uplink checks: what an uplink's input must satisfy before it is
// stored, and the health memory the failover keeps between passes. It
// keeps no lock of its own and is only called under the service's lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/netaddr.h"
#include "common/resolve.h"
#include "vpngateway/reconcile/failover.h"
#include "vpngateway/service/interfaces.h"
#include "vpngateway/service/state.h"

namespace vpngateway {

class UplinkChecks {
 public:
  // A host name's addresses, under the context.
  using Resolver = std::function<std::vector<common::Addr>(const common::Context&, std::string_view)>;

  explicit UplinkChecks(InterfaceInventory interfaces = {}, Resolver resolveHost = common::lookupHost)
      : interfaces_(std::move(interfaces)), resolveHost_(std::move(resolveHost)) {}

  // A tunnel's endpoint: a host and port whose addresses resolve, none of
  // them inside a server's client network (the tunnel would route itself).
  void checkTunnelEndpoint(const common::Context& ctx, const std::string& endpoint,
                           const RuntimeServers& servers) const;
  // An interface uplink: system routing, or a host interface and a gateway on it.
  void checkInterface(RuntimeUplink& next, bool update, const RuntimeServers& servers) const;

  // Judges every uplink and keeps each server's active one (see selectUplinks).
  void select(const common::Context& ctx, const policy::PlanState& state, bool countFailures,
              const UplinkProbes& probes);
  // A tunnel uplink switched on counts as usable at once, one switched off as failed.
  void toggled(const std::string& id, bool enabled) { failCounts_[id] = enabled ? 0 : kUplinkFailLimit; }
  // The server's failover choice when it is still one of its uplinks, else its primary.
  std::string selected(const std::string& serverId, const RuntimeServers& servers) const;
  const std::map<std::string, std::string>& activeUplinks() const { return activeUplinks_; }

  // Test seams.
  Resolver& resolveHostForTest() { return resolveHost_; }
  std::map<std::string, int>& failCountsForTest() { return failCounts_; }
  std::map<std::string, std::string>& activeUplinksForTest() { return activeUplinks_; }

 private:
  InterfaceInventory interfaces_;
  Resolver resolveHost_;
  std::map<std::string, std::string> activeUplinks_;  // server id -> uplink id
  std::map<std::string, int> failCounts_;             // uplink id -> failed probes
};

}  // namespace vpngateway
