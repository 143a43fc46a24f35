/*
 * Drives a manager through issuing, exporting, withdrawing and revoking server clients, then
 * checks the files left behind, the pending export tokens and the commands the runner recorded.
 * The first fixture pairs a WireGuard server with a unit model whose live dump is rebuilt from the
 * stored client files at each sync, so a change shows on the interface only after the files are
 * written and a sync has run. The second creates certificate and password based servers with every
 * unit reported stopped. In the first, time moves only when a test advances the shared clock, and
 * a test that needs a running server calls run() before it issues clients.
 */
#include "vpn/server/server_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "vpn/fixture_test.h"
#include "vpn/server/unit_model_test.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::UnitModel;
using testsupport::Call;

// Holds one stored WireGuard server, wg0, which counts as stopped until run() says otherwise. The
// manager, the record and the unit model must describe the same server, so tests change them
// together.
class ServerClients : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // The lambda reads the member at each call, so adding to clock moves the manager's time at
    // once and exports expire without waiting.
    m.settingsForTest().now = [this] { return clock; };
    ServerInput in = wgInput("wg0", 51820);
    in.published_endpoint = "192.0.2.1:51820";
    rec = storeServer(in);
    servers().writeServerProvider(rec);
    unit = std::make_unique<UnitModel>(*runner, m, rec);
    // The live interface takes what the configuration file lists at each sync.
    unit->onSync = [this] { return liveDump(); };
  }

  // Brings the record, its file and the unit model into the same state. The file must be written
  // because the manager's calls name the server only by kind and name. The boot state goes through
  // effectiveAutostart(), so an unset autostart resolves here as it does for the record.
  void run(bool enabled, std::optional<bool> autostart) {
    rec.enabled = enabled;
    rec.autostart = autostart;
    statefile::Write(servers().serverRecordPath("wireguard", "wg0"), rec);
    unit->active = enabled;
    unit->enabled = rec.effectiveAutostart();
  }

  // Builds the tab-separated text of "wg show dump": one interface line with private key, public
  // key, port and mark, then one line per client. It is read from the files at each call, so a
  // listed client whose key file is gone would show up with an empty key.
  std::string liveDump() const {
    std::string out = "priv\t" + servers().loadPeerServerKeys(rec).second + "\t51820\toff\n";
    for (const auto& c : servers().serverClients(rec)) {
      // Trimmed because a line break at the end of the key file would split the peer line in two.
      const std::string psk(
          common::trimSpace(testsupport::readFile(servers().peerClientPSKPath(c.name, rec))));
      // The eight peer fields in order: public key, preshared key, endpoint, allowed addresses,
      // last handshake, bytes received, bytes sent, keepalive. The peer has never connected, hence
      // "(none)" and the zeros.
      out += c.public_key + "\t" + psk + "\t(none)\t" + c.address + "\t0\t0\t0\toff\n";
    }
    return out;
  }
  // Keeps the order of the stored list, so comparisons check a client's place as well as its
  // presence.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : servers().serverClients(rec)) out.push_back(c.name);
    return out;
  }
  std::string conf() const { return testsupport::readFile(root + "/wireguard/wg0.conf"); }
  bool syncs() const {
    for (const auto& c : runner->calls()) {
      if (c.program == "wg" && c.args[0] == "syncconf") return true;
    }
    return false;
  }

  common::SysTime clock = testing::fixedTime();
  // The tests' own copy. A change to it reaches the calls made by server name only after
  // statefile::Write.
  ServerRecord rec;
  std::unique_ptr<UnitModel> unit;
};

