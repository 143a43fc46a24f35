// Per-server routing tables on a real kernel: the test's own namespace is
// the router, a client namespace sits behind a veth named like a server,
// and upstream namespaces stand behind the uplinks. Only the server's table
// routes the client's traffic: the main table would send it elsewhere.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "common/error.h"
#include "common/json.h"
#include "support/errors.h"
#include "support/ns.h"
#include "support/recording_runner.h"
#include "vpngateway/reconcile/system_routes.h"

namespace {

using common::Context;
using common::json::Value;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::mustRun;
using testsupport::Netns;
using testsupport::pings;
using testsupport::pingsSoon;
using testsupport::run;
using namespace vpngateway;

// The number of wg0's table, as text for the command lines. The same number is also the priority
// of its rule, so one string selects both in the commands below.
const std::string kT = std::to_string(awggateway::ClientRouteTable("wg0"));

using testsupport::codeOf;

// Any failed command reads as an empty array, so callers check the size before they index into the
// result.
Value listing(const std::vector<std::string>& argv) {
  common::CommandResult r = run(argv);
  if (!r.ok()) return Value::array();  // a table that never had a route
  return common::json::parseOne(r.output);
}

std::vector<Value> tableRoutes() { return listing({"ip", "-j", "-4", "route", "show", "table", kT}); }

// Selects by priority and not by the table looked up, so a foreign rule at wg0's priority is
// counted too. An entry without a priority reads as -1 and never matches.
std::vector<Value> ourRules() {
  std::vector<Value> rules;
  for (const Value& r : listing({"ip", "-d", "-j", "-4", "rule", "show"})) {
    if (r.value("priority", -1) == std::stoi(kT)) rules.push_back(r);
  }
  return rules;
}

long counted(const Netns& ns, const std::string& match) {
  std::string out = ns.mustRun({"nft", "list", "chain", "inet", "watch", "input"});
  size_t at = out.find(match);
  if (at == std::string::npos) return -1;
  size_t p = out.find("packets ", at);
  return std::stol(out.substr(p + 8));
}

// client (10.8.0.2) --wg0-- router --eth1-- isp (192.168.10.2, also 203.0.113.9)
//                             \-----eth0-- other (198.51.100.2, also 203.0.113.9)
// The main table's default goes to "other"; the server's table, when its
// uplink is eth1, to "isp".
class Routing : public testing::Test {
 protected:
  // An empty namespace name stands for the test's own, the router. The pairs come first: a route
  // "via" an address is refused until a connected subnet covers it.
  Routing() : client("client"), isp("isp"), other("other") {
    testsupport::vethPair({"", "wg0", "10.8.0.1/24"}, {"client", "c0", "10.8.0.2/24"});
    testsupport::vethPair({"", "eth1", "192.168.10.1/24"}, {"isp", "i0", "192.168.10.2/24"});
    testsupport::vethPair({"", "eth0", "198.51.100.1/24"}, {"other", "o0", "198.51.100.2/24"});
    client.mustRun({"ip", "route", "add", "default", "via", "10.8.0.1"});
    for (const Netns* up : {&isp, &other}) {
      up->mustRun({"ip", "address", "add", "203.0.113.9/32", "dev", "lo"});
      up->mustRun({"nft", "add table inet watch"});
      up->mustRun({"nft", "add chain inet watch input { type filter hook input priority 0; }"});
      up->mustRun({"nft", "add rule inet watch input ip saddr 10.8.0.2 icmp type echo-request counter"});
    }
    // The way back for the replies: without it neither upstream has a route to the client's
    // subnet, and pings fail even when the request arrives.
    isp.mustRun({"ip", "route", "add", "10.8.0.0/24", "via", "192.168.10.1"});
    other.mustRun({"ip", "route", "add", "10.8.0.0/24", "via", "198.51.100.1"});
    // The metric is part of a route's identity, so a second default with another metric can stand
    // beside this one.
    mustRun({"ip", "route", "add", "default", "via", "198.51.100.2", "dev", "eth0", "metric", "100"});
    // The temporary stream is flushed and closed at the end of the statement, so forwarding is on
    // before any ping.
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";

    // No uplink is named here, so wg0 starts on the implicit one, whose system path has the empty
    // string as its key.
    policy::PlanServer& wg0 = state.servers["wg0"];
    wg0.transport = "wireguard";
    wg0.client_network = "10.8.0.0/24";
    wg0.enabled = true;
    // The hooks touch no firewall; they only note their calls, so that tests can check whether and
    // in which order they ran.
    hooks.guard = [this](const Context&) { events.push_back("guard"); };
    hooks.restore = [this](const Context&) { events.push_back("restore"); };
  }

