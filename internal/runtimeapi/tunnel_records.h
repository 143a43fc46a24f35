// A client tunnel import as it crosses the daemon's API. The daemon parses
// it (vpn/tunnel/config.h, where these are vpn::Input and vpn::Manual).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace runtimeapi {

// The manual PPP form, and the credentials that complete OpenVPN and PPP
// configurations.
struct TunnelManual {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string preshared_key;
  std::vector<std::string> routes;
  std::vector<std::string> dns;

  template <class V> void visit(V& v) {
    v("endpoint", endpoint);
    v("username", username);
    v("password", password);
    v("preshared_key", preshared_key, common::json::kOmitEmpty);
    v("routes", routes, common::json::kOmitEmpty);
    v("dns", dns, common::json::kOmitEmpty);
  }
};

// One import request.
struct TunnelInput {
  std::string current_name;       // the stored tunnel an update addresses
  std::string current_transport;  // its transport
  std::string name;
  std::string transport;  // wireguard, amneziawg, amneziawgv3, openvpn, pptp, l2tp
  std::string method;     // text, vpn_url, manual
  std::string vpn_uri;
  std::string config_text;
  TunnelManual manual;
  std::map<std::string, std::string> attachments;  // file name -> file text
  bool route_all_traffic = false;

  template <class V> void visit(V& v) {
    v("current_name", current_name, common::json::kOmitEmpty);
    v("current_transport", current_transport, common::json::kOmitEmpty);
    v("name", name);
    v("transport", transport);
    v("method", method);
    v("vpn_uri", vpn_uri, common::json::kOmitEmpty);
    v("config_text", config_text, common::json::kOmitEmpty);
    v("manual", manual);
    v("attachments", attachments, common::json::kOmitEmpty);
    v("route_all_traffic", route_all_traffic);
  }
};

}  // namespace runtimeapi
