#include <chrono>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpngateway/reconcile/reconcile.h"
#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

class ReconcileTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    RuntimeServer wg0 = storedServer("wg0", "alice");
    wg0.enabled = true;
    wg0.clients["phone"] = ClientPolicyOverride{};
    RuntimeServer wg1 = storedServer("wg1", "alice");
    wg1.input.listen_port = 51821;
    wg1.input.listen_address = "192.0.2.1";
    wg1.input.client_network = "10.9.0.0/24";
    st.serverMap().emplace("wg0", wg0);
    st.serverMap().emplace("wg1", wg1);
    writeState(st);
    manager->clients["wg0"] = {vpn::ServerClient{"phone", "10.8.0.2/32", "", "", true}};
    manager->clients["wg1"] = {};
    writeOfficeCatalog();
    routedServers = {{"wg0", "10.8.0.0/24"}};
    firewallLimit = 20;  // 21 clients of a server are too many
    start();
  }

  void pass() { service->forTest().reconcile(common::Context::background()); }
  std::string failedPass() {
    return codeOf([&] { pass(); });
  }
  Strings callsOf(const std::string& prefix) const {
    Strings out;
    for (const auto& t : runner->callTexts()) {
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
  }
};

TEST_F(ReconcileTest, StepsInTheirOrderAndListenerDropsAheadOfThePlans) {
  pass();
  const Strings calls = runner->callTexts();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "ip -N -j -4 route show table main") << "static routes come first";
  EXPECT_EQ(manager->reconciles, 1);

  const std::string header = std::string(kInputChainHeader);
  const size_t at = guardText.find(header);
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(guardText.substr(at + header.size()),
              StartsWith("  meta nfproto ipv6 udp dport 51820 counter drop\n"
                         "  meta nfproto ipv6 udp dport 51821 counter drop\n"
                         "  ip daddr != 192.0.2.1 udp dport 51821 counter drop\n"));
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2")) << "the client's plan";
  EXPECT_THAT(conntrackCalls, ElementsAre("drop 10.8.0.2"));
  // The disabled server's routing is taken out.
  EXPECT_THAT(callsOf("ip -4 rule del"),
              ElementsAre("ip -4 rule del priority " + std::to_string(awggateway::ClientRouteTable("wg1"))));
}

TEST_F(ReconcileTest, AnUnchangedPassAppliesNothingAndFlushesNothing) {
  pass();
  const int applies = firewallApplies;
  const size_t conntracks = conntrackCalls.size();
  const size_t removals = callsOf("ip -4 rule del").size();
  pass();
  EXPECT_EQ(firewallApplies, applies);
  EXPECT_EQ(conntrackCalls.size(), conntracks);
  EXPECT_EQ(callsOf("ip -4 rule del").size(), removals) << "a disabled server's routing is removed once";

  // A new client changes the table: applied, and only the new client
  // flushed; the other lost nothing.
  manager->clients["wg0"].push_back(vpn::ServerClient{"laptop", "10.8.0.3/32", "", "", true});
  service->forTest().state().serverMap().at("wg0").clients["laptop"] = ClientPolicyOverride{};
  pass();
  EXPECT_EQ(firewallApplies, applies + 1);
  EXPECT_THAT(conntrackCalls, ElementsAre("drop 10.8.0.2", "drop 10.8.0.3"));
}

// A pass that read what the last one did gives the same plans and table;
// any change of what it reads (the catalog, a client list, the state) is
// compiled and rendered anew.
TEST_F(ReconcileTest, APassCompilesAgainWhateverItReadsChanged) {
  pass();
  const std::string first = guardText;
  const int applies = firewallApplies;
  pass();
  EXPECT_EQ(firewallApplies, applies);

  // The catalog loses the servers' group: wg0's clients lose their plans.
  testsupport::writeFile(webDir + "/policy.json", R"({"schema":1,"revision":1,"groups":{},"profiles":{}})",
                         0600);
  pass();
  EXPECT_EQ(firewallApplies, applies + 1);
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
  EXPECT_EQ(service->forTest().planFaults().count("wg0"), 1u);
  pass();
  EXPECT_EQ(service->forTest().planFaults().count("wg0"), 1u) << "the same reading, the same faults";

  writeOfficeCatalog();
  pass();
  EXPECT_EQ(guardText, first);
  EXPECT_TRUE(service->forTest().planFaults().empty());

  // A client the manager lists anew, then a stored change of the server.
  manager->clients["wg0"].push_back(vpn::ServerClient{"laptop", "10.8.0.3/32", "", "", true});
  service->forTest().state().serverMap().at("wg0").clients["laptop"] = ClientPolicyOverride{};
  pass();
  EXPECT_THAT(guardText, HasSubstr("10.8.0.3"));
  service->forTest().state().serverMap().at("wg0").input.listen_port = 51830;
  pass();
  EXPECT_THAT(guardText, HasSubstr("udp dport 51830"));
}

