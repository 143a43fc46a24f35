/*
 * Checks source routing and the listing parsers against a fake command runner, so no real `ip` is
 * run. The reconcile tests compare the commands issued, their order and the error codes thrown.
 * The health tests feed printed listings through a helper that asks the question twice, once on
 * the table's own listing and once on a snapshot of all tables, and demands the same answer. The
 * remaining tests cover the JSON readers and the grouping of the snapshot directly.
 */
#include "awggateway/source_routing.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/ip_listing.h"
#include "common/error.h"
#include "common/json.h"
#include "support/errors.h"
#include "support/fake_runner.h"

namespace {

using awggateway::ClientRouteHealthy;
using awggateway::ClientRouteTable;
using awggateway::networkPrefix;
using awggateway::reconcileRoute;
using awggateway::ServerRoute;
using common::Context;
using testing::ElementsAre;
using testsupport::FakeRunner;

// wg0 gives table 24450 (SHA-256 "wg0" begins 0x6b 0x6a... mod 10000 + 20000).
constexpr const char* kTable = "24450";

// The result of a command that worked; handlers answering for arbitrary commands start from it.
common::CommandResult success() {
  common::CommandResult r;
  r.exitCode = 0;
  return r;
}

using testsupport::codeOf;

// Fixed numbers pin the derivation: if it changed, rules and tables already installed under the
// old numbers would no longer be found.
TEST(ClientRouteTable, DerivedFromTheNameDigest) {
  EXPECT_EQ(ClientRouteTable("wg0"), 24450u);
  EXPECT_EQ(ClientRouteTable("office"), 23747u);
  EXPECT_EQ(ClientRouteTable("a"), 21863u);
  EXPECT_EQ(awggateway::routePriority("office"), ClientRouteTable("office"));
  // Names of various shapes must stay within 20000 to 29999 and give the same number on a second
  // call.
  for (std::string name : {"", "x", "a-very-long-nm", "wg1", "srv.2"}) {
    uint32_t t = ClientRouteTable(name);
    EXPECT_GE(t, 20000u);
    EXPECT_LT(t, 30000u);
    EXPECT_EQ(t, ClientRouteTable(name));
  }
}

TEST(NetworkPrefix, CanonicalIPv4NetworksOnly) {
  // Surrounding white space is trimmed and the host bits are cleared, .9 becoming .0.
  EXPECT_EQ(networkPrefix(" 10.8.0.9/24\n"), "10.8.0.0/24");
  // The mapped form has 96 leading bits that are dropped, so /120 becomes /24.
  EXPECT_EQ(networkPrefix("::ffff:10.8.0.9/120"), "10.8.0.0/24");
  // With all 32 bits in the mask the host address stays as it is.
  EXPECT_EQ(networkPrefix("192.168.7.1/32"), "192.168.7.1/32");
  // Rejected here are a missing length, a true IPv6 network, a length above 32, an octet with a
  // leading zero and trailing text, among others.
  for (std::string bad : {"", "10.8.0.0", "fd00::/64", "10.8.0.0/33", "010.8.0.0/24", "10.8.0.0/24 x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(codeOf([&] { networkPrefix(bad); }), "VPN_SERVER_NETWORK_INVALID");
  }
}

// The base case for wg0, with an egress and a gateway, which tests alter one field at a time. The
// client network has a host bit set on purpose, so the commands show whether it was masked.
ServerRoute activeRoute() {
  ServerRoute r;
  r.allow_unavailable = true;
  r.server_name = "wg0";
  r.input_interface = "wg0";
  r.client_network = "10.8.0.1/24";
  r.egress_interface = "eth0";
  r.gateway = "192.168.1.1";
  return r;
}

// Pins the full command sequence. The order matters: removal first, the rule only once the table
// is complete.
TEST(ReconcileRoute, ActiveBuildsDefaultUnreachableThrowAndRule) {
  FakeRunner runner;
  ServerRoute r = activeRoute();
  // The mapped form must reach `ip` as plain 192.168.1.1.
  r.gateway = "::ffff:192.168.1.1";
  r.local_networks = {"192.168.50.7/24"};
  runner.otherwise([](const testsupport::Call&) { return success(); });
  reconcileRoute(Context(), runner, true, r);
  EXPECT_THAT(runner.callTexts(),
              ElementsAre(std::string("ip -4 rule del priority ") + kTable,
                          std::string("ip -4 route flush table ") + kTable, "ip link show dev eth0",
                          std::string("ip -4 route replace default via 192.168.1.1 dev eth0 "
                                      "protocol 243 table ") +
                              kTable,
                          std::string("ip -4 route replace unreachable default metric 32767 "
                                      "protocol 243 table ") +
                              kTable,
                          std::string("ip -4 route replace throw 192.168.50.0/24 protocol 243 "
                                      "table ") +
                              kTable,
                          std::string("ip -4 rule add priority ") + kTable +
                              " from 10.8.0.0/24 iif wg0 lookup " + kTable));
}

// Both removal commands fail here, yet reconcileRoute must return normally, since nothing to
// remove is the usual state of an inactive server. The egress device is not looked up either.
TEST(ReconcileRoute, InactiveOnlyRemoves) {
  FakeRunner runner;
  runner.expect("ip", {"-4", "rule", "del", "priority", kTable})
      .fails(2, "RTNETLINK answers: No such file or directory\n");
  runner.expect("ip", {"-4", "route", "flush", "table", kTable}).fails(2);
  ServerRoute r = activeRoute();
  r.input_interface.clear();
  reconcileRoute(Context(), runner, false, r);
}

// Input errors must surface before the old rule is touched, so the runner may not have seen a
// single call.
TEST(ReconcileRoute, InvalidNetworkRunsNothing) {
  FakeRunner runner;
  ServerRoute r = activeRoute();
  r.client_network = "fd00::/64";
  // Passed as inactive: the network is checked even for a plain removal.
  EXPECT_EQ(codeOf([&] { reconcileRoute(Context(), runner, false, r); }), "VPN_SERVER_NETWORK_INVALID");
  r = activeRoute();
  // The spaces keep this from being an interface name; otherwise text from the configuration could
  // add words to the rule.
  r.input_interface = "wg0 lookup main";
  EXPECT_EQ(codeOf([&] { reconcileRoute(Context(), runner, true, r); }), "INVALID_SERVER");
  EXPECT_TRUE(runner.calls().empty());
}

// The three blocks differ in whether a missing egress is tolerated and in how it is found missing:
// by a failing `ip link show` or by its name alone.
TEST(ReconcileRoute, MissingEgress) {
  {
    SCOPED_TRACE("allowed: unreachable default and rule only, no route without a device");
    FakeRunner runner;
    runner.expect("ip", {"-4", "rule", "del", "priority", kTable});
    runner.expect("ip", {"-4", "route", "flush", "table", kTable});
    // The failed lookup is what makes the egress count as missing; the gateway of the base route
    // then goes unused.
    runner.expect("ip", {"link", "show", "dev", "eth0"}).fails(1, "Device \"eth0\" does not exist.\n");
    runner.expect("ip", {"-4", "route", "replace", "unreachable", "default", "metric", "32767", "protocol",
                         "243", "table", kTable});
    runner.expect("ip", {"-4", "rule", "add", "priority", kTable, "from", "10.8.0.0/24", "iif", "wg0",
                         "lookup", kTable});
    reconcileRoute(Context(), runner, true, activeRoute());
  }
  {
    SCOPED_TRACE("not allowed");
    FakeRunner runner;
    runner.allow("ip", {"-4", "rule", "del", "priority", kTable});
    runner.allow("ip", {"-4", "route", "flush", "table", kTable});
    runner.allow("ip", {"link", "show", "dev", "eth0"}).fails(1);
    ServerRoute r = activeRoute();
    // The same failing lookup now ends in an error, after the old rule and table have been
    // removed.
    r.allow_unavailable = false;
    EXPECT_EQ(codeOf([&] { reconcileRoute(Context(), runner, true, r); }), "AWG_GATEWAY_EGRESS_UNAVAILABLE");
  }
  {
    SCOPED_TRACE("a name that is no interface name is never handed to ip");
    FakeRunner runner;
    runner.allow("ip", {"-4", "rule", "del", "priority", kTable});
    runner.allow("ip", {"-4", "route", "flush", "table", kTable});
    ServerRoute r = activeRoute();
    r.allow_unavailable = false;
    // It begins like an option, so it must be refused before `ip link show` is run; no such call
    // is set up for the runner.
    r.egress_interface = "-force";
    EXPECT_EQ(codeOf([&] { reconcileRoute(Context(), runner, true, r); }), "AWG_GATEWAY_EGRESS_UNAVAILABLE");
  }
}

// The gateway is judged apart from the egress. The base route tolerates a missing device, so both
// rounds get as far as the gateway check.
TEST(ReconcileRoute, BadGatewayEvenWithoutEgress) {
  for (bool exists : {true, false}) {
    FakeRunner runner;
    runner.allow("ip", {"-4", "rule", "del", "priority", kTable});
    runner.allow("ip", {"-4", "route", "flush", "table", kTable});
    auto& link = runner.allow("ip", {"link", "show", "dev", "eth0"});
    if (!exists) link.fails(1);
    ServerRoute r = activeRoute();
    // An IPv6 address that is not a mapped IPv4 one cannot be the next hop of an IPv4 route.
    r.gateway = "fe80::1";
    EXPECT_EQ(codeOf([&] { reconcileRoute(Context(), runner, true, r); }), "AWG_GATEWAY_EGRESS_INVALID");
  }
}

// Lets one command fail per round and looks at what ran last. Failing on the first route needs no
// cleanup; later failures must empty the table again.
TEST(ReconcileRoute, FailuresFlushAndWrapTheRunnersError) {
  struct Case {
    std::string failing;  // call text prefix that fails
    // True when the table already holds a route at the point of failure.
    bool flushAfter;
  };
  for (const Case& c :
       {Case{"ip -4 route replace default", false}, Case{"ip -4 route replace unreachable", true},
        Case{"ip -4 route replace throw", true}, Case{"ip -4 rule add", true}}) {
    SCOPED_TRACE(c.failing);
    FakeRunner runner;
    runner.otherwise([&](const testsupport::Call& call) {
      common::CommandResult r = success();
      // Matching by prefix keeps the cases apart: "route replace default" does not match "route
      // replace unreachable default".
      if (call.text().starts_with(c.failing)) {
        r.exitCode = 2;
        r.error = common::Error("exit status 2");
      }
      return r;
    });
    ServerRoute r = activeRoute();
    // Without a local network no throw route would be written and the third case could not fail.
    r.local_networks = {"192.168.50.0/24"};
    try {
      reconcileRoute(Context(), runner, true, r);
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      // The text joins the code and the runner's error.
      EXPECT_STREQ(e.what(), "AWG_GATEWAY_ROUTE_FAILED: exit status 2");
      // After wrapping, both the outer code and the runner's own error must still be recognised.
      EXPECT_TRUE(common::codeIs(e, "AWG_GATEWAY_ROUTE_FAILED"));
      EXPECT_TRUE(common::codeIs(e, "exit status 2"));
    }
    std::string last = runner.callTexts().back();
    if (c.flushAfter) {
      EXPECT_EQ(last, std::string("ip -4 route flush table ") + kTable);
    } else {
      // The failing command itself was the last one, so nothing ran after it.
      EXPECT_THAT(last, testing::StartsWith(c.failing));
    }
  }
}

// The bad entry is only discovered after both defaults were written, so the flush must follow it
// and no rule may be added.
TEST(ReconcileRoute, InvalidLocalNetworkFlushes) {
  FakeRunner runner;
  runner.otherwise([](const testsupport::Call&) { return success(); });
  ServerRoute r = activeRoute();
  r.local_networks = {"not-a-network"};
  EXPECT_EQ(codeOf([&] { reconcileRoute(Context(), runner, true, r); }), "VPN_SERVER_NETWORK_INVALID");
  EXPECT_EQ(runner.callTexts().back(), std::string("ip -4 route flush table ") + kTable);
}

// Listings as iproute2 6.1 prints them.
const char* kHealthyRoutes =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"243","flags":[]},)"
    R"({"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])";
