// The route state of one client tunnel: routes/<transport>--<name>.json
// under the state root, holding the pinned endpoint route, the networks the
// tunnel carries and the families in which it takes the default route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vpn {

// Family words are the ip options "-4" and "-6".
struct EndpointRoute {
  std::string family;
  std::string prefix;  // the peer as a host prefix (/32 or /128)
  std::string gateway;
  std::string device;

  template <class V> void visit(V& v) {
    v("family", family);
    v("prefix", prefix);
    v("gateway", gateway, common::json::kOmitEmpty);
    v("device", device);
  }
};

struct TunnelRoute {
  std::string family;
  std::string prefix;  // canonical network text

  template <class V> void visit(V& v) {
    v("family", family);
    v("prefix", prefix);
  }
};

struct RouteState {
  int schema = 0;
  std::string name;
  std::string transport;
  EndpointRoute endpoint;
  std::vector<TunnelRoute> prefixes;
  // null when the tunnel does not route all traffic.
  std::optional<std::vector<std::string>> default_families;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("name", name);
    v("transport", transport);
    v("endpoint", endpoint);
    v("prefixes", prefixes, common::json::kOmitEmpty);
    v("default_families", default_families);
  }
};

// The saved state with every value that reaches `ip` parsed and printed
// back: families "-4" or "-6", addresses and prefixes of that family (the
// endpoint a host prefix, the networks masked), devices by the name
// pattern. Throws VPN_STATE_INVALID.
RouteState checkedRouteState(const RouteState& saved);

// The protocol number that marks every route of the client tunnels.
inline constexpr const char* kTunnelRouteProtocol = "242";

// One route of an `ip -j route show` listing (other members ignored).
struct RouteEntry {
  std::string dst;
  std::string gateway;
  std::string dev;
  common::json::Value protocol;

  template <class V> void visit(V& v) {
    v("dst", dst);
    v("gateway", gateway);
    v("dev", dev);
    v("protocol", protocol);
  }
};

// One route of `ip -j route get` or `ip -j route show default`.
struct RouteGet {
  std::string gateway;
  std::string dev;
  common::json::Value protocol;

  template <class V> void visit(V& v) {
    v("gateway", gateway);
    v("dev", dev);
    v("protocol", protocol);
  }
};

// A protocol value whose printed text is "242" (a number or a text); an
// absent one is not.
bool tunnelProtocol(const common::json::Value& protocol);

// The networks a tunnel carries, from its allowed IPs in order: canonical
// network texts, each once, the default routes left out. A text that is not
// address/length is VPN_ROUTE_FAILED.
std::vector<TunnelRoute> managedPrefixes(const std::vector<std::string>& allowedIPs);
// "-4" for the exact text 0.0.0.0/0 and "-6" for ::/0, each once, in order.
std::vector<std::string> defaultFamilies(const std::vector<std::string>& allowedIPs);

}  // namespace vpn