TEST_F(ReconcileTest, AFailedFlushIsLoggedAndOwedToTheNextPass) {
  pass();
  // The client is removed; its drop fails, the pass still succeeds.
  dropFails = true;
  manager->clients["wg0"].clear();
  const int applies = firewallApplies;
  pass();
  EXPECT_EQ(firewallApplies, applies + 1);
  // The next pass changes nothing in the table, yet flushes the client again.
  dropFails = false;
  pass();
  EXPECT_EQ(firewallApplies, applies + 1);
  EXPECT_THAT(conntrackCalls, ElementsAre("drop 10.8.0.2", "drop 10.8.0.2", "drop 10.8.0.2"));
  pass();
  EXPECT_EQ(conntrackCalls.size(), 3u);
}

TEST_F(ReconcileTest, AListenerThatIsNotIPv4EndsThePassBeforeTheFirewall) {
  pass();
  const int applies = firewallApplies;
  const std::string applied = guardText;
  service->forTest().state().serverMap().at("wg1").input.listen_address = "fd00::1";
  EXPECT_EQ(failedPass(), "INVALID_SERVER");
  EXPECT_EQ(firewallApplies, applies);
  EXPECT_EQ(guardText, applied);
}

TEST_F(ReconcileTest, AnUnhealthySystemPathIsRebuiltBehindTheGuard) {
  routedServers.clear();  // the fake kernel never shows the rebuilt table
  EXPECT_EQ(failedPass(), "SYSTEM_ROUTE_READBACK_FAILED");
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2"))) << "the guard stays in force";
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop"));
  EXPECT_THAT(callsOf("ip -4 route replace"), Not(IsEmpty()));
}

TEST_F(ReconcileTest, AStoredPortOfZeroIsGuardedAsTheDefaultPortItListensOn) {
  service->forTest().state().serverMap().at("wg1").input.listen_port = 0;
  pass();
  EXPECT_THAT(guardText, HasSubstr("  ip daddr != 192.0.2.1 udp dport 51820 counter drop\n"));
  EXPECT_THAT(guardText, Not(HasSubstr("dport 0 ")));
}

TEST_F(ReconcileTest, AServerTheManagerHoldsWithoutARecordIsDeniedEverything) {
  manager->held = {"wg0", "wg7"};  // wg7: an unfinished create, or runtime.json lost
  pass();
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg7\" counter drop"));
  EXPECT_THAT(guardText, HasSubstr("oifname \"wg7\" counter drop"));
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2")) << "the stored servers keep their plans";
}

// A WireGuard interface of nobody's record (a unit a restore left running,
// a server whose state was lost, one made by hand): its clients are denied
// everything by every pass, and stay so while wg cannot list the interfaces.
TEST_F(ReconcileTest, AWireGuardInterfaceTheDaemonDoesNotKnowIsDeniedByEveryPass) {
  hostWireGuard = "wg0\nwg9\nwg6\n";  // wg6: in another network namespace
  interfaces.push_back({"wg9", {}, true});
  pass();
  EXPECT_THAT(guardText, Not(HasSubstr("wg6")));
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg9\" counter drop"));
  EXPECT_THAT(guardText, HasSubstr("oifname \"wg9\" counter drop"));
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2")) << "the stored servers keep their plans";

  hostWireGuardFails = true;
  pass();
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg9\" counter drop"));

  // The guard after a failed pass covers it as well.
  manager->reconcile = [] { throw common::Error("VPN_STATE_INVALID"); };
  ::testing::internal::CaptureStderr();
  service->forTest().reconcileTick(common::Context::background());
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg9\" counter drop"));
}

