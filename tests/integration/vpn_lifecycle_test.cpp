// The server lifecycle of the manager against the real tools: wg-quick with
// userspace WireGuard behind the stand-in systemctl, wg, ip, nft and
// iptables-legacy, and a client's profile brought up in a second namespace.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/error.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "support/errors.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpn/server/server_firewall.h"
#include "vpngateway/reconcile/conntrack.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::mustRun;
using testsupport::Netns;
using testsupport::pings;
using testsupport::pingsSoon;

constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
constexpr const char* kUnit = "wg-quick@wgs.service";
constexpr const char* kRunDir = "/run/zund/vpn-servers";

using testsupport::codeOf;

std::string trimmed(const std::string& s) { return std::string(common::trimSpace(s)); }

// Packets counted by the rule whose line holds `tag`, or -1.
long packetsOf(const std::string& listing, const std::string& tag) {
  for (auto line : common::splitString(listing, "\n")) {
    if (line.find(tag) == std::string_view::npos) continue;
    auto fields = common::splitFields(line);
    for (size_t i = 0; i + 2 < fields.size(); ++i) {
      if (fields[i] == "counter" && fields[i + 1] == "packets") return std::stol(std::string(fields[i + 2]));
    }
  }
  return -1;
}

// The peer lines of `wg show <if> dump`, split at tabs.
std::vector<std::vector<std::string>> peersOf(const std::string& interface) {
  std::vector<std::vector<std::string>> out;
  auto lines = common::splitString(common::trimSpace(mustRun({"wg", "show", interface, "dump"})), "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    for (auto f : common::splitString(lines[i], "\t")) fields.emplace_back(f);
    out.push_back(fields);
  }
  return out;
}

// Passes everything to the real programs; on request it spoils every
// script before nft checks it, as a rendering nft refuses would.
class SpoilingRunner : public common::CommandRunner {
 public:
  bool spoil = false;
  common::CommandResult Run(const common::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    if (spoil && program == "nft" && args.size() == 3 && args[0] == "--check") {
      std::ofstream(args[2], std::ios::app) << "this is no nft\n";
    }
    return exec_.Run(ctx, program, args);
  }
  common::CommandResult RunStdout(const common::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    return exec_.RunStdout(ctx, program, args);
  }

 private:
  common::ExecRunner exec_;
};

class VPNLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    ASSERT_TRUE(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::chmod(kStateDir, 0700), 0);
  }

  void build(bool networkApply = false) {
    if (networkApply) ::setenv("BRENIX_NETWORK_APPLY", "1", 1);
    m = vpn::NewLinuxWireGuard({kStateDir});
    ::unsetenv("BRENIX_NETWORK_APPLY");
    m->Init();
    m->settingsForTest().runner = runner;
  }

  static vpn::ServerInput input(const std::string& name = "wgs", int port = 51820,
                                const std::string& net = "10.77.0") {
    vpn::ServerInput in;
    in.name = name;
    in.transport = "wireguard";
    in.listen_port = port;
    in.server_address = net + ".1/24";
    in.client_network = net + ".0/24";
    in.published_endpoint = "10.200.0.1:" + std::to_string(port);
    return in;
  }

  vpn::ServerRecord stored(const std::string& name = "wgs") {
    return m->serversForTest().loadServer("wireguard", name);
  }

  // A running server on the WAN link 10.200.0.1 <-> client namespace 10.200.0.2.
  void runningServer(const vpn::ServerInput& in) {
    m->CreateServer(ctx(), in);
    auto on = m->SetServerAutostart(ctx(), "wireguard", in.name, true);
    ASSERT_TRUE(on.active);
    ASSERT_TRUE(on.autostart);
  }

  void wanLink() {
    testsupport::vethPair({"", "wan0", "10.200.0.1/24"}, {client.name(), "eth0", "10.200.0.2/24"});
  }

  // Brings a profile up as interface cl0 in the client namespace.
  void clientUp(const std::string& profile) {
    auto path = tmp.write("cl0.conf", profile, 0600);
    client.mustRun({"wg-quick", "up", path.string()});
  }

  std::string issueAndExport(const std::string& server, const std::string& clientName) {
    auto t = m->IssueServerClient("wireguard", server, clientName, "admin");
    return m->ExportServerClient(t.token, "admin");
  }

  testsupport::FakeSystemd systemd;
  std::shared_ptr<SpoilingRunner> runner = std::make_shared<SpoilingRunner>();
  std::unique_ptr<vpn::Manager> m;
  // A deadline of its own for every step: a whole test may outlast one on a loaded machine.
  static common::Context ctx() { return common::Context::background().withTimeout(60s); }
  Netns client{"lcli"};
  testsupport::TempDir tmp;
};

