/*
 * Tests the choice of an uplink first as a pure function, then over several ticks, then the
 * interface probe on names that must fail. The Failover fixture replaces both host probes with its
 * own maps and lists, and tick() passes its active and fails maps by reference, so the failover
 * memory carries over from one tick to the next as it does in the service.
 */
#include "vpngateway/reconcile/failover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vpngateway {
namespace {

// An id missing from the health map counts as unhealthy and one missing from the counts as zero,
// so each case names only what matters. With p at 2 failures the server stays on p despite a
// healthy b; at 3 it skips the unhealthy b1 and takes b2.
TEST(SelectCorporateUplink, Rules) {
  using Health = std::map<std::string, bool>;
  using Counts = std::map<std::string, int>;
  struct Case {
    std::string what, primary, current;
    std::vector<std::string> candidates;
    Health healthy;
    Counts failures;
    std::string want;
  } cases[] = {
      {"implicit primary healthy", "", "b", {"", "b"}, {{"", true}}, {}, ""},
      {"back to a healthy primary", "p", "b", {"p", "b"}, {{"p", true}, {"b", true}}, {}, "p"},
      {"unhealthy current below the limit stays", "p", "p", {"p", "b"}, {{"b", true}}, {{"p", 2}}, "p"},
      {"third failure moves to the first healthy backup",
       "p",
       "p",
       {"p", "b1", "b2"},
       {{"b1", false}, {"b2", true}},
       {{"p", 3}},
       "b2"},
      {"nothing healthy keeps the current", "p", "p", {"p", "b"}, {}, {{"p", 9}}, "p"},
      {"unhealthy implicit primary: the current backup decides",
       "",
       "b",
       {"", "b"},
       {{"b", true}},
       {{"", 5}},
       "b"},
      {"failing backup moves on to another", "p", "b1", {"p", "b1", "b2"}, {{"b2", true}}, {{"b1", 3}}, "b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(selectCorporateUplink(c.primary, c.current, c.candidates, c.healthy, c.failures), c.want);
  }
}

class Failover : public ::testing::Test {
 protected:
  // s1 has the primary "wan" and two backups, of which "gone" has no entry among the uplinks. s2
  // has no backup and the implicit uplink. Of the system egress devices only eth9 is up, so that
  // uplink is healthy through its second device.
  void SetUp() override {
    policy::PlanServer s;
    s.uplink_id = "wan";
    s.backup_uplink_ids = {"tun", "gone"};
    state.servers["s1"] = s;
    state.servers["s2"] = policy::PlanServer{};
    state.uplinks["wan"] =
        policy::PlanUplink{.routing = "", .kind = "interface", .interface = "eth1", .gateway = ""};
    state.uplinks["tun"] =
        policy::PlanUplink{.routing = "", .kind = "vpn", .interface = "wgc1", .gateway = ""};
    state.systemEgress[""] = {"eth0", "eth9"};
    // The count is tested first so that asking for an unknown device does not add it to the map.
    probes.upAndRunning = [this](const std::string& name) { return up.count(name) > 0 && up[name]; };
    probes.tunnels = [this](const common::Context&) {
      ++listings;
      return tunnels;
    };
  }
  void tick(bool count = true) {
    selectUplinks(common::Context(), state, count, UplinkFailover{active, fails}, probes);
  }
  static vpn::Tunnel tunnel(const std::string& name, bool active, bool autostart,
                            std::optional<int64_t> age) {
    vpn::Tunnel t;
    t.name = name;
    t.active = active;
    t.autostart = autostart;
    t.handshake_age_seconds = age;
    return t;
  }

  policy::PlanState state;
  UplinkProbes probes;
  std::map<std::string, bool> up = {{"eth1", true}, {"eth9", true}};
  std::vector<vpn::Tunnel> tunnels = {tunnel("wgc1", true, true, 10)};
  int listings = 0;
  std::map<std::string, std::string> active;
  std::map<std::string, int> fails;
};

// The preset values would change if any judging took place: wan is up, so its 7 failures would be
// reset. The listing must not even be requested.
TEST_F(Failover, NothingHappensWithoutBackups) {
  state.servers["s1"].backup_uplink_ids.clear();
  active["s1"] = "tun";
  fails["wan"] = 7;
  tick();
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(active, (std::map<std::string, std::string>{{"s1", "tun"}}));
  EXPECT_EQ(fails, (std::map<std::string, int>{{"wan", 7}}));
}

TEST_F(Failover, MovesAfterThreeCountedFailuresAndReturnsAtOnce) {
  tick();
  EXPECT_EQ(active["s1"], "wan");
  // One server with a backup is enough for every server to get an entry, including s2.
  EXPECT_EQ(active["s2"], "");
  EXPECT_EQ(fails["wan"], 0);
  EXPECT_EQ(fails[""], 0);  // one of its egress devices is up

  up["eth1"] = false;
  // The count of wan runs 1, 1, 2 over these three ticks, still below the limit, so s1 stays.
  tick();
  tick(false);  // the network reconcile's own pass counts nothing
  tick();
  EXPECT_EQ(fails["wan"], 2);
  EXPECT_EQ(active["s1"], "wan");
  // The third counted failure moves s1 in this very tick, to the healthy tunnel.
  tick();
  EXPECT_EQ(fails["wan"], 3);
  EXPECT_EQ(active["s1"], "tun");
  EXPECT_EQ(fails["gone"], 0) << "an id that names no uplink is never judged";

  up["eth1"] = true;
  // Recovery needs no counting tick: the count is cleared and s1 is back on its primary at once.
  tick(false);
  EXPECT_EQ(active["s1"], "wan");
  EXPECT_EQ(fails["wan"], 0);
}

TEST_F(Failover, TunnelUplinkHealth) {
  up["eth1"] = false;
  // Already past the limit, so s1 leaves wan as soon as the tunnel is judged healthy and the
  // result shows that judgement directly.
  fails["wan"] = 5;
  struct Case {
    std::string what;
    std::vector<vpn::Tunnel> tunnels;
    bool healthy;
  } cases[] = {
      {"handshake 180 s ago", {tunnel("wgc1", true, true, 180)}, true},
      {"handshake 181 s ago", {tunnel("wgc1", true, true, 181)}, false},
      {"no handshake", {tunnel("wgc1", true, true, std::nullopt)}, false},
      {"not enabled at boot", {tunnel("wgc1", true, false, 1)}, false},
      {"down", {tunnel("wgc1", false, true, 1)}, false},
      {"the last of one name decides",
       {tunnel("wgc1", true, true, 1), tunnel("wgc1", false, true, 1)},
       false},
      {"the last of one name decides (healthy)",
       {tunnel("wgc1", false, true, 1), tunnel("wgc1", true, true, 1)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tunnels = c.tunnels;
    // Forgets the choice of the previous case, so that an unhealthy tunnel leaves s1 on wan rather
    // than where it was. The failure counts are kept.
    active.clear();
    tick();
    EXPECT_EQ(active["s1"], c.healthy ? "tun" : "wan");
    if (c.healthy) {
      // In the last case this is a real reset, after the five unhealthy cases before it have each
      // added a failure.
      EXPECT_EQ(fails["tun"], 0);
    }
  }
}

// The listing is read before either map is written, so an error there must leave the active uplink
// and the empty counts as they were.
TEST_F(Failover, AFailedListingChangesNothing) {
  active["s1"] = "tun";
  probes.tunnels = [](const common::Context&) -> std::vector<vpn::Tunnel> {
    throw common::Error("x: UNTRUSTED_VPN_CONFIG");
  };
  EXPECT_THROW(tick(), common::Error);
  EXPECT_EQ(active.size(), 1u);
  EXPECT_TRUE(fails.empty());
}

TEST(InterfaceFlags, LoopbackAndMissing) {
  // Short enough to reach the ioctl, which fails for an unknown device. The two names below are
  // turned away earlier, by the length check.
  EXPECT_FALSE(interfaceUpAndRunning("nonexistent0"));
  EXPECT_FALSE(interfaceUpAndRunning(""));
  EXPECT_FALSE(interfaceUpAndRunning("a-name-far-too-long-for-linux"));
}

}  // namespace
}  // namespace vpngateway
