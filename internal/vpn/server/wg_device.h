// What a running WireGuard interface reports about itself: its key, port
// and peers, read from wireguard-go's control socket (the cross-platform
// userspace protocol) or, for other interfaces, parsed from `wg show IF
// dump`. Read afresh on every call; nothing is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

namespace vpn {

class PublicKeyMemo;

// Fields as `wg show IF dump` prints them.
struct WgPeerState {
  std::string publicKey;     // standard base64
  std::string presharedKey;  // standard base64, "(none)" without one
  std::string endpoint;      // "ADDR:PORT", "[ADDR]:PORT", or "(none)"
  std::vector<std::string> allowedIPs;
  int64_t latestHandshake = 0;  // seconds since the epoch, 0 for never
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  int persistentKeepalive = 0;  // seconds, 0 for off

  bool operator==(const WgPeerState&) const = default;
};

struct WgDeviceState {
  std::string publicKey;  // standard base64, empty without a private key
  int listenPort = 0;
  uint32_t fwmark = 0;  // 0 for off
  std::vector<WgPeerState> peers;

  WgDeviceState() = default;
  WgDeviceState(const WgDeviceState&) = default;
  WgDeviceState(WgDeviceState&&) = default;
  WgDeviceState& operator=(const WgDeviceState&) = default;
  WgDeviceState& operator=(WgDeviceState&&) = default;
  // Pre-shared keys are wiped when the state goes.
  ~WgDeviceState();
};

// Whether the kernel has an interface of this name, asked without a program.
bool interfaceExists(const std::string& name);

// `wg show IF dump`: nothing when a line is short or a field does not parse.
std::optional<WgDeviceState> parseWGDump(std::string_view dump);
// Whether a read keeps the peers, or only the interface's own key, port
// and mark (what a probe of the server needs).
enum class UapiPeers { kRead, kSkip };
// The answer to "get=1": nothing unless it ends with "errno=0" and every
// key and number parses (of the peers' lines, with kSkip, only that each is
// "key=value"). The interface's public key is derived through `memo` when
// one is given.
std::optional<WgDeviceState> parseUAPIGet(std::string_view answer, UapiPeers peers = UapiPeers::kRead,
                                          PublicKeyMemo* memo = nullptr);

// The control socket of a userspace interface in socketDir ("<name>.sock"),
// or nothing when there is none.
std::optional<std::string> uapiSocketPath(const std::string& socketDir, const std::string& name);
// How long a control socket is given to answer, from when it is asked.
inline constexpr std::chrono::milliseconds kUAPILimit{2000};
// Asks the socket for the device within the context's time (at most
// kUAPILimit); nothing on any failure.
std::optional<WgDeviceState> readUAPIDevice(const common::Context& ctx, const std::string& socketPath);
// readUAPIDevice for many sockets, answers in the order asked: up to 64 are
// asked at a time, the next as soon as one is done, each within its own
// bound (the context's time, at most eachWithin from when it was asked), so
// the interfaces answer side by side instead of one after another; each
// answer is parsed as soon as it is complete. Tests that hold a socket back
// on purpose give it more than kUAPILimit.
std::vector<std::optional<WgDeviceState>> readUAPIDevices(const common::Context& ctx,
                                                          const std::vector<std::string>& socketPaths,
                                                          UapiPeers peers = UapiPeers::kRead,
                                                          PublicKeyMemo* memo = nullptr,
                                                          std::chrono::milliseconds eachWithin = kUAPILimit);
// readUAPIDevices read two ways from one answer each: as a probe reads it,
// peers skipped, and whole, peers read (nothing where that read fails).
struct UapiProbeRead {
  std::optional<WgDeviceState> probe;
  std::optional<WgDeviceState> whole;
};
std::vector<UapiProbeRead> readUAPIProbes(const common::Context& ctx,
                                          const std::vector<std::string>& socketPaths,
                                          PublicKeyMemo* memo = nullptr);

}  // namespace vpn
