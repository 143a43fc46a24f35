/*
 * Checks the tunnel probe against scripted systemctl and ip replies. The single-probe tests queue
 * exact commands through expectProbe() and verify them after each case, while the wait tests
 * answer by program name because the number of rounds is what they measure. Their time comes from
 * a stepped clock, so elapsed time can be compared exactly.
 */
#include "vpn/tunnel/tunnel_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/tunnel/tunnel_fixture_test.h"

namespace vpn {
namespace {

class Probe : public testing::TunnelTest {
 protected:
  Record rec = [] {
    Record r;
    r.name = "c1";
    r.transport = "wireguard";
    return r;
  }();
  const std::string unit = "wg-quick@c1.service";
  // The waits tick on a clock that moves only as they sleep, so a busy
  // machine neither delays a probe past the deadline nor skips one.
  std::shared_ptr<common::SteppedClock> clock = std::make_shared<common::SteppedClock>();
  common::Context stepped = common::Context::onClock(clock);

  // Queues the commands of one runtime() call in the order it issues them. The ip query is
  // expected only for "active", because any other state settles the question without looking at
  // addresses.
  void expectProbe(const std::string& active, const std::string& addresses, bool ipFails,
                   const std::string& enabled) {
    runner->expect("systemctl", {"is-active", unit}).output(active + "\n");
    if (active == "active") {
      auto& ip = runner->expect("ip", {"-j", "address", "show", "dev", "c1"}).output(addresses);
      if (ipFails) ip.fails(1, "Device \"c1\" does not exist.\n");
    }
    runner->expect("systemctl", {"is-enabled", unit}).output(enabled + "\n");
  }
};

// The enabled flag is asked for even when the tunnel is down, so each case checks both halves of
// the pair independently.
TEST_F(Probe, ActiveNeedsAnAddressBeyondLinkScope) {
  const std::string global = R"([{"ifname":"c1","addr_info":[{"local":"10.60.0.2","scope":"global"}]}])";
  struct Case {
    std::string what, active, addresses;
    bool ipFails;
    std::string enabled;
    std::pair<bool, bool> want;
  } cases[] = {
      {"up and enabled", "active", global, false, "enabled", {true, true}},
      {"only a link-local address",
       "active",
       R"([{"addr_info":[{"local":"fe80::1","scope":"link"}]}])",
       false,
       "enabled",
       {false, true}},
      {"host scope counts",
       "active",
       R"([{"addr_info":[{"local":"10.0.0.1","scope":"host"}]}])",
       false,
       "enabled",
       {true, true}},
      {"no scope counts",
       "active",
       R"([{"addr_info":[{"local":"10.0.0.1"}]}])",
       false,
       "disabled",
       {true, false}},
      {"interface gone", "active", "", true, "enabled", {false, true}},
      {"activating", "activating", "", false, "enabled", {false, true}},
      {"enabled for this boot only", "active", global, false, "enabled-runtime", {true, false}},
      {"failed and static", "failed", "", false, "static", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectProbe(c.active, c.addresses, c.ipFails, c.enabled);
    EXPECT_EQ(tunnels().runtime(ctx, rec), c.want);
    // Verifying inside the loop ties a missing command to the case that should have run it.
    runner->verify();
  }

  // No source row: nothing runs.
  Record other = rec;
  // The call count shows that runtime() returns before its first command, not merely that the
  // result is false.
  other.transport = "openvpn";
  const size_t before = runner->calls().size();
  EXPECT_EQ(tunnels().runtime(ctx, other), std::make_pair(false, false));
  EXPECT_EQ(runner->calls().size(), before);
}

TEST_F(Probe, AddressReports) {
  EXPECT_FALSE(tunnelHasAddress(""));
  EXPECT_FALSE(tunnelHasAddress("[]"));
  // Valid JSON, but an object where the report must be an array.
  EXPECT_FALSE(tunnelHasAddress("{}"));
  EXPECT_FALSE(tunnelHasAddress(R"([{"addr_info":[{"local":"","scope":"global"}]}])"));
  EXPECT_FALSE(tunnelHasAddress(R"([{"addr_info":[{"local":5,"scope":"global"}]}])"));
  // One usable address is enough: the empty first interface and the link-local entry are passed
  // over.
  EXPECT_TRUE(tunnelHasAddress(
      R"([{"addr_info":[]},{"addr_info":[{"local":"fe80::2","scope":"link"},{"local":"fd00::2","scope":"global"}]}])"));
}

TEST_F(Probe, WaitReturnsOnceUpAndEnabled) {
  // Counts rounds, since each round asks is-active once. The first two answer "activating", so the
  // third is the first that can succeed.
  int probes = 0;
  runner->otherwise([&](const testsupport::Call& c) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.exitCode = 0;
    if (c.program == "systemctl" && c.args[0] == "is-active") {
      ++probes;
      r.output = probes >= 3 ? "active\n" : "activating\n";
    } else if (c.program == "ip") {
      r.output = R"([{"addr_info":[{"local":"10.60.0.2","scope":"global"}]}])";
    } else {
      r.output = "enabled\n";
    }
    return r;
  });
  const auto start = clock->now();
  EXPECT_EQ(tunnels().waitTunnelRuntime(stepped, rec), std::make_pair(true, true));
  EXPECT_EQ(probes, 3);
  // Three probes have two sleeps between them, and the replies themselves take no time on this
  // clock: 2 x 200 ms.
  EXPECT_EQ(clock->now() - start, 2 * kTunnelProbeInterval);
}

TEST_F(Probe, WaitEndsWithTheCallersDeadlineAndTheLastEnabledFlag) {
  runner->otherwise([&](const testsupport::Call& c) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.exitCode = 0;
    // The tunnel is up throughout but not enabled, so no round can end the wait early.
    if (c.program == "systemctl" && c.args[0] == "is-active") r.output = "active\n";
    if (c.program == "ip") r.output = R"([{"addr_info":[{"local":"10.60.0.2"}]}])";
    if (c.program == "systemctl" && c.args[0] == "is-enabled") r.output = "disabled\n";
    return r;
  });
  // 450 ms is shorter than kTunnelWait and no multiple of the interval, so the last sleep has to
  // be cut short by the caller's deadline.
  const auto deadline = clock->now() + std::chrono::milliseconds(450);
  EXPECT_EQ(tunnels().waitTunnelRuntime(stepped.withDeadline(deadline), rec), std::make_pair(false, false));
  // Immediately, then at 200 and 400 ms, and over at the caller's deadline.
  EXPECT_EQ(runner->calls().size(), 9u);
  EXPECT_EQ(clock->now(), deadline);
}

}  // namespace
}  // namespace vpn
