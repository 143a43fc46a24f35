/*
 * Builds a temporary tree of configuration files and stored records, then checks the tunnel list
 * the manager reads back from it. The list merges two inputs, the files in the source rows'
 * directories and the records in the state store, and adds live data from command answers scripted
 * on the runner. A test that gets as far as a listed file's unit therefore scripts the systemctl
 * answers before it asks for the list. Failures are compared as error text, so the wording and the
 * tunnel name in front are pinned too. The clock is fixed, which lets timestamps and handshake
 * ages be compared exactly.
 */
#include "vpn/tunnel/inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/trust.h"
#include "vpn/tunnel/tunnel_fixture_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::Optional;
using testing::wgText;

class TunnelInventory : public testing::TunnelTest {
 protected:
  // Reads the whole inventory anew on each call, so a test can change a file or a setting and
  // simply ask again.
  std::vector<Tunnel> list() { return m.Tunnels(ctx).tunnels; }
};

TEST_F(TunnelInventory, EmptyAndMissingDirectories) {
  // A source row may point at a directory that does not exist: it counts as holding no tunnels and
  // raises no error.
  m.settingsForTest().sources.push_back({"amneziawg", root + "/missing", "awg", "awg-quick", "awg-quick@"});
  auto r = m.Tunnels(ctx);
  EXPECT_TRUE(r.tunnels.empty());
  EXPECT_EQ(r.readAt, "2026-12-15T05:27:25.5Z");

  // Not a directory: the listing's own error ends the inventory.
  testsupport::writeFile(root + "/notdir", "", 0600);
  // Changes the row pushed above, since it is still the last one in the list.
  m.settingsForTest().sources.back().dir = root + "/notdir";
  EXPECT_THAT(errorOf([&] { list(); }), ::testing::HasSubstr("open " + root + "/notdir"));
}

TEST_F(TunnelInventory, ServerFilesAndNamesThatAreNoTunnelsAreLeftOut) {
  // The stored server has the name wg0, so wg0.conf below is the server's own file and must not
  // show up as a client tunnel.
  storeServer(wgInput("wg0", 51820));
  writeConf("wg0.conf", "[Interface]\nAddress = 10.77.0.1/24\n");
  writeConf("wg1.conf", "[Interface]\nAddress = 10.1.0.2/32\n[Peer]\nEndpoint = a.example:1\n");
  // One name per reason to skip: nothing before the suffix, 16 characters where a Linux interface
  // name holds at most 15, a blank inside, and a wrong suffix. The contents are garbage and the
  // mode is 0666, so reading one of them would fail the listing instead of passing unnoticed.
  for (const char* skipped : {".conf", "abcdefghijklmnop.conf", "x y.conf", "tunnel.conf.bak"}) {
    writeConf(skipped, "garbage", 0666);
  }
  // A directory can carry a fitting name as well; it must be passed over and not opened as a
  // configuration.
  testing::makeDir(root + "/wireguard/x.conf");
  expectDown("wg-quick@wg1.service");

  auto tunnels = list();
  ASSERT_EQ(tunnels.size(), 1u);
  const Tunnel& t = tunnels[0];
  EXPECT_EQ(t.name, "wg1");
  EXPECT_EQ(t.transport, "wireguard");
  EXPECT_FALSE(t.managed);
  EXPECT_TRUE(t.can_enable);
  EXPECT_THAT(t.addresses, Optional(ElementsAre("10.1.0.2/32")));
  EXPECT_EQ(t.endpoint, "a.example:1");
  // An empty list is not the same as no list: a peer without allowed IPs gives [] here, while an
  // absent value would be encoded as null.
  EXPECT_THAT(t.allowed_ips, Optional(ElementsAre()));
  // Pins the key order and the fields that are left out when they have no value, such as the
  // handshake time, its age and the last error.
  EXPECT_EQ(common::json::encode(t),
            R"({"name":"wg1","transport":"wireguard","active":false,"autostart":false,)"
            R"("addresses":["10.1.0.2/32"],"endpoint":"a.example:1","allowed_ips":[],"rx_bytes":0,)"
            R"("tx_bytes":0,"managed":false,"can_enable":true,"route_all_traffic":false})");
}