TEST_F(VPNLifecycle, ClientsComeAndGoWhileTheServerKeepsRunning) {
  build();
  wanLink();
  auto created = m->CreateServer(ctx(), input());
  EXPECT_EQ(created.state, "created");
  EXPECT_FALSE(stored().enabled);
  EXPECT_FALSE(systemd.enabled(kUnit));
  EXPECT_NE(systemd.storedState(kUnit), "active");
  EXPECT_FALSE(testsupport::linkExists("", "wgs"));

  m->SetServerAutostart(ctx(), "wireguard", "wgs", true);
  EXPECT_TRUE(systemd.enabled(kUnit));
  ASSERT_TRUE(testsupport::linkExists("", "wgs"));
  systemd.clearCalls();

  const std::string profile = issueAndExport("wgs", "phone");
  clientUp(profile);
  EXPECT_TRUE(pingsSoon(client, "10.77.0.1"));

  const auto phone = m->serversForTest().serverClients(stored()).front();
  auto peers = peersOf("wgs");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0][0], phone.public_key);
  EXPECT_EQ(peers[0][1],
            trimmed(testsupport::readFile(m->serversForTest().peerClientPSKPath("phone", stored()))));
  EXPECT_EQ(peers[0][3], "10.77.0.2/32");
  EXPECT_NE(peers[0][4], "0");  // a handshake took place

  // A second client joins without disturbing the first.
  issueAndExport("wgs", "tablet");
  EXPECT_EQ(peersOf("wgs").size(), 2u);
  EXPECT_TRUE(pings(client, "10.77.0.1"));

  auto revoked = m->RevokeServerClient(ctx(), "wireguard", "wgs", "phone");
  EXPECT_EQ(revoked.state, "revoked");
  peers = peersOf("wgs");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_NE(peers[0][0], phone.public_key);
  EXPECT_FALSE(pings(client, "10.77.0.1"));

  // Live throughout: the unit was never stopped or restarted, and no
  // companion file stayed behind.
  for (const auto& call : systemd.calls("systemctl")) {
    EXPECT_THAT(call, Not(HasSubstr("restart")));
    EXPECT_THAT(call, Not(HasSubstr("stop")));
  }
  EXPECT_TRUE(testsupport::linkExists("", "wgs"));
  EXPECT_FALSE(std::filesystem::exists("/etc/wireguard/.wgs.syncconf"));
}

