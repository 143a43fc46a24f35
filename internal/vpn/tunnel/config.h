// Client tunnel import: one request (Input) in, the canonical configuration
// text and a preview with every secret masked out. Pure: reads no file, runs
// no program, keeps no state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vpn {

// The manual PPP form, and the credentials that complete OpenVPN and PPP
// configurations.
struct Manual {
  std::string endpoint;
  std::string username;
  std::string password;
  std::string preshared_key;
  std::vector<std::string> routes;
  std::vector<std::string> dns;

  template <class V>
  void visit(V& v) {
    v("endpoint", endpoint);
    v("username", username);
    v("password", password);
    v("preshared_key", preshared_key, common::json::kOmitEmpty);
    v("routes", routes, common::json::kOmitEmpty);
    v("dns", dns, common::json::kOmitEmpty);
  }
};

// One import request.
struct Input {
  std::string current_name;       // the stored tunnel an update addresses
  std::string current_transport;  // its transport
  std::string name;
  std::string transport;  // wireguard, amneziawg, amneziawgv3, openvpn, pptp, l2tp
  std::string method;     // text, vpn_url, manual
  std::string vpn_uri;
  std::string config_text;
  Manual manual;
  std::map<std::string, std::string> attachments;  // file name -> file text
  bool route_all_traffic = false;

  template <class V>
  void visit(V& v) {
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

// What an import says, secrets masked. Lives in memory only.
struct ImportPreview {
  std::string Name;
  std::string Transport;
  std::string Method;
  std::string MaskedConfig;
  std::optional<std::vector<std::string>> Addresses;  // absent outside the WireGuard family
  std::string Endpoint;                               // host:port
  std::optional<std::vector<std::string>> AllowedIPs;
  std::optional<std::vector<std::string>> DNS;
  bool CanEnable = false;
  std::string EnableBlocker;  // empty or the code that says why not
  bool RouteAllTraffic = false;
  // "username", "password", "preshared_key", "file:<name>", in the order found.
  std::vector<std::string> Missing;
  bool NeedsCredentials = false;
  bool CredentialsComplete = false;
};

struct ImportResult {
  std::string config;  // canonical text with its secrets: stored, written for the tool
  ImportPreview preview;
};

// Throws VPN_INVALID_NAME, VPN_METHOD_NOT_ALLOWED, VPN_URI_INVALID,
// VPN_CONFIG_INVALID or VPN_CONFIG_UNSAFE. Missing credentials or files are
// no error: they are listed in the preview's Missing.
ImportResult ParseInput(Input in);

// An edited configuration with the stored secrets put back wherever it still
// shows the mask. The result is untrusted text: it must go through ParseInput
// before any use. Throws VPN_METHOD_NOT_ALLOWED for an unknown transport,
// VPN_CONFIG_INVALID for a mask that cannot be resolved.
std::string restoreMaskedSecrets(std::string_view transport, std::string_view edited,
                                 std::string_view stored);

}  // namespace vpn