// The server's rule sits between two of the kernel's own, with its source split into address and
// length. The iif_detached member is one the parser does not know and has to ignore.
const char* kHealthyRules =
    R"([{"priority":0,"src":"all","table":"local"},)"
    R"({"priority":24450,"src":"10.8.0.0","srclen":24,"iif":"wg0","iif_detached":null,"table":"24450"},)"
    R"({"priority":32766,"src":"all","table":"main"}])";

// The listing of all tables with wg0's routes among others (as they come
// when they are a list of objects, else the listing as it is).
std::string allTablesWith(const std::string& routes) {
  // Builds the output of `table all` from one table's listing, so that both ways of reading start
  // from the same routes.
  common::json::Value listed = awggateway::parsedListing(routes);
  // Malformed listings are passed on unchanged, so the snapshot meets the same bad text as the
  // direct check.
  if (!listed.is_array() ||
      !std::all_of(listed.begin(), listed.end(), [](const auto& r) { return r.is_object(); })) {
    return routes;
  }
  // Routes of other tables that must not leak into the answer. The unreachable default of 20001
  // has the same protocol and metric as the server's own, so only its "table" member tells them
  // apart.
  common::json::Value all = common::json::parseOne(
      R"([{"dst":"default","gateway":"192.168.9.1","dev":"eth9","flags":[]},)"
      R"({"type":"unreachable","dst":"default","table":"20001","protocol":"243","metric":32767,"flags":[]}])");
  for (common::json::Value& r : listed) {
    // A listing of one table does not name it, while the listing of all tables does.
    r["table"] = kTable;
    all.push_back(r);
  }
  all.push_back(common::json::parseOne(
      R"({"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","flags":[]})"));
  return common::json::encodeValue(all);
}