TEST_F(VPNLifecycle, ExportTokensAreSpentOnceAndBoundToTheirOwner) {
  build();
  common::SysTime clock =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  m->settingsForTest().now = [&clock] { return clock; };
  runningServer(input());

  auto first = m->IssueServerClient("wireguard", "wgs", "phone", "alice");
  EXPECT_EQ(m->IssueServerClient("wireguard", "wgs", "phone", "alice"), first);
  EXPECT_EQ(m->serversForTest().serverClients(stored()).size(), 1u);
  EXPECT_EQ(codeOf([&] { m->IssueServerClient("wireguard", "wgs", "phone", "bob"); }),
            "VPN_SERVER_CLIENT_EXISTS");
  EXPECT_EQ(codeOf([&] { m->ExportServerClient(first.token, "bob"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_EQ(codeOf([&] { m->ExportServerClient(first.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");

  auto prepared = m->PrepareServerClientExport("wireguard", "wgs", "phone", "alice");
  EXPECT_THAT(m->ExportServerClient(prepared.token, "alice"), StartsWith("[Interface]\nPrivateKey = "));
  EXPECT_EQ(codeOf([&] { m->ExportServerClient(prepared.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");

  auto late = m->PrepareServerClientExport("wireguard", "wgs", "phone", "alice");
  clock += 299s;
  auto stillGood = m->PrepareServerClientExport("wireguard", "wgs", "phone", "alice");
  clock += 1s;
  EXPECT_EQ(codeOf([&] { m->ExportServerClient(late.token, "alice"); }), "VPN_CLIENT_EXPORT_NOT_FOUND");
  EXPECT_THAT(m->ExportServerClient(stillGood.token, "alice"), HasSubstr("Endpoint = 10.200.0.1:51820\n"));
}

TEST_F(VPNLifecycle, StrayPeerFailsTheReadBackAndReconcileRepairsDrift) {
  build();
  runningServer(input());
  issueAndExport("wgs", "phone");
  const std::string stray = trimmed(mustRun({"sh", "-c", "wg genkey | wg pubkey"}));
  mustRun({"wg", "set", "wgs", "peer", stray, "allowed-ips", "10.77.0.99/32"});
  {
    auto lock = m->lockForTest();
    EXPECT_EQ(codeOf([&] { m->serversForTest().verifyWireGuardServerPeers(ctx(), "wg", stored()); }),
              "VPN_SERVER_SYNC_READBACK_FAILED");
    // The sync puts the interface back to the stored list.
    m->serversForTest().syncWireGuardServer(ctx(), stored());
  }
  EXPECT_EQ(peersOf("wgs").size(), 1u);

  // A second server runs without autostart; someone enables its unit by hand.
  m->CreateServer(ctx(), input("wgt", 51821, "10.78.0"));
  m->SetServerRunning(ctx(), "wireguard", "wgt", true);
  mustRun({"systemctl", "enable", "wg-quick@wgt.service"});
  // And the first server's interface is removed by hand.
  mustRun({"ip", "link", "del", "wgs"});
  {
    auto lock = m->lockForTest();
    m->serversForTest().reconcileServers(ctx());
  }
  EXPECT_TRUE(testsupport::linkExists("", "wgs"));
  EXPECT_EQ(peersOf("wgs").size(), 1u);
  EXPECT_FALSE(systemd.enabled("wg-quick@wgt.service"));
  EXPECT_TRUE(testsupport::linkExists("", "wgt"));
  EXPECT_EQ(m->Servers(ctx()).servers.size(), 2u);
  for (const auto& s : m->Servers(ctx()).servers) EXPECT_TRUE(s.active) << s.name;
}

TEST_F(VPNLifecycle, UnitThatNeverRunsLeavesEverythingAsItWas) {
  build();
  m->CreateServer(ctx(), input());
  const std::string record = testsupport::readFile(m->serversForTest().serverRecordPath("wireguard", "wgs"));
  systemd.neverActive(kUnit);
  EXPECT_EQ(codeOf([&] { m->SetServerAutostart(ctx(), "wireguard", "wgs", true); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(testsupport::readFile(m->serversForTest().serverRecordPath("wireguard", "wgs")), record);
  EXPECT_FALSE(systemd.enabled(kUnit));
  EXPECT_NE(systemd.storedState(kUnit), "active");
  EXPECT_THAT(systemd.calls("systemctl"), ::testing::IsSupersetOf({std::string("systemctl disable ") + kUnit,
                                                                   std::string("systemctl stop ") + kUnit}));
}

TEST_F(VPNLifecycle, FailedRestartOfAnUpdateRunsTheOldSettingsAgain) {
  build();
  runningServer(input());
  const std::string conf = testsupport::readFile("/etc/wireguard/wgs.conf");

  systemd.failVerb("restart", kUnit, 1, "Job failed.", 1);
  EXPECT_EQ(codeOf([&] { m->UpdateServer(ctx(), "wireguard", "wgs", input("wgs", 51830)); }),
            "VPN_SERVER_LIFECYCLE_FAILED");
  EXPECT_EQ(stored().input.listen_port, 51820);
  EXPECT_EQ(testsupport::readFile("/etc/wireguard/wgs.conf"), conf);
  EXPECT_EQ(trimmed(mustRun({"wg", "show", "wgs", "listen-port"})), "51820");

  // The restore's restart fails as well.
  systemd.failVerb("restart", kUnit, 1, "Job failed.");
  EXPECT_EQ(codeOf([&] { m->UpdateServer(ctx(), "wireguard", "wgs", input("wgs", 51830)); }),
            "VPN_ROLLBACK_FAILED");
  EXPECT_EQ(stored().input.listen_port, 51820);
  systemd.clearFailure("restart", kUnit);

  // Without a failure the update goes through and the server runs on the new port.
  auto updated = m->UpdateServer(ctx(), "wireguard", "wgs", input("wgs", 51830));
  EXPECT_TRUE(updated.active);
  EXPECT_EQ(trimmed(mustRun({"wg", "show", "wgs", "listen-port"})), "51830");
}

TEST_F(VPNLifecycle, ServersTableIsReplacedCheckedAndRecorded) {
  build(true);
  ASSERT_TRUE(m->settingsForTest().serverFirewallEnabled);
  // An older layout's chains, with a jump twice over.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"iptables-legacy", "-N", "BRENIX_VPN_IN"},
           {"iptables-legacy", "-A", "INPUT", "-j", "BRENIX_VPN_IN"},
           {"iptables-legacy", "-A", "INPUT", "-j", "BRENIX_VPN_IN"},
           {"iptables-legacy", "-A", "BRENIX_VPN_IN", "-j", "ACCEPT"},
           {"iptables-legacy", "-t", "nat", "-N", "BRENIX_VPN_NAT"},
           {"iptables-legacy", "-t", "nat", "-A", "POSTROUTING", "-j", "BRENIX_VPN_NAT"}}) {
    mustRun(args);
  }
  const std::string script = std::string(kRunDir) + "/firewall.nft";
  const std::string stateFile = std::string(kRunDir) + "/firewall-state.json";
  {
    auto lock = m->lockForTest();
    m->serversForTest().applyServerFirewall(ctx(), nullptr);
  }
  EXPECT_THAT(testsupport::readFile(script), StartsWith("table inet brenix_vpn {\n"));
  EXPECT_THAT(mustRun({"iptables-legacy", "-S"}), Not(HasSubstr("BRENIX_VPN")));
  EXPECT_THAT(mustRun({"iptables-legacy", "-t", "nat", "-S"}), Not(HasSubstr("BRENIX_VPN")));

  // The server's rules arrive with its start; the second apply deletes first.
  runningServer(input());
  EXPECT_THAT(testsupport::readFile(script),
              StartsWith("delete table inet brenix_vpn\ntable inet brenix_vpn {\n"));
  const std::string readback = mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"});
  EXPECT_THAT(readback, HasSubstr("udp dport 51820"));
  EXPECT_THAT(readback, HasSubstr("brenix:wireguard/wgs:deny"));
  vpn::VpnFirewallState state;
  statefile::Read(stateFile, state);
  EXPECT_EQ(state.readback_hash, vpn::vpnFirewallHash(readback));
  EXPECT_EQ(state.desired_hash.size(), 64u);

  // Nothing changed: the table is only listed, no script is written.
  auto applyAgain = [&] {
    std::filesystem::remove(script);
    auto lock = m->lockForTest();
    m->serversForTest().applyServerFirewall(ctx(), nullptr);
  };
  applyAgain();
  EXPECT_FALSE(std::filesystem::exists(script));
  // A rule added by hand, then the table deleted by hand: applied again each time.
  mustRun({"nft", "add", "rule", "inet", "brenix_vpn", "input", "counter"});
  applyAgain();
  EXPECT_THAT(testsupport::readFile(script), StartsWith("delete table inet brenix_vpn\n"));
  EXPECT_EQ(mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"}), readback);
  mustRun({"nft", "delete", "table", "inet", "brenix_vpn"});
  applyAgain();
  EXPECT_THAT(testsupport::readFile(script), StartsWith("table inet brenix_vpn {\n"));
  EXPECT_EQ(mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"}), readback);

  // A script nft refuses leaves the table and the record of the last good
  // apply (the table drifted, so the unchanged render is applied again).
  mustRun({"nft", "add", "rule", "inet", "brenix_vpn", "input", "counter"});
  const std::string drifted = mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"});
  const std::string stateBefore = testsupport::readFile(stateFile);
  runner->spoil = true;
  EXPECT_EQ(codeOf([&] { m->SetServerAutostart(ctx(), "wireguard", "wgs", false); }),
            "VPN_SERVER_FIREWALL_FAILED");
  runner->spoil = false;
  EXPECT_EQ(mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"}), drifted);
  EXPECT_EQ(testsupport::readFile(stateFile), stateBefore);
  EXPECT_THAT(testsupport::readFile(script), HasSubstr("this is no nft\n"));
  EXPECT_TRUE(stored().effectiveAutostart());
}

// client (cl0 10.77.0.2) ==tunnel== router (wgs 10.77.0.1)
//   router --lan0-- allowed (192.168.50.2)
//   router --lan1-- denied (192.168.60.2)
TEST_F(VPNLifecycle, ClientReachesWhatItsServersTableAllowsAndNothingElse) {
  build(true);
  wanLink();
  Netns allowed("lallow"), denied("ldeny");
  testsupport::vethPair({"", "lan0", "192.168.50.1/24"}, {allowed.name(), "eth0", "192.168.50.2/24"});
  testsupport::vethPair({"", "lan1", "192.168.60.1/24"}, {denied.name(), "eth0", "192.168.60.2/24"});
  allowed.mustRun({"ip", "route", "add", "default", "via", "192.168.50.1"});
  denied.mustRun({"ip", "route", "add", "default", "via", "192.168.60.1"});
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";

  vpn::ServerInput in = input();
  in.access_destinations = {"192.168.50.0/24"};
  in.client_isolation = true;
  runningServer(in);
  const std::string profile = issueAndExport("wgs", "phone");
  EXPECT_THAT(profile, HasSubstr("AllowedIPs = 192.168.50.0/24\n"));
  clientUp(profile);
  // The client also tries the other network through the tunnel.
  const std::string serverKey = m->serversForTest().loadPeerServerKeys(stored()).second;
  client.mustRun(
      {"wg", "set", "cl0", "peer", serverKey, "allowed-ips", "192.168.50.0/24,192.168.60.0/24,10.77.0.0/24"});
  client.mustRun({"ip", "route", "add", "192.168.60.0/24", "dev", "cl0"});
  client.mustRun({"ip", "route", "add", "10.77.0.0/24", "dev", "cl0"});

  EXPECT_TRUE(pingsSoon(client, "192.168.50.2"));
  EXPECT_FALSE(pings(client, "192.168.60.2"));
  EXPECT_GT(packetsOf(mustRun({"nft", "list", "table", "inet", "brenix_vpn"}), "wgs:deny"), 0);

  // Without the table the same packets pass: it was the table that held them.
  mustRun({"nft", "delete", "table", "inet", "brenix_vpn"});
  EXPECT_TRUE(pingsSoon(client, "192.168.60.2"));
}

// client (cl0 10.77.0.2) ==tunnel== router (wgs 10.77.0.1) --lan0-- allowed (192.168.50.2)
// A flow that is open when the server stops granting its network (a ping
// running all along) is cut by the update: its tracked connection goes, so
// its next echo request meets the deny rule instead of the established one.
TEST_F(VPNLifecycle, AnUpdateThatTakesANetworkAwayCutsTheClientsOpenFlowsToIt) {
  build(true);
  m->setConnectionDropper(
      [](const std::set<common::Addr>& sources) { vpngateway::dropConnectionsFrom(sources); });
  wanLink();
  Netns allowed("lallow");
  testsupport::vethPair({"", "lan0", "192.168.50.1/24"}, {allowed.name(), "eth0", "192.168.50.2/24"});
  allowed.mustRun({"ip", "route", "add", "default", "via", "192.168.50.1"});
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";

  vpn::ServerInput in = input();
  in.access_destinations = {"192.168.50.0/24"};
  runningServer(in);
  const auto profilePath = tmp.write("cl0.conf", issueAndExport("wgs", "phone"), 0600);
  client.mustRun({"wg-quick", "up", profilePath.string()});
  testsupport::BackgroundProcess ping(
      {"ip", "netns", "exec", client.name(), "ping", "-n", "-i", "0.2", "192.168.50.2"},
      tmp.path() / "ping.log");
  auto table = [] { return mustRun({"nft", "list", "table", "inet", "brenix_vpn"}); };
  // The flow is open: its echo requests pass as an established connection.
  ASSERT_TRUE(testsupport::waitUntil([&] { return packetsOf(table(), "brenix vpn stateful") > 0; },
                                     testsupport::Duration(30'000)));

  in.access_destinations = {"192.168.70.0/24"};
  m->UpdateServer(ctx(), "wireguard", "wgs", in);
  // The update restarted the server, which forgot the client's session: the
  // client's tunnel afresh, while the same ping goes on.
  client.mustRun({"wg-quick", "down", profilePath.string()});
  client.mustRun({"wg-quick", "up", profilePath.string()});
  EXPECT_TRUE(testsupport::waitUntil([&] { return packetsOf(table(), "wgs:deny") > 0; },
                                     testsupport::Duration(30'000)))
      << table();
}

}  // namespace
