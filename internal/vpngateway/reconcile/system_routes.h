// Routing of every server's clients through the table of its own (number and
// rule of awggateway/source_routing.h). For a system-routed uplink the table
// mirrors selected routes of the main table (the uplink's system path); for
// an uplink with an interface it holds a default through that interface.
// Either way an unreachable default keeps the clients out of the main table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "awggateway/ip_listing.h"
#include "common/command.h"
#include "common/context.h"
#include "common/json.h"
#include "policy/policy_plan.h"

namespace vpngateway {

// One route of a system path, compared through its JSON form (members in
// this order; other members of the kernel's listing play no part).
struct SystemRoute {
  std::string dst;   // "default" or an IPv4 prefix
  std::string type;  // "unicast", "unreachable", "blackhole" or "prohibit"
  std::string dev;
  std::string gateway;  // IPv4
  std::string prefsrc;  // IPv4
  int64_t metric = 0;
  std::vector<std::string> flags;  // only "onlink" is kept
  common::json::Value nexthops;    // emptied by the selection

  template <class V> void visit(V& v) {
    v("dst", dst);
    v("type", type, common::json::kOmitEmpty);
    v("dev", dev, common::json::kOmitEmpty);
    v("gateway", gateway, common::json::kOmitEmpty);
    v("prefsrc", prefsrc, common::json::kOmitEmpty);
    v("metric", metric, common::json::kOmitEmpty);
    v("flags", flags, common::json::kOmitEmpty);
    v("nexthops", nexthops, common::json::kOmitEmpty);
  }
  bool operator==(const SystemRoute&) const = default;
};

using SystemPath = std::vector<SystemRoute>;

// The routes of an `ip -j -4 route show` listing (its JSON) that a table of ours may
// mirror, sorted by their JSON encoding. A device limits unicast routes to
// it; excluded devices and "lo" are skipped. Throws the decoder's error,
// SYSTEM_ROUTE_MULTIPATH_UNSUPPORTED or SYSTEM_ROUTE_INVALID. Every text
// left in a route is a checked name or a printed parsed value.
SystemPath selectSystemRoutes(const common::json::Value& listing, const std::string& device,
                              const std::set<std::string>* excluded);

// The distinct devices of the unicast routes, ascending: a system-routed
// client's egress devices.
std::vector<std::string> routeDevices(const SystemPath& path);

// The path with the unreachable default (metric 32767) added, sorted.
SystemPath desiredSystemRoutes(const SystemPath& path);

// Table T holds exactly the desired routes and the one rule of priority T
// leads the client network in through the server's interface to it: in the
// listings given, or in the kernel now.
bool systemPathsHealthy(const awggateway::RoutingListings& listings, const std::string& serverName,
                        const std::string& clientNetwork, const SystemPath& desired);
bool systemPathsHealthy(const common::Context& ctx, common::CommandRunner& runner,
                        const std::string& serverName, const std::string& clientNetwork,
                        const SystemPath& desired);
bool systemRuleHealthy(const common::json::Value& rules, const std::string& serverName,
                       const std::string& clientNetwork);

// Rebuilds table T and its rule from a path that selectSystemRoutes gave,
// unless they are healthy already. Throws VPN_SERVER_NETWORK_INVALID,
// INVALID_SERVER, "SYSTEM_ROUTE_APPLY_FAILED: RUNTIME_COMMAND_FAILED" (a route;
// no rule exists then), RUNTIME_COMMAND_FAILED (the rule) or
// SYSTEM_ROUTE_READBACK_FAILED.
void reconcileSystemPaths(const common::Context& ctx, common::CommandRunner& runner,
                          const std::string& serverName, const std::string& clientNetwork,
                          const SystemPath& path);

// The system path of every system-routed uplink (the implicit one under ""
// when a server has no uplink), from one listing of the main table. Throws
// the listing's error or the selection's.
std::map<std::string, SystemPath> loadSystemPaths(const common::Context& ctx, common::CommandRunner& runner,
                                                  const policy::PlanState& state);

// What the per-server pass needs of the client firewall.
struct FirewallHooks {
  std::function<void(const common::Context&)> guard;    // the deny-all guard
  std::function<void(const common::Context&)> restore;  // the full table again
};

// The routing half of the network reconcile: keeps the system paths and the
// route signature of every server between reconciles (memory only; the
// runtime service holds the one instance under its mutex).
class ServerRoutes {
 public:
  using Log = std::function<void(std::string_view)>;
  // The index of a host interface, 0 when it does not exist.
  using InterfaceIndex = std::function<unsigned(const std::string&)>;

  explicit ServerRoutes(common::CommandRunner& runner, Log log = {}, InterfaceIndex index = {});

  // Reads the main table afresh; see loadSystemPaths.
  void loadSystemPaths(const common::Context& ctx, const policy::PlanState& state);
  const std::map<std::string, SystemPath>& systemPaths() const { return systemPaths_; }
  // routeDevices of every loaded path, for PlanState::systemEgress.
  std::map<std::string, std::vector<std::string>> systemEgress() const;

  // Every server in ascending order, with its selected uplink: an enabled
  // server on a system path gets its mirror rebuilt when unhealthy (guard,
  // rebuild, full table again); any other gets reconcileRoute when its
  // signature moved or its table is unhealthy. The first error ends the pass
  // with the deny-all guard in force. The checks share one listing of the
  // routes and one of the rules until the pass changes either.
  void reconcileServers(const common::Context& ctx, const policy::PlanState& state,
                        const FirewallHooks& firewall);

  // Before a server is deleted: its rule and table removed, its signature forgotten.
  void removeServer(const common::Context& ctx, const std::string& serverId,
                    const std::string& clientNetwork);
  // A server taken back, known by its name alone (a create undone, at once
  // or at the next start): every rule of its table that leads its interface
  // in removed, the table flushed, its signature forgotten. Throws
  // INVALID_SERVER, or ROUTE_READBACK_FAILED while such a rule is still
  // listed (or the rules cannot be listed).
  void removeServerByName(const common::Context& ctx, const std::string& serverId);

  const std::map<std::string, std::string>& routeSignatures() const { return routeSignatures_; }
  // Every server's routing is redone by the next pass.
  void forgetRouteSignatures() { routeSignatures_.clear(); }

 private:
  class PassListings;

  void reconcileSystemServer(const common::Context& ctx, PassListings& listings, const std::string& id,
                             const policy::PlanServer& server, const std::string& uplinkId,
                             const FirewallHooks& firewall);
  void reconcileInterfaceServer(const common::Context& ctx, PassListings& listings, const std::string& id,
                                const policy::PlanServer& server, const policy::PlanUplink& uplink,
                                const FirewallHooks& firewall);
  void log(std::string_view message) const;

  common::CommandRunner& runner_;
  Log log_;
  InterfaceIndex index_;
  std::map<std::string, SystemPath> systemPaths_;
  std::map<std::string, std::string> routeSignatures_;
};

}  // namespace vpngateway
