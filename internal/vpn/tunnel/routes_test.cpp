/*
 * Checks how client tunnel routes are planned, activated, removed and repaired, using a fake
 * runner that is told which ip commands to expect and what they print. Planning starts from a
 * stored record, finds the path to the endpoint, pins a host route on it and saves the plan to a
 * state file. Activation, removal and repair then work from that file alone with the record, so
 * their tests write it by hand. The file is the state shared between the steps: the tests check
 * its text, its mode and whether it survives a failure, beside the error codes.
 */
#include "vpn/tunnel/routes.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/tunnel/tunnel_fixture_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using testing::exists;
using ::testing::HasSubstr;
using testing::wgText;
using testsupport::Call;
using testsupport::FakeRunner;

TEST(RoutePlan, PrefixesAndFamiliesFromAllowedIPs) {
  auto prefixes = managedPrefixes(
      {" 10.1.2.3/24", "10.1.2.0/24", "0.0.0.0/0", "::/0", "fd00::5/64", "::ffff:10.9.0.0/112"});
  std::vector<std::string> texts;
  for (const auto& p : prefixes) texts.push_back(p.family + " " + p.prefix);
  EXPECT_THAT(texts, ElementsAre("-4 10.1.2.0/24", "-6 fd00::/64", "-4 10.9.0.0/16"));
  // An address without a length is refused rather than read as a /32.
  EXPECT_EQ(errorOf([] { managedPrefixes({"10.0.0.1"}); }), "VPN_ROUTE_FAILED");

  // Families come in the order of first appearance, here -6 before -4, and the padded second
  // "::/0" adds nothing.
  EXPECT_THAT(defaultFamilies({"::/0", "10.0.0.0/8", "0.0.0.0/0", " ::/0 "}), ElementsAre("-6", "-4"));
  EXPECT_THAT(defaultFamilies({"0.0.0.0/00", "::0/0"}), ElementsAre());

  // The protocol in ip's JSON is accepted as a number or as a string, while null and other names
  // are not the tunnel's.
  EXPECT_TRUE(tunnelProtocol(common::json::Value(242)));
  EXPECT_TRUE(tunnelProtocol(common::json::Value("242")));
  EXPECT_FALSE(tunnelProtocol(common::json::Value()));
  EXPECT_FALSE(tunnelProtocol(common::json::Value("kernel")));
}

// Tests in this group go through prepareDefaultRoute, mostly for a record without a state file,
// and read back what it saved.
class Routes : public testing::TunnelTest {
 protected:
  RouteState saved(const Record& rec) {
    RouteState st;
    statefile::Read(tunnels().routePath(rec), st);
    return st;
  }
  // The mode matters: SavedPlansMustStillFit shows that the same kind of file with 0644 is refused
  // before its content counts.
  void writeState(const Record& rec, const std::string& json) {
    statefile::Bytes(tunnels().routePath(rec), json, 0600);
  }
  // An endpoint route pinned on a directly connected network.
  void expectNewConnectedPlan(const std::string& addr, const std::string& dev = "eth0") {
    // Three commands make up a new plan: find the route that covers the address, make sure nothing
    // holds the host prefix, add the host route. The covering route has no gateway, so the new one
    // has no "via".
    runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", addr})
        .output(R"([{"dst":"198.51.100.0/24","dev":")" + dev + R"(","protocol":"kernel","scope":"link"}])");
    runner->expect("ip", {"-j", "-4", "route", "show", "exact", addr + "/32"}).output("[]\n");
    runner->expect("ip", {"-4", "route", "add", addr + "/32", "dev", dev, "proto", "242"});
  }
};

