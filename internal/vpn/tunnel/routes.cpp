/*
 * Keeps the path to a tunnel's peer outside the tunnels by pinning a host route to it, and works
 * out which networks and default routes the tunnel takes. prepareDefaultRoute drives this: the
 * first time it resolves the peer, picks a gateway and device, saves the plan and adds the route;
 * later it keeps the saved address and only picks the way there anew. The choice comes from the
 * system's routing table, passing over tunnel devices and, as a rule, routes marked with the
 * tunnels' own protocol number. The saved state and the installed route have to agree, so a
 * failure in the second step undoes the first.
 */
#include "vpn/tunnel/routes.h"

#include "vpn/codes.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/error.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/resolve.h"
#include "common/strings.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/transports.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/inventory.h"
#include "vpn/tunnel/lifecycle.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// The records of an `ip -j` listing; nothing when it is not a JSON list of them.
template <class T> std::optional<std::vector<T>> decodeList(std::string_view output) {
  // Output that does not parse and records that do not decode end the same way, so callers treat
  // odd output as no answer.
  try {
    common::json::Value doc = common::json::parseOne(output);
    if (!doc.is_array()) return std::nullopt;
    std::vector<T> out;
    common::json::decodeState(doc, out);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An IPv4-mapped address counts as IPv4, to match addressText and hostPrefix, which print it
// unmapped.
std::string familyOf(const common::Addr& a) { return a.is4() || a.is4In6() ? "-4" : "-6"; }

// The address as the ip command of its family reads it.
std::string addressText(const common::Addr& a) { return a.is4In6() ? a.unmap().toString() : a.toString(); }

// The peer address as a host prefix: /32 (an IPv4-mapped one in dotted
// form) or /128.
std::string hostPrefix(const common::Addr& a) {
  if (a.is4() || a.is4In6()) return a.unmap().toString() + "/32";
  return a.toString() + "/128";
}

// Order counts: the same networks in another order are not the same. Lists of different length
// never match.
bool samePrefixes(const std::vector<TunnelRoute>& a, const std::vector<TunnelRoute>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TunnelRoute& x, const TunnelRoute& y) {
    return x.family == y.family && x.prefix == y.prefix;
  });
}

[[noreturn]] void stateInvalid() { throw common::Error(kStateInvalid); }

// The word goes to ip as an argument, so nothing but these two may pass.
std::string checkedFamily(const std::string& family) {
  if (family != "-4" && family != "-6") stateInvalid();
  return family;
}

// An IPv4-mapped address is not accepted as "-6".
bool inFamily(const common::Addr& a, const std::string& family) {
  return family == "-4" ? a.is4() : !a.is4() && !a.is4In6();
}

// A prefix of the family, printed back; a host prefix or a masked network.
std::string checkedPrefix(const std::string& text, const std::string& family, bool host) {
  auto p = common::Prefix::parse(text);
  if (!p || !inFamily(p->addr(), family)) stateInvalid();
  if (host ? !p->isSingleIP() : p->masked() != *p) stateInvalid();
  return p->toString();
}

}  // namespace

// A text must match exactly, while numbers go by value, so 242.0 counts too. Anything else, null
// included, marks the route as not ours.
bool tunnelProtocol(const common::json::Value& protocol) {
  if (protocol.is_string()) return protocol.get_ref<const std::string&>() == kTunnelRouteProtocol;
  if (protocol.is_number_integer()) return protocol.get<int64_t>() == 242;
  if (protocol.is_number_float()) return protocol.get<double>() == 242.0;
  return false;
}

std::vector<TunnelRoute> managedPrefixes(const std::vector<std::string>& allowedIPs) {
  std::vector<TunnelRoute> out;
  std::set<std::string> seen;
  for (const auto& item : allowedIPs) {
    auto parsed = common::Prefix::parse(common::trimSpace(item));
    if (!parsed) fail(kRouteFailed);
    common::Prefix p = parsed->masked();
    if (p.addr().is4In6() && p.bits() >= 96) p = p.unmap();
    const std::string text = p.toString();
    if (text == "0.0.0.0/0" || text == "::/0" || !seen.insert(text).second) continue;
    out.push_back({p.addr().is4() ? "-4" : "-6", text});
  }
  return out;
}