TEST_F(TunnelInventory, UntrustedFilesFailWithTheirName) {
  const std::string target = writeConf("real.txt", "[Interface]\n");
  // The link's target is named real.txt, so it is not listed itself and the error can only come
  // from opening the link.
  ASSERT_EQ(::symlink(target.c_str(), (root + "/wireguard/x.conf").c_str()), 0);
  EXPECT_THAT(errorOf([&] { list(); }), ::testing::StartsWith("x: open "));
  ::unlink((root + "/wireguard/x.conf").c_str());

  // Mode 0620 lets the group write, which is enough to refuse the file although its owner and
  // content are fine.
  writeConf("x.conf", "[Interface]\n", 0620);
  EXPECT_EQ(errorOf([&] { list(); }), "x: UNTRUSTED_VPN_CONFIG");
  writeConf("x.conf", "[Interface]\n", 0600);
  // A second hard link means the same bytes can be reached under another path, so the file is
  // refused even with mode 0600.
  ASSERT_EQ(::link((root + "/wireguard/x.conf").c_str(), (root + "/hard").c_str()), 0);
  EXPECT_EQ(errorOf([&] { list(); }), "x: UNTRUSTED_VPN_CONFIG");
  ::unlink((root + "/hard").c_str());
  writeConf("x.conf", std::string(kTrustedConfigLimit + 1, '#'), 0600);
  EXPECT_EQ(errorOf([&] { list(); }), "x: UNTRUSTED_VPN_CONFIG");
  // Exactly the limit still passes the trust check. The error then comes from the parser, which
  // meets one huge line, and this shows that the limit is inclusive.
  writeConf("x.conf", std::string(kTrustedConfigLimit, '#'), 0600);
  EXPECT_EQ(errorOf([&] { list(); }), "x: line too long");
}

TEST_F(TunnelInventory, PublicConfigReading) {
  // Section and key names match in any case, with blanks around them ignored. Lists from repeated
  // keys are joined without duplicates: the two peers name four ranges, one of them twice, so
  // three remain. The first Endpoint wins, and an Address below [Peer] does not count.
  const std::string path = writeConf("pc.conf",
                                     "# comment\n"
                                     "[ INTERFACE ]\n"
                                     "Address = 10.0.0.2/32, fd00::2/128\n"
                                     "address=10.0.0.2/32,,\n"
                                     "[Peer]\n"
                                     "; note\n"
                                     "Endpoint = first.example:51820\n"
                                     "AllowedIPs = 10.1.0.0/16, 10.2.0.0/16\n"
                                     "no equals sign here\n"
                                     "[Peer]\n"
                                     "Endpoint = second.example:51820\n"
                                     "AllowedIPs = 10.2.0.0/16,10.3.0.0/16\n"
                                     "Address = 192.0.2.1/32\n",
                                     0644);
  auto conf = publicConfig(path);
  EXPECT_THAT(conf.addresses, ElementsAre("10.0.0.2/32", "fd00::2/128"));
  EXPECT_EQ(conf.endpoint, "first.example:51820");
  EXPECT_THAT(conf.allowedIPs, ElementsAre("10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"));
  // Blanks are trimmed and empty pieces dropped, so " b , ,c," adds just b and c behind the a that
  // was there.
  EXPECT_THAT(appendValues({"a"}, " b , ,c,"), ElementsAre("a", "b", "c"));
}

