/*
 * Brings up a running WireGuard endpoint that knows one client key, and hands out the matching
 * client configuration as text. Of the two key pairs the constructor keeps only the halves that
 * clientConfig needs.
 */
#include "wg_peer.h"

#include "support/tempdir.h"
#include "vpn/server/server_peers.h"

namespace testsupport {

WgPeer::WgPeer() : ns_(std::make_unique<Netns>("tpeer")) {
  vethPair({"", "veth0", "10.50.0.1/24"}, {"tpeer", "veth1", "10.50.0.2/24"});
  auto [peerPrivate, peerPublic] = vpn::generateWGKeypair();
  auto [clientPrivate, clientPublic] = vpn::generateWGKeypair();
  peerPublic_ = peerPublic;
  clientPrivate_ = clientPrivate;

  TempDir tmp("wg-peer-");
  auto conf = tmp.write("wgp.conf",
                        "[Interface]\nPrivateKey = " + peerPrivate +
                            "\nListenPort = 51820\n\n[Peer]\nPublicKey = " + clientPublic +
                            "\nAllowedIPs = 10.60.0.2/32\n",
                        0600);
  ns_->mustRun({"wireguard-go", "wgp"});
  ns_->mustRun({"wg", "setconf", "wgp", conf.string()});
  ns_->mustRun({"ip", "address", "add", "10.60.0.1/24", "dev", "wgp"});
  ns_->mustRun({"ip", "link", "set", "wgp", "up"});
}

std::string WgPeer::clientConfig(const std::string& interfaceExtra, const std::string& peerExtra) const {
  // Address, endpoint and port repeat the constructor's values and have to change with them.
  return "[Interface]\nPrivateKey = " + clientPrivate_ + "\nAddress = 10.60.0.2/32\n" + interfaceExtra +
         "\n[Peer]\nPublicKey = " + peerPublic_ +
         "\nAllowedIPs = 10.60.0.0/24\nEndpoint = 10.50.0.2:51820\n" + peerExtra;
}

}  // namespace testsupport
