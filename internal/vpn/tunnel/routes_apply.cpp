// Activation and removal of a client tunnel's planned routes, and the repair
// pass over the endpoint routes of enabled tunnels.
#include <unistd.h>

#include "vpn/codes.h"

#include <cerrno>

#include "common/error.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/routes.h"

namespace vpn {

namespace {

// The codes double as the error text, which is what the tests compare.
[[noreturn]] void fail(const char* code) { throw common::Error(code); }

std::vector<std::string> endpointArgs(const char* verb, const EndpointRoute& e) {
  std::vector<std::string> args = {e.family, "route", verb, e.prefix};
  if (!e.gateway.empty()) {
    args.push_back("via");
    args.push_back(e.gateway);
  }
  args.insert(args.end(), {"dev", e.device, "proto", kTunnelRouteProtocol});
  return args;
}

// "[]" once trimmed; a failed query fails the step.
bool emptyListing(common::CommandRunner& runner, const common::Context& ctx,
                  const std::vector<std::string>& args, std::string* output = nullptr) {
  auto r = runner.RunStdout(ctx, "ip", args);
  if (!r.ok()) fail(kRouteFailed);
  // Copied before the comparison, so a caller told "not empty" has the listing at hand to see who
  // holds the route.
  if (output != nullptr) *output = r.output;
  return common::trimSpace(r.output) == "[]";
}

// Every route of the listing is the kernel's route of an address on the
// tunnel's own interface: the network already leads into the tunnel.
bool onlyConnectedRoutes(std::string_view listing, const std::string& device) {
  try {
    common::json::Value doc = common::json::parseOne(listing);
    // Without the empty check the loop below would have nothing to reject and the answer would be
    // true for a listing with no routes.
    if (!doc.is_array() || doc.empty()) return false;
    std::vector<RouteEntry> routes;
    common::json::decodeState(doc, routes);
    for (const auto& r : routes) {
      if (r.dev != device || !r.gateway.empty() || !r.protocol.is_string() ||
          r.protocol.get_ref<const std::string&>() != "kernel") {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    // A listing that cannot be read counts as not connected, so activation reports a conflict
    // instead of skipping the network.
    return false;
  }
}

}  // namespace

// Installs the networks, then the default routes, of the saved plan, and stops at the first
// failure. Routes set before that point stay; a later run finds them under the tunnel's device and
// protocol and replaces them.
void ClientTunnels::activateDefaultRoute(const common::Context& ctx, const Record& rec) {
  RouteState plan;
  try {
    statefile::Read(routePath(rec), plan);
  } catch (const std::exception&) {
    fail(kRouteFailed);
  }
  // The checked copy takes the place of the file's values before any of them becomes an argument
  // of ip.
  plan = checkedRouteState(plan);
  const std::string& dev = rec.name;
  for (const auto& p : plan.prefixes) {
    const char* verb = "replace";
    // The narrow query asks for the tunnel's own route. If it is there, "replace" renews it; if
    // not, the wider query without device and protocol looks for other holders of the same prefix.
    if (emptyListing(*settings_.runner, ctx,
                     {"-j", p.family, "route", "show", "exact", p.prefix, "dev", dev, "proto",
                      kTunnelRouteProtocol})) {
      std::string holders;
      if (!emptyListing(*settings_.runner, ctx, {"-j", p.family, "route", "show", "exact", p.prefix},
                        &holders)) {
        // The tunnel's own address in that network put the kernel's route
        // there: it already carries the network, and removal never touches it.
        if (onlyConnectedRoutes(holders, dev)) continue;
        fail(kRouteConflict);
      }
      // With "add", a route that takes the same place after the query makes the command fail
      // instead of being overwritten.
      verb = "add";
    }
    if (!settings_.runner
             ->Run(ctx, "ip", {p.family, "route", verb, p.prefix, "dev", dev, "proto", kTunnelRouteProtocol})
             .ok()) {
      fail(kRouteFailed);
    }
  }
  for (const auto& family : plan.default_families.value_or(std::vector<std::string>{})) {
    const char* verb = "replace";
    if (emptyListing(*settings_.runner, ctx,
                     {"-j", family, "route", "show", "default", "dev", dev, "proto", kTunnelRouteProtocol})) {
      // Only a default route of metric 5 is in the way. One of metric 100, say, does not show up
      // in this listing and can stay beside the tunnel's.
      if (!emptyListing(*settings_.runner, ctx, {"-j", family, "route", "show", "default", "metric", "5"})) {
        fail(kDefaultConflict);
      }
      verb = "add";
    }
    if (!settings_.runner
             ->Run(
                 ctx, "ip",
                 {family, "route", verb, "default", "dev", dev, "metric", "5", "proto", kTunnelRouteProtocol})
             .ok()) {
      fail(kRouteFailed);
    }
  }
}

// Takes the plan down in a fixed order: default routes, networks, endpoint route, file. The
// endpoint route goes after the others because, while traffic is still led into the tunnel, it
// keeps the tunnel's own packets on the outer path.
void ClientTunnels::removeDefaultRoute(const common::Context& ctx, const Record& rec) {
  RouteState plan;
  try {
    statefile::Read(routePath(rec), plan);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) return;
    fail(kRouteFailed);
  }
  plan = checkedRouteState(plan);
  const std::string& dev = rec.name;
  auto verifiedGone = [&](const std::vector<std::string>& query) {
    auto r = settings_.runner->RunStdout(ctx, "ip", query);
    if (!r.ok() || common::trimSpace(r.output) != "[]") fail(kRouteFailed);
  };
  for (const auto& family : plan.default_families.value_or(std::vector<std::string>{})) {
    // The result of the deletion is ignored because the route may be gone already; the listing
    // that follows decides.
    settings_.runner->Run(
        ctx, "ip",
        {family, "route", "del", "default", "dev", dev, "metric", "5", "proto", kTunnelRouteProtocol});
    verifiedGone({"-j", family, "route", "show", "default", "metric", "5", "proto", kTunnelRouteProtocol});
  }
  for (const auto& p : plan.prefixes) {
    settings_.runner->Run(ctx, "ip",
                          {p.family, "route", "del", p.prefix, "dev", dev, "proto", kTunnelRouteProtocol});
    verifiedGone({"-j", p.family, "route", "show", "exact", p.prefix, "proto", kTunnelRouteProtocol});
  }
  settings_.runner->Run(ctx, "ip", endpointArgs("del", plan.endpoint));
  // No protocol filter here, so a foreign route on the exact endpoint prefix also fails the
  // removal and keeps the file.
  verifiedGone({"-j", plan.endpoint.family, "route", "show", "exact", plan.endpoint.prefix});
  // The plan goes only after the checks above have passed, so a failed removal can be run again
  // from the same file.
  if (::unlink(routePath(rec).c_str()) != 0 && errno != ENOENT) fail(kRouteFailed);
}

// Each enabled tunnel is handled by itself: its error is collected and the loop moves on, and the
// errors are thrown joined at the end.
void ClientTunnels::ReconcileEndpointRoutes(const ManagerGuard&, const common::Context& ctx) {
  if (settings_.stateRoot.empty()) return;
  std::vector<common::Error> failures;
  for (const auto& rec : records()) {
    if (!rec.enabled) continue;
    try {
      RouteState saved;
      try {
        statefile::Read(routePath(rec), saved);
      } catch (const std::exception&) {
        throw common::Error(rec.name + ": endpoint state unavailable");
      }
      // A file that belongs to another record must not steer routes for this one.
      if (saved.schema != 1 || saved.name != rec.name || saved.transport != rec.transport) {
        fail(kStateInvalid);
      }
      saved = checkedRouteState(saved);
      const EndpointRoute& e = saved.endpoint;
      auto shown =
          settings_.runner->RunStdout(ctx, "ip", {"-j", e.family, "route", "show", "exact", e.prefix});
      if (!shown.ok()) fail(kRouteFailed);
      std::vector<RouteEntry> routes;
      try {
        common::json::Value doc = common::json::parseOne(shown.output);
        if (!doc.is_array()) fail(kRouteFailed);
        common::json::decodeState(doc, routes);
      } catch (const std::exception&) {
        fail(kRouteFailed);
      }
      // One route with the saved device and gateway and the tunnel protocol is already right, so
      // nothing is run for it.
      if (routes.size() == 1 && routes[0].dev == e.device && routes[0].gateway == e.gateway &&
          tunnelProtocol(routes[0].protocol)) {
        continue;
      }
      // A single foreign route on the prefix stops the repair before anything is changed. An empty
      // listing passes through, which is how a lost route reaches the install below.
      for (const auto& r : routes) {
        if (!tunnelProtocol(r.protocol)) fail(kEndpointRouteConflict);
      }
      try {
        installEndpointRoute(ctx, true, e.family, e.prefix, e.gateway, e.device);
      } catch (const std::exception&) {
        fail(kRouteFailed);
      }
    } catch (const common::Error& e) {
      failures.push_back(e);
    }
  }
  if (!failures.empty()) throw common::Error::join(failures);
}

}  // namespace vpn
