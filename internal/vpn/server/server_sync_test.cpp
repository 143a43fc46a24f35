/*
 * Runs the WireGuard peer sync and its read-back against a scripted command runner, with real
 * files for the configuration, keys and client list. Every test starts from server wg0 with one
 * client, phone, and a configuration already written. A full sync needs two queued answers, `wg
 * syncconf` and then `wg show dump`; the read-back alone needs just the second. Dump text is built
 * from the stored keys, so a test can spoil one field and expect the comparison to fail. Outcomes
 * are compared as error codes, with "" for success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "vpn/fixture_test.h"
#include "vpn/server/server_syncconf.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Call;

// Shared setup and builders for dump text. The paths are spelled out by hand rather than asked of
// the server code, so a change of file naming shows up here.
class ServerSync : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    rec = storeServer(wgInput("wg0", 51820));
    // The client must be added before the provider file is written, or its peer section would be
    // absent from the configuration.
    phone = addPeerClient(rec, "phone", "10.77.0.2/32");
    servers().writeServerProvider(rec);
  }

  std::string conf() const { return root + "/wireguard/wg0.conf"; }
  std::string companion() const { return root + "/wireguard/.wg0.syncconf"; }
  // The key file ends in a newline, while the dump and the configuration hold the bare key, hence
  // the trim.
  std::string psk(const std::string& client) const {
    return std::string(common::trimSpace(testsupport::readFile(servers().peerClientPSKPath(client, rec))));
  }
  // First line of a `wg show dump`: private key, public key, listen port and firewall mark,
  // separated by tabs.
  std::string head(int port = 51820) const {
    const auto [priv, pub] = servers().loadPeerServerKeys(rec);
    return priv + "\t" + pub + "\t" + std::to_string(port) + "\toff\n";
  }
  // One peer line of the dump. Only the key, the pre-shared key and the allowed addresses matter
  // to the comparison; endpoint, handshake time, counters and keepalive are fillers.
  static std::string peer(const std::string& key, const std::string& psk, const std::string& ips) {
    return key + "\t" + psk + "\t(none)\t" + ips + "\t0\t0\t0\toff\n";
  }
  std::string goodDump() const { return head() + peer(phone.public_key, psk("phone"), "10.77.0.2/32"); }

  // The companion holds the provider file without its wg-quick-only lines.
  void expectSync() {
    // The file is examined while the program "runs", because the sync removes it before returning.
    runner->expect("wg", {"syncconf", "wg0", companion()}).then([this](const Call&) {
      const std::string text = testsupport::readFile(companion());
      EXPECT_EQ(text, syncConfText(testsupport::readFile(conf())));
      EXPECT_THAT(text, HasSubstr("PrivateKey = " + servers().loadPeerServerKeys(rec).first + "\n"));
      EXPECT_THAT(text, HasSubstr("PresharedKey = " + psk("phone") + "\n"));
      EXPECT_THAT(text, Not(HasSubstr("Address")));
      EXPECT_THAT(text, Not(HasSubstr("Table")));
      EXPECT_EQ(testing::modeOf(companion()), 0600u);
    });
  }

  ServerRecord rec;
  ServerClientRecord phone;
  common::Context ctx = common::Context::background();
};

// No files are passed in, so the sync renders the configuration and loads the keys itself.
TEST_F(ServerSync, SyncAndExactReadBackWithoutTheScript) {
  expectSync();
  runner->expect("wg", {"show", "wg0", "dump"}).output(goodDump());
  servers().syncWireGuardServer(ctx, rec);
  EXPECT_FALSE(testing::exists(companion()));
  // Two calls, `syncconf` and `show`: stripping the configuration starts no program of its own.
  EXPECT_EQ(runner->calls().size(), 2u);
}

// A sync right after the configuration write loads the text that write
// left on disk and checks the interface against the keys it read: one
// read of each file per change, however many clients there are.
TEST_F(ServerSync, SyncAfterAWriteUsesWhatTheWriteRead) {
  const ServerClientRecord tabletPeer = addPeerClient(rec, "tablet", "10.77.0.3/32");
  // Filled by the write with the text, clients and keys it used; `read` tells the sync that it may
  // rely on them.
  VPNServers::PeerServerFiles written;
  servers().writeServerProvider(rec, &written);
  ASSERT_TRUE(written.read);
  EXPECT_EQ(written.text, testsupport::readFile(conf()));
  const std::string tablet = psk("tablet");
  // Unreadable from here on: a sync that read it again would fail.
  ASSERT_EQ(::chmod(servers().peerClientPSKPath("tablet", rec).c_str(), 0666), 0);

  const std::string both = goodDump() + peer(tabletPeer.public_key, tablet, "10.77.0.3/32");
  // With both peers listed the sync passes. The second dump has one peer against two expected, so
  // the count check fails it, which proves that the clients handed over are really compared.
  for (const auto& [dump, code] : std::vector<std::pair<std::string, std::string>>{
           {both, ""}, {goodDump(), "VPN_SERVER_SYNC_READBACK_FAILED"}}) {
    expectSync();
    runner->expect("wg", {"show", "wg0", "dump"}).output(dump);
    EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, rec, &written); }), code);
    EXPECT_FALSE(testing::exists(companion()));
  }
}

TEST_F(ServerSync, CompanionFileGoesOnEveryWayOut) {
  // First way out: the program refuses the file, so the sync stops before asking for a dump.
  runner->expect("wg", {"syncconf", "wg0", companion()}).fails(1, "Unable to modify interface\n");
  EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, rec); }), "VPN_SERVER_SYNC_FAILED");
  EXPECT_FALSE(testing::exists(companion()));

  expectSync();
  // Second way out: the sync is accepted but the dump fails. A device that cannot be read counts
  // as a mismatch, not as a separate error.
  runner->expect("wg", {"show", "wg0", "dump"}).fails(1, "Unable to access interface\n");
  EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, rec); }), "VPN_SERVER_SYNC_READBACK_FAILED");
  EXPECT_FALSE(testing::exists(companion()));

  // A secret that no longer checks out stops the sync before any program.
  ASSERT_EQ(::chmod(servers().peerClientPSKPath("phone", rec).c_str(), 0666), 0);
  // Third way out: rendering the configuration loads the client's key and throws, before the
  // companion is written.
  EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, rec); }), "VPN_SERVER_KEY_INVALID");
  EXPECT_FALSE(testing::exists(companion()));
  // One call from the first attempt, two from the second and none from the third.
  EXPECT_EQ(runner->calls().size(), 3u);
}

TEST_F(ServerSync, OnlyWireGuardWithItsTools) {
  // The transport is checked before any tool is looked up, so this fails although the fixture's
  // tools are still configured.
  ServerRecord awg = rec;
  awg.input.transport = "amneziawg";
  EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, awg); }), "VPN_METHOD_NOT_ALLOWED");
  // `wg` is set but the quick program is empty; both are required, even though the sync itself
  // runs only `wg`.
  m.settingsForTest().sources = {{"wireguard", root + "/wireguard", "wg", "", "wg-quick@"}};
  EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, rec); }), "VPN_SERVER_ADAPTER_UNAVAILABLE");
  m.settingsForTest().sources.clear();
  EXPECT_EQ(errorOf([&] { servers().syncWireGuardServer(ctx, rec); }), "VPN_SERVER_ADAPTER_UNAVAILABLE");
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(ServerSync, ReadBackMustMatchTheClientListExactly) {
  const std::string stray = generateWGKeypair().second;
  const std::string p = psk("phone");
  struct Readback {
    std::string why;
    std::string dump;
    bool ok;
  };
  const std::vector<Readback> cases = {
      {"exact", goodDump(), true},
      {"trailing white space", goodDump() + "\n\n", true},
      {"a peer added outside", goodDump() + peer(stray, generatePSK(), "10.77.0.9/32"), false},
      {"peer missing", head(), false},
      {"no pre-shared key", head() + peer(phone.public_key, "(none)", "10.77.0.2/32"), false},
      {"another pre-shared key", head() + peer(phone.public_key, generatePSK(), "10.77.0.2/32"), false},
      {"second allowed network", head() + peer(phone.public_key, p, "10.77.0.2/32,10.1.0.0/16"), false},
      {"other listen port", head(51821) + peer(phone.public_key, p, "10.77.0.2/32"), false},
      {"repeated peer", goodDump() + peer(phone.public_key, p, "10.77.0.2/32"), false},
      {"a stranger in the client's place", head() + peer(stray, p, "10.77.0.2/32"), false},
      {"the address with a list after it", head() + peer(phone.public_key, p, "10.77.0.2/32,"), false},
      {"the address cut short", head() + peer(phone.public_key, p, "10.77.0.2/3"), false},
      {"short peer line", head() + phone.public_key + "\t" + p + "\t(none)\n", false},
      {"short head", "a\tb\n", false},
      {"empty", " \n", false},
  };
  // No earlier read is passed in, so each round loads the client list and keys from disk again.
  for (const auto& c : cases) {
    runner->expect("wg", {"show", "wg0", "dump"}).output(c.dump);
    EXPECT_EQ(errorOf([&] { servers().verifyWireGuardServerPeers(ctx, "wg", rec); }),
              c.ok ? "" : "VPN_SERVER_SYNC_READBACK_FAILED")
        << c.why;
  }
}

TEST_F(ServerSync, ReadBackOfAServerWithoutClientsAndBadLists) {
  ServerRecord empty = storeServer(wgInput("wg1", 51821, "10.78.0.0/24"));
  const auto [priv, pub] = servers().loadPeerServerKeys(empty);
  // A head line alone: no peers listed and none expected is a match.
  runner->expect("wg", {"show", "wg1", "dump"}).output(priv + "\t" + pub + "\t51821\toff\n");
  servers().verifyWireGuardServerPeers(ctx, "wg", empty);

  // Two clients of one key; a client whose pre-shared key cannot be read.
  auto list = servers().serverClients(rec);
  // The copy keeps the public key of phone and differs in name and address.
  auto twin = list.front();
  twin.name = "twin";
  twin.address = "10.77.0.3/32";
  list.push_back(twin);
  // The twin gets a readable pre-shared key, so the repeated public key is the only possible cause
  // of the error. It is found before the device is read, so no dump is queued.
  statefile::Bytes(servers().peerClientPSKPath("twin", rec), generatePSK() + "\n", 0600);
  statefile::Write(servers().serverClientsPath("wireguard", "wg0"), list);
  EXPECT_EQ(errorOf([&] { servers().verifyWireGuardServerPeers(ctx, "wg", rec); }), "VPN_STATE_INVALID");

  // Back to the single valid client, so that the next error can come only from its key file.
  list.pop_back();
  statefile::Write(servers().serverClientsPath("wireguard", "wg0"), list);
  ASSERT_EQ(::chmod(servers().peerClientPSKPath("phone", rec).c_str(), 0666), 0);
  EXPECT_EQ(errorOf([&] { servers().verifyWireGuardServerPeers(ctx, "wg", rec); }), "VPN_SERVER_KEY_INVALID");
}

// The dump holds the private key: it never reaches an error text.
TEST_F(ServerSync, KeysNeverReachTheError) {
  const auto [priv, pub] = servers().loadPeerServerKeys(rec);
  // The private key is the real one and the public key is wrong, so the read-back fails while it
  // holds the secret.
  runner->expect("wg", {"show", "wg0", "dump"}).output(priv + "\tWRONG\t51820\toff\n");
  const std::string err = errorOf([&] { servers().verifyWireGuardServerPeers(ctx, "wg", rec); });
  EXPECT_EQ(err, "VPN_SERVER_SYNC_READBACK_FAILED");
  EXPECT_THAT(err, Not(HasSubstr(priv)));
}

}  // namespace
}  // namespace vpn
