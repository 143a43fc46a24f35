/*
 * Keeps a set of IPv4 static routes in a state file and makes the kernel's main table match it
 * through the ip command. A save or delete writes the new set with the old one kept as pending,
 * has it applied, and then waits to be confirmed; past the deadline the next reconcile pass puts
 * the old set back. Everything works on the one state_ of StaticRoutes, which changes only after
 * the file was written, and each pass derives the wanted kernel routes from it afresh. Loading the
 * store also drops an unconfirmed change.
 */
#include "vpngateway/static_routes.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/error.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/unicode.h"
#include "statefile/statefile.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/api.h"

namespace vpngateway {

using common::Context;
using common::Error;
namespace json = common::json;

namespace {

constexpr size_t kMaxNameCodePoints = 80;
constexpr const char* kProtocolText = "244";
constexpr const char* kUnreachable = "unreachable";
// The automatic restore after a failed change runs on its own clock.
constexpr std::chrono::seconds kRestoreTimeout{8};

bool isIPv4Address(const std::string& text) {
  auto addr = common::Addr::parse(text);
  return addr && addr->is4();
}

void checkName(const StaticRoute& route) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. The length limit below counts the name as given, before normalizeStaticRoute
  // trims it.
  constexpr std::string_view kBreaks("\r\n\0", 3);
  if (!common::matchesIdPattern(route.id) || common::trimUnicodeSpace(route.name).empty() ||
      common::codePointCount(route.name) > kMaxNameCodePoints ||
      route.name.find_first_of(kBreaks) != std::string::npos) {
    throw Error(kRouteInvalidName);
  }
}

std::string normalizeDestination(const std::string& destination) {
  std::string text = isIPv4Address(destination) ? destination + "/32" : destination;
  auto prefix = common::Prefix::parse(text);
  if (!prefix || !prefix->addr().is4() || *prefix != prefix->masked() || prefix->addr().isLoopback() ||
      prefix->addr().isMulticast()) {
    throw Error(kRouteInvalidDestination);
  }
  return text;
}

// Each mode demands its own field and refuses the other's, so a stored route can never name two
// ways out.
void checkEgress(const StaticRoute& route) {
  if (route.mode == "gateway") {
    auto gateway = common::Addr::parse(route.gateway);
    if (!gateway || !gateway->is4() || !gateway->isGlobalUnicast() || !route.interface.empty()) {
      throw Error(kRouteInvalidGateway);
    }
  } else if (route.mode == "interface") {
    if (!common::matchesNamePattern(route.interface) || route.interface == "lo" || !route.gateway.empty()) {
      throw Error(kRouteInvalidInterface);
    }
  } else {
    throw Error(kRouteInvalidMode);
  }
}

// The printed protocol without its quotes: "244" and 244 both read "244".
std::string protocolText(const json::Value& protocol) {
  if (protocol.is_null()) return "";
  if (protocol.is_string()) return protocol.get<std::string>();
  return json::encodeValue(protocol);
}

// The protocol value is the only mark of ownership. A route without it is never deleted or
// replaced by reconcile, so changing the constant would orphan the routes already installed.
bool ours(const StaticKernelRoute& route) { return protocolText(route.protocol) == kProtocolText; }

std::string typeOrUnicast(const std::string& type) { return type.empty() ? "unicast" : type; }

// `ip -N` prints non-unicast types as their numbers.
std::string typeName(const std::string& type) {
  // Without this step a listed type 7 would never equal the "unreachable" of a wanted route, and
  // each pass would replace a correct route. Longer names and digits not listed pass through as
  // they are.
  if (type.size() != 1) return type;
  switch (type[0]) {
    case '1':
      return "unicast";
    case '2':
      return "local";
    case '3':
      return "broadcast";
    case '6':
      return "blackhole";
    case '7':
      return "unreachable";
    case '8':
      return "prohibit";
    case '9':
      return "throw";
    default:
      return type;
  }
}

// The routes of one `ip -j` listing; throws on anything but a JSON list.
std::vector<StaticKernelRoute> decodeRoutes(const std::string& text) {
  json::Value value = json::parseOne(text);
  if (!value.is_array()) throw Error("not a route list");
  std::vector<StaticKernelRoute> routes;
  json::decodeState(value, routes);
  return routes;
}

StaticKernelRoute unreachableRoute(const std::string& destination, int64_t metric) {
  StaticKernelRoute route;
  route.dst = destination;
  route.type = kUnreachable;
  route.metric = metric;
  route.protocol = kProtocolText;
  return route;
}

// The pointer refers into the caller's vector and is valid only as long as that is unchanged. An
// interface that exists but is down gives null, like a missing one.
const RuntimeInterface* findUp(const std::vector<RuntimeInterface>& interfaces, const std::string& name) {
  for (const auto& iface : interfaces) {
    if (iface.up && iface.name == name) return &iface;
  }
  return nullptr;
}

bool holdsAddress(const RuntimeInterface& iface, const std::string& address) {
  return std::any_of(iface.addresses.begin(), iface.addresses.end(),
                     [&](const std::string& cidr) { return cidr.substr(0, cidr.find('/')) == address; });
}

bool hasFlag(const StaticKernelRoute& route, std::string_view flag) {
  return std::find(route.flags.begin(), route.flags.end(), flag) != route.flags.end();
}

bool kernelHolds(const std::vector<StaticKernelRoute>& kernel, const StaticKernelRoute& want) {
  return std::any_of(kernel.begin(), kernel.end(),
                     [&](const StaticKernelRoute& route) { return ours(route) && staticEqual(route, want); });
}

CurrentRoute currentRoute(const StaticKernelRoute& route, const std::vector<RuntimeInterface>& interfaces) {
  CurrentRoute current;
  current.destination = staticDst(route.dst);
  current.gateway = route.gateway;
  current.interface = route.dev;
  current.metric = route.metric;
  current.protocol = protocolText(route.protocol);
  current.type = typeOrUnicast(route.type);
  // Blocking types are never available, nor is a route whose device is up but which the kernel
  // flags as linkdown or dead.
  current.available = current.type == "unicast" && findUp(interfaces, route.dev) != nullptr &&
                      !hasFlag(route, "linkdown") && !hasFlag(route, "dead");
  return current;
}

// routes.json as read: optional members tell an absent or null member from
// an empty one.
struct PendingRecord {
  std::optional<StaticRouteMap> previous;
  int64_t deadline = 0;