// The first plan uses "add" because no state file exists yet. The two later ones find the file and
// use "replace", since the route on the prefix is then the tunnel's own.
TEST_F(Routes, NewPlanPinsTheEndpointThenLaterPlansRenewItsPath) {
  Record rec = storeRecord("c1", wgText("198.51.100.7:51820", "10.60.0.0/24, 10.70.0.0/16"), true);
  expectNewConnectedPlan("198.51.100.7");
  tunnels().prepareDefaultRoute(ctx, rec);
  runner->verify();
  // The text is compared as a whole, which fixes the key order, the missing "gateway" key when
  // there is none, and null for the default families of a record that is not route-all.
  EXPECT_EQ(testsupport::readFile(tunnels().routePath(rec)),
            R"({"schema":1,"name":"c1","transport":"wireguard","endpoint":{"family":"-4",)"
            R"("prefix":"198.51.100.7/32","device":"eth0"},"prefixes":[{"family":"-4",)"
            R"("prefix":"10.60.0.0/24"},{"family":"-4","prefix":"10.70.0.0/16"}],)"
            R"("default_families":null})");
  EXPECT_EQ(testing::modeOf(m.settingsForTest().stateRoot + "/routes"), 0700u);

  // Our own route is what route get finds now: it is kept on the connected path.
  runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", "198.51.100.7"})
      .output(R"([{"dst":"198.51.100.7","dev":"eth0","protocol":"242"}])");
  runner->expect("ip", {"-j", "-4", "route", "show", "table", "main", "dev", "eth0"})
      .output(R"([{"dst":"198.51.100.7","protocol":"242","scope":"link"},)"
              R"({"dst":"198.51.100.0/24","protocol":"kernel","scope":"link"}])");
  runner->expect("ip", {"-4", "route", "replace", "198.51.100.7/32", "dev", "eth0", "proto", "242"});
  tunnels().prepareDefaultRoute(ctx, rec);
  runner->verify();

  // The network moved behind a gateway: the saved prefix follows the default route.
  runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", "198.51.100.7"})
      .output(R"([{"dst":"198.51.100.7","dev":"eth0","protocol":"242"}])");
  // With no connected network left on eth0, the search falls back to the default routes.
  runner->expect("ip", {"-j", "-4", "route", "show", "table", "main", "dev", "eth0"}).output("[]");
  runner->expect("ip", {"-j", "-4", "route", "show", "default"})
      .output(R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth1","protocol":"dhcp"}])");
  // The prefix is unchanged while gateway and device are new, so "replace" moves the one route
  // instead of adding a second.
  runner->expect(
      "ip", {"-4", "route", "replace", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth1", "proto", "242"});
  tunnels().prepareDefaultRoute(ctx, rec);
  // The file has to follow the route, because removal and repair take gateway and device from it.
  EXPECT_EQ(saved(rec).endpoint.gateway, "192.0.2.1");
  EXPECT_EQ(saved(rec).endpoint.device, "eth1");
}

// A pinned route through a client tunnel would send a tunnel's own packets into a tunnel. The
// covering route leads into "other", so the default routes are searched. The one on "other" and
// the one on c1 itself are passed over, and the one on eth0 is taken despite its metric of 100.
TEST_F(Routes, EndpointPathAvoidsClientTunnels) {
  // The record has to exist for the device name "other" to be known as a client tunnel.
  storeRecord("other", wgText());
  Record rec = storeRecord("c1", wgText("203.0.113.5:51820"));
  runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", "203.0.113.5"})
      .output(R"([{"dst":"0.0.0.0/0","dev":"other","protocol":"242"}])");
  runner->expect("ip", {"-j", "-4", "route", "show", "default"})
      .output(R"([{"dst":"default","dev":"other","metric":5,"protocol":"242"},)"
              R"({"dst":"default","gateway":"192.0.2.9","dev":"c1"},)"
              R"({"dst":"default","gateway":"192.0.2.1","dev":"eth0","protocol":"dhcp","metric":100}])");
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "203.0.113.5/32"}).output("[]");
  runner->expect("ip",
                 {"-4", "route", "add", "203.0.113.5/32", "via", "192.0.2.1", "dev", "eth0", "proto", "242"});
  tunnels().prepareDefaultRoute(ctx, rec);
  EXPECT_EQ(saved(rec).endpoint.gateway, "192.0.2.1");
}

// The refusals of a new plan share one record; those that check the file expect none to be left,
// so each case starts as a new plan again.
TEST_F(Routes, NewPlanRefusals) {
  Record rec = storeRecord("c1", wgText("198.51.100.7:51820"));
  // Something already holds exactly the endpoint prefix.
  runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", "198.51.100.7"})
      .output(R"([{"dst":"198.51.100.0/24","dev":"eth0","protocol":"kernel"}])");
  // The route carries protocol 242 and still conflicts: without a saved plan nothing ties it to
  // this tunnel.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.7/32"})
      .output(R"([{"dst":"198.51.100.7","dev":"eth0","protocol":"242"}])");
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_ENDPOINT_ROUTE_CONFLICT");
  EXPECT_FALSE(exists(tunnels().routePath(rec)));

  // The add fails: the plan is forgotten again.
  runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", "198.51.100.7"})
      .output(R"([{"dst":"198.51.100.0/24","dev":"eth0","protocol":"kernel"}])");
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.7/32"}).output("[]");
  // This stands for a route that appeared between the check and the add. A state file left behind
  // here would make the next call treat the route as its own.
  runner->expect("ip", {"-4", "route", "add", "198.51.100.7/32", "dev", "eth0", "proto", "242"})
      .fails(2, "RTNETLINK answers: File exists\n");
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_ROUTE_FAILED");
  EXPECT_FALSE(exists(tunnels().routePath(rec)));

  // No path at all.
  runner->expect("ip", {"-j", "-4", "route", "get", "fibmatch", "198.51.100.7"}).fails(2);
  runner->expect("ip", {"-j", "-4", "route", "show", "default"}).output("[]");
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_ROUTE_FAILED");

  // A name that does not resolve.
  Record unknown = storeRecord("c2", wgText("nonexistent.invalid:51820"));
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, unknown); }), "VPN_ROUTE_FAILED");
}

