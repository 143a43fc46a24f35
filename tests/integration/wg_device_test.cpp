// The control-socket read of a live wireguard-go interface against what
// `wg show IF dump` prints for it: keys, port, mark, endpoints, allowed
// networks, and a peer with a real handshake and traffic behind it.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/wg_device.h"

namespace {

using testsupport::mustRun;

// Ends in the name of the interface that SetUp creates, so the two have to change together.
constexpr const char* kSocket = "/var/run/wireguard/wgs.sock";

}  // namespace

namespace vpn {
// Readable failures.
void PrintTo(const WgPeerState& p, std::ostream* os) {
  *os << p.publicKey << " psk:" << (p.presharedKey == "(none)" ? "none" : "set") << " " << p.endpoint << " [";
  for (const auto& ip : p.allowedIPs) *os << ip << " ";
  *os << "] hs:" << p.latestHandshake << " rx:" << p.rxBytes << " tx:" << p.txBytes
      << " ka:" << p.persistentKeepalive;
}
}  // namespace vpn

namespace {

// `wg show` orders peers by their latest handshake; the socket in no set order.
std::vector<vpn::WgPeerState> byKey(std::vector<vpn::WgPeerState> peers) {
  // Works on its own copy, so the caller's list keeps its order. WireGuard holds a public key once
  // per interface, which makes the sorted order unique and lets two lists be compared with ==.
  std::sort(peers.begin(), peers.end(),
            [](const auto& a, const auto& b) { return a.publicKey < b.publicKey; });
  return peers;
}

std::optional<vpn::WgDeviceState> dumped() {
  return vpn::parseWGDump(mustRun({"wg", "show", "wgs", "dump"}));
}

// The socket's read between two dumps that agree, so that nothing that
// changed meanwhile (a packet, the port a fresh interface binds) tells the
// two apart.
void expectSameAsDump(const std::string& why) {
  // Puts the reason on failures raised in here, since the test calls this for several states of
  // the interface.
  SCOPED_TRACE(why);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto before = dumped();
    const auto read = vpn::readUAPIDevice(common::Context::background(), kSocket);
    const auto after = dumped();
    // A fatal assertion leaves only this function; the calling test carries on with its next line.
    ASSERT_TRUE(before && after && read);
    // The peers are compared unsorted here, so a mere change of order between the dumps also costs
    // another attempt.
    if (before->peers != after->peers || before->listenPort != after->listenPort ||
        before->publicKey != after->publicKey) {
      continue;
    }
    EXPECT_EQ(read->publicKey, before->publicKey);
    EXPECT_EQ(read->listenPort, before->listenPort);
    EXPECT_EQ(read->fwmark, before->fwmark);
    // Both sides are sorted because the socket's order is not set.
    EXPECT_EQ(byKey(read->peers), byKey(before->peers));
    return;
  }
  FAIL() << "the interface never stood still between two dumps";
}

class WGDevice : public ::testing::Test {
 protected:
  // The namespace check comes first, so the interface is created only after it.
  void SetUp() override {
    testsupport::requireTestNamespaces();
    mustRun({"wireguard-go", "wgs"});
  }
  // Deleting the link also ends the wireguard-go process that serves it. GoogleTest calls this
  // after a failed assertion in the test body too.
  void TearDown() override { testsupport::run({"ip", "link", "delete", "wgs"}); }

  // `wg setconf` replaces the whole configuration, so peers missing from the text are gone
  // afterwards. The file holds a private key, hence mode 0600.
  void setconf(const std::string& text) {
    mustRun({"wg", "setconf", "wgs", tmp.write("wgs.conf", text, 0600).string()});
  }

  testsupport::TempDir tmp{"wg-device-"};
};