  template <class V> void visit(V& v) {
    v("previous", previous);
    v("deadline", deadline);
  }
};

// The defaults are a valid empty store, and that is what a first start without a file gets: schema
// 1, revision 0, no routes, nothing pending.
struct StateRecord {
  int64_t schema = 1;
  uint64_t revision = 0;
  std::optional<StaticRouteMap> routes = StaticRouteMap{};
  std::optional<PendingRecord> pending;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("routes", routes);
    v("pending", pending);
  }
};

// Both the current set and the pending one's previous set must pass, because a rollback makes the
// previous set current without another check.
StaticRouteState checkedState(const StateRecord& record) {
  if (record.schema != 1 || !record.routes) throw Error(kRoutesStateInvalid);
  validateStaticRoutes(*record.routes);
  StaticRouteState state;
  state.revision = record.revision;
  state.routes = *record.routes;
  if (record.pending) {
    if (!record.pending->previous) throw Error(kRoutesStateInvalid);
    validateStaticRoutes(*record.pending->previous);
    state.pending = RoutePending{*record.pending->previous, record.pending->deadline};
  }
  return state;
}

// Shared by the stores that were given no runner; being static, it outlives the pointer they keep
// to it.
common::CommandRunner& defaultRunner() {
  static common::ExecRunner runner;
  return runner;
}

}  // namespace

// ---- records ----

StaticRoute normalizeStaticRoute(const StaticRoute& route) {
  checkName(route);
  StaticRoute out = route;
  out.name = std::string(common::trimUnicodeSpace(route.name));
  out.destination = normalizeDestination(route.destination);
  if (route.metric < 0 || route.metric > kStaticMaxMetric) throw Error(kRouteInvalidMetric);
  checkEgress(route);
  return out;
}