// The check on wg0's own listings, and the same on a snapshot of all
// tables, which must agree.
bool healthy(const std::string& routes, int routesExit, const std::string& rules, bool egressExists,
             const std::string& gateway = "192.168.1.1", const std::string& network = "10.8.0.0/24") {
  // Sets up the answers for both ways of reading: the table's own routes, all routes, and the
  // rules they share.
  FakeRunner runner;
  auto& r = runner.allow("ip", {"-j", "-4", "route", "show", "table", kTable}).output(routes);
  // The text set above is kept along with the failing exit code, as when `ip` prints the start of
  // a list and then gives up.
  if (routesExit != 0) r.fails(routesExit, "Error: ipv4: FIB table does not exist.\n");
  auto& all = runner.allow("ip", {"-j", "-4", "route", "show", "table", "all"}).output(allTablesWith(routes));
  if (routesExit != 0) all.fails(routesExit, "Dump terminated\n");
  runner.allow("ip", {"-j", "-4", "rule", "show"}).output(rules);
  bool ok = ClientRouteHealthy(Context(), runner, "wg0", network, "eth0", egressExists, gateway);
  auto snapshot = awggateway::RoutingSnapshot::read(Context(), runner);
  // 24450 is the table of wg0, the same number that the direct check derives from the name.
  EXPECT_EQ(ClientRouteHealthy(snapshot.table(24450), "wg0", network, "eth0", egressExists, gateway), ok)
      << "the snapshot disagrees";
  // Listings have to be run for standard output only, since messages mixed into the text would
  // break the JSON.
  for (const auto& call : runner.calls()) EXPECT_TRUE(call.stdoutOnly) << call.text();
  return ok;
}

