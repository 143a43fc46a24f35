/*
 * Builds, removes and checks the routing table and rule that steer one server's clients. A hash of
 * the server's name gives a number used both as table and as rule priority, so nothing has to be
 * stored to find them again. Reconciling validates its input, tears down the old state, then fills
 * the table and adds the rule last. The health check goes the other way: it derives the same
 * number, protocol and prefix and looks for them in parsed `ip` listings, taken live or from a
 * shared snapshot.
 */
#include "awggateway/source_routing.h"

#include <optional>

#include "awggateway/ip_listing.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace awggateway {

using common::CommandResult;
using common::CommandRunner;
using common::Context;
using common::Error;

namespace {

std::optional<common::Prefix> ipv4Network(std::string_view text) {
  auto prefix = common::Prefix::parse(common::trimSpace(text));
  if (!prefix) return std::nullopt;
  common::Prefix p = prefix->unmap();
  if (!p.addr().is4()) return std::nullopt;
  return p.masked();
}

// The dotted form of an IPv4 (or IPv4-mapped) address text.
std::optional<std::string> ipv4Address(std::string_view text) {
  auto addr = common::Addr::parse(text);
  if (!addr) return std::nullopt;
  common::Addr a = addr->unmap();
  if (!a.is4()) return std::nullopt;
  return a.toString();
}

// Runs `ip` for one table, whose number is kept as text because it is used as an argument. The
// context and runner are held by reference and must outlive the object.
class Ip {
 public:
  Ip(const Context& ctx, CommandRunner& runner, uint32_t table)
      : ctx_(ctx), runner_(runner), table_(std::to_string(table)) {}

  CommandResult run(std::vector<std::string> args) { return runner_.Run(ctx_, "ip", args); }

  // Runs and turns a failure into "AWG_GATEWAY_ROUTE_FAILED: <error>".
  void mustRun(std::vector<std::string> args) {
    CommandResult r = run(std::move(args));
    if (!r.ok()) throw Error::wrap(kRouteFailed, *r.error);
  }

  // The result is ignored: flushing a table that does not exist fails, and that is no error here.
  void flushTable() { run({"-4", "route", "flush", "table", table_}); }

  // mustRun, flushing the table first when it fails.
  void mustRunOrFlush(std::vector<std::string> args) {
    // The failed result is kept across the flush, so the error thrown is that of the command and
    // not of the cleanup.
    CommandResult r = run(std::move(args));
    if (r.ok()) return;
    flushTable();
    throw Error::wrap(kRouteFailed, *r.error);
  }

  const std::string& table() const { return table_; }

 private:
  const Context& ctx_;
  CommandRunner& runner_;
  std::string table_;
};

std::string kernelProtocol() { return std::to_string(kRouteProtocol); }

}  // namespace

// Digest bytes 0xab 0xcd would give 43981, then 3981 after the modulo, so table 23981. The result
// stays within 20000 to 29999, clear of the kernel's own tables 253 to 255.
uint32_t ClientRouteTable(std::string_view serverName) {
  common::Sha256Digest d = common::sha256(serverName);
  uint32_t high = (uint32_t(d[0]) << 8) | d[1];
  return 20000 + high % 10000;
}

// Sharing the table's number lets reconcileRoute delete the old rule by priority alone, without
// knowing its former network or interface.
uint32_t routePriority(std::string_view serverName) { return ClientRouteTable(serverName); }

std::string networkPrefix(std::string_view text) {
  auto network = ipv4Network(text);
  if (!network) throw Error(kServerNetworkInvalid);
  return network->toString();
}