// Covers when default families enter the plan: the record must be route-all and its allowed
// networks must hold a default network.
TEST_F(Routes, RouteAllFamiliesAndConflicts) {
  // The last two arguments store the record as not enabled and route-all.
  Record both = storeRecord("all", wgText("198.51.100.7:1", "0.0.0.0/0, ::/0"), false, true);
  expectNewConnectedPlan("198.51.100.7");
  tunnels().prepareDefaultRoute(ctx, both);
  EXPECT_THAT(saved(both).default_families.value(), ElementsAre("-4", "-6"));
  EXPECT_TRUE(saved(both).prefixes.empty());
  // An empty prefix list is left out of the file and reads back as empty.
  EXPECT_THAT(testsupport::readFile(tunnels().routePath(both)), ::testing::Not(HasSubstr("prefixes")));

  Record narrow = storeRecord("narrow", wgText("198.51.100.8:1", "10.0.0.0/8"), false, true);
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, narrow); }), "VPN_ROUTE_ALL_UNSUPPORTED");

  // Not route-all: 0.0.0.0/0 gives neither a family nor a prefix.
  Record plain = storeRecord("plain", wgText("198.51.100.9:1", "0.0.0.0/0"));
  expectNewConnectedPlan("198.51.100.9");
  tunnels().prepareDefaultRoute(ctx, plain);
  // The optional stays empty, which in the file is null, unlike a list without entries.
  EXPECT_FALSE(saved(plain).default_families.has_value());
  EXPECT_TRUE(saved(plain).prefixes.empty());

  // An enabled route-all record of the same name under another transport conflicts.
  storeRecord("all", wgText("198.51.100.10:1", "0.0.0.0/0"), true, true, "amneziawg");
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, both); }), "VPN_DEFAULT_CONFLICT");
}

// An existing state file is compared with the record before it is reused. Each case spoils one
// thing and expects the error without any ip command.
TEST_F(Routes, SavedPlansMustStillFit) {
  Record rec = storeRecord("c1", wgText("198.51.100.7:1", "10.60.0.0/24"));
  const std::string base =
      R"({"schema":1,"name":"c1","transport":"wireguard","endpoint":{"family":"-4","prefix":"198.51.100.7/32","device":"eth0"})";
  writeState(rec, base + R"(,"prefixes":[{"family":"-4","prefix":"10.61.0.0/24"}]})");
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_ROUTE_STATE_MISMATCH");
  // The networks agree this time; the saved default family is what does not fit a record that is
  // not route-all.
  statefile::Bytes(
      tunnels().routePath(rec),
      base + R"(,"prefixes":[{"family":"-4","prefix":"10.60.0.0/24"}],"default_families":["-4"]})", 0600);
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_ROUTE_STATE_MISMATCH");
  // A wrong name is reported as invalid state, a different code from a plan that is merely out of
  // date.
  statefile::Bytes(tunnels().routePath(rec),
                   R"({"schema":1,"name":"c9","transport":"wireguard","endpoint":{}})", 0600);
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_STATE_INVALID");
  statefile::Bytes(tunnels().routePath(rec), base + "}", 0644);
  EXPECT_EQ(errorOf([&] { tunnels().prepareDefaultRoute(ctx, rec); }), "VPN_ROUTE_FAILED");
  // The refused file keeps its mode: it is neither repaired nor rewritten.
  EXPECT_EQ(testing::modeOf(tunnels().routePath(rec)), 0644u);
  // Checked once at the end, this covers all four cases above.
  EXPECT_TRUE(runner->calls().empty());
}