// Accepted variations of a healthy state, in the arguments as well as in what is printed.
TEST(ClientRouteHealthy, ReadsTheKernelsListings) {
  EXPECT_TRUE(healthy(kHealthyRoutes, 0, kHealthyRules, true));
  // The mapped gateway is reduced to dotted form before it is compared with the listing.
  EXPECT_TRUE(healthy(kHealthyRoutes, 0, kHealthyRules, true, "::ffff:192.168.1.1"));
  EXPECT_TRUE(healthy(kHealthyRoutes, 0, kHealthyRules, true, "192.168.1.1", " 10.8.0.7/24"));
  // The kernel may print the whole prefix in src, and protocol as a number.
  EXPECT_TRUE(healthy(R"([{"type":"unreachable","dst":"default","protocol":243,"metric":32767},)"
                      R"({"DST":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"243","metric":5},)"
                      R"({"dst":"10.9.0.0/16","dev":"eth0","protocol":"kernel"}])",
                      0, R"([{"priority":24450,"src":"10.8.0.0/24","iif":"wg0","table":24450}])", true));
  // Without the egress, only the unreachable default and the rule count.
  EXPECT_TRUE(healthy(R"([{"type":"unreachable","dst":"default","protocol":"243","metric":32767}])", 0,
                      kHealthyRules, false));
}