// The result follows the order of the list, and prepareDefaultRoute compares it in that order with
// the saved families.
std::vector<std::string> defaultFamilies(const std::vector<std::string>& allowedIPs) {
  std::vector<std::string> out;
  for (const auto& item : allowedIPs) {
    auto text = common::trimSpace(item);
    const char* family = text == "0.0.0.0/0" ? "-4" : text == "::/0" ? "-6" : nullptr;
    if (family != nullptr && std::find(out.begin(), out.end(), family) == out.end()) {
      out.emplace_back(family);
    }
  }
  return out;
}

std::string ClientTunnels::routePath(const Record& rec) const {
  return common::joinPath({routesDir(), rec.transport + "--" + rec.name + ".json"});
}

// Needs the records of all tunnels even when this one takes no default route, because their names
// tell selectEndpointRoute which devices to avoid. Failures are thrown as codes, most causes
// sharing kRouteFailed.
void ClientTunnels::prepareDefaultRoute(const common::Context& ctx, const Record& rec) {
  std::vector<Record> all;
  try {
    all = records();
  } catch (const std::exception&) {
    fail(kRouteFailed);
  }
  if (rec.route_all_traffic) {
    for (const auto& other : all) {
      // A tunnel does not conflict with its own stored record, and a disabled one does not hold
      // the default route.
      bool same = other.name == rec.name && other.transport == rec.transport;
      if (!same && other.enabled && other.route_all_traffic) fail(kDefaultConflict);
    }
  }
  try {
    ensurePrivateDir(routesDir());
  } catch (const std::exception&) {
    fail(kRouteFailed);
  }

  ImportPreview preview;
  try {
    preview = ParseInput(recordInput(rec)).preview;
  } catch (const std::exception&) {
    fail(kRouteFailed);
  }
  if (preview.endpoint.empty()) fail(kRouteFailed);
  const std::vector<std::string> allowed = preview.allowedIps.value_or(std::vector<std::string>{});

  // Stays null unless the tunnel carries all traffic, and is saved that way.
  std::optional<std::vector<std::string>> families;
  if (rec.route_all_traffic) {
    bool ppp = rec.transport == kTransportOpenVPN || rec.transport == kTransportPPTP ||
               rec.transport == kTransportL2TP;
    families = ppp ? std::vector<std::string>{"-4"} : defaultFamilies(allowed);
    if (families->empty()) fail(kRouteAllUnsupported);
  }
  const std::vector<TunnelRoute> prefixes = managedPrefixes(allowed);

  RouteState saved;
  // Only a missing file makes this a first run; a state that cannot be read stops here instead of
  // being overwritten.
  bool exists = true;
  try {
    statefile::Read(routePath(rec), saved);
  } catch (const std::exception& e) {
    if (!common::isNotExist(e)) fail(kRouteFailed);
    exists = false;
  }

  if (exists) {
    if (saved.schema != 1 || saved.name != rec.name || saved.transport != rec.transport) {
      fail(kStateInvalid);
    }
    // Has to come before the comparison, which works on canonical text, and before any saved value
    // reaches ip.
    saved = checkedRouteState(saved);
    const auto none = std::vector<std::string>{};
    // A saved plan is not adapted to changed networks or families; the difference is an error.
    // Null and an empty family list count as equal.
    if (!samePrefixes(saved.prefixes, prefixes) ||
        saved.default_families.value_or(none) != families.value_or(none)) {
      fail(kRouteStateMismatch);
    }
    // The peer's name is not resolved again: the pinned address stays.
    EndpointRoute selected = selectEndpointRoute(ctx, all, saved.endpoint.prefix, true);
    replaceSavedEndpointRoute(ctx, rec, saved, selected);
    return;
  }

  std::string host, port;
  if (!common::splitHostPort(preview.endpoint, host, port)) fail(kRouteFailed);
  std::vector<common::Addr> addrs;
  try {
    addrs = common::lookupHost(ctx, host);
  } catch (const std::exception&) {
    fail(kRouteFailed);
  }
  std::optional<EndpointRoute> endpoint;
  // Addresses are tried in the resolver's order and the first with a usable way out is pinned.
  for (const auto& a : addrs) {
    // A failed address leaves the next one, if any.
    common::bestEffort([&] { endpoint = selectEndpointRoute(ctx, all, hostPrefix(a), false); });
    if (endpoint) break;
  }
  if (!endpoint) fail(kRouteFailed);

  // Any route for exactly this host is a conflict, whoever made it: only an empty JSON list lets
  // the plan go on. A failed query counts as a conflict too.
  auto existing = settings_.runner->RunStdout(
      ctx, "ip", {"-j", endpoint->family, "route", "show", "exact", endpoint->prefix});
  if (!existing.ok() || common::trimSpace(existing.output) != "[]") {
    fail(kEndpointRouteConflict);
  }

  RouteState plan;
  plan.schema = 1;
  plan.name = rec.name;
  plan.transport = rec.transport;
  plan.endpoint = *endpoint;
  plan.prefixes = prefixes;
  plan.default_families = families;
  try {
    statefile::Write(routePath(rec), plan);
  } catch (const std::exception&) {
    fail(kRouteFailed);
  }
  // The plan is saved before the route is added. If adding fails the plan is removed again; if the
  // process stops in between, the next run finds the plan and uses replace, which works with or
  // without an existing route.
  common::UndoStack planBack;
  planBack.push([&] { ::unlink(routePath(rec).c_str()); });
  installEndpointRoute(ctx, false, endpoint->family, endpoint->prefix, endpoint->gateway, endpoint->device);
  planBack.commit();
}

