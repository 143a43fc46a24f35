/*
 * Drives the routing code with listings written out as JSON and a fake command runner, so no test
 * touches a real kernel. The first tests take the steps one by one: a main-table listing is
 * selected into a path, the unreachable default is added, and the result is compared with what a
 * table and its rule show. Later ones run the rebuild and check the exact order of the commands,
 * since clients must not be led into a half-built table. The fixtures at the end keep one
 * ServerRoutes across several passes, because what a pass does depends on the signatures and paths
 * earlier calls left in it. There a shared event list takes firewall hooks and commands alike,
 * which makes their relative order testable.
 */
#include "vpngateway/reconcile/system_routes.h"

#include <algorithm>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "common/error.h"
#include "support/errors.h"
#include "support/fake_runner.h"

namespace {

using common::Context;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::Call;
using testsupport::FakeRunner;
using namespace vpngateway;

// wg0's table and rule priority.
const std::string kT = "24450";

using testsupport::codeOf;

// Parsing happens inside the helper, so a test that wraps it in codeOf sees the parser's errors as
// well as the selection's.
SystemPath selected(std::string_view listing, const std::string& device,
                    const std::set<std::string>* excluded) {
  return selectSystemRoutes(common::json::parseOne(listing), device, excluded);
}

// Takes raw text through parsedListing, which lets a test pass text that is no JSON and expect a
// plain false instead of an exception.
bool ruleHealthy(std::string_view rules, const std::string& serverName, const std::string& clientNetwork) {
  return systemRuleHealthy(awggateway::parsedListing(rules), serverName, clientNetwork);
}

// Keeps the order of the path, so an ElementsAre on the result checks the sorting along with the
// content.
std::vector<std::string> encoded(const SystemPath& path) {
  std::vector<std::string> out;
  for (const SystemRoute& r : path) out.push_back(common::json::encode(r));
  return out;
}

// A main table as iproute2 6.1 lists it: a default via 192.168.1.1 on eth0
// (metric 100), its link route with a preferred source, a route on the
// server's interface, one on lo, an unreachable and a broadcast route.
const char* kMain =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","metric":100,"flags":[]},)"
    R"({"dst":"10.8.0.0/24","dev":"wg0","protocol":"kernel","scope":"link","prefsrc":"10.8.0.1","flags":[]},)"
    R"({"dst":"127.0.0.0/8","dev":"lo","flags":[]},)"
    R"({"type":"unreachable","dst":"10.99.0.0/16","flags":[]},)"
    R"({"type":"broadcast","dst":"192.168.1.255","dev":"eth0","flags":[]},)"
    R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.5","flags":["linkdown"]}])";

const std::set<std::string> kServers = {"wg0"};

// Of the six routes of kMain three remain: wg0 is excluded, lo is skipped and the broadcast type
// is not mirrored. The order is that of the encoded text, in which digits sort before letters, so
// "default" comes after the prefixes. The "linkdown" flag is dropped.
TEST(SelectSystemRoutes, ImplicitUplinkKeepsEveryDeviceButServersAndLo) {
  SystemPath path = selected(kMain, "", &kServers);
  EXPECT_THAT(
      encoded(path),
      ElementsAre(R"({"dst":"10.99.0.0/16","type":"unreachable"})",
                  R"({"dst":"192.168.1.0/24","type":"unicast","dev":"eth0","prefsrc":"192.168.1.5"})",
                  R"({"dst":"default","type":"unicast","dev":"eth0","gateway":"192.168.1.1","metric":100})"));
  // The unreachable route names no device, so it adds nothing to the egress devices.
  EXPECT_THAT(routeDevices(path), ElementsAre("eth0"));
}

// No route of kMain leaves through eth1, so both eth0 routes fall away. The unreachable one stays
// because the device limit applies to unicast routes; a client network could otherwise reach a
// range the host has closed.
TEST(SelectSystemRoutes, AnUplinkInterfaceKeepsOnlyItsUnicastRoutes) {
  SystemPath path = selected(kMain, "eth1", &kServers);
  EXPECT_THAT(encoded(path), ElementsAre(R"({"dst":"10.99.0.0/16","type":"unreachable"})"));
  EXPECT_THAT(routeDevices(path), IsEmpty());
}

// The same route is refused or passed over depending on the device argument. With no device every
// unicast route counts, so the selection must throw rather than mirror a route it cannot express.
TEST(SelectSystemRoutes, MultipathRoutes) {
  const char* multipath =
      R"([{"dst":"default","flags":[],"nexthops":[{"gateway":"192.168.1.2","dev":"eth0","weight":1,"flags":[]},)"
      R"({"gateway":"192.168.2.2","dev":"eth1","weight":1,"flags":[]}]}])";
  EXPECT_EQ(codeOf([&] { selected(multipath, "", &kServers); }), "SYSTEM_ROUTE_MULTIPATH_UNSUPPORTED");
  // The route names no device, so an uplink interface passes it by.
  EXPECT_THAT(selected(multipath, "eth0", &kServers), IsEmpty());
}

// Checks what is rewritten on the way in: a bare host address gains "/32", "onlink" survives while
// "pervasive" does not, and the local and multicast types are left out. The two routes without a
// device are accepted because their types need none.
TEST(SelectSystemRoutes, NormalisesAndRefuses) {
  SystemPath path = selected(
      R"([{"dst":"203.0.113.7","dev":"eth0","gateway":"192.168.1.1","flags":["onlink","pervasive"]},)"
      R"({"type":"blackhole","dst":"10.66.0.0/16"},{"type":"prohibit","dst":"10.67.0.0/16","metric":5},)"
      R"({"type":"local","dst":"192.168.1.5","dev":"eth0"},{"type":"multicast","dst":"224.0.0.0/4","dev":"eth0"}])",
      "", nullptr);
  EXPECT_THAT(
      encoded(path),
      ElementsAre(
          R"({"dst":"10.66.0.0/16","type":"blackhole"})",
          R"({"dst":"10.67.0.0/16","type":"prohibit","metric":5})",
          R"({"dst":"203.0.113.7/32","type":"unicast","dev":"eth0","gateway":"192.168.1.1","flags":["onlink"]})"));

  struct Case {
    const char* name;
    const char* listing;
    const char* code;
  };
  const Case cases[] = {
      {"device outside the pattern", R"([{"dst":"default","dev":"eth0 x","gateway":"192.168.1.1"}])",
       "SYSTEM_ROUTE_INVALID"},
      {"unicast without a device", R"([{"dst":"10.1.0.0/16"}])", "SYSTEM_ROUTE_INVALID"},
      {"unreachable on an odd device", R"([{"type":"unreachable","dst":"10.1.0.0/16","dev":"-x"}])",
       "SYSTEM_ROUTE_INVALID"},
      {"IPv6 destination", R"([{"dst":"fd00::/64","dev":"eth0"}])", "SYSTEM_ROUTE_INVALID"},
      {"no destination", R"([{"dev":"eth0"}])", "SYSTEM_ROUTE_INVALID"},
      {"IPv6 gateway", R"([{"dst":"default","dev":"eth0","gateway":"fe80::1"}])", "SYSTEM_ROUTE_INVALID"},
      {"bad source", R"([{"dst":"10.1.0.0/16","dev":"eth0","prefsrc":"10.1.0.01"}])", "SYSTEM_ROUTE_INVALID"},
      {"negative metric", R"([{"dst":"10.1.0.0/16","dev":"eth0","metric":-1}])", "SYSTEM_ROUTE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { selected(c.listing, "", nullptr); }), c.code);
  }
  // A member of the wrong JSON type fails in the decoder, before the route checks, so the error is
  // the decoder's and not SYSTEM_ROUTE_INVALID.
  EXPECT_THAT(codeOf([] { selected(R"([{"dst":"default","metric":"x"}])", "", nullptr); }),
              testing::StartsWith("json: cannot unmarshal"));
  EXPECT_THAT(codeOf([] { selected("[\n", "", nullptr); }), testing::StartsWith("json:"));
}

// The two defaults differ first in their type, and "unicast" sorts before "unreachable", so the
// fallback lands last. Its metric of 32767 against 100 makes the kernel prefer the real default
// while that one exists.
TEST(DesiredSystemRoutes, AddsTheUnreachableDefaultInOrder) {
  SystemPath path = selected(kMain, "", &kServers);
  EXPECT_THAT(
      encoded(desiredSystemRoutes(path)),
      ElementsAre(R"({"dst":"10.99.0.0/16","type":"unreachable"})",
                  R"({"dst":"192.168.1.0/24","type":"unicast","dev":"eth0","prefsrc":"192.168.1.5"})",
                  R"({"dst":"default","type":"unicast","dev":"eth0","gateway":"192.168.1.1","metric":100})",
                  R"({"dst":"default","type":"unreachable","metric":32767})"));
  // An empty path still gives a table with one route. Clients whose uplink has no usable route are
  // thereby stopped instead of falling through to the next rule.
  EXPECT_THAT(encoded(desiredSystemRoutes({})),
              ElementsAre(R"({"dst":"default","type":"unreachable","metric":32767})"));
}

const char* kRule =
    R"({"priority":24450,"src":"10.8.0.0","srclen":24,"iif":"wg0","iif_detached":null,"table":"24450"})";

// The accepted cases cover the spellings of one rule: source and length apart or as one prefix,
// the table as text or number, and a client network with a leading space or host bits set. The
// refused ones each change one thing: no rule, two equal rules, another prefix length, an
// unreadable network, no interface, another table, broken JSON. Two identical rules are unhealthy
// because exactly one may hold our priority.
TEST(SystemRuleHealthy, ExactlyOneRuleOfOurPriority) {
  std::string others =
      R"({"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"})";
  EXPECT_TRUE(ruleHealthy("[" + others + "," + kRule + "]", "wg0", "10.8.0.0/24"));
  EXPECT_TRUE(ruleHealthy("[" + std::string(kRule) + "]", "wg0", " 10.8.0.1/24"));
  EXPECT_TRUE(ruleHealthy(R"([{"priority":24450,"src":"10.8.0.0/24","iif":"wg0","table":24450}])", "wg0",
                          "10.8.0.0/24"));
  EXPECT_FALSE(ruleHealthy("[" + others + "]", "wg0", "10.8.0.0/24"));
  EXPECT_FALSE(ruleHealthy("[" + std::string(kRule) + "," + kRule + "]", "wg0", "10.8.0.0/24"));
  EXPECT_FALSE(ruleHealthy("[" + std::string(kRule) + "]", "wg0", "10.8.0.0/16"));
  // A network that cannot be parsed makes the check false; it does not throw.
  EXPECT_FALSE(ruleHealthy("[" + std::string(kRule) + "]", "wg0", "not a network"));
  EXPECT_FALSE(ruleHealthy(R"([{"priority":24450,"src":"10.8.0.0","srclen":24,"table":"24450"}])", "wg0",
                           "10.8.0.0/24"));
  EXPECT_FALSE(ruleHealthy(R"([{"priority":24450,"src":"10.8.0.0","srclen":24,"iif":"wg0","table":"main"}])",
                           "wg0", "10.8.0.0/24"));
  EXPECT_FALSE(ruleHealthy("[", "wg0", "10.8.0.0/24"));
}

// Table wg0 as the kernel lists it after a good rebuild from kMain.
const char* kTableHealthy =
    R"([{"type":"unreachable","dst":"10.99.0.0/16","protocol":"243","flags":[]},)"
    R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"243","scope":"link","prefsrc":"192.168.1.5","flags":[]},)"
    R"({"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"243","metric":100,"flags":[]},)"
    R"({"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])";