void reconcileRoute(const Context& ctx, CommandRunner& runner, bool active, const ServerRoute& route) {
  // Network and input interface are checked before the first command, even when only removing, so
  // bad input leaves the existing rule and table as they were.
  const std::string network = networkPrefix(route.client_network);
  // Only an interface name goes into `ip`; the rule's iif is one.
  if (!route.input_interface.empty() && !common::matchesNamePattern(route.input_interface)) {
    throw Error(kInvalidServer);
  }
  Ip ip(ctx, runner, ClientRouteTable(route.server_name));
  const std::string& table = ip.table();
  const std::string protocol = kernelProtocol();

  // Both removals may fail, as on the first run when there is nothing to remove, so their results
  // are not looked at. From here on the server has no rule until the last command succeeds.
  ip.run({"-4", "rule", "del", "priority", table});
  ip.flushTable();
  if (!active) return;

  // A name that is no interface name cannot be an interface of ours: it
  // counts as missing, so the clients meet the unreachable default.
  bool egressExists = common::matchesNamePattern(route.egress_interface) &&
                      ip.run({"link", "show", "dev", route.egress_interface}).ok();
  if (!egressExists && !route.allow_unavailable) throw Error(kEgressUnavailable);

  std::string gateway;
  // The gateway is checked even when the egress is missing and the address would go unused.
  if (!route.gateway.empty()) {
    auto dotted = ipv4Address(route.gateway);
    if (!dotted) throw Error(kEgressInvalid);
    gateway = *dotted;
  }

  if (egressExists) {
    std::vector<std::string> args = {"-4", "route", "replace", "default"};
    if (!gateway.empty()) args.insert(args.end(), {"via", gateway});
    args.insert(args.end(), {"dev", route.egress_interface, "protocol", protocol, "table", table});
    // No flush is needed on failure: this is the first route put into the emptied table.
    ip.mustRun(std::move(args));
  }
  // The egress default is written without a metric and so is preferred to this one. The differing
  // metric also keeps `replace` from overwriting it. When the egress device goes away, its route
  // vanishes and this one rejects the traffic.
  ip.mustRunOrFlush({"-4", "route", "replace", "unreachable", "default", "metric",
                     std::to_string(kUnreachableMetric), "protocol", protocol, "table", table});
  // A throw route ends the lookup in this table and lets the next rules decide. Being more
  // specific than the defaults, it wins for local destinations.
  for (const std::string& local : route.local_networks) {
    auto localNetwork = ipv4Network(local);
    // The defaults are already in the table by now, so it is emptied before the error leaves.
    if (!localNetwork) {
      ip.flushTable();
      throw Error(kServerNetworkInvalid);
    }
    ip.mustRunOrFlush(
        {"-4", "route", "replace", "throw", localNetwork->toString(), "protocol", protocol, "table", table});
  }
  // Added last, so no packet is sent to a half-built table.
  std::vector<std::string> rule = {"-4", "rule", "add", "priority", table, "from", network};
  if (!route.input_interface.empty()) rule.insert(rule.end(), {"iif", route.input_interface});
  rule.insert(rule.end(), {"lookup", table});
  ip.mustRunOrFlush(std::move(rule));
}

bool ClientRouteHealthy(const RoutingListings& listings, const std::string& serverName,
                        const std::string& clientNetwork, const std::string& egressInterface,
                        bool egressExists, const std::string& gateway) {
  const uint32_t t = ClientRouteTable(serverName);
  const std::string table = std::to_string(t);
  auto routes = parseRouteListing(listings.routes);
  auto rules = parseRuleListing(listings.rules);
  // A listing that failed or could not be parsed counts as unhealthy.
  if (!routes || !rules) return false;

  // reconcileRoute writes the gateway in dotted form, as the kernel lists it.
  std::string wantGateway = ipv4Address(gateway).value_or(gateway);
  const std::string protocol = kernelProtocol();
  bool unreachable = false;
  bool egress = false;
  for (const ListedRoute& r : *routes) {
    // Only defaults carrying our protocol count; a default added by someone else does not make the
    // server healthy.
    if (r.dst != "default" || r.protocol != protocol) continue;
    if (r.type == "unreachable" && r.metric == kUnreachableMetric) unreachable = true;
    // The egress default is accepted with any metric, unlike the unreachable one, whose metric
    // must match exactly.
    if ((r.type.empty() || r.type == "unicast") && r.dev == egressInterface && r.gateway == wantGateway) {
      egress = true;
    }
  }

  auto network = ipv4Network(clientNetwork);
  if (!network) return false;
  const std::string whole = network->toString();
  const std::string address = network->addr().toString();
  bool rule = false;
  for (const ListedRule& r : *rules) {
    // Priority, table and iif must all match on the same rule; a partial match on several rules is
    // not enough.
    if (r.priority != int64_t(t) || r.table != table || r.iif != serverName) continue;
    if (r.src == whole || (r.src == address && r.srclen == network->bits())) rule = true;
  }
  return unreachable && rule && (!egressExists || egress);
}

bool ClientRouteHealthy(const Context& ctx, CommandRunner& runner, const std::string& serverName,
                        const std::string& clientNetwork, const std::string& egressInterface,
                        bool egressExists, const std::string& gateway) {
  // Costs two `ip` runs per call; for many servers the overload above can share one snapshot.
  return ClientRouteHealthy(readRoutingListings(ctx, runner, ClientRouteTable(serverName)), serverName,
                            clientNetwork, egressInterface, egressExists, gateway);
}

}  // namespace awggateway