void validateStaticRoutes(const StaticRouteMap& routes) {
  std::set<std::string> taken;
  for (const auto& [id, route] : routes) {
    StaticRoute normal = normalizeStaticRoute(route);
    // A record filed under another id, or not in normal form, means the state was not written by
    // this code path, so the whole set is refused.
    if (id != route.id || normal != route) throw Error(kRoutesStateInvalid);
    // Destination and metric together identify a route in the table, so two enabled routes may
    // share a destination only with different metrics. At metric 50 and 60 both pass; twice at 50
    // is a conflict, unless one of them is disabled.
    if (route.enabled && !taken.insert(route.destination + "|" + std::to_string(route.metric)).second) {
      throw Error(kRouteConflict);
    }
  }
}

std::string staticDst(const std::string& dst) {
  if (dst == "default") return "0.0.0.0/0";
  if (isIPv4Address(dst)) return dst + "/32";
  return dst;
}

std::string staticKey(const StaticKernelRoute& route) {
  return staticDst(route.dst) + "|" + std::to_string(route.metric);
}

// Leaves out protocol and flags: ownership is checked separately with ours, and flags such as
// linkdown change without the route being a different one.
bool staticEqual(const StaticKernelRoute& a, const StaticKernelRoute& b) {
  return staticDst(a.dst) == staticDst(b.dst) && a.dev == b.dev && a.gateway == b.gateway &&
         typeOrUnicast(a.type) == typeOrUnicast(b.type) && a.metric == b.metric;
}

std::vector<std::string> staticRouteArgs(const std::string& verb, const StaticKernelRoute& route) {
  std::vector<std::string> args = {"-4", "route", verb};
  if (!route.type.empty() && route.type != "unicast") args.push_back(route.type);
  args.push_back(staticDst(route.dst));
  if (!route.gateway.empty()) {
    args.push_back("via");
    args.push_back(route.gateway);
  }
  if (!route.dev.empty()) {
    args.push_back("dev");
    args.push_back(route.dev);
  }
  // Naming the protocol in a "del" as well keeps the kernel from matching another owner's route
  // with the same destination and metric.
  args.insert(args.end(),
              {"metric", std::to_string(route.metric), "protocol", kProtocolText, "table", "main"});
  return args;
}

// ---- the store ----

StaticRoutes::StaticRoutes(std::string path, StaticRouteDeps deps)
    : path_(std::move(path)),
      runner_(deps.runner != nullptr ? deps.runner : &defaultRunner()),
      inventory_(deps.inventory ? std::move(deps.inventory) : InterfaceInventory(runtimeInterfaces)),
      now_(deps.now ? std::move(deps.now) : std::function<common::SysTime()>(common::systemNow)) {}

int64_t StaticRoutes::nowUnix() const {
  return std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
}

bool StaticRoutes::pendingOverdue() const { return state_.pending && nowUnix() >= state_.pending->deadline; }

std::string StaticRoutes::ip(const Context& ctx, const std::vector<std::string>& args) {
  auto result = runner_->RunStdout(ctx, "ip", args);
  result.check();
  return result.output;
}

std::vector<StaticKernelRoute> StaticRoutes::snapshot(const Context& ctx) {
  std::vector<StaticKernelRoute> routes;
  try {
    // The -N option gives numeric protocols, so the comparison in ours does not depend on the
    // names configured on the host.
    routes = decodeRoutes(ip(ctx, {"-N", "-j", "-4", "route", "show", "table", "main"}));
  } catch (const std::exception&) {
    throw Error(kRoutesReadFailed);
  }
  for (auto& route : routes) route.type = typeName(route.type);
  return routes;
}

// File first, memory second: if the write throws, state_ still matches what is on disk and the
// caller can go on with the old state.
void StaticRoutes::write(const StaticRouteState& next) {
  try {
    statefile::Write(path_, next);
  } catch (const std::exception&) {
    throw Error(kRoutesWriteFailed);
  }
  state_ = next;
}