// Asks the health check about one table listing while the rule stays healthy, so a false result
// can only come from the table. The desired routes are always those of kMain.
bool pathsHealthy(const std::string& table, int exitCode = 0) {
  FakeRunner runner;
  // The reference is kept so that a failure can be added to the same scripted call, which then has
  // both an output and an exit code.
  auto& r = runner.allow("ip", {"-j", "-4", "route", "show", "table", kT}).output(table);
  if (exitCode != 0) r.fails(exitCode, "Error: ipv4: FIB table does not exist.\n");
  runner.allow("ip", {"-j", "-4", "rule", "show"}).output("[" + std::string(kRule) + "]");
  SystemPath desired = desiredSystemRoutes(selected(kMain, "", &kServers));
  return systemPathsHealthy(Context(), runner, "wg0", "10.8.0.0/24", desired);
}

TEST(SystemPathsHealthy, TheTableMustHoldExactlyTheDesiredRoutes) {
  // The listing carries protocol, scope and empty flags that the desired routes lack. Those
  // members are not part of the comparison, or no table read back from the kernel would ever
  // match.
  EXPECT_TRUE(pathsHealthy(kTableHealthy));
  std::string t = kTableHealthy;
  EXPECT_FALSE(pathsHealthy("[\n", 2));  // never had a route
  EXPECT_FALSE(pathsHealthy("[]"));
  // Cuts off the closing bracket to append a fifth route. A surplus route is as unhealthy as a
  // missing one, since it could carry clients somewhere the main table does not.
  EXPECT_FALSE(
      pathsHealthy(t.substr(0, t.size() - 1) + R"(,{"dst":"10.5.0.0/16","dev":"eth0","protocol":"243"}])"));
  // The offsets found in t hold for the fresh copy as well, because both have the same text.
  // Twelve characters cover the quoted name, the colon and 100.
  EXPECT_FALSE(
      pathsHealthy(std::string(kTableHealthy).replace(t.find("\"metric\":100"), 12, "\"metric\":50")));
  EXPECT_FALSE(pathsHealthy(std::string(kTableHealthy).replace(t.find("192.168.1.5"), 11, "192.168.1.6")));
}

