/*
 * Runs the manager's Reconcile against a modelled host and compares the unit commands, the routes
 * left behind and the error text. Records are written to disk first, and host.mutations is cleared
 * between passes so that an expectation sees the commands of one pass. Misbehaving units are set
 * up through the model's failingOnce, neverUp and neverDown. Faults of single tunnels are joined
 * into one report while the pass goes on, whereas a record that cannot be loaded ends it before
 * any change.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "vpn/tunnel/lifecycle.h"
#include "vpn/tunnel/tunnel_model_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using testing::exists;
using ::testing::IsEmpty;
using testing::wgText;

class ClientReconcile : public testing::TunnelTest {
 protected:
  Record load(const std::string& name, const std::string& transport = "wireguard") {
    return tunnels().loadRecord(transport, name);
  }
  testing::TunnelModel host{*runner};
  const std::string unit = "wg-quick@c1.service";
};

TEST_F(ClientReconcile, EnabledRecordsComeUpWithTheirRoutes) {
  storeRecord("c1", wgText("198.51.100.7:51820", "10.60.0.0/24"), true);
  m.Reconcile(ctx);
  EXPECT_THAT(host.mutations, ElementsAre("systemctl enable --now " + unit));
  // The endpoint is pinned as a single address on the physical interface, while the peer's network
  // goes through the tunnel's interface, which is named after the record.
  EXPECT_TRUE(host.hasRoute("198.51.100.7/32", "eth0"));
  EXPECT_TRUE(host.hasRoute("10.60.0.0/24", "c1"));

  // Up and enabled: no unit command, the routes are renewed.
  host.mutations.clear();
  m.Reconcile(ctx);
  EXPECT_THAT(host.mutations, IsEmpty());
  // One endpoint route and one network route, as after the first pass: renewing them must not add
  // duplicates.
  EXPECT_EQ(host.routesOf("242"), 2u);

  // Enabled but stopped (a crash): restarted; a failed restart is reset and started.
  host.unit(unit).active = false;
  host.failingOnce.insert("restart " + unit);
  host.mutations.clear();
  m.Reconcile(ctx);
  // The failure is injected for one restart, so the start that follows succeeds and the pass as a
  // whole reports no error.
  EXPECT_THAT(host.mutations, ElementsAre("systemctl restart " + unit, "systemctl reset-failed " + unit,
                                          "systemctl start " + unit));
  EXPECT_TRUE(host.unit(unit).active);
}

TEST_F(ClientReconcile, ATunnelThatDoesNotComeUpIsReportedNotStored) {
  storeRecord("c1", wgText("198.51.100.7:51820", "10.60.0.0/24"), true);
  host.neverUp.insert(unit);
  // The wait for a tunnel can last 15 s; the shorter deadline of this context ends it early.
  auto pass = ctx.withTimeout(std::chrono::milliseconds(500));
  EXPECT_EQ(errorOf([&] { m.Reconcile(pass); }), "c1: VPN_RECONCILE_FAILED");
  // The endpoint route was pinned before the start, so its absence shows that the failed start was
  // cleaned up.
  EXPECT_EQ(host.routesOf("242"), 0u);
  Record rec = load("c1");
  // The record still asks for an enabled tunnel, so a later pass will try again.
  EXPECT_TRUE(rec.enabled);
  EXPECT_EQ(rec.last_error, "");
}

TEST_F(ClientReconcile, DisabledRecordsAreStoppedWithTheirRoutesGone) {
  storeRecord("c1", wgText("198.51.100.7:51820", "10.60.0.0/24"), true);
  m.Reconcile(ctx);
  Record rec = load("c1");
  // The flag is changed in the file, not through Toggle, so the unit keeps running until the
  // reconcile compares the two.
  rec.enabled = false;
  statefile::Write(tunnels().recordPath("wireguard", "c1"), rec);
  host.mutations.clear();
  m.Reconcile(ctx);
  EXPECT_THAT(host.mutations, ElementsAre("systemctl disable --now " + unit));
  EXPECT_EQ(host.routesOf("242"), 0u);
  EXPECT_FALSE(exists(tunnels().routePath(rec)));

  // Stopped and disabled: only the files are rewritten.
  host.mutations.clear();
  ::unlink((root + "/wireguard/c1.conf").c_str());
  m.Reconcile(ctx);
  EXPECT_THAT(host.mutations, IsEmpty());
  EXPECT_TRUE(exists(root + "/wireguard/c1.conf"));

  // Started by hand and kept running.
  host.unit(unit) = {true, true};
  // The unit stays up whatever is asked of it, so the disabled branch cannot reach both flags
  // false and has to report it.
  host.neverDown.insert(unit);
  EXPECT_EQ(errorOf([&] { m.Reconcile(ctx); }), "c1: VPN_RECONCILE_FAILED");
}

TEST_F(ClientReconcile, NormalisedOnceAndOneBadRecordDoesNotStopTheOthers) {
  // A hand-written configuration: rewritten once in the parser's form.
  Record odd = storeRecord("odd", wgText("198.51.100.9:1", "10.9.0.0/16"));
  // The leading spaces do not change the meaning but make the text differ from the parser's form,
  // which triggers the rewrite.
  odd.config = "  " + wgText("198.51.100.9:1", "10.9.0.0/16");
  odd.updated_at = "2026-01-01T00:00:00Z";
  statefile::Write(tunnels().recordPath("wireguard", "odd"), odd);
  Record bad = storeRecord("bad", wgText());
  // An interface without a peer still loads as a record and fails later, when its config is
  // parsed.
  bad.config = "[Interface]\n";
  statefile::Write(tunnels().recordPath("wireguard", "bad"), bad);
  storeRecord("ov", "client\ndev tun\nremote 198.51.100.20 1194 udp\n", false, false, "openvpn");
  storeRecord("ov2", "client\ndev tun\nremote 198.51.100.21 1194 udp\n", true, false, "openvpn");

  // Neither OpenVPN record has a source here. The disabled ov stays silent and the enabled ov2 is
  // reported, ahead of bad because openvpn sorts before wireguard.
  EXPECT_EQ(errorOf([&] { m.Reconcile(ctx); }), "ov2: VPN_ADAPTER_UNAVAILABLE\nbad: bad: VPN_STATE_INVALID");
  Record normalised = load("odd");
  EXPECT_NE(normalised.config, odd.config);
  EXPECT_EQ(normalised.updated_at, "2026-12-15T05:27:25.5Z");
  EXPECT_EQ(normalised.config.find("  "), std::string::npos);

  // A marker time: if the second pass wrote the record again, the clock's value would replace it.
  normalised.updated_at = "2026-02-02T00:00:00Z";
  statefile::Write(tunnels().recordPath("wireguard", "odd"), normalised);
  EXPECT_EQ(errorOf([&] { m.Reconcile(ctx); }), "ov2: VPN_ADAPTER_UNAVAILABLE\nbad: bad: VPN_STATE_INVALID");
  EXPECT_EQ(load("odd").updated_at, "2026-02-02T00:00:00Z");
}

TEST_F(ClientReconcile, RecordsThenServersInOneJoinedReport) {
  Record bad = storeRecord("a", wgText());
  bad.config = "[Peer]\n";
  statefile::Write(tunnels().recordPath("wireguard", "a"), bad);
  storeRecord("b", "client\ndev tun\nremote 198.51.100.20 1194 udp\n", true, false, "openvpn");
  ServerRecord server = storeServer(wgInput("srv", 51820));
  server.enabled = true;
  statefile::Write(servers().serverRecordPath("wireguard", "srv"), server);
  // Without adapters the enabled server cannot be brought up, which adds a third line after those
  // of the two client records.
  m.settingsForTest().serverAdapters.clear();

  const std::string err = errorOf([&] { m.Reconcile(ctx); });
  const auto lines = common::splitString(err, "\n");
  ASSERT_EQ(lines.size(), 3u) << err;
  // By transport, then name: openvpn before wireguard.
  EXPECT_EQ(lines[0], "b: VPN_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(lines[1], "a: a: VPN_STATE_INVALID");
  EXPECT_THAT(std::string(lines[2]), ::testing::HasSubstr("VPN_SERVER_ADAPTER_UNAVAILABLE"));

  // An unreadable record ends the pass before anything is touched.
  statefile::Bytes(tunnels().recordPath("wireguard", "zz"),
                   R"({"schema":2,"name":"zz","transport":"wireguard"})", 0600);
  host.mutations.clear();
  // The code comes without a name in front because loading the records fails as a whole, before
  // any single tunnel is handled.
  EXPECT_EQ(errorOf([&] { m.Reconcile(ctx); }), "VPN_STATE_INVALID");
  EXPECT_THAT(host.mutations, IsEmpty());
}

TEST_F(ClientReconcile, WithoutStateRootNothingRuns) {
  m.settingsForTest().stateRoot.clear();
  m.Reconcile(ctx);
  m.ReconcileEndpointRoutes(ctx);
  // An empty state root ends both calls before a command is issued, queries included.
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace vpn