// What the kernel's notifications lead to: a table another program took
// away is put back as it was, a new WireGuard interface is denied by a
// network pass (or by the guard while the guard stands).
TEST_F(ReconcileTest, KeepingTheFirewallRestoresItAndCoversNewInterfaces) {
  pass();
  const std::string full = guardText;
  const int applies = firewallApplies;
  service->KeepFirewall(common::Context::background());
  EXPECT_EQ(firewallApplies, applies) << "the kernel still holds the table";

  tableGoneReads = 1;
  ::testing::internal::CaptureStderr();
  service->KeepFirewall(common::Context::background());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(firewallApplies, applies + 1);
  EXPECT_EQ(guardText, full);

  hostWireGuard = "wg0\nwg9\n";
  interfaces.push_back({"wg9", {}, true});
  service->KeepFirewall(common::Context::background());
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg9\" counter drop"));
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2"));

  manager->reconcile = [] { throw common::Error("VPN_STATE_INVALID"); };
  ::testing::internal::CaptureStderr();
  service->forTest().reconcileTick(common::Context::background());
  ::testing::internal::GetCapturedStderr();
  hostWireGuard = "wg0\nwg8\nwg9\n";
  interfaces.push_back({"wg8", {}, true});
  service->KeepFirewall(common::Context::background());
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg8\" counter drop"));
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2"))) << "the guard stays the guard";
}

TEST_F(ReconcileTest, APassRemovesNoServerItHasNoRecordOf) {
  // wg7: a create that never finished, or a server runtime.json lost.
  manager->remains = {{"wireguard", "wg0"}, {"wireguard", "wg1"}, {"wireguard", "wg7"}};
  manager->held = {"wg0", "wg1", "wg7"};
  pass();
  EXPECT_THAT(manager->calls, IsEmpty());
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg7\" counter drop"));
}

TEST_F(ReconcileTest, ALastingManagerFailureHoldsOneClosedTableAcrossTicks) {
  pass();
  const int openApplies = firewallApplies;
  const size_t flushes = callsOf("conntrack").size();
  manager->reconcile = [] { throw common::Error("VPN_STATE_INVALID"); };
  for (int tick = 0; tick < 3; ++tick) {
    ::testing::internal::CaptureStderr();
    service->forTest().reconcileTick(common::Context::background());
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2"))) << tick;
    EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop")) << tick;
  }
  EXPECT_EQ(firewallApplies, openApplies + 1) << "one apply of the guard, then read-backs only";
  EXPECT_EQ(callsOf("conntrack").size(), flushes);

  // Reload keeps it closed the same way.
  EXPECT_THROW(service->Reload(common::Context::background()), common::Error);
  EXPECT_EQ(firewallApplies, openApplies + 1);
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
}

TEST_F(ReconcileTest, ErrorsOfBothHalvesAreJoined) {
  manager->reconcile = [] { throw common::Error("VPN_RECONCILE_FAILED"); };
  service->forTest().state().serverMap().at("wg1").input.listen_address = "fd00::1";
  EXPECT_EQ(failedPass(), "VPN_RECONCILE_FAILED\nINVALID_SERVER");
}

TEST_F(ReconcileTest, AFailedTickGuardsWithItsOwnTimeWhenTheCallerIsGone) {
  pass();
  manager->reconcile = [] { throw common::Error("VPN_RECONCILE_FAILED"); };
  const size_t before = runner->calls().size();
  common::Context cancelled = common::Context::background().withCancel();
  cancelled.cancel();
  service->forTest().reconcileTick(cancelled);

  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
  EXPECT_THAT(guardText, HasSubstr("oifname \"wg1\" counter drop"));
  const auto calls = runner->calls();
  bool guarded = false;
  for (size_t i = before; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.program != "nft" || c.args.empty() || c.args[0] != "--file") continue;
    guarded = true;
    ASSERT_TRUE(c.remaining.has_value());
    EXPECT_GT(*c.remaining, 2s);
    EXPECT_LE(*c.remaining, 3s);
  }
  EXPECT_TRUE(guarded);
  EXPECT_TRUE(service->forTest().mu().try_lock());
  service->forTest().mu().unlock();

  // The next good pass puts the plans back.
  manager->reconcile = nullptr;
  service->forTest().reconcileTick(common::Context::background());
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2"));
}