TEST(ReconcileSystemPaths, HealthyRunsOnlyTheReadBack) {
  FakeRunner runner;
  runner.expect("ip", {"-j", "-4", "route", "show", "table", kT}).output(kTableHealthy);
  runner.expect("ip", {"-j", "-4", "rule", "show"}).output("[" + std::string(kRule) + "]");
  reconcileSystemPaths(Context(), runner, "wg0", "10.8.0.0/24", selected(kMain, "", &kServers));
}

// The rule is healthy from the start, so the empty first listing of the table is what sets off the
// rebuild. The second listing is the read-back after it.
TEST(ReconcileSystemPaths, RebuildsLinkRoutesBeforeGatewayRoutesThenTheRule) {
  FakeRunner runner;
  int listings = 0;
  runner.allow("ip", {"-j", "-4", "route", "show", "table", kT}).with([&](const Call&) {
    common::CommandResult r;
    r.exitCode = 0;
    r.output = ++listings == 1 ? "[]" : kTableHealthy;
    return r;
  });
  runner.allow("ip", {"-j", "-4", "rule", "show"}).output("[" + std::string(kRule) + "]");
  int ruleDeletes = 0;
  // Answers everything that is not a listing. Deletion repeats until ip reports a failure, so this
  // handler has to fail at some point for the loop to end.
  runner.otherwise([&](const Call& call) {
    common::CommandResult r;
    r.exitCode = 0;
    // Two rules of our priority: ours and a stranger's; the third delete finds none.
    if (call.text() == "ip -4 rule del priority " + kT && ++ruleDeletes > 2) {
      r.exitCode = 2;
      r.error = common::Error("exit status 2");
    }
    return r;
  });
  reconcileSystemPaths(Context(), runner, "wg0", "10.8.0.9/24", selected(kMain, "", &kServers));
  std::vector<std::string> changes;
  // Listings change nothing and are left out, so that the expectation holds the modifying commands
  // alone.
  for (const std::string& text : runner.callTexts()) {
    if (!text.starts_with("ip -j")) changes.push_back(text);
  }
  EXPECT_THAT(
      changes,
      ElementsAre("ip -4 rule del priority " + kT, "ip -4 rule del priority " + kT,
                  "ip -4 rule del priority " + kT, "ip -4 route flush table " + kT,
                  "ip -4 route replace unreachable default metric 32767 protocol 243 table " + kT,
                  "ip -4 route replace unreachable 10.99.0.0/16 protocol 243 table " + kT,
                  "ip -4 route replace 192.168.1.0/24 dev eth0 src 192.168.1.5 protocol 243 table " + kT,
                  "ip -4 route replace default via 192.168.1.1 dev eth0 metric 100 protocol 243 table " + kT,
                  "ip -4 rule add priority " + kT + " from 10.8.0.0/24 iif wg0 lookup " + kT));
}