// Does nothing, and writes nothing, when no change is pending, so it can be called twice. The
// revision goes up even though the old routes return: a change made at revision 4 is pending as 5
// and rolled back as 6.
void StaticRoutes::rollbackState() {
  if (!state_.pending) return;
  StaticRouteState next;
  next.revision = state_.revision + 1;
  next.routes = state_.pending->previous;
  write(next);
}

std::unique_ptr<StaticRoutes> newStaticRoutes(const std::string& stateDir, StaticRouteDeps deps) {
  auto store = std::make_unique<StaticRoutes>(common::joinPath({stateDir, "routes.json"}), std::move(deps));
  StateRecord record;
  try {
    statefile::Read(store->path_, record);
  } catch (const std::exception& e) {
    // Only a missing file means an empty store. Any other read error stops the load, as starting
    // empty would make the next pass delete the routes installed earlier.
    if (!common::isNotExist(e)) throw;
  }
  store->state_ = checkedState(record);
  // A change nobody confirmed before the daemon stopped is never kept.
  store->rollbackState();
  return store;
}

// ---- kernel routes ----

std::pair<std::string, StaticKernelRoute> StaticRoutes::desired(
    const Context& ctx, const std::vector<RuntimeInterface>& interfaces, const StaticRoute& route) {
  // Nothing here throws for a missing gateway or interface. The route then comes back as
  // unreachable with a waiting status, under the same destination and metric, so it keeps its key
  // and a later pass can replace it with the active form.
  const bool viaGateway = route.mode == "gateway";
  std::string egress = route.interface;
  if (viaGateway) {
    // The gateway must sit on a directly connected network and not be local.
    std::vector<StaticKernelRoute> lookup;
    try {
      lookup = decodeRoutes(ip(ctx, {"-j", "-4", "route", "get", route.gateway}));
    } catch (const std::exception&) {
      lookup.clear();
    }
    // A gateway in the answer means the address is itself reached through another router. A failed
    // lookup left the list empty and ends here too.
    if (lookup.size() != 1 || !lookup[0].gateway.empty() || typeOrUnicast(lookup[0].type) != "unicast") {
      return {kRouteWaitGateway, unreachableRoute(route.destination, route.metric)};
    }
    egress = lookup[0].dev;
  }
  const RuntimeInterface* iface = findUp(interfaces, egress);
  if (iface == nullptr) return {kRouteWaitInterface, unreachableRoute(route.destination, route.metric)};
  if (viaGateway && holdsAddress(*iface, route.gateway)) {
    return {kRouteWaitGateway, unreachableRoute(route.destination, route.metric)};
  }
  StaticKernelRoute active;
  active.dst = route.destination;
  active.dev = egress;
  if (viaGateway) active.gateway = route.gateway;
  active.metric = route.metric;
  active.protocol = kProtocolText;
  return {kRouteActive, active};
}

std::map<std::string, StaticKernelRoute> StaticRoutes::desiredSet(
    const Context& ctx, const std::vector<RuntimeInterface>& interfaces) {
  std::map<std::string, StaticKernelRoute> set;
  for (const auto& [id, route] : state_.routes) {
    if (!route.enabled) continue;
    StaticKernelRoute want = desired(ctx, interfaces, route).second;
    set[staticKey(want)] = want;
    // The guard stays behind when the kernel drops the route itself, for example with its device,
    // so traffic is refused instead of leaving by a less specific route. Routes to one destination
    // with different metrics share one guard.
    StaticKernelRoute guard = unreachableRoute(route.destination, kStaticGuardMetric);
    set[staticKey(guard)] = guard;
  }
  return set;
}