// A tick whose client firewall is refused as too large keeps the table the
// kernel holds (it covers every server and still stands) instead of the
// guard, and status and health say why until a render passes again. At a
// start on such a state the table in force is the guard.
TEST_F(ReconcileTest, ATickWhoseTableIsRefusedKeepsTheOneInForceAndSaysWhy) {
  service->forTest().reconcileTick(common::Context::background());
  const std::string table = guardText;
  ASSERT_THAT(table, HasSubstr("10.8.0.2"));
  const int applies = firewallApplies;

  addClients(20);
  service->forTest().reconcileTick(common::Context::background());
  service->forTest().reconcileTick(common::Context::background());
  EXPECT_EQ(firewallApplies, applies) << "neither the guard nor the refused table went in";
  EXPECT_EQ(guardText, table);

  const RuntimeView view =
      service->forTest().view(common::Context::background(), envelope("status", admin()));
  ASSERT_EQ(view.broken_records.size(), 1u);
  EXPECT_EQ(view.broken_records[0].file, "policy.nft");
  EXPECT_EQ(view.broken_records[0].code, "FIREWALL_TOO_LARGE");
  const RuntimeHealth health = service->forTest().checkHealth(common::Context::background());
  EXPECT_EQ(health.state, "degraded");
  EXPECT_EQ(health.errors, (std::map<std::string, std::string>{{"network", "FIREWALL_TOO_LARGE"}}));
  EXPECT_EQ(firewallApplies, applies);

  // Within the limit again: applied, and nothing left to say.
  manager->clients["wg0"].pop_back();
  service->forTest().state().serverMap().at("wg0").clients.erase("c19");
  service->forTest().reconcileTick(common::Context::background());
  EXPECT_THAT(guardText, HasSubstr("@clients_0"));
  EXPECT_EQ(firewallApplies, applies + 1);
  EXPECT_THAT(
      service->forTest().view(common::Context::background(), envelope("status", admin())).broken_records,
      IsEmpty());
  EXPECT_TRUE(service->forTest().checkHealth(common::Context::background()).errors.empty());
}

// Past the limit, the table kept in force is what the kernel's notice puts
// back, and it stays the kept table for the passes after; a new WireGuard
// interface it does not cover gets the guard.
TEST_F(ReconcileTest, TheKernelsNoticeRestoresTheTableARefusedRenderKept) {
  service->forTest().reconcileTick(common::Context::background());
  const std::string table = guardText;
  addClients(20);
  ::testing::internal::CaptureStderr();
  service->forTest().reconcileTick(common::Context::background());
  const int applies = firewallApplies;

  tableGoneReads = 1;
  service->KeepFirewall(common::Context::background());
  EXPECT_EQ(firewallApplies, applies + 1);
  EXPECT_EQ(guardText, table);
  service->forTest().reconcileTick(common::Context::background());
  EXPECT_EQ(firewallApplies, applies + 1) << "the restored table is kept, not guarded";
  EXPECT_EQ(guardText, table);

  hostWireGuard = "wg0\nwg9\n";
  interfaces.push_back({"wg9", {}, true});
  service->KeepFirewall(common::Context::background());
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg9\" counter drop"));
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
  EXPECT_EQ(service->forTest()
                .view(common::Context::background(), envelope("status", admin()))
                .broken_records.at(0)
                .code,
            "FIREWALL_TOO_LARGE");
}