// Each case fails at one stage of the rebuild: a route, the rule, or the final check. In the first
// two the table would read back healthy, so the error must come from the failed command itself.
TEST(ReconcileSystemPaths, Failures) {
  struct Case {
    const char* name;
    std::string failing;  // call text prefix that fails
    bool healthyAfter;
    const char* code;
  };
  // The prefix "-" matches no command, as they all begin with "ip". In that case every command
  // succeeds and only the second listing, still empty, gives the failure away.
  const Case cases[] = {
      {"a route", "ip -4 route replace 192.168.1.0/24", true,
       "SYSTEM_ROUTE_APPLY_FAILED: RUNTIME_COMMAND_FAILED"},
      {"the rule", "ip -4 rule add", true, "RUNTIME_COMMAND_FAILED"},
      {"the read-back", "-", false, "SYSTEM_ROUTE_READBACK_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    int listings = 0;
    runner.allow("ip", {"-j", "-4", "route", "show", "table", kT}).with([&](const Call&) {
      common::CommandResult r;
      r.exitCode = 0;
      // The first listing is empty in every case, which makes sure a rebuild is started at all.
      r.output = ++listings > 1 && c.healthyAfter ? kTableHealthy : "[]";
      return r;
    });
    runner.allow("ip", {"-j", "-4", "rule", "show"}).output("[" + std::string(kRule) + "]");
    runner.otherwise([&](const Call& call) {
      common::CommandResult r;
      r.exitCode = 0;
      // Rule deletion fails at once here, which the rebuild takes as "no rule left" and not as an
      // error.
      if (call.text().starts_with(c.failing) || call.text().starts_with("ip -4 rule del")) {
        r.exitCode = 2;
        r.error = common::Error("exit status 2");
      }
      return r;
    });
    try {
      reconcileSystemPaths(Context(), runner, "wg0", "10.8.0.0/24", selected(kMain, "", &kServers));
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      // text() gives the whole message with its prefix, while codeIs also finds the inner code.
      // Callers can thus test for RUNTIME_COMMAND_FAILED whether a route or the rule failed.
      EXPECT_EQ(e.text(), c.code);
      if (std::string(c.name) == "a route") {
        EXPECT_TRUE(common::codeIs(e, "RUNTIME_COMMAND_FAILED"));
        // After a failed route the rule must stay out, or clients would be sent into an incomplete
        // table.
        for (const std::string& text : runner.callTexts()) EXPECT_FALSE(text.starts_with("ip -4 rule add"));
      }
    }
  }
  FakeRunner none;
  // An IPv6 client network is turned down before the first command, so the existing rule and table
  // are left untouched.
  EXPECT_EQ(codeOf([&] { reconcileSystemPaths(Context(), none, "wg0", "fd00::/64", {}); }),
            "VPN_SERVER_NETWORK_INVALID");
  EXPECT_TRUE(none.calls().empty());
}

// One enabled server wg0. An empty uplinkId stands for the implicit uplink, and any other id needs
// an entry in uplinks added by the test.
policy::PlanState stateWith(const std::string& uplinkId) {
  policy::PlanState st;
  st.servers["wg0"].client_network = "10.8.0.0/24";
  st.servers["wg0"].uplink_id = uplinkId;
  st.servers["wg0"].enabled = true;
  return st;
}

// The path map is keyed by uplink, not by server, and a key appears only for uplinks that follow
// the main table.
TEST(LoadSystemPaths, OneListingOfTheMainTable) {
  {
    SCOPED_TRACE("implicit uplink");
    FakeRunner runner;
    runner.expect("ip", {"-j", "-4", "route", "show", "table", "main"}).output(kMain);
    auto paths = loadSystemPaths(Context(), runner, stateWith(""));
    ASSERT_EQ(paths.size(), 1u);
    // Three routes and not four: wg0 is a server of this state, so its own link route is excluded.
    EXPECT_EQ(paths.at("").size(), 3u);
    EXPECT_TRUE(runner.calls()[0].stdoutOnly);
  }
  {
    SCOPED_TRACE("a stored system uplink with an interface, and one routed by its own table");
    FakeRunner runner;
    runner.expect("ip", {"-j", "-4", "route", "show", "table", "main"}).output(kMain);
    policy::PlanState st = stateWith("isp");
    // Bound to eth1, which has no route in kMain, so this path keeps just the unreachable route.
    // The uplink next to it has routing "table" and gets no entry.
    st.uplinks["isp"] =
        policy::PlanUplink{.routing = "system", .kind = "interface", .interface = "eth1", .gateway = ""};
    st.uplinks["vpn"] =
        policy::PlanUplink{.routing = "table", .kind = "interface", .interface = "eth2", .gateway = ""};
    auto paths = loadSystemPaths(Context(), runner, st);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_THAT(encoded(paths.at("isp")), ElementsAre(R"({"dst":"10.99.0.0/16","type":"unreachable"})"));
  }
  {
    SCOPED_TRACE("nothing system-routed: no listing");
    // Nothing is scripted on this runner, as the main table must not be read when no uplink needs
    // it.
    FakeRunner runner;
    policy::PlanState st = stateWith("vpn");
    st.uplinks["vpn"] =
        policy::PlanUplink{.routing = "table", .kind = "interface", .interface = "eth2", .gateway = ""};
    EXPECT_TRUE(loadSystemPaths(Context(), runner, st).empty());
  }
  {
    SCOPED_TRACE("a failed listing");
    FakeRunner runner;
    runner.expect("ip", {"-j", "-4", "route", "show", "table", "main"}).fails(1);
    // The runner's own error comes through unwrapped, with no code of this module in front.
    EXPECT_EQ(codeOf([&] { loadSystemPaths(Context(), runner, stateWith("")); }), "exit status 1");
  }
}

const std::vector<std::string> kAllTables = {"-j", "-4", "route", "show", "table", "all"};
const std::string kAllTablesText = "ip -j -4 route show table all";

// A table's listing as the listing of all tables shows it: every route
// names its table.
std::string inTable(const std::string& listing, const std::string& table) {
  common::json::Value routes = common::json::parseOne(listing);
  // The table is written as text. A pass reads all tables at once and has to tell the routes of
  // one server from another's by this member.
  for (common::json::Value& r : routes) r["table"] = table;
  return common::json::encodeValue(routes);
}

// The per-server pass, with a scripted kernel.
class ServerRoutesTest : public testing::Test {
 protected:
  // The callbacks capture the fixture and read its members at call time, so a test may change
  // eth1Index between passes. Any interface but eth1 has index 0, meaning it does not exist.
  ServerRoutesTest()
      : routes(
            runner, [this](std::string_view m) { logged.emplace_back(m); },
            [this](const std::string& name) { return name == "eth1" ? eth1Index : 0u; }) {
    // The hooks write to the same list as the commands, which shows whether the guard came before
    // the first change and the full table after the last.
    hooks.guard = [this](const Context&) { events.push_back("guard"); };
    hooks.restore = [this](const Context&) { events.push_back("restore"); };
    // Receives the calls no test has scripted. Scripted listings therefore leave no trace in
    // events, while an unexpected listing would show up there and break the expectation.
    runner.otherwise([this](const Call& call) {
      events.push_back(call.text());
      common::CommandResult r;
      r.exitCode = 0;
      // Failing the first delete makes every rebuild show exactly one "rule del".
      if (call.text().starts_with("ip -4 rule del")) {  // no rule left to delete
        r.exitCode = 2;
        r.error = common::Error("exit status 2");
      }
      return r;
    });
  }

  policy::PlanState interfaceState() {
    policy::PlanState st = stateWith("isp");
    st.uplinks["isp"] = policy::PlanUplink{
        .routing = "table", .kind = "interface", .interface = "eth1", .gateway = "192.168.2.1"};
    return st;
  }

  // wg0's table as its own listing shows it (the read-backs) and as the
  // pass's listing of all tables does, and the rules.
  void kernelHolds(const std::string& table, const std::string& rules) {
    // The two route listings must describe the same table: the pass decides by the one of all
    // tables, and a rebuild verifies itself with the one of wg0's table.
    runner.allow("ip", {"-j", "-4", "route", "show", "table", kT}).output(table);
    runner.allow("ip", kAllTables).output(inTable(table, kT));
    runner.allow("ip", {"-j", "-4", "rule", "show"}).output(rules);
  }

  // The `ip -j` listings among the calls from the first'th on.
  std::vector<std::string> listingsFrom(size_t first) const {
    std::vector<std::string> out;
    std::vector<std::string> texts = runner.callTexts();
    for (size_t i = first; i < texts.size(); ++i) {
      if (texts[i].starts_with("ip -j")) out.push_back(texts[i]);
    }
    return out;
  }

  FakeRunner runner;
  std::vector<std::string> logged;
  std::vector<std::string> events;
  unsigned eth1Index = 7;
  FirewallHooks hooks;
  // Declared last because its constructor takes the runner, which has to exist by then.
  ServerRoutes routes;
};

const char* kInterfaceTable =
    R"([{"dst":"default","gateway":"192.168.2.1","dev":"eth1","protocol":"243","flags":[]},)"
    R"({"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])";