TEST_F(TunnelInventory, LiveStateOfAnActiveTunnel) {
  writeConf("up.conf", "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = conf.example:1\n");
  const std::string unit = "wg-quick@up.service";
  // Raw command output on one side and the expected fields on the other. An empty wantAt with no
  // wantAge stands for a tunnel without a handshake.
  struct Case {
    std::string what;
    std::string endpoints, handshakes, transfer;
    bool endpointFails = false;
    std::string wantEndpoint, wantAt;
    std::optional<int64_t> wantAge;
    uint64_t rx, tx;
  } cases[] = {
      {"live endpoint, newest handshake, summed counters", "PUB1\t203.0.113.9:51820\nPUB2\t(none)\n",
       "PUB1\t1765776400\nPUB2\t1765776445\n", "PUB1\t100\t200\nPUB2\t5\t7\n", false, "203.0.113.9:51820",
       "2025-12-15T05:27:25Z", 31536000, 105, 207},
      {"no live endpoint, no handshake yet", "PUB1\t(none)\n", "PUB1\t0\nPUB2\t0\n",
       "PUB1\t1\tx\nPUB2\t3\t4\nbad line\n", false, "conf.example:1", "", std::nullopt, 3, 4},
      {"handshake ahead of the clock", "PUB1\n", "PUB1\t+1797312445\nPUB2\tnan\n", "", true, "conf.example:1",
       "2026-12-15T05:27:25Z", 0, 0, 0},
  };
  // In the first case the newest handshake is 1765776445, which lies 31536000 seconds (365 days)
  // before the fixed clock's whole second, and the counters add up to 100+5 and 200+7. In the
  // second, the line with a bad tx value is dropped as a whole, so its rx of 1 is not counted
  // either and 3 and 4 remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner->expect("systemctl", {"is-active", unit}).output("active\n");
    runner->expect("systemctl", {"is-enabled", unit}).output("enabled\n");
    auto& ep = runner->expect("wg", {"show", "up", "endpoints"}).output(c.endpoints);
    if (c.endpointFails) ep.fails(1);
    runner->expect("wg", {"show", "up", "latest-handshakes"}).output(c.handshakes);
    runner->expect("wg", {"show", "up", "transfer"}).output(c.transfer);
    auto tunnels = list();
    runner->verify();
    ASSERT_EQ(tunnels.size(), 1u);
    const Tunnel& t = tunnels[0];
    EXPECT_TRUE(t.active);
    EXPECT_TRUE(t.autostart);
    EXPECT_EQ(t.endpoint, c.endpointFails ? "conf.example:1" : c.wantEndpoint);
    EXPECT_EQ(t.latest_handshake_at, c.wantAt);
    EXPECT_EQ(t.handshake_age_seconds, c.wantAge);
    EXPECT_EQ(t.rx_bytes, c.rx);
    EXPECT_EQ(t.tx_bytes, c.tx);
  }

  // Failed live queries only leave the counters out.
  runner->expect("systemctl", {"is-active", unit}).output("active\n");
  // systemctl exits non-zero for a disabled unit, so this failure is a normal answer and must read
  // as no autostart.
  runner->expect("systemctl", {"is-enabled", unit}).output("disabled\n").fails(1);
  runner->expect("wg", {"show", "up", "endpoints"}).fails(1);
  runner->expect("wg", {"show", "up", "latest-handshakes"}).fails(1);
  runner->expect("wg", {"show", "up", "transfer"}).fails(1);
  auto t = list().at(0);
  EXPECT_FALSE(t.autostart);
  EXPECT_EQ(t.endpoint, "conf.example:1");
  EXPECT_FALSE(t.handshake_age_seconds);
}

TEST_F(TunnelInventory, RecordsJoinTheFilesOrStandAlone) {
  // A file with its record: the file's data, the record's management state.
  const std::string text = wgText("peer.example:51820", "10.9.0.0/16", "10.9.0.2/32");
  // The record and the file below disagree on the address and the endpoint on purpose, so each
  // expectation shows which of the two a field was taken from.
  Record joined = storeRecord("joined", text, true, false);
  writeConf("joined.conf", "[Interface]\nAddress = 10.8.0.2/32\n");
  joined.last_error = "VPN_TUNNEL_NOT_READY";
  joined.last_error_at = "2026-12-15T05:00:00Z";
  statefile::Write(tunnels().recordPath("wireguard", "joined"), joined);
  // A record alone, of a transport without source row.
  storeRecord("alone", wgText("alone.example:1", "0.0.0.0/0", "10.5.0.2/32"), false, true, "amneziawg");
  // A unit in state failed is not active, yet it is still enabled, so autostart has to stay true.
  expectDown("wg-quick@joined.service", "failed", "enabled");

  auto tunnels = list();
  ASSERT_EQ(tunnels.size(), 2u);
  const Tunnel& alone = tunnels[0];  // amneziawg sorts first
  EXPECT_EQ(alone.name, "alone");
  EXPECT_EQ(alone.transport, "amneziawg");
  EXPECT_TRUE(alone.managed);
  // No systemctl answer is scripted for this tunnel: without a source row there is no unit to ask
  // about, and it is reported as down.
  EXPECT_FALSE(alone.active);
  EXPECT_THAT(alone.addresses, Optional(ElementsAre("10.5.0.2/32")));
  EXPECT_EQ(alone.endpoint, "alone.example:1");
  EXPECT_THAT(alone.allowed_ips, Optional(ElementsAre("0.0.0.0/0")));
  EXPECT_TRUE(alone.route_all_traffic);
  // Parsed fine, but without a source row the preview's answer stands.
  EXPECT_TRUE(alone.can_enable);

  const Tunnel& j = tunnels[1];
  EXPECT_EQ(j.name, "joined");
  EXPECT_TRUE(j.managed);
  EXPECT_FALSE(j.active);
  EXPECT_TRUE(j.autostart);
  EXPECT_THAT(j.addresses, Optional(ElementsAre("10.8.0.2/32")));
  // The file has no peer, and the gap is not filled from the record, whose configuration does name
  // an endpoint.
  EXPECT_EQ(j.endpoint, "");
  EXPECT_EQ(j.last_error, "VPN_TUNNEL_NOT_READY");
  EXPECT_EQ(j.last_error_at, "2026-12-15T05:00:00Z");
  EXPECT_TRUE(j.can_enable);
}