TEST_F(ServerClients, IssueOnAStoppedServerWritesFilesOnly) {
  auto t = m.IssueServerClient("wireguard", "wg0", "  phone ", "alice");
  EXPECT_EQ(t.name, "phone");
  EXPECT_EQ(t.certExpires, "");
  EXPECT_EQ(t.token.size(), 64u);
  EXPECT_EQ(t.token.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string profile = testsupport::readFile(servers().serverClientProfilePath(rec, "phone"));
  EXPECT_EQ(testing::modeOf(servers().serverClientProfilePath(rec, "phone")), 0600u);
  EXPECT_THAT(profile, HasSubstr("Address = 10.77.0.2/32\n"));
  EXPECT_THAT(profile, HasSubstr("Endpoint = 192.0.2.1:51820\n"));
  // A WireGuard client has no certificate, yet its serial is written as an empty string and not
  // left out.
  EXPECT_THAT(testsupport::readFile(servers().serverClientsPath("wireguard", "wg0")),
              HasSubstr("\"serial\":\"\",\"address\":\"10.77.0.2/32\""));
  EXPECT_THAT(conf(), HasSubstr("AllowedIPs = 10.77.0.2/32\n"));
  // With the server stopped, the issue must not even ask for the unit's state: no command at all
  // is recorded.
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_EQ(m.ExportServerClient(t.token, "alice"), profile);

  // Names are trimmed but case-sensitive; the rules apply to the trimmed name.
  EXPECT_EQ(m.IssueServerClient("wireguard", "wg0", "Phone", "alice").name, "Phone");
  // In turn: empty, empty after trimming, an inner space, sixteen characters, which is already too
  // long, and a letter outside ASCII.
  for (const char* bad : {"", "  ", "has space", "sixteen-chars-xx", "t\xc3\xa9l"}) {
    EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", bad, "alice"); }), "VPN_INVALID_NAME")
        << bad;
  }
}

TEST_F(ServerClients, EndpointIsRequiredBeforeAnythingIsWritten) {
  rec.input.published_endpoint.clear();
  statefile::Write(servers().serverRecordPath("wireguard", "wg0"), rec);
  EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", "phone", "alice"); }),
            "VPN_SERVER_ENDPOINT_REQUIRED");
  // The key file is the sign that nothing was written: a check made after the keys were generated
  // would leave it behind.
  EXPECT_FALSE(testing::exists(servers().peerClientPSKPath("phone", rec)));
}