// The kernel looks healthy from the beginning, yet the first pass builds: without a stored
// signature the table cannot be known to match this uplink. The guard is not called on this path.
TEST_F(ServerRoutesTest, InterfaceUplinkBuildsOnceThenOnlyChecks) {
  kernelHolds(kInterfaceTable, "[" + std::string(kRule) + "]");
  routes.reconcileServers(Context(), interfaceState(), hooks);
  EXPECT_THAT(
      events,
      ElementsAre("ip -4 rule del priority " + kT, "ip -4 route flush table " + kT, "ip link show dev eth1",
                  "ip -4 route replace default via 192.168.2.1 dev eth1 protocol 243 table " + kT,
                  "ip -4 route replace unreachable default metric 32767 protocol 243 table " + kT,
                  "ip -4 rule add priority " + kT + " from 10.8.0.0/24 iif wg0 lookup " + kT));
  EXPECT_THAT(logged, ElementsAre("corporate route reconciled: server=wg0"));
  // The signature joins interface index, client network, interface, gateway and enabled state. The
  // index is in it because a recreated interface keeps its name but loses its routes.
  EXPECT_EQ(routes.routeSignatures().at("wg0"), "7|10.8.0.0/24|eth1|192.168.2.1|true");

  // Unchanged and healthy: the two listings only.
  events.clear();
  routes.reconcileServers(Context(), interfaceState(), hooks);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(logged.size(), 1u);

  // The interface came back with a new index: rebuilt.
  eth1Index = 9;
  routes.reconcileServers(Context(), interfaceState(), hooks);
  EXPECT_EQ(events.size(), 6u);
  EXPECT_EQ(routes.routeSignatures().at("wg0"), "9|10.8.0.0/24|eth1|192.168.2.1|true");
}