// Writes the state file directly, so the later steps are tested without the planning commands.
class RouteApply : public testing::TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    // Enabled, because the repair pass skips records that are not.
    rec = storeRecord("c1", wgText("198.51.100.7:1", "10.0.0.0/8"), true);
  }
  // Prefixes and families are raw JSON text, so "null" and "[]" can be told apart. An empty
  // gateway leaves the key out instead of storing an empty string.
  void plan(const std::string& prefixes, const std::string& families, const std::string& gateway = "") {
    std::string endpoint = R"({"family":"-4","prefix":"198.51.100.7/32",)" +
                           (gateway.empty() ? "" : R"("gateway":")" + gateway + R"(",)") +
                           R"("device":"eth0"})";
    statefile::Bytes(tunnels().routePath(rec),
                     R"({"schema":1,"name":"c1","transport":"wireguard","endpoint":)" + endpoint +
                         R"(,"prefixes":)" + prefixes + R"(,"default_families":)" + families + "}",
                     0600);
  }
  Record rec;
};

// Runs activation against a foreign holder, then with a route of each kind, then against a taken
// metric, and last without a file.
TEST_F(RouteApply, ActivationAddsOrReplacesAndStopsAtAForeignRoute) {
  plan(R"([{"family":"-4","prefix":"10.0.0.0/8"},{"family":"-4","prefix":"10.60.0.0/24"}])", R"(["-4"])");
  // 10.0.0.0/8 is held by another device.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "10.0.0.0/8", "dev", "c1", "proto", "242"})
      .output("[]");
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "10.0.0.0/8"})
      .output(R"([{"dst":"10.0.0.0/8","gateway":"192.0.2.1","dev":"eth0","protocol":"static"}])");
  EXPECT_EQ(errorOf([&] { tunnels().activateDefaultRoute(ctx, rec); }), "VPN_ROUTE_CONFLICT");
  runner->verify();

  // Ours already; the second network is the tunnel's own connected one; the default is new.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "10.0.0.0/8", "dev", "c1", "proto", "242"})
      .output(R"([{"dst":"10.0.0.0/8","scope":"link"}])");
  runner->expect("ip", {"-4", "route", "replace", "10.0.0.0/8", "dev", "c1", "proto", "242"});
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "10.60.0.0/24", "dev", "c1", "proto", "242"})
      .output("[]");
  // Device c1, protocol kernel and no gateway mark the tunnel's own connected network, so neither
  // "add" nor "replace" follows for it.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "10.60.0.0/24"})
      .output(
          R"([{"dst":"10.60.0.0/24","dev":"c1","protocol":"kernel","scope":"link","prefsrc":"10.60.0.2"}])");
  runner->expect("ip", {"-j", "-4", "route", "show", "default", "dev", "c1", "proto", "242"}).output("[]");
  runner->expect("ip", {"-j", "-4", "route", "show", "default", "metric", "5"}).output("[]");
  runner->expect("ip", {"-4", "route", "add", "default", "dev", "c1", "metric", "5", "proto", "242"});
  tunnels().activateDefaultRoute(ctx, rec);
  runner->verify();

  // Any other default route of metric 5 blocks the tunnel's.
  plan("[]", R"(["-6"])");
  runner->expect("ip", {"-j", "-6", "route", "show", "default", "dev", "c1", "proto", "242"}).output("[]");
  runner->expect("ip", {"-j", "-6", "route", "show", "default", "metric", "5"})
      .output(R"([{"dst":"default","dev":"eth0","metric":5}])");
  EXPECT_EQ(errorOf([&] { tunnels().activateDefaultRoute(ctx, rec); }), "VPN_DEFAULT_CONFLICT");

  ::unlink(tunnels().routePath(rec).c_str());
  // Activation needs a plan, so a missing file is an error, whereas removal takes it as nothing to
  // do.
  EXPECT_EQ(errorOf([&] { tunnels().activateDefaultRoute(ctx, rec); }), "VPN_ROUTE_FAILED");
}

