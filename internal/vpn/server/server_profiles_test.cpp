/*
 * Checks the profile side of peer clients, from free functions up to the manager's calls on files.
 * The first tests take addresses from a pool, choose AllowedIPs and read a private key out of
 * profile text, all without stored state. The fixture tests store a server first, because
 * rendering, issuing and planning load its keys from disk. Issuing returns the profile as text and
 * the caller must store it; planning later reads that stored file to recover the client's private
 * key, and a separate write puts the planned list and profiles in place.
 */
#include "vpn/server/server_profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/strings.h"
#include "vpn/fixture_test.h"

namespace vpn {
namespace {

using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;

ServerRecord pool(const std::string& serverAddress) {
  ServerRecord rec;
  rec.input.server_address = serverAddress;
  return rec;
}

TEST(ClientAddresses, FullPool) {
  std::vector<ServerClientRecord> clients;
  // A /24 has 256 addresses; without the network, the broadcast and the server's own .1, 253
  // remain, .2 to .254. Each result goes back into the list, since that is how the next call knows
  // it is taken.
  for (int i = 0; i < 253; ++i) {
    std::string a = allocateClientIPv4(clients, pool("10.8.0.1/24"));
    clients.push_back({"c", "", a, "", "", ""});
  }
  EXPECT_EQ(clients.back().address, "10.8.0.254/32");
  EXPECT_EQ(errorOf([&] { allocateClientIPv4(clients, pool("10.8.0.1/24")); }), "VPN_SERVER_POOL_EXHAUSTED");
}

TEST(ClientProfiles, AllowedNetworks) {
  ServerRecord rec;
  rec.input.client_network = "10.8.0.1/24";
  EXPECT_EQ(peerClientAllowedIPs(rec), "10.8.0.0/24");
  // Destinations replace the client network instead of adding to it, and keep their given order.
  rec.input.access_destinations = {"192.168.1.0/24", "10.0.0.0/8"};
  EXPECT_EQ(peerClientAllowedIPs(rec), "192.168.1.0/24, 10.0.0.0/8");
  // The destinations are still set here, so this also shows that internet access takes precedence
  // over them.
  rec.input.internet_access = true;
  EXPECT_EQ(peerClientAllowedIPs(rec), "0.0.0.0/0");
}

TEST(ClientProfiles, PrivateKeyOfTheInterfaceSection) {
  const std::string key = generateWGKeypair().first;
  EXPECT_EQ(peerClientPrivateKey("[Interface]\nPrivateKey = " + key + "\nAddress = x\n"), key);
  EXPECT_EQ(peerClientPrivateKey("  [Interface]  \r\n  PrivateKey=" + key + "  \r\n[Peer]\n"), key);
  // In order: the key under [Peer], the key before any section header, two keys (refused even
  // though they are equal), a value too short for a key, and no key at all.
  for (const std::string& bad : std::vector<std::string>{
           "[Peer]\nPrivateKey = " + key + "\n",
           "PrivateKey = " + key + "\n[Interface]\n",
           "[Interface]\nPrivateKey = " + key + "\nPrivateKey = " + key + "\n",
           "[Interface]\nPrivateKey = c2hvcnQ=\n",
           "[Interface]\nAddress = 10.0.0.2/32\n",
       }) {
    EXPECT_EQ(errorOf([&] { peerClientPrivateKey(bad); }), "VPN_CLIENT_PROFILE_UNAVAILABLE") << bad;
  }
}

class PeerProfiles : public testing::ManagerTest {};

TEST_F(PeerProfiles, RenderedLineByLine) {
  ServerInput in = wgInput("wg0", 51820, "10.8.0.0/24");
  in.published_endpoint = "vpn.example.net:51820";
  ServerRecord rec = storeServer(in);
  const std::string priv = generateWGKeypair().first;
  const std::string psk = generatePSK();
  const std::string serverPub = servers().loadPeerServerKeys(rec).second;

  // The whole text is compared, so line order, the blank line between sections and the final
  // newline all count. Without DNS servers there is no DNS line.
  EXPECT_EQ(servers().renderPeerClientProfile("10.8.0.2/32", priv, psk, rec),
            "[Interface]\nPrivateKey = " + priv +
                "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = " + serverPub + "\nPresharedKey = " + psk +
                "\nAllowedIPs = 10.8.0.0/24\nEndpoint = vpn.example.net:51820\nPersistentKeepalive = 25\n");

  rec.input.dns = {"1.1.1.1", "9.9.9.9"};
  EXPECT_THAT(servers().renderPeerClientProfile("10.8.0.2/32", priv, psk, rec),
              HasSubstr("Address = 10.8.0.2/32\nDNS = 1.1.1.1, 9.9.9.9\n\n[Peer]\n"));

  EXPECT_EQ(errorOf([&] { servers().renderPeerClientProfile("10.8.0.2/32", "c2hvcnQ=", psk, rec); }),
            "VPN_CLIENT_PROFILE_UNAVAILABLE");
  // A key text that decodes but is not written canonically never reaches the profile as given.
  const std::string spaced = priv.substr(0, 10) + "\r" + priv.substr(10);
  // The carriage return is dropped by decoding and encoding again, so it cannot break the
  // PrivateKey line in two.
  EXPECT_THAT(servers().renderPeerClientProfile("10.8.0.2/32", spaced, psk, rec),
              HasSubstr("PrivateKey = " + priv + "\n"));
}

TEST_F(PeerProfiles, AmneziaV3KeepsItsHeaderKeyAndKeepaliveRange) {
  ServerInput in = wgInput("awg3", 51822, "10.9.0.0/24");
  in.transport = "amneziawgv3";
  in.published_endpoint = "192.0.2.1:51822";
  ServerRecord rec = storeServer(in);
  const std::string text =
      servers().renderPeerClientProfile("10.9.0.2/32", generateWGKeypair().first, generatePSK(), rec);
  // The header key comes from the server's own stored key, so both ends carry the same one. The
  // block closes the [Interface] section, just before [Peer].
  EXPECT_THAT(text, HasSubstr(awgV3Block(servers().loadPeerHeaderProtectionKey(rec)) + "\n[Peer]\n"));
  EXPECT_THAT(text, HasSubstr("PersistentKeepalive = 25-35\n"));
}

TEST_F(PeerProfiles, IssueWritesOnlyThePreSharedKey) {
  ServerInput in = wgInput("wg0", 51820, "10.8.0.0/24");
  in.published_endpoint = "192.0.2.1:51820";
  ServerRecord rec = storeServer(in);
  auto issued = servers().issuePeerClient("phone", {}, rec);
  EXPECT_EQ(issued.record.name, "phone");
  EXPECT_EQ(issued.record.address, "10.8.0.2/32");
  EXPECT_EQ(issued.record.created_at, "2026-12-15T05:27:25.5Z");
  EXPECT_TRUE(issued.record.serial.empty());
  EXPECT_TRUE(issued.certExpiry.empty());
  const std::string psk(common::trimSpace(testsupport::readFile(servers().peerClientPSKPath("phone", rec))));
  EXPECT_THAT(issued.profile, HasSubstr("PresharedKey = " + psk + "\n"));
  // 32 key bytes make 44 base64 characters.
  EXPECT_EQ(peerClientPrivateKey(issued.profile).size(), 44u);
  // The record holds only the public half; deriving it again from the profile's private key proves
  // that the two belong together.
  EXPECT_EQ(wgPublicKey(*common::base64Decode(peerClientPrivateKey(issued.profile))),
            issued.record.public_key);
  EXPECT_FALSE(testing::exists(servers().serverClientProfilePath(rec, "phone")));

  // A server key pair that no longer agrees: no pre-shared key stays behind.
  statefile::Bytes(servers().peerServerPublicKeyPath(rec), generateWGKeypair().second + "\n", 0600);
  // Only the public key file was replaced, so it no longer matches the private key.
  EXPECT_EQ(errorOf([&] { servers().issuePeerClient("tablet", {}, rec); }), "VPN_SERVER_KEY_INVALID");
  EXPECT_FALSE(testing::exists(servers().peerClientPSKPath("tablet", rec)));
}

TEST_F(PeerProfiles, ReplanReaddressesInListOrderAndKeepsKeys) {
  ServerInput in = wgInput("wg0", 51820, "10.8.0.0/24");
  in.published_endpoint = "192.0.2.1:51820";
  ServerRecord stored = storeServer(in);
  std::vector<ServerClientRecord> clients;
  for (const auto& [name, addr] : std::vector<std::pair<std::string, std::string>>{
           {"a", "10.8.0.2/32"}, {"b", "10.8.0.5/32"}, {"c", "10.8.0.9/32"}}) {
    auto issued = servers().issuePeerClient(name, clients, stored);
    // Only the record gets the address with gaps; the profile text keeps the one it was issued
    // with. Planning takes the private key from that text, so the difference does no harm here.
    issued.record.address = addr;
    statefile::Bytes(servers().serverClientProfilePath(stored, name), issued.profile, 0600);
    clients.push_back(issued.record);
  }
  ServerRecord next = stored;
  next.input.server_address = "10.50.0.1/24";
  next.input.client_network = "10.50.0.0/24";

  auto plan = servers().planPeerClientProfiles(clients, true, stored, next);
  ASSERT_EQ(plan.clients.size(), 3u);
  // Gaps close in list order: .2, .5 and .9 become .2, .3 and .4 of the new network.
  EXPECT_EQ(plan.clients[0].address, "10.50.0.2/32");
  EXPECT_EQ(plan.clients[1].address, "10.50.0.3/32");
  EXPECT_EQ(plan.clients[2].address, "10.50.0.4/32");
  for (size_t i = 0; i < 3; ++i) {
    const auto& name = clients[i].name;
    EXPECT_EQ(plan.clients[i].public_key, clients[i].public_key);
    // The stored bytes are kept unparsed, so that going back can restore the files exactly.
    EXPECT_EQ(plan.storedProfiles[name],
              testsupport::readFile(servers().serverClientProfilePath(stored, name)));
    EXPECT_EQ(peerClientPrivateKey(plan.newProfiles[name]), peerClientPrivateKey(plan.storedProfiles[name]));
    EXPECT_THAT(plan.newProfiles[name], HasSubstr("AllowedIPs = 10.50.0.0/24\n"));
  }
  // Same network: addresses stay.
  auto same = servers().planPeerClientProfiles(clients, false, stored, stored);
  EXPECT_EQ(same.clients[1].address, "10.8.0.5/32");

  // Forward and back, byte for byte.
  servers().writePeerClientState(plan.clients, plan.newProfiles, next);
  // Written through next but read through stored: the two differ only in addresses, so they lead
  // to the same files.
  EXPECT_EQ(servers().serverClients(stored)[2].address, "10.50.0.4/32");
  servers().writePeerClientState(clients, plan.storedProfiles, stored);
  EXPECT_EQ(servers().serverClients(stored)[2].address, "10.8.0.9/32");
  EXPECT_EQ(testsupport::readFile(servers().serverClientProfilePath(stored, "b")), plan.storedProfiles["b"]);
  // Every listed client needs a profile in the map; an empty map is refused.
  EXPECT_EQ(errorOf([&] { servers().writePeerClientState(clients, {}, stored); }), "VPN_STATE_WRITE_FAILED");

  // A profile whose key stands in the wrong section cannot be re-rendered.
  statefile::Bytes(servers().serverClientProfilePath(stored, "b"), "[Peer]\nPrivateKey = x\n", 0600);
  EXPECT_EQ(errorOf([&] { servers().planPeerClientProfiles(clients, false, stored, next); }),
            "VPN_CLIENT_PROFILE_UNAVAILABLE");
  ::unlink(servers().serverClientProfilePath(stored, "c").c_str());
  // Only c is passed, so the failure comes from its missing file and not from b's spoiled one.
  EXPECT_EQ(errorOf([&] { servers().planPeerClientProfiles({clients[2]}, false, stored, next); }),
            "VPN_CLIENT_PROFILE_UNAVAILABLE");
  // The way back above restored a's old profile, so a 10.50 address here would mean that planning
  // had written to disk.
  EXPECT_THAT(testsupport::readFile(servers().serverClientProfilePath(stored, "a")),
              Not(HasSubstr("10.50.")));
}

}  // namespace
}  // namespace vpn