// The signature is stored and the log line written after a successful read-back. With neither
// present, the next pass tries the server again.
TEST_F(ServerRoutesTest, UnhealthyTableIsRebuiltAndAReadBackFailureGuards) {
  // The kernel never shows the rule: rebuilt, then the read-back fails.
  kernelHolds(kInterfaceTable, "[]");
  EXPECT_EQ(codeOf([&] { routes.reconcileServers(Context(), interfaceState(), hooks); }),
            "ROUTE_READBACK_FAILED");
  EXPECT_EQ(events.back(), "guard");
  EXPECT_TRUE(routes.routeSignatures().empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(ServerRoutesTest, RouteErrorGuardsAndIsReturned) {
  kernelHolds(kInterfaceTable, "[" + std::string(kRule) + "]");
  // The guard itself fails here. The caller must still get the routing error that ended the pass,
  // not the guard's.
  hooks.guard = [this](const Context&) {
    events.push_back("guard");
    throw common::Error("FIREWALL_CHECK_FAILED");
  };
  policy::PlanState st = interfaceState();
  st.uplinks["isp"].gateway = "fe80::1";
  EXPECT_EQ(codeOf([&] { routes.reconcileServers(Context(), st, hooks); }), "AWG_GATEWAY_EGRESS_INVALID");
  EXPECT_EQ(events.back(), "guard");
}

TEST_F(ServerRoutesTest, DisabledServerIsTakenOutOnceAndRemovalForgets) {
  policy::PlanState st = stateWith("");
  st.servers["wg0"].enabled = false;
  routes.reconcileServers(Context(), st, hooks);
  EXPECT_THAT(events, ElementsAre("ip -4 rule del priority " + kT, "ip -4 route flush table " + kT));
  EXPECT_EQ(routes.routeSignatures().at("wg0"), "0|10.8.0.0/24|||false");
  events.clear();
  routes.reconcileServers(Context(), st, hooks);
  EXPECT_THAT(events, IsEmpty());

  routes.removeServer(Context(), "wg0", "10.8.0.0/24");
  EXPECT_THAT(events, ElementsAre("ip -4 rule del priority " + kT, "ip -4 route flush table " + kT));
  EXPECT_TRUE(routes.routeSignatures().empty());
}

TEST_F(ServerRoutesTest, RemovalByNameTakesOnlyOurRuleAndReadsTheRulesBack) {
  // Another daemon's rule of wg0's priority, and one of ours that would not go.
  const std::string foreign =
      R"({"priority":)" + kT + R"(,"src":"all","iif":"eth9","table":")" + kT + R"("})";
  struct Case {
    const char* name;
    std::optional<std::string> rules;  // nothing: the listing fails
    const char* code;
  };
  const std::vector<Case> cases = {
      {"gone", "[]", ""},
      {"another interface's rule stays", "[" + foreign + "]", ""},
      {"still listed", "[" + std::string(kRule) + "]", "ROUTE_READBACK_FAILED"},
      {"the rules unread", std::nullopt, "ROUTE_READBACK_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner kernel;
    ServerRoutes byName(kernel);
    // The client network is unknown, so the rule is picked by priority, interface and table.
    // Priority alone would also take the other daemon's rule. The first delete succeeds and the
    // second fails, which ends the loop.
    kernel.expect("ip", {"-4", "rule", "del", "priority", kT, "iif", "wg0", "lookup", kT});
    kernel.expect("ip", {"-4", "rule", "del", "priority", kT, "iif", "wg0", "lookup", kT}).fails(2);
    kernel.expect("ip", {"-4", "route", "flush", "table", kT});
    if (c.rules) {
      kernel.expect("ip", {"-j", "-4", "rule", "show"}).output(*c.rules);
    } else {
      // Unreadable rules count as a failed removal, because nothing then shows that the rule is
      // gone.
      kernel.expect("ip", {"-j", "-4", "rule", "show"}).fails(1);
    }
    EXPECT_EQ(codeOf([&] { byName.removeServerByName(Context(), "wg0"); }), c.code);
  }
  // The name is checked before it goes into a command, so the fixture's runner sees no call.
  EXPECT_EQ(codeOf([&] { routes.removeServerByName(Context(), "wg0;x"); }), "INVALID_SERVER");
  EXPECT_THAT(events, IsEmpty());
}

TEST_F(ServerRoutesTest, SystemPathRebuiltUnderTheGuardThenTheFullTable) {
  runner.expect("ip", {"-j", "-4", "route", "show", "table", "main"}).output(kMain);
  routes.loadSystemPaths(Context(), stateWith(""));
  EXPECT_THAT(routes.systemEgress(), testing::Contains(testing::Pair("", ElementsAre("eth0"))));

  // The kernel holds the rebuilt table from the rebuild's read-back on.
  int listings = 0;
  runner.allow("ip", {"-j", "-4", "route", "show", "table", kT}).with([&](const Call&) {
    common::CommandResult r;
    r.exitCode = 0;
    r.output = ++listings == 1 ? "[]" : kTableHealthy;  // the rebuild's own check, then its read-back
    return r;
  });
  runner.allow("ip", kAllTables).with([&](const Call&) {
    common::CommandResult r;
    r.exitCode = 0;
    r.output = listings == 0 ? "[]" : inTable(kTableHealthy, kT);
    return r;
  });
  runner.allow("ip", {"-j", "-4", "rule", "show"}).output("[" + std::string(kRule) + "]");
  // Leaves out the main table listing made by loadSystemPaths, so the indexes start with the pass
  // itself.
  const size_t before = runner.calls().size();
  routes.reconcileServers(Context(), stateWith(""), hooks);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "guard");
  EXPECT_EQ(events.back(), "restore");
  EXPECT_EQ(events[events.size() - 2],
            "ip -4 rule add priority " + kT + " from 10.8.0.0/24 iif wg0 lookup " + kT);
  // A server on a system path stores no signature; each pass judges it by the health of its table
  // and rule.
  EXPECT_TRUE(routes.routeSignatures().empty());
  // Three pairs: the pass's shared listings, the check the rebuild makes before changing anything,
  // and its read-back.
  EXPECT_THAT(listingsFrom(before),
              ElementsAre(kAllTablesText, "ip -j -4 rule show", "ip -j -4 route show table " + kT,
                          "ip -j -4 rule show", "ip -j -4 route show table " + kT, "ip -j -4 rule show"));

  // Healthy now: no guard, nothing run but the pass's two listings.
  events.clear();
  const size_t second = runner.calls().size();
  routes.reconcileServers(Context(), stateWith(""), hooks);
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(listingsFrom(second), ElementsAre(kAllTablesText, "ip -j -4 rule show"));
}

// The first load fills the paths so that the second has something to lose. A failed load must not
// leave the old routes in place for a later pass to apply. A list with a single next hop is
// refused as well.
TEST_F(ServerRoutesTest, MultipathMainTableFailsTheLoadAndEmptiesThePaths) {
  runner.expect("ip", {"-j", "-4", "route", "show", "table", "main"}).output(kMain);
  routes.loadSystemPaths(Context(), stateWith(""));
  runner.expect("ip", {"-j", "-4", "route", "show", "table", "main"})
      .output(R"([{"dst":"default","flags":[],"nexthops":[{"gateway":"192.168.1.2","dev":"eth0"}]}])");
  EXPECT_EQ(codeOf([&] { routes.loadSystemPaths(Context(), stateWith("")); }),
            "SYSTEM_ROUTE_MULTIPATH_UNSUPPORTED");
  EXPECT_TRUE(routes.systemPaths().empty());
}

// Many servers over a small scripted kernel: the even ones on the system
// path (over an empty main table), the odd ones on the uplink isp (eth1).
// Each table is healthy, and so is each rule unless it is in missingRules;
// a rule added by a rebuild is there from then on.
class ManyServers : public ServerRoutesTest {
 protected:
  // Runs after the base constructor, so calls without a script, listings included, are now
  // answered by kernel().
  ManyServers() {
    runner.otherwise([this](const Call& call) { return kernel(call); });
  }

  policy::PlanState servers(int n) {
    policy::PlanState st;
    st.uplinks["isp"] = policy::PlanUplink{
        .routing = "table", .kind = "interface", .interface = "eth1", .gateway = "192.168.2.1"};
    std::set<uint32_t> tables;
    for (int i = 0; i < n; ++i) {
      const std::string id = "s" + std::to_string(i);
      // Table numbers are derived from names and could collide. kernel() finds a server by its
      // table, so a shared number would make its answers ambiguous.
      EXPECT_TRUE(tables.insert(awggateway::ClientRouteTable(id)).second) << id << " shares a table";
      policy::PlanServer& server = st.servers[id];
      server.client_network = "10." + std::to_string(i) + ".0.0/24";
      server.uplink_id = i % 2 == 0 ? "" : "isp";
      server.enabled = true;
    }
    return st;
  }

  static std::string tableOf(const std::string& id) {
    return std::to_string(awggateway::ClientRouteTable(id));
  }
  static bool onSystemPath(const policy::PlanServer& server) { return server.uplink_id.empty(); }

  // These tests load no system paths, so a system-routed server is to have nothing but the
  // unreachable default.
  std::string healthyTable(const policy::PlanServer& server) const {
    return onSystemPath(server)
               ? R"([{"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])"
               : kInterfaceTable;
  }

  std::optional<common::CommandResult> kernel(const Call& call) {
    common::CommandResult r;
    r.exitCode = 0;
    const std::string text = call.text();
    if (text == kAllTablesText) {
      std::string all;
      for (const auto& [id, server] : state.servers) {
        std::string table = inTable(healthyTable(server), tableOf(id));
        // Strips the brackets of each table's array and joins the contents with commas into one
        // list, as a listing of all tables would give.
        all += (all.empty() ? "" : ",") + table.substr(1, table.size() - 2);
      }
      r.output = "[" + all + "]";
    } else if (text == "ip -j -4 rule show") {
      std::string rules;
      for (const auto& [id, server] : state.servers) {
        if (missingRules.count(id)) continue;
        const std::string& net = server.client_network;
        // The length of 24 is fixed and fits the networks that servers() hands out.
        rules += (rules.empty() ? "" : ",") +
                 (R"({"priority":)" + tableOf(id) + R"(,"src":")" + net.substr(0, net.find('/')) +
                  R"(","srclen":24,"iif":")" + id + R"(","table":")" + tableOf(id) + R"("})");
      }
      r.output = "[" + rules + "]";
    } else if (text.starts_with("ip -j -4 route show table ")) {
      for (const auto& [id, server] : state.servers) {
        // The space before the number keeps a table from matching one that merely ends in the same
        // digits.
        if (text.ends_with(" " + tableOf(id))) r.output = healthyTable(server);
      }
    } else {
      events.push_back(text);
      if (text.starts_with("ip -4 rule del")) {
        r.exitCode = 2;
        r.error = common::Error("exit status 2");
      }
      // Adding the rule makes it visible to the next listing; without this the read-back after a
      // rebuild would fail.
      for (const auto& [id, server] : state.servers) {
        if (text.starts_with("ip -4 rule add priority " + tableOf(id) + " ")) missingRules.erase(id);
      }
    }
    return r;
  }

  // The calls that changed something, by server.
  std::set<std::string> rebuilt() const {
    // Adding the rule is the last command of a rebuild, so a server counts once its routes have
    // gone through.
    std::set<std::string> out;
    for (const std::string& e : events) {
      for (const auto& [id, server] : state.servers) {
        if (e.starts_with("ip -4 rule add priority " + tableOf(id) + " ")) out.insert(id);
      }
    }
    return out;
  }

  // kernel() answers from this state, so a test must set it before the pass and hand the same
  // state to reconcileServers.
  policy::PlanState state;
  std::set<std::string> missingRules;
};

