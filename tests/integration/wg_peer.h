// A WireGuard peer in a namespace of its own for the client tunnel tests:
// a veth pair (veth0 10.50.0.1/24 here, veth1 10.50.0.2/24 there) and a
// userspace WireGuard interface "wgp" (10.60.0.1/24, port 51820) that
// accepts one client at 10.60.0.2/32.
#pragma once

#include <memory>
#include <string>

#include "support/ns.h"

namespace testsupport {

class WgPeer {
 public:
  WgPeer();

  // A client configuration for the peer: Address 10.60.0.2/32, AllowedIPs
  // 10.60.0.0/24, the peer's endpoint; extra lines go into [Interface]
  // ("DNS = ...") and [Peer] ("PersistentKeepalive = 1").
  std::string clientConfig(const std::string& interfaceExtra = "",
                           const std::string& peerExtra = "PersistentKeepalive = 1\n") const;
  const Netns& netns() const { return *ns_; }

 private:
  std::unique_ptr<Netns> ns_;
  std::string peerPublic_;
  std::string clientPrivate_;
};

}  // namespace testsupport