TEST_F(ServerClients, ExportTokensAreOneTimeAndOwnerBound) {
  auto first = m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  const std::string listBefore = testsupport::readFile(servers().serverClientsPath("wireguard", "wg0"));

  // The same owner asking again gets the pending export back, nothing changes.
  clock += 100s;
  // The whole ticket is compared, so the token must be the same one and not a fresh token for the
  // same client.
  EXPECT_EQ(m.IssueServerClient("wireguard", "wg0", "phone", "alice"), first);
  EXPECT_EQ(testsupport::readFile(servers().serverClientsPath("wireguard", "wg0")), listBefore);
  // Asking again does not extend the export: 100 s after the issue it still ends at 300 s, leaving
  // 200 s.
  EXPECT_EQ(servers().exportsForTest().at(first.token).expiresAt, testing::fixedTime() + 300s);
  EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", "phone", "bob"); }),
            "VPN_SERVER_CLIENT_EXISTS");

  // Another owner's presentation spends it for its owner too.
  EXPECT_EQ(errorOf([&] { m.ExportServerClient(first.token, "bob"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_EQ(errorOf([&] { m.ExportServerClient(first.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");
  // With the export spent there is nothing to hand back, so the same request by the same owner now
  // counts as a duplicate name.
  EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", "phone", "alice"); }),
            "VPN_SERVER_CLIENT_EXISTS");

  // A prepared export: spent by its first use.
  auto again = m.PrepareServerClientExport("wireguard", "wg0", " phone", "alice");
  EXPECT_NE(again.token, first.token);
  EXPECT_THAT(m.ExportServerClient(again.token, "alice"), HasSubstr("[Interface]\n"));
  EXPECT_EQ(errorOf([&] { m.ExportServerClient(again.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");

  // An export whose expiry is now is expired, and never handed out again.
  auto late = m.PrepareServerClientExport("wireguard", "wg0", "phone", "alice");
  // The export was prepared at 100 s and ends at 400 s; the clock now stands at exactly 400 s,
  // which tests the boundary itself.
  clock += 300s;
  EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", "phone", "alice"); }),
            "VPN_SERVER_CLIENT_EXISTS");
  EXPECT_EQ(errorOf([&] { m.ExportServerClient(late.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");

  // Expired exports go at the next issue.
  auto stale = m.PrepareServerClientExport("wireguard", "wg0", "phone", "carol");
  // Prepared at 400 s, this export ends at 700 s, and the clock moves to 701 s.
  clock += 301s;
  m.IssueServerClient("wireguard", "wg0", "tablet", "alice");
  EXPECT_FALSE(servers().exportsForTest().contains(stale.token));
  // The one left belongs to tablet.
  EXPECT_EQ(servers().exportsForTest().size(), 1u);

  EXPECT_EQ(errorOf([&] { m.PrepareServerClientExport("wireguard", "wg0", "nobody", "alice"); }),
            "VPN_SERVER_CLIENT_NOT_FOUND");
  ::unlink(servers().serverClientProfilePath(rec, "phone").c_str());
  // The client is still listed, so a missing profile gets its own error and is not reported as an
  // unknown client.
  EXPECT_EQ(errorOf([&] { m.PrepareServerClientExport("wireguard", "wg0", "phone", "alice"); }),
            "VPN_CLIENT_PROFILE_UNAVAILABLE");
}

TEST_F(ServerClients, IssueOnARunningServerSyncsUnderFifteenSeconds) {
  run(true, true);
  m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  bool sawSync = false;
  for (const auto& c : runner->calls()) {
    // "wg show" only reads, so its deadline is not checked here; the commands that change the
    // interface must carry one.
    if (c.program == "wg-quick" || (c.program == "wg" && c.args[0] != "show")) {
      sawSync = true;
      // The time left is measured when the command starts, so a 15 s limit may already have lost a
      // little, but less than a second.
      EXPECT_TRUE(c.remaining && *c.remaining > 14s && *c.remaining <= 15s) << c.text();
    }
  }
  // Without this the test would pass if no sync had run, since the loop would then check nothing.
  EXPECT_TRUE(sawSync);
  EXPECT_THAT(unit->liveDump, HasSubstr("10.77.0.2/32"));
}

TEST_F(ServerClients, FailedSyncTakesTheIssueBack) {
  run(true, true);
  m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  const std::string confBefore = conf();
  const std::string listBefore = testsupport::readFile(servers().serverClientsPath("wireguard", "wg0"));

  // Only the first sync fails. The one that restores the old configuration succeeds, so the caller
  // sees the sync error and not a rollback error.
  unit->failingOnce = {"syncconf"};
  EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", "tablet", "alice"); }),
            "VPN_SERVER_SYNC_FAILED");
  EXPECT_EQ(testsupport::readFile(servers().serverClientsPath("wireguard", "wg0")), listBefore);
  EXPECT_EQ(conf(), confBefore);
  EXPECT_FALSE(testing::exists(servers().serverClientProfilePath(rec, "tablet")));
  EXPECT_FALSE(testing::exists(servers().peerClientPSKPath("tablet", rec)));
  // The export left is phone's; the one for tablet went with the failed issue.
  EXPECT_EQ(servers().exportsForTest().size(), 1u);

  // The second sync of the rollback failing too.
  unit->failing = {"syncconf"};
  EXPECT_EQ(errorOf([&] { m.IssueServerClient("wireguard", "wg0", "tablet", "alice"); }),
            "VPN_ROLLBACK_FAILED");
  // Even when the interface cannot be restored, the list is: the error speaks of the running
  // server, not of the files.
  EXPECT_EQ(names(), std::vector<std::string>{"phone"});
}

TEST_F(ServerClients, RevokeTheOnlyClient) {
  run(true, false);  // running without autostart: active, not enabled at boot
  m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  m.PrepareServerClientExport("wireguard", "wg0", "phone", "bob");
  m.IssueServerClient("wireguard", "wg0", "tablet", "alice");
  ASSERT_EQ(m.RevokeServerClient(common::Context::background(), "wireguard", "wg0", "tablet").state,
            "revoked");

  auto r = m.RevokeServerClient(common::Context::background(), "wireguard", "wg0", " phone ");
  // The name comes back trimmed, and the last two flags match the run(true, false) above.
  EXPECT_EQ(r, (MutationResult{"revoked", "phone", "wireguard", true, false}));
  // Removing the last client writes JSON null, while a newly created server starts with "[]". Both
  // must read as an empty list.
  EXPECT_EQ(testsupport::readFile(servers().serverClientsPath("wireguard", "wg0")), "null");
  EXPECT_TRUE(servers().serverClients(rec).empty());
  EXPECT_FALSE(testing::exists(servers().serverClientProfilePath(rec, "phone")));
  EXPECT_FALSE(testing::exists(servers().peerClientPSKPath("phone", rec)));
  // Revocation drops the exports of every owner: phone had one for alice and one for bob.
  EXPECT_TRUE(servers().exportsForTest().empty());
  EXPECT_THAT(conf(), Not(HasSubstr("[Peer]")));
  EXPECT_THAT(unit->liveDump, Not(HasSubstr("10.77.0.2/32")));

  // The freed address is the next one handed out, and the list is a list again.
  EXPECT_EQ(m.IssueServerClient("wireguard", "wg0", "laptop", "alice").name, "laptop");
  EXPECT_EQ(servers().serverClients(rec).front().address, "10.77.0.2/32");
  EXPECT_EQ(errorOf([&] { m.RevokeServerClient(common::Context::background(), "wireguard", "wg0", "x"); }),
            "VPN_SERVER_CLIENT_NOT_FOUND");
}

TEST_F(ServerClients, RevokeIsRolledBackWhenTheServerDoesNotProbeRightAfterTheSync) {
  run(true, true);
  m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  const std::string confBefore = conf();
  // The sync and its read-back pass, then the unit is no longer enabled at
  // boot as the record wants (the port and peers come from one read now).
  runner->expect("wg", {"syncconf", "wg0", testsupport::FakeRunner::kAnyArg}).then([this](const Call&) {
    // This handler answers the sync itself, so the live peers are refreshed by hand. Left stale,
    // they would still list phone, and the read-back would fail before the check this test is
    // after.
    unit->liveDump = liveDump();
    unit->enabled = false;
  });
  EXPECT_EQ(
      errorOf([&] { m.RevokeServerClient(common::Context::background(), "wireguard", "wg0", "phone"); }),
      "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(names(), std::vector<std::string>{"phone"});
  EXPECT_EQ(conf(), confBefore);
  EXPECT_TRUE(testing::exists(servers().peerClientPSKPath("phone", rec)));
  EXPECT_THAT(unit->liveDump, HasSubstr("10.77.0.2/32"));
  // A revocation that is rolled back leaves the client's pending export in place.
  EXPECT_EQ(servers().exportsForTest().size(), 1u);

  // The forward sync runs under the caller's context, the restoring one under its own 15 s.
  std::vector<Call> syncs;
  for (const auto& c : runner->calls()) {
    if (c.program == "wg" && c.args[0] == "syncconf") syncs.push_back(c);
  }
  // The issue synced as well, so the pair of interest is taken from the end: second to last is the
  // forward sync, last the restoring one.
  ASSERT_GE(syncs.size(), 2u);
  // The background context has no deadline, so the forward sync has no time left to report.
  EXPECT_FALSE(syncs[syncs.size() - 2].remaining);
  EXPECT_TRUE(syncs.back().remaining && *syncs.back().remaining > 14s && *syncs.back().remaining <= 15s);
}

// A withdrawn client is off the list, the configuration and the running
// server, but keeps its files: listed again, it is in its old place with the
// same keys; removed for good, nothing of it stays.
TEST_F(ServerClients, AWithdrawnClientCanBeListedAgainOrRemoved) {
  run(true, true);
  m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  m.IssueServerClient("wireguard", "wg0", "tablet", "alice");
  const std::string listBefore = testsupport::readFile(servers().serverClientsPath("wireguard", "wg0"));
  const std::string confBefore = conf();
  const std::string psk = testsupport::readFile(servers().peerClientPSKPath("phone", rec));

  m.WithdrawServerClient(common::Context::background(), "wireguard", "wg0", "phone");
  EXPECT_EQ(names(), std::vector<std::string>{"tablet"});
  EXPECT_THAT(unit->liveDump, Not(HasSubstr("10.77.0.2/32")));
  EXPECT_EQ(testsupport::readFile(servers().peerClientPSKPath("phone", rec)), psk);
  EXPECT_TRUE(testing::exists(servers().serverClientProfilePath(rec, "phone")));

  EXPECT_TRUE(m.ReinstateServerClient(common::Context::background(), "wireguard", "wg0", "phone"));
  // The files must match to the byte: phone returns ahead of tablet, not at the end of the list.
  EXPECT_EQ(testsupport::readFile(servers().serverClientsPath("wireguard", "wg0")), listBefore);
  EXPECT_EQ(conf(), confBefore);
  EXPECT_THAT(unit->liveDump, HasSubstr("10.77.0.2/32"));
  // Listed already: nothing to do, and still true.
  EXPECT_TRUE(m.ReinstateServerClient(common::Context::background(), "wireguard", "wg0", "phone"));

  m.WithdrawServerClient(common::Context::background(), "wireguard", "wg0", "phone");
  m.RemoveRevokedClientFiles("wireguard", "wg0", "phone");
  EXPECT_FALSE(testing::exists(servers().peerClientPSKPath("phone", rec)));
  EXPECT_FALSE(testing::exists(servers().serverClientProfilePath(rec, "phone")));
  // Listing a client again depends on its kept files; once they are removed the answer is false,
  // not an error.
  EXPECT_FALSE(m.ReinstateServerClient(common::Context::background(), "wireguard", "wg0", "phone"));
  EXPECT_EQ(names(), std::vector<std::string>{"tablet"});

  // Its address handed out meanwhile, a withdrawn client stays out.
  m.WithdrawServerClient(common::Context::background(), "wireguard", "wg0", "tablet");
  m.IssueServerClient("wireguard", "wg0", "laptop", "alice");
  m.IssueServerClient("wireguard", "wg0", "pad", "alice");
  EXPECT_FALSE(m.ReinstateServerClient(common::Context::background(), "wireguard", "wg0", "tablet"));
  EXPECT_EQ(names(), (std::vector<std::string>{"laptop", "pad"}));
}

TEST_F(ServerClients, RevokeOfAStoppedServerTouchesNoUnit) {
  m.IssueServerClient("wireguard", "wg0", "phone", "alice");
  auto r = m.RevokeServerClient(common::Context::background(), "wireguard", "wg0", "phone");
  EXPECT_EQ(r, (MutationResult{"revoked", "phone", "wireguard", false, false}));
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace vpn

namespace vpn {
namespace {

// An OpenVPN server as creation leaves it, stopped: its clients carry
// certificates, and revocations are recorded for good.
class OtherKindClients : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    testing::makeDir(root + "/openvpn");
    m.settingsForTest().serverOpenVPNDir = root + "/openvpn";
    m.settingsForTest().serverPortInventory = nullptr;
    // The answer "systemctl is-active" gives for a stopped unit: the word "inactive" and exit
    // status 3. It serves any command a test does not expect by itself.
    runner->otherwise([](const Call&) -> std::optional<common::CommandResult> {
      common::CommandResult r;
      r.output = "inactive\n";
      r.exitCode = 3;
      r.error = common::Error("exit status 3");
      return r;
    });
    ServerInput in;
    in.name = "ovpn";
    in.transport = "openvpn";
    in.server_address = "10.90.0.1/24";
    in.client_network = "10.90.0.0/24";
    in.published_endpoint = "vpn.example.net:1194";
    m.CreateServer(common::Context::background(), in);
    // Loaded back from disk because creation fills in fields the input lacks, such as the expiry
    // of the authority.
    rec = servers().loadServer("openvpn", "ovpn");
  }
  std::string revocations() const {
    return testsupport::readFile(servers().serverRevocationsPath("openvpn", "ovpn"));
  }
  ServerRecord rec;
};

TEST_F(OtherKindClients, IssueCarriesTheCertificateAndRevokeRecordsItsSerial) {
  EXPECT_FALSE(rec.ca_expiry.empty());
  EXPECT_EQ(revocations(), "[]");
  auto t = m.IssueServerClient("openvpn", "ovpn", "laptop", "alice");
  EXPECT_EQ(t.certExpires.size(), 20u);  // RFC 3339 to the second, "Z"
  // Read before the revocation, since the serial is needed for the last comparison and the client
  // is off the list by then.
  const auto clients = servers().serverClients(rec);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_FALSE(clients[0].serial.empty());
  EXPECT_EQ(clients[0].expires_at, t.certExpires);
  const std::string list = testsupport::readFile(servers().serverClientsPath("openvpn", "ovpn"));
  // Unlike the empty serial of a WireGuard client, fields an OpenVPN client lacks are left out
  // altogether.
  EXPECT_THAT(list, Not(HasSubstr("address")));
  EXPECT_THAT(list, Not(HasSubstr("public_key")));

  const std::string profile = m.ExportServerClient(t.token, "alice");
  // The published endpoint is split at its colon: "vpn.example.net:1194" becomes a host and a port
  // separated by a space.
  EXPECT_THAT(profile, ::testing::StartsWith("client\ndev tun\nproto udp\nremote vpn.example.net 1194\n"
                                             "remote-cert-tls server\nnobind\n"));
  EXPECT_THAT(profile, HasSubstr("verb 3\n<ca>\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(profile, HasSubstr("-----END PRIVATE KEY-----\n</key>\n"));

  // Unreadable revocations: refused before anything changes.
  const std::string path = servers().serverRevocationsPath("openvpn", "ovpn");
  // Only the mode changes, the content stays valid: a revocation file open to other users is
  // refused as invalid state.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(
      errorOf([&] { m.RevokeServerClient(common::Context::background(), "openvpn", "ovpn", "laptop"); }),
      "VPN_STATE_INVALID");
  EXPECT_EQ(servers().serverClients(rec).size(), 1u);
  // The mode must be put back, or the revocation below would be refused in the same way.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  m.RevokeServerClient(common::Context::background(), "openvpn", "ovpn", "laptop");
  // The revocation time keeps its fraction of a second, whereas the certificate expiry above is
  // cut to whole seconds.
  EXPECT_EQ(revocations(),
            "[{\"serial\":\"" + clients[0].serial + "\",\"revoked_at\":\"2026-12-15T05:27:25.5Z\"}]");
  EXPECT_FALSE(testing::exists(servers().serverClientProfilePath(rec, "laptop")));
}

}  // namespace
}  // namespace vpn

namespace vpn {
namespace {

// Adds a second server next to the OpenVPN one. The fixture's rec still describes the latter, so
// paths here are built from the separately loaded pptp record.
TEST_F(OtherKindClients, PPPClientsHaveAPasswordFileUntilRevoked) {
  ServerInput in;
  in.name = "dial";
  in.transport = "pptp";
  in.server_address = "10.91.0.1/24";
  in.client_network = "10.91.0.0/24";
  in.published_endpoint = "vpn.example.net:1723";
  m.CreateServer(common::Context::background(), in);
  const ServerRecord pptp = servers().loadServer("pptp", "dial");
  EXPECT_EQ(testsupport::readFile(servers().serverClientsPath("pptp", "dial")), "[]");

  m.IssueServerClient("pptp", "dial", "bob", "alice");
  EXPECT_TRUE(testing::exists(servers().pppPasswordPath("bob", pptp)));
  EXPECT_EQ(servers().serverClients(pptp).front().address, "10.91.0.2/32");
  m.RevokeServerClient(common::Context::background(), "pptp", "dial", "bob");
  // The password goes together with the profile, so nothing the client could log in with is left
  // on disk.
  EXPECT_FALSE(testing::exists(servers().pppPasswordPath("bob", pptp)));
  EXPECT_FALSE(testing::exists(servers().serverClientProfilePath(pptp, "bob")));
}

}  // namespace
}  // namespace vpn