// The commands are expected in pairs, a deletion and the listing that confirms it, with the
// endpoint route last.
TEST_F(RouteApply, RemovalVerifiesEachStepBeforeTheFileGoes) {
  // No file: nothing to do, nothing runs.
  tunnels().removeDefaultRoute(ctx, rec);
  EXPECT_TRUE(runner->calls().empty());

  plan(R"([{"family":"-4","prefix":"10.0.0.0/8"}])", R"(["-4"])", "192.0.2.1");
  // The deletion exits with 2, yet removal goes on because the listing after it is empty.
  runner->expect("ip", {"-4", "route", "del", "default", "dev", "c1", "metric", "5", "proto", "242"})
      .fails(2);
  runner->expect("ip", {"-j", "-4", "route", "show", "default", "metric", "5", "proto", "242"}).output("[]");
  runner->expect("ip", {"-4", "route", "del", "10.0.0.0/8", "dev", "c1", "proto", "242"});
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "10.0.0.0/8", "proto", "242"}).output("[]");
  runner->expect(
      "ip", {"-4", "route", "del", "198.51.100.7/32", "via", "192.0.2.1", "dev", "eth0", "proto", "242"});
  // The deletion itself succeeded, but a static route still holds the prefix. That fails the
  // removal, and the file stays for another attempt.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.7/32"})
      .output(R"([{"dst":"198.51.100.7","dev":"eth0","protocol":"static"}])");
  EXPECT_EQ(errorOf([&] { tunnels().removeDefaultRoute(ctx, rec); }), "VPN_ROUTE_FAILED");
  EXPECT_TRUE(exists(tunnels().routePath(rec)));
  runner->verify();

  // With no networks and null families only the endpoint pair is left. The listing ends in a
  // newline here, which must still count as empty.
  plan("[]", "null");
  runner->expect("ip", {"-4", "route", "del", "198.51.100.7/32", "dev", "eth0", "proto", "242"});
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.7/32"}).output("[]\n");
  tunnels().removeDefaultRoute(ctx, rec);
  EXPECT_FALSE(exists(tunnels().routePath(rec)));
}

