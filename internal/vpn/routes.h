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
struct endpointRoute {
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

struct tunnelRoute {
  std::string family;
  std::string prefix;  // canonical network text

  template <class V> void visit(V& v) {
    v("family", family);
    v("prefix", prefix);
  }
};

struct routeState {
  int schema = 0;
  std::string name;
  std::string transport;
  endpointRoute endpoint;
  std::vector<tunnelRoute> prefixes;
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

}  // namespace vpn
