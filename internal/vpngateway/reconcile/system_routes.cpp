/*
 * Keeps a routing table for each server and the IPv4 rule that leads its clients into it. For a
 * system-routed uplink, routes are picked from the main table and copied, with an unreachable
 * default, into the server's table; other servers go through awggateway::reconcileRoute(). Both
 * ways compare first and act only on a difference, and an enabled server's result is read back. In
 * ServerRoutes, loadSystemPaths() has to run before reconcileServers(), which takes the stored
 * paths as the wanted state. The checks of a pass share one listing until a change discards it.
 */
#include "vpngateway/reconcile/system_routes.h"

#include <net/if.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "awggateway/ip_listing.h"
#include "awggateway/source_routing.h"
#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/undo.h"
#include "vpngateway/codes.h"
#include "vpngateway/command.h"

namespace vpngateway {

using common::Error;

namespace {

const std::string kProtocol = std::to_string(awggateway::kRouteProtocol);
// Rules of one priority removed before a rebuild gives up on the rest.
constexpr int kMaxRuleDeletes = 64;

// Other kinds, such as local, broadcast or throw, are passed over by the selection, not refused.
bool knownType(const std::string& type) {
  return type == "unicast" || type == "unreachable" || type == "blackhole" || type == "prohibit";
}

bool hasNexthops(const common::json::Value& v) { return !v.is_null() && !(v.is_array() && v.empty()); }

// The canonical text of an IPv4 address, else nothing.
std::optional<std::string> ipv4Text(const std::string& text) {
  auto addr = common::Addr::parse(text);
  if (!addr || !addr->is4()) return std::nullopt;
  return addr->toString();
}

// Checks one route that the selection keeps and rewrites its texts from
// their parsed values.
void normalise(SystemRoute& r) {
  // Only names of the pattern go into `ip`; a unicast route needs its device.
  if ((r.type == "unicast" || !r.dev.empty()) && !common::matchesNamePattern(r.dev)) {
    throw Error(kSystemRouteInvalid);
  }
  // One destination must end up with one text, as routes are later compared by their encoded form.
  // The word "default" is no prefix and stays as it is.
  if (r.dst != "default") {
    auto dst = common::Prefix::parsePrefixOrAddr(r.dst);
    if (!dst || !dst->addr().is4()) throw Error(kSystemRouteInvalid);
    r.dst = dst->toString();
  }
  for (std::string* text : {&r.gateway, &r.prefsrc}) {
    if (text->empty()) continue;
    auto addr = ipv4Text(*text);
    if (!addr) throw Error(kSystemRouteInvalid);
    *text = *addr;
  }
  if (r.metric < 0) throw Error(kSystemRouteInvalid);
  // Flags such as linkdown report a momentary state and would make a copy differ from its source:
  // onlink with linkdown becomes onlink alone.
  std::vector<std::string> onlink;
  for (const std::string& flag : r.flags) {
    if (flag == "onlink") onlink.push_back(flag);
  }
  r.flags = std::move(onlink);
  // hasNexthops() takes null and an empty array alike, but they encode differently; one form keeps
  // equal routes equal.
  r.nexthops = common::json::Value();
}

// Orders by the JSON text, so two paths with the same routes encode alike whatever order the
// kernel listed them in.
void sortRoutes(SystemPath& path) {
  std::vector<std::pair<std::string, SystemRoute>> keyed;
  keyed.reserve(path.size());
  // std::move() is only a cast here: the route is moved when the pair is built, after encode() has
  // read it.
  for (SystemRoute& r : path) keyed.emplace_back(common::json::encode(r), std::move(r));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  path.clear();
  for (auto& [key, r] : keyed) path.push_back(std::move(r));
}

// Expects a route that went through normalise() or unreachableDefault(). The type word stands
// before the destination, as in "unreachable default metric N"; unicast is what `ip` assumes
// without one.
std::vector<std::string> replaceArgs(const SystemRoute& r, const std::string& table) {
  std::vector<std::string> args = {"-4", "route", "replace"};
  if (r.type != "unicast") args.push_back(r.type);
  args.push_back(r.dst);
  if (!r.gateway.empty()) args.insert(args.end(), {"via", r.gateway});
  if (!r.dev.empty()) args.insert(args.end(), {"dev", r.dev});
  if (!r.prefsrc.empty()) args.insert(args.end(), {"src", r.prefsrc});
  if (r.metric != 0) args.insert(args.end(), {"metric", std::to_string(r.metric)});
  // normalise() leaves no flag but onlink, so the number of entries is all that is needed.
  for (size_t i = 0; i < r.flags.size(); ++i) args.push_back("onlink");
  args.insert(args.end(), {"protocol", kProtocol, "table", table});
  return args;
}

// Ends the lookup inside the server's table. Without it a packet that no copied route matches
// would go on to the next rule, and so possibly out through the main table.
SystemRoute unreachableDefault() {
  SystemRoute r;
  r.dst = "default";
  r.type = "unreachable";
  r.metric = awggateway::kUnreachableMetric;
  return r;
}

// The route error is the one to report; a failing guard does not hide it.
void guardQuietly(const common::Context& ctx, const FirewallHooks& firewall) {
  common::bestEffort([&] { firewall.guard(ctx); });
}

// if_nametoindex() also gives 0 for an interface that does not exist, so no name and an absent
// interface look the same to the caller.
unsigned hostInterfaceIndex(const std::string& name) {
  return name.empty() ? 0 : ::if_nametoindex(name.c_str());
}

// Whether the rules, listed now, still lead the interface into table T;
// true also when they cannot be listed.
bool leadsInto(const common::Context& ctx, common::CommandRunner& runner, const std::string& interface,
               uint32_t table) {
  const common::CommandResult listed = runner.Run(ctx, "ip", {"-j", "-4", "rule", "show"});
  const auto rules =
      listed.ok() ? awggateway::parseRuleListing(awggateway::parsedListing(listed.output)) : std::nullopt;
  if (!rules) return true;
  return std::any_of(rules->begin(), rules->end(), [&](const awggateway::ListedRule& rule) {
    // A rule's priority is the table number itself, which is how the rules of a server are found
    // again.
    return rule.priority == int64_t(table) && rule.iif == interface;
  });
}

}  // namespace

// Serves two listings: the main table, narrowed by device and excluded names, and a server's own
// table, with neither. The filters run before the checks that throw, so a route that is not wanted
// cannot fail the selection. A multipath route lists its devices under its next hops, so with a
// device given it is skipped, and without one it is refused. Non-unicast routes pass the device
// filter, since they need not name a device.
SystemPath selectSystemRoutes(const common::json::Value& listing, const std::string& device,
                              const std::set<std::string>* excluded) {
  SystemPath listed;
  common::json::decodeState(listing, listed);
  SystemPath selected;
  for (SystemRoute& r : listed) {
    // `ip` leaves the type out of its listing for a unicast route.
    if (r.type.empty()) r.type = "unicast";
    if (!device.empty() && r.type == "unicast" && r.dev != device) continue;
    // The caller passes the servers' own interfaces here; copying their routes would lead client
    // traffic back into a tunnel.
    if ((excluded != nullptr && excluded->count(r.dev)) || r.dev == "lo") continue;
    if (!knownType(r.type)) continue;
    if (hasNexthops(r.nexthops)) throw Error(kSystemRouteMultipathUnsupported);
    normalise(r);
    selected.push_back(std::move(r));
  }
  sortRoutes(selected);
  return selected;
}

// The set gives sorted names without duplicates: two routes through eth0 yield one entry. A path
// without unicast routes yields an empty list.
std::vector<std::string> routeDevices(const SystemPath& path) {
  std::set<std::string> devices;
  for (const SystemRoute& r : path) {
    if (r.type == "unicast" && !r.dev.empty()) devices.insert(r.dev);
  }
  return {devices.begin(), devices.end()};
}

// The state to compare a read-back with, sorted the same way. It is not the order of loading,
// which reconcileSystemPaths() works out itself.
SystemPath desiredSystemRoutes(const SystemPath& path) {
  SystemPath desired = path;
  desired.push_back(unreachableDefault());
  sortRoutes(desired);
  return desired;
}

// Healthy means exactly one rule of priority T, and that one with the right source, input
// interface and table. For T = 200 this is "priority 200 from the client network iif the server
// lookup 200"; a second rule of priority 200 fails the check even if the first is right. A listing
// or network that cannot be parsed counts as unhealthy.
bool systemRuleHealthy(const common::json::Value& rules, const std::string& serverName,
                       const std::string& clientNetwork) {
  auto listed = awggateway::parseRuleListing(rules);
  if (!listed) return false;
  std::string network;
  try {
    network = awggateway::networkPrefix(clientNetwork);
  } catch (const Error&) {
    return false;
  }
  const uint32_t t = awggateway::ClientRouteTable(serverName);
  const awggateway::ListedRule* found = nullptr;
  for (const awggateway::ListedRule& rule : *listed) {
    if (rule.priority != int64_t(t)) continue;
    if (found != nullptr) return false;  // a second rule of ours
    found = &rule;
  }
  return found != nullptr && awggateway::ruleSource(*found) == network && found->iif == serverName &&
         found->table == std::to_string(t);
}

bool systemPathsHealthy(const awggateway::RoutingListings& listings, const std::string& serverName,
                        const std::string& clientNetwork, const SystemPath& desired) {
  if (listings.routes.is_null()) return false;  // also a table that never had a route
  try {
    // No device and no exclusions here, so a stray unicast route through some other device makes
    // the encodings differ and leads to a rebuild.
    SystemPath held = selectSystemRoutes(listings.routes, "", nullptr);
    if (common::json::encode(held) != common::json::encode(desired)) return false;
  } catch (const std::exception&) {
    // A held route that the selection refuses, such as one with several next hops, is a reason to
    // rebuild, not an error to report.
    return false;
  }
  return systemRuleHealthy(listings.rules, serverName, clientNetwork);
}

// Lists the kernel's state anew on each call, as the checks before and after a rebuild need.
bool systemPathsHealthy(const common::Context& ctx, common::CommandRunner& runner,
                        const std::string& serverName, const std::string& clientNetwork,
                        const SystemPath& desired) {
  return systemPathsHealthy(
      awggateway::readRoutingListings(ctx, runner, awggateway::ClientRouteTable(serverName)), serverName,
      clientNetwork, desired);
}

// Rebuilds in a fixed order: rules out, table emptied, routes in, rule back last, so that clients
// are not led into a half-filled table. Until the rule is back their packets follow the remaining
// rules, so the caller has to shut them out first. An error on the way is thrown with the table
// left as it stands; the next call finds it unhealthy and starts over.
void reconcileSystemPaths(const common::Context& ctx, common::CommandRunner& runner,
                          const std::string& serverName, const std::string& clientNetwork,
                          const SystemPath& path) {
  // The network and the name are checked before the first change, so bad input throws with the
  // kernel untouched.
  const std::string network = awggateway::networkPrefix(clientNetwork);
  if (!common::matchesNamePattern(serverName)) throw Error(kInvalidServer);
  const SystemPath desired = desiredSystemRoutes(path);
  if (systemPathsHealthy(ctx, runner, serverName, clientNetwork, desired)) return;

  const std::string table = std::to_string(awggateway::ClientRouteTable(serverName));
  // Every rule of priority T goes, ours and any other, or a second one
  // would fail the read-back of every rebuild.
  for (int i = 0; i < kMaxRuleDeletes; ++i) {
    // One call deletes one rule, and the first failure ends the loop, normally because none is
    // left. A failure for another reason shows up in the read-back.
    if (!runner.Run(ctx, "ip", {"-4", "rule", "del", "priority", table}).ok()) break;
  }
  // The result is not looked at: a table that never had a route may make this fail, and routes
  // that stay behind fail the read-back.
  runner.Run(ctx, "ip", {"-4", "route", "flush", "table", table});

  // Link routes before the routes through gateways that need them.
  std::vector<const SystemRoute*> order;
  // The list holds pointers to this local and into path, so neither may change before the loop
  // below is done. A path of a gateway default and a link route is loaded as unreachable, link,
  // gateway default.
  SystemRoute unreachable = unreachableDefault();
  order.push_back(&unreachable);
  for (const SystemRoute& r : path) {
    if (r.gateway.empty()) order.push_back(&r);
  }
  for (const SystemRoute& r : path) {
    if (!r.gateway.empty()) order.push_back(&r);
  }
  for (const SystemRoute* r : order) {
    try {
      runtimeCommand(ctx, runner, "ip", replaceArgs(*r, table));
    } catch (const Error& e) {
      throw Error::wrap(kSystemRouteApplyFailed, e);
    }
  }
  runtimeCommand(
      ctx, runner, "ip",
      {"-4", "rule", "add", "priority", table, "from", network, "iif", serverName, "lookup", table});
  if (!systemPathsHealthy(ctx, runner, serverName, clientNetwork, desired)) {
    throw Error(kSystemRouteReadbackFailed);
  }
}

// Gives the routes for each system-routed uplink by its id. One listing of the main table serves
// them all, so they agree with each other; a route that is refused for one uplink fails the whole
// load.
std::map<std::string, SystemPath> loadSystemPaths(const common::Context& ctx, common::CommandRunner& runner,
                                                  const policy::PlanState& state) {
  std::map<std::string, SystemPath> paths;
  std::map<std::string, policy::PlanUplink> uplinks = state.uplinks;
  bool implicit = std::any_of(state.servers.begin(), state.servers.end(),
                              [](const auto& s) { return s.second.uplink_id.empty(); });
  // A server that names no uplink uses the system's, filed under the empty id; reconcileServers()
  // uses the same key.
  if (implicit) uplinks[""] = policy::systemUplink();
  bool anySystem = std::any_of(uplinks.begin(), uplinks.end(),
                               [](const auto& u) { return policy::systemRouted(u.second); });
  // Without a system-routed uplink no command runs, so a failing `ip` cannot disturb such a plan.
  if (!anySystem) return paths;

  common::CommandResult main = runner.RunStdout(ctx, "ip", {"-j", "-4", "route", "show", "table", "main"});
  main.check();
  const common::json::Value listing = common::json::parseOne(main.output);
  std::set<std::string> servers;
  for (const auto& [id, server] : state.servers) servers.insert(id);
  for (const auto& [id, uplink] : uplinks) {
    if (!policy::systemRouted(uplink)) continue;
    paths[id] = selectSystemRoutes(listing, uplink.interface, &servers);
  }
  return paths;
}

// The pass's listings of routes and rules: read at its first check, and
// again after the pass changed a table or rule, so that no check sees the
// kernel as it was before a change.
class ServerRoutes::PassListings {
 public:
  PassListings(const common::Context& ctx, common::CommandRunner& runner) : ctx_(ctx), runner_(runner) {}