// Finds how the peer is reached without any tunnel. The prefix must already be masked, as
// hostPrefix and checkedRouteState deliver it.
EndpointRoute ClientTunnels::selectEndpointRoute(const common::Context& ctx,
                                                 const std::vector<Record>& records,
                                                 const std::string& prefix, bool allowConnected) {
  auto parsed = common::Prefix::parse(prefix);
  if (!parsed || parsed->masked() != *parsed) fail(kRouteFailed);
  const common::Addr addr = parsed->addr();
  const std::string family = familyOf(addr);
  const std::string address = addressText(addr);
  std::set<std::string> tunnelDevices;
  // A record's name is also its interface name. A peer route through such a device would send the
  // tunnel's own packets into a tunnel.
  for (const auto& rec : records) tunnelDevices.insert(rec.name);
  auto usable = [&](const RouteGet& r) { return !r.dev.empty() && !tunnelDevices.contains(r.dev); };

  // fibmatch: plain `route get` never prints the protocol of the route it used.
  auto got = settings_.runner->RunStdout(ctx, "ip", {"-j", family, "route", "get", "fibmatch", address});
  if (got.ok()) {
    auto list = decodeList<RouteGet>(got.output);
    if (list && list->size() == 1 && usable(list->front())) {
      const RouteGet& r = list->front();
      // An empty gateway means the peer is on the link; installEndpointRoute then leaves out
      // "via".
      if (!tunnelProtocol(r.protocol)) return {family, prefix, r.gateway, r.dev};
      // On a later run the lookup finds the route pinned earlier, which says nothing about the
      // present network. If a network attached to its device holds the peer, that device is used
      // without a gateway; otherwise the default routes decide.
      if (allowConnected && endpointDirectlyConnected(ctx, family, address, r.dev)) {
        return {family, prefix, "", r.dev};
      }
    }
  }

  auto defaults = settings_.runner->RunStdout(ctx, "ip", {"-j", family, "route", "show", "default"});
  if (defaults.ok()) {
    if (auto list = decodeList<RouteGet>(defaults.output)) {
      // The first usable default route in the listing wins; metrics are not compared.
      for (const auto& r : *list) {
        if (usable(r) && !tunnelProtocol(r.protocol)) return {family, prefix, r.gateway, r.dev};
      }
    }
  }
  fail(kRouteFailed);
}