// Compares socket and dump in three states: fresh, configured, and after traffic. The checks
// against literal values in between catch a mistake that both readings would share.
TEST_F(WGDevice, ControlSocketReadsWhatTheDumpShows) {
  ASSERT_TRUE(vpn::uapiSocketPath("/var/run/wireguard", "wgs"));
  EXPECT_FALSE(vpn::uapiSocketPath("/var/run/wireguard", "nowhere"));
  expectSameAsDump("a fresh interface without a key");

  // The private key comes first in the pair and the public key second.
  const auto [serverPrivate, serverPublic] = vpn::generateWGKeypair();
  const auto [clientPrivate, clientPublic] = vpn::generateWGKeypair();
  const std::string psk = vpn::generatePSK();
  std::string conf = "[Interface]\nPrivateKey = " + serverPrivate + "\nListenPort = 51830\nFwMark = 0x2a\n";
  conf += "\n[Peer]\nPublicKey = " + clientPublic + "\nPresharedKey = " + psk +
          "\nAllowedIPs = 10.61.0.2/32, fd61::2/128\n";
  // The private halves of this and the next key are dropped, because these two peers never connect
  // and only have to show up in the listing.
  const std::string roamingPublic = vpn::generateWGKeypair().second;
  const std::string barePublic = vpn::generateWGKeypair().second;
  conf += "\n[Peer]\nPublicKey = " + roamingPublic +
          "\nEndpoint = [fd50::9]:51999\nAllowedIPs = 10.62.0.0/16, 10.63.1.0/24\nPersistentKeepalive = 25\n";
  // Has no AllowedIPs line on purpose: the read must give an empty list for it, which is checked
  // near the end.
  conf += "\n[Peer]\nPublicKey = " + barePublic + "\nEndpoint = 192.0.2.7:4500\n";
  setconf(conf);
  expectSameAsDump("three peers, no traffic");

  // A real client in another namespace: a handshake and bytes both ways.
  testsupport::Netns peer("tclient");
  testsupport::vethPair({"", "veth0", "10.50.0.1/24"}, {"tclient", "veth1", "10.50.0.2/24"});
  mustRun({"ip", "address", "add", "10.61.0.1/24", "dev", "wgs"});
  mustRun({"ip", "link", "set", "wgs", "up"});
  peer.mustRun({"wireguard-go", "wgc"});
  // The endpoint's port has to equal the server's ListenPort, 51830, and the preshared key has to
  // be the same on both sides, or no handshake completes.
  peer.mustRun(
      {"wg", "setconf", "wgc",
       tmp.write("wgc.conf",
                 "[Interface]\nPrivateKey = " + clientPrivate + "\n\n[Peer]\nPublicKey = " + serverPublic +
                     "\nPresharedKey = " + psk + "\nEndpoint = 10.50.0.1:51830\nAllowedIPs = 10.61.0.0/24\n",
                 0600)
           .string()});
  peer.mustRun({"ip", "address", "add", "10.61.0.2/32", "dev", "wgc"});
  peer.mustRun({"ip", "link", "set", "wgc", "up"});
  peer.mustRun({"ip", "route", "add", "10.61.0.0/24", "dev", "wgc"});
  // A ping is answered only after a handshake, so success here is what makes the handshake time
  // and both byte counts below non-zero.
  ASSERT_TRUE(testsupport::pingsSoon(peer, "10.61.0.1"));
  // With the client gone its packets stop, which lets the counters settle for the last comparison.
  peer.run({"ip", "link", "delete", "wgc"});

  const auto live = vpn::readUAPIDevice(common::Context::background(), kSocket);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->publicKey, serverPublic);
  EXPECT_EQ(live->listenPort, 51830);
  EXPECT_EQ(live->fwmark, 0x2au);
  ASSERT_EQ(live->peers.size(), 3u);
  // Returns a reference into live->peers. For an unknown key it records a failure and falls back
  // to the first peer, which exists because the size was asserted to be 3.
  auto peerOf = [&](const std::string& key) -> const vpn::WgPeerState& {
    for (const auto& p : live->peers) {
      if (p.publicKey == key) return p;
    }
    ADD_FAILURE() << "no peer " << key;
    return live->peers.front();
  };
  const vpn::WgPeerState& client = peerOf(clientPublic);
  EXPECT_EQ(client.presharedKey, psk);
  // The server's configuration gave this peer no endpoint; it was learned from the client's
  // packets. The client sets no ListenPort, so only the address is known beforehand.
  EXPECT_TRUE(client.endpoint.starts_with("10.50.0.2:")) << client.endpoint;
  EXPECT_EQ(client.allowedIPs, (std::vector<std::string>{"10.61.0.2/32", "fd61::2/128"}));
  EXPECT_GT(client.latestHandshake, 0);
  EXPECT_GT(client.rxBytes, 0u);
  EXPECT_GT(client.txBytes, 0u);
  const vpn::WgPeerState& roaming = peerOf(roamingPublic);
  EXPECT_EQ(roaming.endpoint, "[fd50::9]:51999");
  EXPECT_EQ(roaming.persistentKeepalive, 25);
  EXPECT_EQ(roaming.presharedKey, "(none)");
  EXPECT_EQ(peerOf(barePublic).allowedIPs, std::vector<std::string>{});
  expectSameAsDump("after a handshake and traffic");
}

}  // namespace