TEST_F(ManyServers, AHealthyPassListsRoutesAndRulesOnceWhateverTheCount) {
  for (int n : {2, 40}) {
    SCOPED_TRACE(n);
    state = servers(n);
    routes.forgetRouteSignatures();
    routes.reconcileServers(Context(), state, hooks);  // builds the uplink's servers
    EXPECT_EQ(rebuilt().size(), size_t(n / 2));
    events.clear();
    const size_t before = runner.calls().size();
    routes.reconcileServers(Context(), state, hooks);
    EXPECT_THAT(listingsFrom(before), ElementsAre(kAllTablesText, "ip -j -4 rule show"));
    EXPECT_THAT(events, IsEmpty());
  }
}

// The shared listings are dropped once a pass changes the kernel, so the next server has to fetch
// new ones. Both lost servers are followed by others; after a loss at s5, the last one, there
// would be no further listing to see.
TEST_F(ManyServers, ARuleLostByOneServerIsRebuiltAndLaterChecksListAgain) {
  state = servers(6);
  routes.reconcileServers(Context(), state, hooks);
  for (const char* lost : {"s3", "s2"}) {  // on the uplink, then on the system path
    SCOPED_TRACE(lost);
    missingRules = {lost};
    events.clear();
    const size_t before = runner.calls().size();
    routes.reconcileServers(Context(), state, hooks);
    EXPECT_THAT(rebuilt(), ElementsAre(lost));
    // Only the rebuild on the system path runs under the guard.
    EXPECT_EQ(std::count(events.begin(), events.end(), "guard"), std::string(lost) == "s2" ? 1 : 0);
    // The rebuild reads its own table back; the checks after it list afresh.
    std::vector<std::string> expected = {kAllTablesText, "ip -j -4 rule show"};
    if (std::string(lost) == "s2") {  // the rebuild's own check first
      expected.insert(expected.end(), {"ip -j -4 route show table " + tableOf(lost), "ip -j -4 rule show"});
    }
    expected.insert(expected.end(), {"ip -j -4 route show table " + tableOf(lost), "ip -j -4 rule show",
                                     kAllTablesText, "ip -j -4 rule show"});
    EXPECT_EQ(listingsFrom(before), expected);
    EXPECT_TRUE(missingRules.empty());
  }
}

