// The client tunnel record store of the private state tree: one record per
// tunnel in tunnels/<transport>--<name>.json under the state root.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "vpn/transports.h"

namespace vpn {

// One stored client tunnel. Written only by the tunnel lifecycle.
struct Record {
  int schema = 0;
  std::string name;
  std::string transport;
  std::string method;
  std::string config;
  bool enabled = false;
  std::string created_at;
  std::string updated_at;
  bool route_all_traffic = false;
  std::string auth_username;
  std::string auth_password;
  std::string last_error;
  std::string last_error_at;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("name", name);
    v("transport", transport);
    v("method", method);
    v("config", config);
    v("enabled", enabled);
    v("created_at", created_at);
    v("updated_at", updated_at);
    v("route_all_traffic", route_all_traffic);
    v("auth_username", auth_username, common::json::kOmitEmpty);
    v("auth_password", auth_password, common::json::kOmitEmpty);
    v("last_error", last_error, common::json::kOmitEmpty);
    v("last_error_at", last_error_at, common::json::kOmitEmpty);
  }
};

// The client transports a record may name: "wireguard", "amneziawg",
// "amneziawgv3", "openvpn", "pptp", "l2tp".
bool knownClientTransport(std::string_view transport);

// The manager's name rule for servers, clients, client tunnels and WAN
// interfaces: 1 to 15 bytes of A-Z, a-z, 0-9, "_", "." and "-".
bool validName(std::string_view name);

// Makes one private directory (mode 0700, owned by the effective uid) or
// verifies an existing one; refuses anything else with VPN_STATE_UNTRUSTED.
void ensurePrivateDir(const std::string& path);

}  // namespace vpn