bool ClientTunnels::endpointDirectlyConnected(const common::Context& ctx, const std::string& family,
                                              const std::string& address, const std::string& device) {
  auto addr = common::Addr::parse(address);
  if (!addr) return false;
  auto shown =
      settings_.runner->RunStdout(ctx, "ip", {"-j", family, "route", "show", "table", "main", "dev", device});
  if (!shown.ok()) return false;
  auto list = decodeList<RouteEntry>(shown.output);
  if (!list) return false;
  for (const auto& r : *list) {
    // The listing is already limited to the device, so an entry that names none still counts.
    if (!r.dev.empty() && r.dev != device) continue;
    if (!r.gateway.empty() || tunnelProtocol(r.protocol) || r.dst.empty() || r.dst == "default") {
      continue;
    }
    auto network = common::Prefix::parse(r.dst);
    if (network && network->contains(*addr)) return true;
  }
  return false;
}

void ClientTunnels::replaceSavedEndpointRoute(const common::Context& ctx, const Record& rec,
                                              const RouteState& saved, const EndpointRoute& selected) {
  // Here the route changes before the file, the reverse of the first run, because an old route and
  // its saved state exist to go back to.
  installEndpointRoute(ctx, true, selected.family, selected.prefix, selected.gateway, selected.device);
  RouteState next = saved;
  next.endpoint = selected;
  try {
    statefile::Write(routePath(rec), next);
  } catch (const std::exception&) {
    const auto& old = saved.endpoint;
    // A failure to put the old route back is swallowed, so the caller sees the failed save in
    // either case.
    bestEffort([&] { installEndpointRoute(ctx, true, old.family, old.prefix, old.gateway, old.device); });
    fail(kRouteFailed);
  }
}

// With replace false an existing route for the prefix makes ip fail, so the first run cannot take
// over a foreign one.
void ClientTunnels::installEndpointRoute(const common::Context& ctx, bool replace, const std::string& family,
                                         const std::string& prefix, const std::string& gateway,
                                         const std::string& device) {
  std::vector<std::string> args = {family, "route", replace ? "replace" : "add", prefix};
  if (!gateway.empty()) {
    args.push_back("via");
    args.push_back(gateway);
  }
  args.insert(args.end(), {"dev", device, "proto", kTunnelRouteProtocol});
  if (!settings_.runner->Run(ctx, "ip", args).ok()) fail(kRouteFailed);
}

// Works on a copy and replaces each address by its parsed form, so ip gets canonical text and not
// what the file held. Schema, name and transport are left to the caller, which compares them with
// the record.
RouteState checkedRouteState(const RouteState& saved) {
  RouteState out = saved;
  EndpointRoute& e = out.endpoint;
  e.family = checkedFamily(e.family);
  e.prefix = checkedPrefix(e.prefix, e.family, true);
  // An empty gateway is valid and stands for a peer on the link.
  if (!e.gateway.empty()) {
    auto gateway = common::Addr::parse(e.gateway);
    if (!gateway || !inFamily(*gateway, e.family)) stateInvalid();
    e.gateway = gateway->toString();
  }
  if (!common::matchesNamePattern(e.device)) stateInvalid();
  for (auto& p : out.prefixes) {
    p.family = checkedFamily(p.family);
    p.prefix = checkedPrefix(p.prefix, p.family, false);
  }
  if (out.default_families) {
    for (auto& family : *out.default_families) family = checkedFamily(family);
  }
  return out;
}

}  // namespace vpn