  void useInterfaceUplink() {
    state.servers["wg0"].uplink_id = "isp";
    state.uplinks["isp"] = policy::PlanUplink{
        .routing = "table", .kind = "interface", .interface = "eth1", .gateway = "192.168.10.2"};
  }

  // Servers wg1..wgN beside wg0 on its uplink. They have no interface: a
  // rule's iif need not exist.
  void addUplinkServers(int n) {
    for (int i = 1; i <= n; ++i) {
      policy::PlanServer& s = state.servers["wg" + std::to_string(i)];
      s.transport = "wireguard";
      s.client_network = "10.9." + std::to_string(i) + ".0/24";
      s.uplink_id = "isp";
      s.enabled = true;
    }
  }

  // Interface and gateway are fixed to those of useInterfaceUplink, so this suits only servers on
  // that uplink. With egressExists false, the table is judged as one whose egress is gone.
  bool interfaceRouteHealthy(bool egressExists = true, const std::string& server = "wg0") {
    return awggateway::ClientRouteHealthy(Context(), runner, server, state.servers.at(server).client_network,
                                          "eth1", egressExists, "192.168.10.2");
  }

  // The main table is read afresh before each pass, so a change made there by a test is seen. If
  // the load throws, no server is touched.
  void reconcile() {
    routes.loadSystemPaths(Context(), state);
    routes.reconcileServers(Context(), state, hooks);
  }