// Cases that must be refused, each called with the egress present.
TEST(ClientRouteHealthy, Unhealthy) {
  struct Case {
    const char* name;
    std::string routes;
    int exit;
    std::string rules;
    std::string gateway;
  };
  // Enough for a server whose egress is missing, but not when the egress exists, as in the case
  // that uses it below.
  std::string unreachableOnly = R"([{"type":"unreachable","dst":"default","protocol":"243","metric":32767}])";
  const Case cases[] = {
      {"table never existed: partial [ and exit 2", "[\n", 2, kHealthyRules, "192.168.1.1"},
      {"empty table", "[]", 0, kHealthyRules, "192.168.1.1"},
      {"egress route missing", unreachableOnly, 0, kHealthyRules, "192.168.1.1"},
      {"egress via another gateway", kHealthyRoutes, 0, kHealthyRules, "192.168.1.2"},
      {"egress route without protocol",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0"},)"
       R"({"type":"unreachable","dst":"default","protocol":"243","metric":32767}])",
       0, kHealthyRules, "192.168.1.1"},
      {"unreachable with another metric",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"243"},)"
       R"({"type":"unreachable","dst":"default","protocol":"243","metric":100}])",
       0, kHealthyRules, "192.168.1.1"},
      {"rule missing", kHealthyRoutes, 0, R"([{"priority":32766,"src":"all","table":"main"}])",
       "192.168.1.1"},
      {"rule without iif", kHealthyRoutes, 0,
       R"([{"priority":24450,"src":"10.8.0.0","srclen":24,"table":"24450"}])", "192.168.1.1"},
      {"rule to another table", kHealthyRoutes, 0,
       R"([{"priority":24450,"src":"10.8.0.0","srclen":24,"iif":"wg0","table":"main"}])", "192.168.1.1"},
      {"rule for another length", kHealthyRoutes, 0,
       R"([{"priority":24450,"src":"10.8.0.0","srclen":16,"iif":"wg0","table":"24450"}])", "192.168.1.1"},
      {"metric as text", R"([{"type":"unreachable","dst":"default","protocol":"243","metric":"32767"}])", 0,
       kHealthyRules, ""},
      {"not a list", R"({"dst":"default"})", 0, kHealthyRules, ""},
      {"rules not JSON", kHealthyRoutes, 0, "garbage", "192.168.1.1"},
  };
  for (const Case& c : cases) {
    // Names the case in the output when its check fails, as the assertion is shared.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(healthy(c.routes, c.exit, c.rules, true, c.gateway));
  }
  // The listings are healthy here; only the network is unusable, which must give false and not an
  // exception.
  EXPECT_FALSE(healthy(kHealthyRoutes, 0, kHealthyRules, true, "192.168.1.1", "fd00::/64"));
}