TEST_F(TunnelInventory, AStoredRecordThatNoLongerParsesFailsTheInventory) {
  Record rec = storeRecord("bad", wgText());
  rec.config = "[Interface]\nPrivateKey = nope\n";
  statefile::Write(tunnels().recordPath("wireguard", "bad"), rec);
  // One broken record ends the whole listing instead of being skipped. Unlike the errors for
  // files, this one carries no tunnel name in front.
  EXPECT_EQ(errorOf([&] { list(); }), "VPN_CONFIG_INVALID");
}

TEST_F(TunnelInventory, OpenVPNAndPPPFilesOfAFullManager) {
  testing::makeDir(root + "/openvpn");
  testing::makeDir(root + "/state/vpn/client-providers/pptp");
  m.settingsForTest().sources.push_back({"openvpn", root + "/openvpn", "openvpn", "", "openvpn-client@"});
  // PPP tunnels keep JSON in a file that still ends in .conf, and their row names no programs,
  // just a directory and a unit prefix.
  m.settingsForTest().sources.push_back(
      {"pptp", root + "/state/vpn/client-providers/pptp", "", "", "brenix-pptp-client@"});
  writeConf("ovpn.conf", "client\ndev tun\nremote vpn.example 1194 udp\nauth-user-pass\n", 0600,
            root + "/openvpn");
  writeConf("pp.conf",
            R"({"endpoint":"pptp.example:1723","username":"u","password":"p","routes":["10.4.0.0/16"]})",
            0600, root + "/state/vpn/client-providers/pptp");
  expectDown("openvpn-client@ovpn.service");
  runner->expect("systemctl", {"is-active", "brenix-pptp-client@pp.service"}).output("active\n");
  runner->expect("ip", {"-j", "address", "show", "dev", "pp"})
      .output(R"([{"addr_info":[{"local":"10.4.0.9","scope":"global"}]}])");
  runner->expect("systemctl", {"is-enabled", "brenix-pptp-client@pp.service"}).output("enabled\n");

  auto tunnels = list();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].transport, "openvpn");
  EXPECT_EQ(tunnels[0].endpoint, "vpn.example:1194");
  EXPECT_FALSE(tunnels[0].active);
  EXPECT_EQ(tunnels[1].transport, "pptp");
  EXPECT_TRUE(tunnels[1].active);
  EXPECT_TRUE(tunnels[1].autostart);
  // The interface reports an address, but the list does not show it for a PPP tunnel: the field
  // stays absent and is encoded as null.
  EXPECT_EQ(tunnels[1].addresses, std::nullopt);
  EXPECT_THAT(tunnels[1].allowed_ips, Optional(ElementsAre("10.4.0.0/16")));
  EXPECT_THAT(common::json::encode(tunnels[1]), ::testing::HasSubstr(R"("addresses":null)"));
}

}  // namespace
}  // namespace vpn

namespace vpn {
namespace {

// The inventory reads back what the gateway itself writes for OpenVPN.
TEST_F(TunnelInventory, OwnOpenVPNProviderFileReadsBack) {
  testing::makeDir(root + "/openvpn", 0755);
  m.settingsForTest().sources.push_back({"openvpn", root + "/openvpn", "openvpn", "", "openvpn-client@"});
  Record rec = storeRecord("ov1",
                           "client\ndev tun\nremote 198.51.100.20 1194 udp\nauth-user-pass\n"
                           "route 0.0.0.0 0.0.0.0\n",
                           false, false, "openvpn");
  // The credentials go into the record before writeProvider runs, because the profile it writes
  // refers to a credentials file made from them. The profile then differs from the stored text,
  // and the listing must still be able to parse it.
  rec.auth_username = "alice";
  rec.auth_password = "secret";
  statefile::Write(tunnels().recordPath("openvpn", "ov1"), rec);
  tunnels().writeProvider(rec);
  expectDown("openvpn-client@ov1.service");
  auto tunnels = list();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].endpoint, "198.51.100.20:1194");
  EXPECT_TRUE(tunnels[0].managed);
  EXPECT_TRUE(tunnels[0].can_enable);
}

}  // namespace
}  // namespace vpn