  Netns client, isp, other;
  policy::PlanState state;
  testsupport::RecordingRunner runner;
  std::vector<std::string> logged;
  std::vector<std::string> events;
  FirewallHooks hooks;
  // Declared last: it holds a reference to the runner and its callback writes to logged, so both
  // must be built before it and outlive it.
  ServerRoutes routes{runner, [this](std::string_view m) { logged.emplace_back(m); }};
};

TEST_F(Routing, InterfaceUplinkTableAndRule) {
  ASSERT_TRUE(pingsSoon(client, "203.0.113.9"));  // by the main table, to "other"
  ASSERT_EQ(counted(other, "ip saddr 10.8.0.2"), 1);
  useInterfaceUplink();
  addUplinkServers(4);
  reconcile();
  EXPECT_THAT(logged,
              ElementsAre("corporate route reconciled: server=wg0", "corporate route reconciled: server=wg1",
                          "corporate route reconciled: server=wg2", "corporate route reconciled: server=wg3",
                          "corporate route reconciled: server=wg4"));
  std::vector<Value> table = tableRoutes();
  ASSERT_EQ(table.size(), 2u);
  for (const Value& r : table) {
    EXPECT_EQ(r.value("protocol", ""), "243") << r.dump();
    EXPECT_EQ(r.value("dst", ""), "default");
  }
  EXPECT_EQ(table[0].value("gateway", ""), "192.168.10.2");
  EXPECT_EQ(table[0].value("dev", ""), "eth1");
  // The last resort: when the default above it is gone, this route ends the lookup with an error.
  // An empty table would let the lookup go on to the main table.
  EXPECT_EQ(table[1].value("type", ""), "unreachable");
  EXPECT_EQ(table[1].value("metric", 0), 32767);
  std::vector<Value> rules = ourRules();
  // Four more servers are set up, but their rules have priorities of their own and are not counted
  // here.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value("src", ""), "10.8.0.0");
  EXPECT_EQ(rules[0].value("srclen", 0), 24);
  EXPECT_EQ(rules[0].value("iif", ""), "wg0");
  EXPECT_EQ(rules[0].value("table", ""), kT);
  EXPECT_EQ(rules[0].value("protocol", ""), "unspec");  // the rule carries none
  EXPECT_TRUE(interfaceRouteHealthy());

  // Now the client's traffic leaves through the server's table, to "isp".
  EXPECT_TRUE(pingsSoon(client, "203.0.113.9"));
  EXPECT_EQ(counted(isp, "ip saddr 10.8.0.2"), 1);
  EXPECT_EQ(counted(other, "ip saddr 10.8.0.2"), 1);

  // Unchanged: the five servers' checks share one listing of all tables
  // and one of the rules.
  runner.clear();
  reconcile();
  // The match covers the whole list of calls, so it also proves that nothing was added or deleted.
  EXPECT_THAT(runner.calls(), ElementsAre("ip -j -4 route show table all", "ip -j -4 rule show"));

  // A broken rule, then a broken route, each of one server among the
  // others: found and rebuilt, that server alone.
  const std::string t3 = std::to_string(awggateway::ClientRouteTable("wg3"));
  struct Breakage {
    const char* server;
    std::vector<std::string> command;
  };
  const Breakage breakages[] = {
      {"wg0", {"ip", "-4", "rule", "del", "priority", kT}},
      {"wg3", {"ip", "-4", "route", "del", "default", "via", "192.168.10.2", "table", t3}},
      {"wg3", {"ip", "-4", "rule", "del", "priority", t3}},
      {"wg0", {"ip", "-4", "route", "del", "default", "via", "192.168.10.2", "table", kT}},
  };
  for (const Breakage& b : breakages) {
    SCOPED_TRACE(testing::PrintToString(b.command));
    mustRun(b.command);
    // Proves that the command really broke something; otherwise a repair of nothing could pass.
    EXPECT_FALSE(interfaceRouteHealthy(true, b.server));
    logged.clear();
    reconcile();
    EXPECT_THAT(logged, ElementsAre("corporate route reconciled: server=" + std::string(b.server)));
    // All five are checked, so a repair that harms a neighbour shows, and the next breakage starts
    // from a healthy state.
    for (const auto& [id, server] : state.servers) EXPECT_TRUE(interfaceRouteHealthy(true, id)) << id;
  }
  EXPECT_THAT(events, IsEmpty());  // never guarded
  EXPECT_TRUE(pingsSoon(client, "203.0.113.9"));
}

TEST_F(Routing, MissingEgressRefusesRatherThanLeaks) {
  useInterfaceUplink();
  reconcile();
  ASSERT_TRUE(pingsSoon(client, "203.0.113.9"));
  // Deleting one end of a veth pair removes the other too, and the kernel drops the routes through
  // it.
  mustRun({"ip", "link", "del", "eth1"});
  reconcile();  // the interface's index changed: rebuilt without the egress
  std::vector<Value> table = tableRoutes();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].value("type", ""), "unreachable");
  EXPECT_TRUE(interfaceRouteHealthy(false));
  const long before = counted(other, "ip saddr 10.8.0.2");
  EXPECT_FALSE(pings(client, "203.0.113.9"));
  // The failed ping alone could mean a lost reply. An unchanged counter shows that the request
  // never reached "other".
  EXPECT_EQ(counted(other, "ip saddr 10.8.0.2"), before);  // the main table's default unused
}