TEST_F(ManyServers, AListingThatFailsOrIsNoJSONCountsAsUnhealthy) {
  struct Case {
    const char* name;
    std::vector<std::string> listing;
    int exit;
    const char* output;
  };
  const Case cases[] = {
      {"routes: the listing fails", kAllTables, 2, "[\n"},
      {"routes: no JSON", kAllTables, 0, "[{\"dst\":"},
      {"routes: no list", kAllTables, 0, R"({"dst":"default"})"},
      {"routes: an element no object", kAllTables, 0, R"([1])"},
      {"rules: the listing fails", {"-j", "-4", "rule", "show"}, 1, ""},
      {"rules: no JSON", {"-j", "-4", "rule", "show"}, 0, "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* server : {"s0", "s1"}) {  // on the system path, on the uplink
      SCOPED_TRACE(server);
      state = servers(2);
      // One server is left, so that the events of the pass belong to it alone.
      std::erase_if(state.servers, [&](const auto& s) { return s.first != server; });
      routes.forgetRouteSignatures();
      // Stores the current signature of s1, so that the rebuild below can come from nothing but
      // the broken listing.
      routes.reconcileServers(Context(), state, hooks);
      // Only the pass's own listing is broken: the rebuild reads the kernel healthy.
      auto& broken = runner.expect("ip", c.listing).output(c.output);
      if (c.exit != 0) broken.fails(c.exit, "Dump terminated\n");
      events.clear();
      routes.reconcileServers(Context(), state, hooks);
      // Confirms that the pass did ask for the broken listing; otherwise the case would prove
      // nothing.
      runner.verify();
      if (std::string(server) == "s0") {
        // The guard goes up on the pass's verdict, but the rebuild checks again for itself, finds
        // table and rule healthy and runs no command. The interface path has no such second check
        // and rebuilds in full.
        EXPECT_THAT(events, ElementsAre("guard", "restore"));
      } else {
        EXPECT_THAT(rebuilt(), ElementsAre(server));
      }
    }
  }
}

}  // namespace
