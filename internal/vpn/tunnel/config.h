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
#include "runtimeapi/tunnel_records.h"

namespace vpn {

// The import request is part of the daemon's API.
using Manual = runtimeapi::TunnelManual;
using Input = runtimeapi::TunnelInput;

// What an import says, secrets masked. Lives in memory only.
struct ImportPreview {
  std::string name;
  std::string transport;
  std::string method;
  std::string maskedConfig;
  std::optional<std::vector<std::string>> addresses;  // absent outside the WireGuard family
  std::string endpoint;                               // host:port
  std::optional<std::vector<std::string>> allowedIps;
  std::optional<std::vector<std::string>> dns;
  bool canEnable = false;
  std::string enableBlocker;  // empty or the code that says why not
  bool routeAllTraffic = false;
  // "username", "password", "preshared_key", "file:<name>", in the order found.
  std::vector<std::string> missing;
  bool needsCredentials = false;
  bool credentialsComplete = false;
};

struct ImportResult {
  std::string config;  // canonical text with its secrets: stored, written for the tool
  ImportPreview preview;
};

// Throws VPN_INVALID_NAME, VPN_METHOD_NOT_ALLOWED, VPN_URI_INVALID,
// VPN_CONFIG_INVALID or VPN_CONFIG_UNSAFE. Missing credentials or files are
// no error: they are listed in the preview's missing.
ImportResult ParseInput(Input in);

// An edited configuration with the stored secrets put back wherever it still
// shows the mask. The result is untrusted text: it must go through ParseInput
// before any use. Throws VPN_METHOD_NOT_ALLOWED for an unknown transport,
// VPN_CONFIG_INVALID for a mask that cannot be resolved.
std::string restoreMaskedSecrets(std::string_view transport, std::string_view edited,
                                 std::string_view stored);

}  // namespace vpn