  // The listing is taken once for all tables and the server's part cut from it, so a pass that
  // changes nothing reads the kernel once however many servers it checks.
  awggateway::RoutingListings ofServer(const std::string& serverName) {
    if (!snapshot_) snapshot_ = awggateway::RoutingSnapshot::read(ctx_, runner_);
    return snapshot_->table(awggateway::ClientRouteTable(serverName));
  }
  void changed() { snapshot_.reset(); }

 private:
  const common::Context& ctx_;
  common::CommandRunner& runner_;
  std::optional<awggateway::RoutingSnapshot> snapshot_;
};

ServerRoutes::ServerRoutes(common::CommandRunner& runner, Log log, InterfaceIndex index)
    : runner_(runner), log_(std::move(log)), index_(std::move(index)) {
  // An empty function means the host's own lookup.
  if (!index_) index_ = hostInterfaceIndex;
}

void ServerRoutes::log(std::string_view message) const {
  if (log_) {
    log_(message);
  } else {
    common::logLine(message);
  }
}

void ServerRoutes::loadSystemPaths(const common::Context& ctx, const policy::PlanState& state) {
  // Cleared first, so that a load that throws leaves no routes of an earlier pass behind.
  systemPaths_.clear();
  systemPaths_ = vpngateway::loadSystemPaths(ctx, runner_, state);
}

std::map<std::string, std::vector<std::string>> ServerRoutes::systemEgress() const {
  std::map<std::string, std::vector<std::string>> egress;
  for (const auto& [id, path] : systemPaths_) egress[id] = routeDevices(path);
  return egress;
}

// Goes through the servers in id order and stops at the first error, so the ones after it wait for
// another pass. A disabled server takes the interface branch even on a system uplink, since that
// branch also handles removal.
void ServerRoutes::reconcileServers(const common::Context& ctx, const policy::PlanState& state,
                                    const FirewallHooks& firewall) {
  std::map<std::string, policy::PlanUplink> uplinks = state.uplinks;
  uplinks[""] = policy::systemUplink();
  PassListings listings(ctx, runner_);
  for (const auto& [id, server] : state.servers) {
    std::string uplinkId =
        policy::selectedUplink(state.activeUplinks, id, server.uplink_id, server.backup_uplink_ids);
    auto uplink = uplinks.find(uplinkId);
    if (uplink == uplinks.end()) throw Error(kInvalidUplink);
    if (policy::systemRouted(uplink->second) && server.enabled) {
      reconcileSystemServer(ctx, listings, id, server, uplinkId, firewall);
    } else {
      reconcileInterfaceServer(ctx, listings, id, server, uplink->second, firewall);
    }
  }
}

void ServerRoutes::reconcileSystemServer(const common::Context& ctx, PassListings& listings,
                                         const std::string& id, const policy::PlanServer& server,
                                         const std::string& uplinkId, const FirewallHooks& firewall) {
  // The table is now held by other means. If the server later returns to an interface uplink, a
  // signature left here could match although the routes are different.
  routeSignatures_.erase(id);
  // Static because the reference below may bind to it. An uplink without a loaded path gets the
  // unreachable default alone, so its clients reach nothing.
  static const SystemPath kEmpty;
  auto found = systemPaths_.find(uplinkId);
  const SystemPath& path = found == systemPaths_.end() ? kEmpty : found->second;
  if (systemPathsHealthy(listings.ofServer(id), id, server.client_network, desiredSystemRoutes(path))) {
    return;
  }
  listings.changed();
  // The clients stay shut out while their table is rebuilt.
  firewall.guard(ctx);
  reconcileSystemPaths(ctx, runner_, id, server.client_network, path);
  // Reached only after a rebuild that read back well; if one throws, the guard stays in place.
  firewall.restore(ctx);
}

// Skips the work when the signature matches the last success and, for an enabled server, the
// kernel still holds the route. The guard goes up only after a failure here, whereas a system
// server is guarded before its rebuild.
void ServerRoutes::reconcileInterfaceServer(const common::Context& ctx, PassListings& listings,
                                            const std::string& id, const policy::PlanServer& server,
                                            const policy::PlanUplink& uplink, const FirewallHooks& firewall) {
  unsigned index = index_(uplink.interface);
  // The index is part of the signature because an interface that is deleted and made again under
  // its name gets a new one, and its routes went with the old. A change from "7|..." to "9|..."
  // therefore forces a reconcile, as does 0 for an interface that has gone.
  std::string signature = std::to_string(index) + "|" + server.client_network + "|" + uplink.interface + "|" +
                          uplink.gateway + "|" + (server.enabled ? "true" : "false");
  auto stored = routeSignatures_.find(id);
  // For a disabled server the signature alone decides; the kernel is not asked.
  if (stored != routeSignatures_.end() && stored->second == signature &&
      (!server.enabled || awggateway::ClientRouteHealthy(listings.ofServer(id), id, server.client_network,
                                                         uplink.interface, index != 0, uplink.gateway))) {
    return;
  }
  // Discarded before the commands run, so the listing is gone even if they fail halfway.
  listings.changed();
  awggateway::ServerRoute request;
  request.allow_unavailable = true;
  request.server_name = id;
  request.input_interface = id;
  request.client_network = server.client_network;
  request.egress_interface = uplink.interface;
  request.gateway = uplink.gateway;
  try {
    awggateway::reconcileRoute(ctx, runner_, server.enabled, request);
  } catch (const std::exception&) {
    guardQuietly(ctx, firewall);
    throw;
  }
  // Reads the kernel directly instead of the pass's listing. A disabled server is not read back.
  if (server.enabled && !awggateway::ClientRouteHealthy(ctx, runner_, id, server.client_network,
                                                        uplink.interface, index != 0, uplink.gateway)) {
    guardQuietly(ctx, firewall);
    throw Error(kRouteReadbackFailed);
  }
  log("corporate route reconciled: server=" + id);
  // Stored only on success. If a removal fails, the old signature still ends in "true", so the
  // next pass does not match it and tries again.
  routeSignatures_[id] = signature;
}

void ServerRoutes::removeServer(const common::Context& ctx, const std::string& serverId,
                                const std::string& clientNetwork) {
  awggateway::ServerRoute request;
  request.allow_unavailable = true;
  request.server_name = serverId;
  request.input_interface = serverId;
  request.client_network = clientNetwork;
  awggateway::reconcileRoute(ctx, runner_, false, request);
  // Not reached when the removal throws, so the entry lasts until a call succeeds.
  routeSignatures_.erase(serverId);
}

// Removes by name alone, for a caller that does not know the client network; table and priority
// both follow from the name.
void ServerRoutes::removeServerByName(const common::Context& ctx, const std::string& serverId) {
  if (!common::matchesNamePattern(serverId)) throw Error(kInvalidServer);
  const uint32_t t = awggateway::ClientRouteTable(serverId);
  const std::string table = std::to_string(t);
  // Only rules of the form a pass adds (its interface in, its table): an
  // administrator's rule of the same priority stays.
  for (int i = 0; i < kMaxRuleDeletes; ++i) {
    if (!runner_.Run(ctx, "ip", {"-4", "rule", "del", "priority", table, "iif", serverId, "lookup", table})
             .ok()) {
      break;
    }
  }
  runner_.Run(ctx, "ip", {"-4", "route", "flush", "table", table});
  // Erased before the last check, so a server of this name is set up afresh even if that check
  // throws.
  routeSignatures_.erase(serverId);
  // Settles what the ignored results above leave open: a rule that survived, or rules that cannot
  // be listed, count as a failed removal.
  if (leadsInto(ctx, runner_, serverId, t)) throw Error(kRouteReadbackFailed);
}

}  // namespace vpngateway
