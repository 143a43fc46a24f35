// A server's records as they cross the daemon's API: the settings the web
// server sends (ServerInput) and the gateway's record of a server
// (RuntimeServer), which runtime.json stores in the same form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "runtimeapi/policy_records.h"

namespace runtimeapi {

// A list setting of a server that remembers whether it was given at all,
// so that absent and empty stay apart: an update that only turns an absent
// list into an empty one is still a change. Its JSON is the plain list.
class SettingList : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // True once decoded from a JSON list, or when it holds anything.
  bool given() const { return given_ || !empty(); }
  void markGiven() { given_ = true; }
  friend bool operator==(const SettingList& a, const SettingList& b) {
    return a.given() == b.given() &&
           static_cast<const std::vector<std::string>&>(a) == static_cast<const std::vector<std::string>&>(b);
  }

 private:
  bool given_ = false;
};
// Inline: both programs read these records and this module needs only common.
inline common::json::Value toJsonValue(const SettingList& list) {
  return common::json::toValue(static_cast<const std::vector<std::string>&>(list));
}
inline void fromJsonValue(const common::json::Value& v, SettingList& list, common::json::DecodeMode mode) {
  std::vector<std::string> items;
  if (mode == common::json::DecodeMode::kStrict) {
    common::json::decodeStrictValue(v, items);
  } else {
    common::json::decodeState(v, items);
  }
  list = SettingList(items.begin(), items.end());
  list.markGiven();
}

// The settings of one server, as the web server sends them and as the
// record stores them. Equal when every field is, lists element by element
// and an absent list apart from an empty one.
struct ServerInput {
  std::string name;
  std::string transport;
  std::string listen_address;
  int listen_port = 0;
  SettingList wan_interfaces;
  std::string server_address;
  std::string client_network;
  SettingList dns;
  std::string published_endpoint;
  SettingList access_destinations;
  bool internet_access = false;
  bool client_isolation = false;

  bool operator==(const ServerInput&) const = default;

  template <class V> void visit(V& v) {
    v("name", name);
    v("transport", transport);
    v("listen_address", listen_address);
    v("listen_port", listen_port);
    v("wan_interfaces", wan_interfaces, common::json::kOmitEmpty);
    v("server_address", server_address);
    v("client_network", client_network);
    v("dns", dns, common::json::kOmitEmpty);
    v("published_endpoint", published_endpoint, common::json::kOmitEmpty);
    v("access_destinations", access_destinations, common::json::kOmitEmpty);
    v("internet_access", internet_access);
    v("client_isolation", client_isolation);
  }
};

using ClientOverrides = std::map<std::string, ClientPolicyOverride>;

struct RuntimeServer {
  std::vector<std::string> backup_uplink_ids;
  ServerInput input;
  std::string owner;
  std::string uplink_id;  // "" is the implicit system uplink
  PolicySelection defaults;
  ClientOverrides clients;  // by client name
  bool enabled = false;
  bool autostart = false;

  template <class V> void visit(V& v) {
    v("backup_uplink_ids", backup_uplink_ids, common::json::kOmitEmpty);
    v("input", input);
    v("owner", owner);
    v("uplink_id", uplink_id);
    v("defaults", defaults);
    v("clients", clients);
    v("enabled", enabled);
    v("autostart", autostart);
  }
};

}  // namespace runtimeapi