TEST_F(Routing, SystemPathMirrorsTheMainTable) {
  reconcile();  // implicit uplink: every device but the servers' and lo
  EXPECT_THAT(events, ElementsAre("guard", "restore"));
  std::vector<std::string> dsts;
  for (const Value& r : tableRoutes()) {
    EXPECT_EQ(r.value("protocol", ""), "243") << r.dump();
    // ip leaves out the type of a plain unicast route, and an unreachable one has no device, hence
    // the trailing blank expected below.
    dsts.push_back(r.value("type", "unicast") + " " + r.value("dst", "") + " " + r.value("dev", ""));
  }
  EXPECT_THAT(dsts,
              testing::UnorderedElementsAre("unicast default eth0", "unreachable default ",
                                            "unicast 192.168.10.0/24 eth1", "unicast 198.51.100.0/24 eth0"));
  ASSERT_EQ(ourRules().size(), 1u);
  EXPECT_EQ(ourRules()[0].value("iif", ""), "wg0");
  EXPECT_TRUE(pingsSoon(client, "203.0.113.9"));
  EXPECT_TRUE(pingsSoon(client, "192.168.10.2"));

  struct Breakage {
    const char* name;
    std::function<void()> apply;
  };
  const Breakage breakages[] = {
      {"a route deleted",
       [] {
         mustRun({"ip", "-4", "route", "del", "192.168.10.0/24", "table", kT});
       }},
      {"a route added",
       [] {
         mustRun({"ip", "-4", "route", "add", "10.77.0.0/16", "dev", "eth0", "protocol", "243", "table", kT});
       }},
      {"the rule deleted",
       [] {
         mustRun({"ip", "-4", "rule", "del", "priority", kT});
       }},
      {"a second rule of the priority",
       [] {
         // wg0's own rule stays intact here, so the check has to notice the surplus one.
         mustRun({"ip", "-4", "rule", "add", "priority", kT, "from", "10.7.0.0/24", "lookup", "main"});
       }},
      {"the main table's metric changed",
       [] {
         // With another metric, "replace" adds a second default. The old one goes only afterwards,
         // so the main table is never without a default.
         mustRun({"ip", "route", "replace", "default", "via", "198.51.100.2", "dev", "eth0", "metric", "50"});
         mustRun({"ip", "route", "del", "default", "via", "198.51.100.2", "dev", "eth0", "metric", "100"});
       }},
  };
  for (const Breakage& b : breakages) {
    SCOPED_TRACE(b.name);
    b.apply();
    events.clear();
    reconcile();
    EXPECT_THAT(events, ElementsAre("guard", "restore"));
    // Worked out anew in each round from the paths just loaded, since the last breakage changes
    // the main table itself.
    SystemPath desired = desiredSystemRoutes(routes.systemPaths().at(""));
    EXPECT_TRUE(systemPathsHealthy(Context(), runner, "wg0", "10.8.0.0/24", desired));
    EXPECT_EQ(ourRules().size(), 1u);
    events.clear();
    // A second pass must find nothing to do; a table rebuilt on every pass would call the hooks
    // again.
    reconcile();
    EXPECT_THAT(events, IsEmpty());
  }
  // The table also holds the unreachable default, so every default is looked at and one with
  // metric 50 is enough.
  bool metric50 = false;
  for (const Value& r : tableRoutes())
    metric50 = metric50 || (r.value("dst", "") == "default" && r.value("metric", 0) == 50);
  EXPECT_TRUE(metric50);
  EXPECT_TRUE(pingsSoon(client, "203.0.113.9"));
}

TEST_F(Routing, MultipathMainRouteIsRefused) {
  mustRun({"ip", "route", "add", "10.1.0.0/16", "nexthop", "via", "198.51.100.2", "dev", "eth0", "nexthop",
           "via", "192.168.10.2", "dev", "eth1"});
  EXPECT_EQ(codeOf([&] { routes.loadSystemPaths(Context(), state); }), "SYSTEM_ROUTE_MULTIPATH_UNSUPPORTED");
  // The refusal leaves no partly loaded paths behind.
  EXPECT_TRUE(routes.systemPaths().empty());
  // An uplink with an interface of its own passes the route by: it names no device.
  state.servers["wg0"].uplink_id = "sys-eth1";
  state.uplinks["sys-eth1"] =
      policy::PlanUplink{.routing = "system", .kind = "interface", .interface = "eth1", .gateway = ""};
  routes.loadSystemPaths(Context(), state);
  EXPECT_THAT(routeDevices(routes.systemPaths().at("sys-eth1")), ElementsAre("eth1"));
}

TEST_F(Routing, DisabledAndDeletedServersLeaveNoRuleOrTable) {
  reconcile();
  ASSERT_EQ(ourRules().size(), 1u);
  state.servers["wg0"].enabled = false;
  reconcile();
  EXPECT_THAT(ourRules(), IsEmpty());
  EXPECT_THAT(tableRoutes(), IsEmpty());
  // The first half cleared a table mirrored from the main one; the second clears one built for an
  // interface uplink.
  useInterfaceUplink();
  state.servers["wg0"].enabled = true;
  reconcile();
  ASSERT_EQ(ourRules().size(), 1u);
  // Called directly, with no reconcile after it: the removal itself must clear the rule, the table
  // and the remembered signature.
  routes.removeServer(Context(), "wg0", "10.8.0.0/24");
  EXPECT_THAT(ourRules(), IsEmpty());
  EXPECT_THAT(tableRoutes(), IsEmpty());
  EXPECT_TRUE(routes.routeSignatures().empty());
}

}  // namespace
