// WireGuard-family key material and server configuration text.
#pragma once

#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "vpn/server/server.h"

namespace vpn {

// A new clamped X25519 pair as standard base64 texts (private, public).
// Throws when the random source fails.
std::pair<std::string, std::string> generateWGKeypair();
// 32 random bytes as standard base64.
std::string generatePSK();
// The X25519 public key of a 32-byte private key, as standard base64.
std::optional<std::string> wgPublicKey(std::string_view privateKey32);
// wgPublicKey within one call, each distinct private key derived once: a
// probe meets a server's key both in its files and on its interface, and a
// derivation costs about 0.1 ms. Shared by the call's threads; wipes the
// keys it held when it goes. Never kept beyond the call.
class PublicKeyMemo {
 public:
  PublicKeyMemo() = default;
  PublicKeyMemo(const PublicKeyMemo&) = delete;
  PublicKeyMemo& operator=(const PublicKeyMemo&) = delete;
  ~PublicKeyMemo();
  std::optional<std::string> derive(std::string_view privateKey32);

 private:
  struct Entry {
    std::string privateKey;
    std::shared_future<std::optional<std::string>> publicKey;
  };
  common::Mutex mu_;
  std::list<Entry> derived_ ZUND_GUARDED_BY(mu_);
};
// A key as it is stored and written into configurations: 44 characters of
// standard base64 with its "=" pad, decoding to 32 bytes. Line breaks, which
// the decoder would skip, never pass.
bool isKeyText(std::string_view text);

// The constant AmneziaWG parameter blocks that servers and client profiles
// share. Each line ends with "\n"; the v3 block ends with
// "HeaderProtectionKey = <key>\n".
std::string awgV2Block();
std::string awgV3Block(std::string_view headerProtectionKey);

// One client's section of a peer server configuration.
struct PeerSection {
  std::string name;
  std::string publicKey;
  std::string presharedKey;
  std::string address;
};
// The whole server configuration text.
std::string peerServerConfig(const ServerRecord& rec, std::string_view privateKey,
                             std::string_view headerProtectionKey, const std::vector<PeerSection>& peers);

// The lowest free client address ("10.8.0.2/32") in the network of the
// server's address, from the network address plus 2 up to the broadcast
// address minus 1, skipping the server's own address and every parsable
// client address. VPN_SERVER_POOL_EXHAUSTED when none is free or the
// network is not IPv4 with a prefix length of 8 to 30.
std::string allocateClientIPv4(const std::vector<ServerClientRecord>& clients, const ServerRecord& rec);

}  // namespace vpn
