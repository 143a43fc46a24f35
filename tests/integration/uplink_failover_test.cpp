// Uplink failover against real interfaces: a server whose primary uplink is
// a veth interface and whose backup is a WireGuard client tunnel to a peer
// in another namespace. The interface's flags decide the primary's health,
// the tunnel's handshake age (on the manager's injected clock) the backup's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "vpn/manager.h"
#include "vpngateway/reconcile/failover.h"
#include "wg_peer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::mustRun;

constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";

class UplinkFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    ASSERT_TRUE(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST);
    m = vpn::NewLinux({kStateDir});
    m->settingsForTest().providerPreflight = true;
    m->settingsForTest().now = [this] { return clock; };
    m->Init();

    policy::PlanServer server;
    server.uplink_id = "wan";
    server.backup_uplink_ids = {"tun"};
    state.servers["s1"] = server;
    state.uplinks["wan"] = {.routing = "", .kind = "interface", .interface = "up0", .gateway = ""};
    state.uplinks["tun"] = {.routing = "", .kind = "vpn", .interface = "wgc1", .gateway = ""};
    state.systemEgress[""] = {"veth0"};
    probes.tunnels = [this](const common::Context& c) { return m->Tunnels(c).tunnels; };
  }

  void tick(bool count = true) { vpngateway::selectUplinks(ctx(), state, count, {active, fails}, probes); }

  testsupport::FakeSystemd systemd;
  std::unique_ptr<vpn::Manager> m;
  common::SysTime clock = common::systemNow();
  // A deadline of its own for every step: a whole test may outlast one on a loaded machine.
  static common::Context ctx() { return common::Context::background().withTimeout(60s); }
  policy::PlanState state;
  vpngateway::UplinkProbes probes;
  std::map<std::string, std::string> active;
  std::map<std::string, int> fails;
};

TEST_F(UplinkFailover, MovesAfterThreeFailedChecksAndReturnsToThePrimary) {
  testsupport::WgPeer peer;
  testsupport::vethPair({"", "up0", "192.0.2.1/24"}, {"tpeer", "up1", "192.0.2.2/24"});
  vpn::Input in;
  in.name = "wgc1";
  in.transport = "wireguard";
  in.method = "text";
  in.config_text = peer.clientConfig();
  m->Create(ctx(), in);
  m->Toggle(ctx(), "wireguard", "wgc1", true);
  std::string handshake;
  // Read afresh before each age is set: the kernel may renew the handshake
  // while the test runs.
  auto latestHandshake = [&] {
    handshake.clear();
    for (const auto& t : m->Tunnels(ctx()).tunnels) handshake = t.latest_handshake_at;
    return !handshake.empty();
  };
  ASSERT_TRUE(testsupport::waitUntil(latestHandshake));
  clock = *common::parseRFC3339(handshake) + 10s;

  tick();
  EXPECT_EQ(active["s1"], "wan");
  EXPECT_EQ(fails["wan"], 0);
  EXPECT_EQ(fails["tun"], 0);
  EXPECT_EQ(fails[""], 0);

  // The primary's interface goes down: two failed checks keep the server on it.
  mustRun({"ip", "link", "set", "up0", "down"});
  tick();
  tick(false);
  tick();
  EXPECT_EQ(active["s1"], "wan");
  EXPECT_EQ(fails["wan"], 2);
  tick();
  EXPECT_EQ(fails["wan"], 3);
  EXPECT_EQ(active["s1"], "tun");

  // Up again: back at once.
  mustRun({"ip", "link", "set", "up0", "up"});
  tick();
  EXPECT_EQ(active["s1"], "wan");
  EXPECT_EQ(fails["wan"], 0);

  // A backup whose handshake is 181 s old is no way out: the server stays.
  mustRun({"ip", "link", "set", "up0", "down"});
  ASSERT_TRUE(latestHandshake());
  clock = *common::parseRFC3339(handshake) + 181s;
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(active["s1"], "wan");
  EXPECT_EQ(fails["tun"], 4);
  ASSERT_TRUE(latestHandshake());
  clock = *common::parseRFC3339(handshake) + 180s;
  tick();
  EXPECT_EQ(active["s1"], "tun");
  EXPECT_EQ(fails["tun"], 0);

  // Without a carrier the primary is down too, though set up.
  mustRun({"ip", "link", "set", "up0", "up"});
  testsupport::mustRunIn("tpeer", {"ip", "link", "set", "up1", "down"});
  fails["wan"] = 0;
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(active["s1"], "tun");
  EXPECT_EQ(fails["wan"], 3);
}

}  // namespace