// Covers a source split in two, one printed whole, and a null element, which still counts as a
// record with default values.
TEST(IpListing, RuleSourceJoinsSrcAndLength) {
  auto rules = awggateway::parseRuleListing(awggateway::parsedListing(
      R"([{"priority":1,"src":"10.8.0.0","srclen":24},{"src":"10.9.0.0/16"},null])"));
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ(awggateway::ruleSource((*rules)[0]), "10.8.0.0/24");
  EXPECT_EQ(awggateway::ruleSource((*rules)[1]), "10.9.0.0/16");
  // An element that is neither an object nor null spoils the listing.
  EXPECT_FALSE(awggateway::parseRuleListing(awggateway::parsedListing(R"([1])")));
  // A priority with a fraction does not fit an integer member, so nothing is returned.
  EXPECT_FALSE(awggateway::parseRuleListing(awggateway::parsedListing(R"([{"priority":1.5}])")));
  // Text after the closing bracket means that the output is no single JSON value, so the parser is
  // handed null.
  EXPECT_FALSE(awggateway::parseRuleListing(awggateway::parsedListing(R"([] x)")));
}

// What iproute2 6.1 printed here for `ip -j -4 route show table all`: the
// main table's routes name no table, the others their number or name.
const char* kAllTables =
    R"([{"type":"unreachable","dst":"default","table":"20123","protocol":"243","metric":32767,"flags":[]},)"
    R"({"type":"throw","dst":"192.168.0.0/16","table":"20123","protocol":"243","flags":[]},)"
    R"({"dst":"default","gateway":"10.1.0.1","dev":"d0","flags":[]},)"
    R"({"dst":"10.1.0.0/24","dev":"d0","protocol":"kernel","scope":"link","prefsrc":"10.1.0.2","flags":[]},)"
    R"({"dst":"default","gateway":"10.1.0.1","dev":"d0","table":24450,"protocol":"243","metric":"x"},)"
    R"({"type":"local","dst":"127.0.0.1","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]}])";

// Splitting one listing must give each table what its own listing would show, apart from the
// "table" member.
TEST(RoutingSnapshot, EachTableAsItsOwnListingShowsIt) {
  FakeRunner runner;
  runner.expect("ip", {"-j", "-4", "route", "show", "table", "all"}).output(kAllTables);
  runner.expect("ip", {"-j", "-4", "rule", "show"}).output(R"([{"priority":0,"src":"all","table":"local"}])");
  auto snapshot = awggateway::RoutingSnapshot::read(Context(), runner);
  // One run for the routes and one for the rules; the table() calls that follow are answered from
  // memory.
  EXPECT_EQ(runner.calls().size(), 2u);

  awggateway::RoutingListings t = snapshot.table(20123);
  // table() returns a copy, so erasing members here leaves the snapshot itself unchanged.
  for (common::json::Value& r : t.routes) r.erase("table");
  // The two routes of 20123 come back whole and in the order in which they were printed.
  EXPECT_EQ(common::json::encodeValue(t.routes),
            R"([{"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]},)"
            R"({"type":"throw","dst":"192.168.0.0/16","protocol":"243","flags":[]}])");
  EXPECT_EQ(common::json::encodeValue(t.rules), R"([{"priority":0,"src":"all","table":"local"}])");
  // A table given as a number; its bad member spoils its own routes only.
  ASSERT_EQ(snapshot.table(24450).routes.size(), 1u);
  // Its metric is the text "x", which the integer reader refuses.
  EXPECT_FALSE(awggateway::parseRouteListing(snapshot.table(24450).routes));
  // The bad metric in 24450 has no effect on the routes of 20123.
  EXPECT_TRUE(awggateway::parseRouteListing(t.routes));
  // A table without routes lists as empty; the main table's routes are no server's.
  EXPECT_EQ(snapshot.table(29999).routes, common::json::Value::array());
  // 254 is the main table's number on Linux, but routes printed without a "table" member are not
  // filed under it.
  EXPECT_EQ(snapshot.table(254).routes, common::json::Value::array());

  // When the route listing fails, the routes are null and not an empty list, while the rules that
  // were read remain usable.
  FakeRunner failing;
  failing.expect("ip", {"-j", "-4", "route", "show", "table", "all"}).fails(2, "Dump terminated\n");
  failing.expect("ip", {"-j", "-4", "rule", "show"}).output("[]");
  auto unknown = awggateway::RoutingSnapshot::read(Context(), failing);
  EXPECT_TRUE(unknown.table(20123).routes.is_null());
  EXPECT_EQ(unknown.table(20123).rules, common::json::Value::array());
}

}  // namespace