TEST_F(ReconcileTest, AFailedUplinkSelectionGuardsAndSkipsThePass) {
  service->forTest().state().uplinkMap()["isp2"] = RuntimeUplink{"", "isp2", "vpn", "isp2", "", "wireguard"};
  service->forTest().state().serverMap().at("wg1").backup_uplink_ids = {"isp2"};
  pass();
  ASSERT_THAT(guardText, HasSubstr("10.8.0.2"));

  manager->listTunnels = [] { throw common::Error::prefixed("isp2: ", common::Error("VPN_STATE_INVALID")); };
  const int reconciles = manager->reconciles;
  const size_t before = runner->calls().size();
  ::testing::internal::CaptureStderr();
  service->forTest().reconcileTick(common::Context::background());
  const std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(logged, HasSubstr(" corporate uplink reconciliation failed: isp2: VPN_STATE_INVALID\n"));
  EXPECT_THAT(logged, Not(HasSubstr("network reconciliation")));
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
  EXPECT_THAT(guardText, HasSubstr("oifname \"wg1\" counter drop"));
  EXPECT_EQ(manager->reconciles, reconciles) << "no full pass after a failed selection";
  const auto calls = runner->callTexts();
  for (size_t i = before; i < calls.size(); ++i) {
    EXPECT_THAT(calls[i], Not(StartsWith("ip -N -j -4 route show table main"))) << "static routes untouched";
    EXPECT_THAT(calls[i], Not(StartsWith("conntrack")));
  }

  // The listing works again: the next tick puts the plans back.
  manager->listTunnels = nullptr;
  service->forTest().reconcileTick(common::Context::background());
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2"));
  EXPECT_EQ(manager->reconciles, reconciles + 1);
}

TEST_F(ReconcileTest, AFailedRollbackPassOfTheDeadlineTickIsLoggedAndGuarded) {
  common::SysTime clock{std::chrono::seconds(1'700'000'000)};
  service->forTest().routes() = newStaticRoutes(
      stateDir, StaticRouteDeps{runner.get(), [this] { return interfaces; }, [&clock] { return clock; }});
  pass();
  ASSERT_THAT(guardText, HasSubstr("10.8.0.2"));
  StaticRouteState changed = service->forTest().routes()->state();
  changed.pending = RoutePending{{}, 1'700'000'060};
  service->forTest().routes()->write(changed);
  const int reconciles = manager->reconciles;

  clock += 59s;
  service->forTest().routeDeadlineTick(common::Context::background());
  EXPECT_EQ(manager->reconciles, reconciles) << "not due yet";
  EXPECT_TRUE(service->forTest().routes()->state().pending);

  clock += 1s;
  runner->expect("ip", {"-N", "-j", "-4", "route", "show", "table", "main"})
      .fails(2, "RTNETLINK answers: Operation not permitted\n");
  ::testing::internal::CaptureStderr();
  service->forTest().routeDeadlineTick(common::Context::background());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  runner->verify();

  EXPECT_THAT(logged, HasSubstr(" corporate route rollback failed: ROUTES_READ_FAILED\n"));
  EXPECT_EQ(manager->reconciles, reconciles + 1);
  EXPECT_FALSE(service->forTest().routes()->state().pending)
      << "the change is undone before the kernel is read";
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
  EXPECT_THAT(guardText, HasSubstr("oifname \"wg1\" counter drop"));
}

TEST_F(ReconcileTest, TheDeadlineTickDoesNothingWithoutAnOverdueChange) {
  const size_t before = runner->calls().size();
  service->forTest().routeDeadlineTick(common::Context::background());
  EXPECT_EQ(runner->calls().size(), before);
  EXPECT_EQ(manager->reconciles, 0);
}

}  // namespace
}  // namespace vpngateway::testing

namespace vpngateway::testing {
namespace {

TEST(TickerTest, TicksThatFellDueDuringAPassWaitAsOne) {
  using namespace std::chrono_literals;
  const Ticker::Clock::time_point t0{};
  Ticker ticker(t0, 10s);
  EXPECT_EQ(ticker.next(), t0 + 10s);
  EXPECT_FALSE(ticker.take(t0 + 9s));
  EXPECT_TRUE(ticker.take(t0 + 10s));
  EXPECT_FALSE(ticker.take(t0 + 10s)) << "taken";
  // A pass from 10 s to 35 s: the ticks of 20 s and 30 s wait as one.
  EXPECT_TRUE(ticker.take(t0 + 35s));
  EXPECT_FALSE(ticker.take(t0 + 36s));
  EXPECT_EQ(ticker.next(), t0 + 40s) << "the grid stays";
  EXPECT_TRUE(ticker.take(t0 + 40s));
}

}  // namespace
}  // namespace vpngateway::testing