void StaticRoutes::reconcile(const Context& ctx) {
  // Must come before the wanted set is built, or the pass would install routes whose time for
  // confirmation has run out.
  if (pendingOverdue()) rollbackState();
  const auto kernel = snapshot(ctx);
  const auto interfaces = inventory_();
  const auto want = desiredSet(ctx, interfaces);

  // Someone else's route on one of our keys: touch nothing.
  for (const auto& route : kernel) {
    if (want.count(staticKey(route)) != 0 && !ours(route)) throw Error(kRouteConflict);
  }

  // Starts as the full wanted set and shrinks to what must still be installed. The conflict check
  // above has covered the whole table by now, so a conflict it finds leaves no half-applied pass.
  auto work = want;
  std::set<std::string> replace;
  for (const auto& route : kernel) {
    if (!ours(route)) continue;
    const std::string key = staticKey(route);
    auto it = want.find(key);
    // Ours but no longer wanted: the route was deleted, disabled, or given another destination or
    // metric.
    if (it == want.end()) {
      if (!runner_->RunStdout(ctx, "ip", staticRouteArgs("del", route)).ok()) {
        throw Error(kRouteApplyFailed);
      }
    } else if (staticEqual(route, it->second)) {
      work.erase(key);
    } else {
      // The key is taken by an older form of our own route, where "add" would fail because the
      // entry exists.
      replace.insert(key);
    }
  }

  // Guards first, so a destination is blocked before its route moves.
  std::vector<std::pair<std::string, StaticKernelRoute>> order(work.begin(), work.end());
  std::stable_partition(order.begin(), order.end(),
                        [](const auto& entry) { return entry.second.metric == kStaticGuardMetric; });
  for (const auto& [key, route] : order) {
    const char* verb = replace.count(key) != 0 ? "replace" : "add";
    if (!runner_->RunStdout(ctx, "ip", staticRouteArgs(verb, route)).ok()) {
      throw Error(kRouteApplyFailed);
    }
  }

  std::vector<StaticKernelRoute> installed;
  for (auto& route : snapshot(ctx)) {
    if (ours(route)) installed.push_back(std::move(route));
  }
  // With equal counts and each wanted route found below, nothing of ours is left over. The count
  // alone would miss a wrong route, and the search alone a leftover one.
  if (installed.size() != want.size()) throw Error(kRouteReadbackFailed);
  for (const auto& [key, route] : want) {
    // Named captures: clang 14 (the fuzz build) cannot capture structured bindings.
    auto same = [&key = key, &route = route](const StaticKernelRoute& k) {
      return staticKey(k) == key && staticEqual(k, route);
    };
    bool found = std::any_of(installed.begin(), installed.end(), same);
    if (!found) throw Error(kRouteReadbackFailed);
  }
}

// Reports without repairing: neither state nor table changes, and an overdue change still shows as
// pending. It does run a route lookup for each enabled gateway route.
StaticRoutesView StaticRoutes::view(const Context& ctx) {
  StaticRoutesView out;
  out.revision = state_.revision;
  out.pending_until = state_.pending ? state_.pending->deadline : 0;
  out.interfaces = inventory_();
  const auto kernel = snapshot(ctx);

  for (const auto& route : kernel) out.current.push_back(currentRoute(route, out.interfaces));
  std::stable_sort(out.current.begin(), out.current.end(), [](const CurrentRoute& a, const CurrentRoute& b) {
    if (a.destination != b.destination) return a.destination < b.destination;
    return a.metric < b.metric;
  });

  for (const auto& [id, route] : state_.routes) {
    StaticRouteView entry{route, kRouteDisabled, ""};
    if (route.enabled) {
      auto [status, want] = desired(ctx, out.interfaces, route);
      // The status from desired counts only if the kernel holds the matching route. A route
      // waiting for its interface shows as waiting once its unreachable form is installed, and as
      // recovering before that.
      entry.status = kernelHolds(kernel, want) ? status : kRouteRecovering;
      entry.device = want.dev;
    }
    out.routes.push_back(std::move(entry));
  }
  return out;
}

// ---- the route actions ----

