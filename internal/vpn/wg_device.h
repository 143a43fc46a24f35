// What a running WireGuard interface reports about itself: its key, port
// and peers, read from wireguard-go's control socket (the cross-platform
// userspace protocol) or, for other interfaces, parsed from `wg show IF
// dump`. Read afresh on every call; nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

namespace vpn {

struct wgPeerState {
  std::string publicKey;     // standard base64
  std::string presharedKey;  // standard base64, "(none)" without one
  std::vector<std::string> allowedIPs;
};

struct wgDeviceState {
  std::string publicKey;  // standard base64, empty without a private key
  int listenPort = 0;
  std::vector<wgPeerState> peers;

  wgDeviceState() = default;
  wgDeviceState(const wgDeviceState&) = default;
  wgDeviceState(wgDeviceState&&) = default;
  wgDeviceState& operator=(wgDeviceState&&) = default;
  // Pre-shared keys are wiped when the state goes.
  ~wgDeviceState();
};

// `wg show IF dump`: nothing when a line is short or a field does not parse.
std::optional<wgDeviceState> parseWGDump(std::string_view dump);
// The answer to "get=1": nothing unless it ends with "errno=0" and every
// key and number parses.
std::optional<wgDeviceState> parseUAPIGet(std::string_view answer);

// The control socket of a userspace interface in socketDir ("<name>.sock"),
// or nothing when there is none.
std::optional<std::string> uapiSocketPath(const std::string& socketDir, const std::string& name);
// Asks the socket for the device within the context's time (at most 2 s);
// nothing on any failure.
std::optional<wgDeviceState> readUAPIDevice(const common::Context& ctx, const std::string& socketPath);

}  // namespace vpn