// The state file is input like any other: a value that does not parse as an address, network,
// family or device name must stop the work before ip is run.
TEST_F(RouteApply, StoredValuesReachIpOnlyAsParsedValues) {
  auto write = [&](const std::string& endpoint, const std::string& prefixes, const std::string& families) {
    statefile::Bytes(tunnels().routePath(rec),
                     R"({"schema":1,"name":"c1","transport":"wireguard","endpoint":)" + endpoint +
                         R"(,"prefixes":)" + prefixes + R"(,"default_families":)" + families + "}",
                     0600);
  };
  const std::string endpoint = R"({"family":"-4","prefix":"198.51.100.7/32","device":"eth0"})";
  const std::string prefixes = R"([{"family":"-4","prefix":"10.0.0.0/8"}])";
  struct Case {
    std::string name, endpoint, prefixes, families;
  };
  // Each case changes one value and keeps the rest valid, so the error can only come from that
  // value. Several carry extra words such as "table 5" or "dev lo"; others parse but do not fit,
  // such as an IPv6 gateway for an IPv4 prefix.
  const std::vector<Case> cases = {
      {"family word", R"({"family":"--all","prefix":"198.51.100.7/32","device":"eth0"})", prefixes, "null"},
      {"endpoint with an option", R"({"family":"-4","prefix":"198.51.100.7/32 table 5","device":"eth0"})",
       prefixes, "null"},
      {"endpoint of the other family", R"({"family":"-6","prefix":"198.51.100.7/32","device":"eth0"})",
       prefixes, "null"},
      {"endpoint not a host", R"({"family":"-4","prefix":"198.51.100.0/24","device":"eth0"})", prefixes,
       "null"},
      {"gateway with an option",
       R"({"family":"-4","prefix":"198.51.100.7/32","gateway":"192.0.2.1 dev lo","device":"eth0"})", prefixes,
       "null"},
      {"gateway of the other family",
       R"({"family":"-4","prefix":"198.51.100.7/32","gateway":"fe80::1","device":"eth0"})", prefixes, "null"},
      {"device with an option", R"({"family":"-4","prefix":"198.51.100.7/32","device":"eth0 mtu 1"})",
       prefixes, "null"},
      {"device as an option", R"({"family":"-4","prefix":"198.51.100.7/32","device":"-force"})", prefixes,
       "null"},
      {"network with host bits", endpoint, R"([{"family":"-4","prefix":"10.1.2.3/8"}])", "null"},
      {"network of the other family", endpoint, R"([{"family":"-6","prefix":"10.0.0.0/8"}])", "null"},
      {"default family", endpoint, prefixes, R"(["-4","-4 -6"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.endpoint, c.prefixes, c.families);
    // Activation, removal and repair are tried on the same file, since each of them reads it on
    // its own.
    EXPECT_EQ(errorOf([&] { tunnels().activateDefaultRoute(ctx, rec); }), "VPN_STATE_INVALID");
    EXPECT_EQ(errorOf([&] { tunnels().removeDefaultRoute(ctx, rec); }), "VPN_STATE_INVALID");
    // The repair pass joins its failures, and with one enabled record the joined text is just the
    // one code.
    EXPECT_EQ(errorOf([&] { m.ReconcileEndpointRoutes(ctx); }), "VPN_STATE_INVALID");
    EXPECT_TRUE(runner->calls().empty()) << "nothing ran";
    EXPECT_TRUE(exists(tunnels().routePath(rec)));
  }

  // What parses goes to ip in its canonical form.
  write(R"({"family":"-6","prefix":"FD00:0::7/128","gateway":"FE80::1","device":"eth0"})",
        R"([{"family":"-6","prefix":"FD00:1:0::/64"}])", "null");
  runner->expect("ip", {"-6", "route", "del", "fd00:1::/64", "dev", "c1", "proto", "242"});
  runner->expect("ip", {"-j", "-6", "route", "show", "exact", "fd00:1::/64", "proto", "242"}).output("[]");
  runner->expect("ip",
                 {"-6", "route", "del", "fd00::7/128", "via", "fe80::1", "dev", "eth0", "proto", "242"});
  runner->expect("ip", {"-j", "-6", "route", "show", "exact", "fd00::7/128"}).output("[]");
  tunnels().removeDefaultRoute(ctx, rec);
  runner->verify();
  EXPECT_FALSE(exists(tunnels().routePath(rec)));
}

// Five enabled tunnels cover the outcomes of the pass: c1 is repaired, "foreign" conflicts, "lost"
// has no state file, "ok" is left alone and "wrong" holds another tunnel's state.
TEST_F(RouteApply, RepairPassOverEnabledTunnels) {
  // Nothing enabled: nothing runs.
  Record off = rec;
  off.enabled = false;
  statefile::Write(tunnels().recordPath("wireguard", "c1"), off);
  m.ReconcileEndpointRoutes(ctx);
  EXPECT_TRUE(runner->calls().empty());
  // Puts the enabled record back for the second half of the test.
  statefile::Write(tunnels().recordPath("wireguard", "c1"), rec);

  Record lost = storeRecord("lost", wgText(), true);
  Record foreign = storeRecord("foreign", wgText(), true);
  Record ok = storeRecord("ok", wgText(), true);
  // A non-empty name goes into the file in place of the record's own, which is how "wrong" gets a
  // state that is not its own.
  auto state = [&](const Record& r, const std::string& prefix, const std::string& name = "") {
    statefile::Bytes(tunnels().routePath(r),
                     R"({"schema":1,"name":")" + (name.empty() ? r.name : name) +
                         R"(","transport":"wireguard","endpoint":{"family":"-4","prefix":")" + prefix +
                         R"(","gateway":"192.0.2.1","device":"eth0"}})",
                     0600);
  };
  state(rec, "198.51.100.1/32");
  state(foreign, "198.51.100.2/32");
  state(ok, "198.51.100.3/32");
  Record wrong = storeRecord("wrong", wgText(), true);
  state(wrong, "198.51.100.4/32", "someone");

  // An empty listing means the pinned route was lost, and the repair puts it back with the saved
  // gateway and device.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.1/32"}).output("[]");
  runner->expect(
      "ip", {"-4", "route", "replace", "198.51.100.1/32", "via", "192.0.2.1", "dev", "eth0", "proto", "242"});
  // Gateway and device are the saved ones and only the protocol differs; that alone makes the
  // route foreign, so no "replace" follows.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.2/32"})
      .output(R"([{"dst":"198.51.100.2","gateway":"192.0.2.1","dev":"eth0","protocol":"static"}])");
  // Everything matches, so the listing is the only command for this tunnel.
  runner->expect("ip", {"-j", "-4", "route", "show", "exact", "198.51.100.3/32"})
      .output(R"([{"dst":"198.51.100.3","gateway":"192.0.2.1","dev":"eth0","protocol":"242"}])");
  // The messages are joined by newlines in the order foreign, lost, wrong. The failure of
  // "foreign" does not keep the later tunnels from being checked.
  EXPECT_EQ(errorOf([&] { m.ReconcileEndpointRoutes(ctx); }),
            "VPN_ENDPOINT_ROUTE_CONFLICT\nlost: endpoint state unavailable\nVPN_STATE_INVALID");
  runner->verify();
}

}  // namespace
}  // namespace vpn