namespace {

// After a change the system refused: the previous set back at once, under
// a clock of its own so a spent request still gets its restore.
void restorePrevious(StaticRoutes& routes, const RouteServices& service) {
  const Context restore = Context::background().withTimeout(kRestoreTimeout);
  try {
    // If the failed pass had already rolled back an overdue change, this does nothing, and the
    // reconcile below still repairs the table.
    routes.rollbackState();
  } catch (const std::exception&) {
    throw Error(kRouteRollbackFailed);
  }
  try {
    service.reconcile(restore);
  } catch (const std::exception& e) {
    throw Error::wrap(kRouteRollbackFailed, e);
  }
}

// A change waits for its confirmation; nothing else changes meanwhile.
void refuseWhilePending(const StaticRoutes& routes) {
  if (routes.state().pending) throw Error(kRouteConfirmRequired);
}

// The candidate set in force at once, pending until confirmed; a refused
// one is undone at once.
json::Value proposeChange(const Context& ctx, StaticRoutes& routes, const RouteServices& service,
                          int64_t deadline, StaticRouteMap candidate) {
  const StaticRouteState& current = routes.state();
  // Checked before anything is written, so a conflicting candidate leaves file, memory and kernel
  // as they were.
  validateStaticRoutes(candidate);

  StaticRouteState next;
  next.revision = current.revision + 1;
  // Copies the routes in force before the write below, which replaces the state that current
  // refers to.
  next.pending = RoutePending{current.routes, deadline};
  next.routes = std::move(candidate);
  routes.write(next);

  try {
    service.reconcile(ctx);
  } catch (const std::exception& e) {
    // Kept as a copy so the caller learns why the change was refused. If the restore fails as
    // well, its own error goes out instead, since the table may then match neither set.
    Error failure = Error::from(e);
    restorePrevious(routes, service);
    throw failure;
  }
  return okReply();
}

}  // namespace

json::Value viewRoutes(const Context& ctx, StaticRoutes& routes) { return json::toValue(routes.view(ctx)); }

json::Value saveRoute(const Context& ctx, StaticRoutes& routes, const RouteServices& service,
                      const StaticRoute& route) {
  refuseWhilePending(routes);
  // Taken before the change is applied, so the time the apply takes counts against the
  // confirmation window.
  const int64_t deadline = routes.nowUnix() + kStaticConfirmSeconds;
  StaticRouteMap candidate = routes.state().routes;
  StaticRoute normal = normalizeStaticRoute(route);
  // An id already in the set is overwritten, so this one action both creates and edits.
  candidate[normal.id] = normal;
  return proposeChange(ctx, routes, service, deadline, std::move(candidate));
}

json::Value deleteRoute(const Context& ctx, StaticRoutes& routes, const RouteServices& service,
                        const std::string& id) {
  refuseWhilePending(routes);
  const int64_t deadline = routes.nowUnix() + kStaticConfirmSeconds;
  StaticRouteMap candidate = routes.state().routes;
  if (candidate.erase(id) == 0) throw Error(kRouteNotFound);
  return proposeChange(ctx, routes, service, deadline, std::move(candidate));
}

json::Value confirmRoutes(const Context& ctx, StaticRoutes& routes) {
  if (!routes.state().pending || routes.pendingOverdue()) throw Error(kRouteConfirmExpired);
  // Confirms only what a fresh pass could install and read back. If the pass throws, the change
  // stays pending and can be confirmed again until the deadline.
  routes.reconcile(ctx);
  // The pass may have crossed the deadline and rolled the change back.
  if (!routes.state().pending) throw Error(kRouteConfirmExpired);
  // A copy, so a failed write leaves the change pending in memory as it is on disk. The previous
  // set is dropped here, and no rollback is possible afterwards.
  StaticRouteState settled = routes.state();
  settled.revision += 1;
  settled.pending.reset();
  routes.write(settled);
  return okReply();
}

json::Value rollbackRoutes(const Context& ctx, StaticRoutes& routes, const RouteServices& service) {
  routes.rollbackState();
  // Runs even when nothing was pending, so the action then amounts to a plain repair pass.
  service.reconcile(ctx);
  return okReply();
}

// Always throws; while a change is pending, the demand to confirm it comes before the complaint
// about the request.
json::Value unknownRouteAction(const StaticRoutes& routes) {
  refuseWhilePending(routes);
  throw Error(kInvalidRequest);
}

}  // namespace vpngateway
