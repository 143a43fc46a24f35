/*
 * Drives the static route store against a real routes.json in a temporary directory, a simulated
 * main table behind the fake runner, and a clock and interface list the fixture sets. The first
 * tests call the pure helpers directly: normalisation, validation, keys and `ip` arguments. The
 * fixture tests then write a state, run reconcile or view, and compare the commands issued and the
 * table left behind. The last group goes through the route actions, where each successful write
 * raises the revision by one, so the numbers passed to act depend on the order of the calls before
 * them.
 */
#include "vpngateway/static_routes.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "support/errors.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"

namespace vpngateway {
namespace {

using common::CommandResult;
using common::Context;
using common::Error;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::Call;
using testsupport::FakeRunner;
namespace json = common::json;

// ---- normalisation and validation ----

StaticRoute gatewayRoute(std::string id, std::string destination, std::string gateway, int64_t metric = 100,
                         bool enabled = true) {
  // The fields are filled by position: id, name, destination, mode, interface, gateway, metric,
  // enabled. The interface stays empty because gateway mode refuses a route that names one.
  return StaticRoute{id, "route " + id, destination, "gateway", "", gateway, metric, enabled};
}

// Mirror of gatewayRoute: the interface is set and the gateway stays empty, since interface mode
// refuses a route that carries a gateway.
StaticRoute interfaceRoute(std::string id, std::string destination, std::string iface, int64_t metric = 100,
                           bool enabled = true) {
  return StaticRoute{id, "route " + id, destination, "interface", iface, "", metric, enabled};
}

// A delete looks only at the id, so the other fields keep their defaults and would not pass
// normalisation as a route.
StaticRoute idOnly(std::string id) {
  StaticRoute r;
  r.id = std::move(id);
  return r;
}

using testsupport::codeOf;

// One edit to an otherwise valid route and the code it must give. As the rest of the route is
// valid, the code can only come from the edit.
struct NormalizeCase {
  const char* label;
  std::function<void(StaticRoute&)> change;
  std::string error;  // empty: accepted
};

TEST(NormalizeStaticRoute, CaseTable) {
  // 80 letters of two bytes each make 160 bytes. The case that uses it is accepted, which shows
  // that the name limit counts characters and not bytes.
  const std::string cyrillic80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xd0\x96";  // Ж
    return s;
  }();
  // Limits are tested from both sides: ids of 64 and 65 characters, metrics 32765 and 32766. A
  // space followed by 80 letters is refused although trimming would leave 80, so the length is
  // judged on the name as given.
  const std::vector<NormalizeCase> cases = {
      {"plain gateway route", [](StaticRoute&) {}, ""},
      {"id with hyphen first", [](StaticRoute& r) { r.id = "-r1"; }, "ROUTE_INVALID_NAME"},
      {"id of 65 characters", [](StaticRoute& r) { r.id = std::string(65, 'a'); }, "ROUTE_INVALID_NAME"},
      {"id of 64 characters", [](StaticRoute& r) { r.id = std::string(64, 'a'); }, ""},
      {"empty name", [](StaticRoute& r) { r.name = ""; }, "ROUTE_INVALID_NAME"},
      {"blank name", [](StaticRoute& r) { r.name = " \t\u00a0"; }, "ROUTE_INVALID_NAME"},
      {"name of 80 letters", [](StaticRoute& r) { r.name = std::string(80, 'x'); }, ""},
      {"space and 80 letters", [](StaticRoute& r) { r.name = " " + std::string(80, 'x'); },
       "ROUTE_INVALID_NAME"},
      {"80 Cyrillic letters", [&](StaticRoute& r) { r.name = cyrillic80; }, ""},
      {"name with LF", [](StaticRoute& r) { r.name = "a\nb"; }, "ROUTE_INVALID_NAME"},
      {"name with CR", [](StaticRoute& r) { r.name = "a\rb"; }, "ROUTE_INVALID_NAME"},
      {"name with NUL", [](StaticRoute& r) { r.name = std::string("a\0b", 3); }, "ROUTE_INVALID_NAME"},
      {"bad name beats bad destination",
       [](StaticRoute& r) {
         // Both fields are wrong here; the code returned shows that the name is checked before the
         // destination.
         r.name = "";
         r.destination = "x";
       },
       "ROUTE_INVALID_NAME"},
      {"host bits set", [](StaticRoute& r) { r.destination = "10.1.2.0/16"; }, "ROUTE_INVALID_DESTINATION"},
      {"loopback", [](StaticRoute& r) { r.destination = "127.0.0.0/8"; }, "ROUTE_INVALID_DESTINATION"},
      {"multicast", [](StaticRoute& r) { r.destination = "224.0.0.0/4"; }, "ROUTE_INVALID_DESTINATION"},
      {"word default", [](StaticRoute& r) { r.destination = "default"; }, "ROUTE_INVALID_DESTINATION"},
      {"IPv6 prefix", [](StaticRoute& r) { r.destination = "fd00::/8"; }, "ROUTE_INVALID_DESTINATION"},
      {"IPv4-mapped", [](StaticRoute& r) { r.destination = "::ffff:10.0.0.0/104"; },
       "ROUTE_INVALID_DESTINATION"},
      {"leading zero", [](StaticRoute& r) { r.destination = "10.01.0.0/16"; }, "ROUTE_INVALID_DESTINATION"},
      {"length 33", [](StaticRoute& r) { r.destination = "10.0.0.0/33"; }, "ROUTE_INVALID_DESTINATION"},
      {"white space", [](StaticRoute& r) { r.destination = " 10.0.0.0/8"; }, "ROUTE_INVALID_DESTINATION"},
      {"everything", [](StaticRoute& r) { r.destination = "0.0.0.0/0"; }, ""},
      {"metric 32765", [](StaticRoute& r) { r.metric = 32765; }, ""},
      {"metric 32766", [](StaticRoute& r) { r.metric = 32766; }, "ROUTE_INVALID_METRIC"},
      {"metric -1", [](StaticRoute& r) { r.metric = -1; }, "ROUTE_INVALID_METRIC"},
      {"bad metric beats bad gateway",
       [](StaticRoute& r) {
         // Same idea as above, for the metric being checked before the gateway.
         r.metric = -1;
         r.gateway = "x";
       },
       "ROUTE_INVALID_METRIC"},
      {"link-local gateway", [](StaticRoute& r) { r.gateway = "169.254.1.1"; }, "ROUTE_INVALID_GATEWAY"},
      {"unspecified gateway", [](StaticRoute& r) { r.gateway = "0.0.0.0"; }, "ROUTE_INVALID_GATEWAY"},
      {"broadcast gateway", [](StaticRoute& r) { r.gateway = "255.255.255.255"; }, "ROUTE_INVALID_GATEWAY"},
      {"IPv6 gateway", [](StaticRoute& r) { r.gateway = "fd00::1"; }, "ROUTE_INVALID_GATEWAY"},
      {"gateway with interface", [](StaticRoute& r) { r.interface = "eth0"; }, "ROUTE_INVALID_GATEWAY"},
      {"public gateway", [](StaticRoute& r) { r.gateway = "203.0.113.1"; }, ""},
      {"interface mode",
       [](StaticRoute& r) {
         r.mode = "interface";
         r.gateway = "";
         r.interface = "eth0";
       },
       ""},
      {"interface mode with gateway",
       [](StaticRoute& r) {
         // The gateway of the base route is left in place on purpose: it alone makes this route
         // invalid.
         r.mode = "interface";
         r.interface = "eth0";
       },
       "ROUTE_INVALID_INTERFACE"},
      {"interface lo",
       [](StaticRoute& r) {
         // With the gateway cleared, the name lo is the only thing left to refuse.
         r.mode = "interface";
         r.gateway = "";
         r.interface = "lo";
       },
       "ROUTE_INVALID_INTERFACE"},
      {"interface of 16 characters",
       [](StaticRoute& r) {
         // Linux interface names hold at most 15 characters, so 16 is the first length that cannot
         // exist.
         r.mode = "interface";
         r.gateway = "";
         r.interface = std::string(16, 'e');
       },
       "ROUTE_INVALID_INTERFACE"},
      {"interface starting with a dash",
       [](StaticRoute& r) {
         // A name with a leading dash could be read as an option on a command line, so it is
         // refused before it can reach the `ip` arguments.
         r.mode = "interface";
         r.gateway = "";
         r.interface = "-eth0";
       },
       "ROUTE_INVALID_INTERFACE"},
      {"mode in capitals", [](StaticRoute& r) { r.mode = "Gateway"; }, "ROUTE_INVALID_MODE"},
      {"empty mode", [](StaticRoute& r) { r.mode = ""; }, "ROUTE_INVALID_MODE"},
  };
  // Each case starts from a new copy of the valid route, so no edit carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StaticRoute route = gatewayRoute("r1", "10.20.0.0/16", "10.0.0.1");
    c.change(route);
    // codeOf gives an empty string when nothing is thrown, which is how accepted cases share this
    // check with refused ones.
    EXPECT_EQ(codeOf([&] { normalizeStaticRoute(route); }), c.error);
  }
}

// Metric 7 and enabled=false differ from the helper's defaults, so a field that normalisation
// dropped or reset would show up here.
TEST(NormalizeStaticRoute, RewritesOnlyNameAndDestination) {
  StaticRoute in = gatewayRoute("r1", "10.1.2.3", "10.0.0.1", 7, false);
  // The name ends in a no-break space, two bytes in UTF-8, so trimming has to know Unicode white
  // space and not only the ASCII kind.
  in.name = "  office\u00a0";
  StaticRoute out = normalizeStaticRoute(in);
  EXPECT_EQ(out.name, "office");
  // A bare address is stored with an explicit /32, the same form that staticDst gives to kernel
  // routes.
  EXPECT_EQ(out.destination, "10.1.2.3/32");
  EXPECT_EQ(out.gateway, "10.0.0.1");
  EXPECT_EQ(out.metric, 7);
  EXPECT_FALSE(out.enabled);
  EXPECT_EQ(out.id, "r1");
}

TEST(ValidateStaticRoutes, CaseTable) {
  auto a = gatewayRoute("a", "10.0.0.0/8", "192.168.1.2", 10);
  auto b = interfaceRoute("b", "10.0.0.0/8", "eth0", 10);
  auto bOff = b;
  bOff.enabled = false;
  auto b20 = b;
  b20.metric = 20;
  // Normalisation would turn "office " into "office". A stored route that normalisation would
  // still change counts as a damaged state and is not quietly repaired.
  auto untrimmed = a;
  untrimmed.name = "office ";
  auto bare = a;
  bare.destination = "10.1.2.3";
  // This one fails normalisation outright, so its own code comes through instead of
  // ROUTES_STATE_INVALID.
  auto badGateway = a;
  badGateway.gateway = "169.254.0.1";
  struct Case {
    const char* label;
    StaticRouteMap routes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"two enabled on one key", {{"a", a}, {"b", b}}, "ROUTE_CONFLICT"},
      {"one of them disabled", {{"a", a}, {"b", bOff}}, ""},
      {"different metrics", {{"a", a}, {"b", b20}}, ""},
      {"name not trimmed", {{"a", untrimmed}}, "ROUTES_STATE_INVALID"},
      {"bare address destination", {{"a", bare}}, "ROUTES_STATE_INVALID"},
      {"key differs from id", {{"x", a}}, "ROUTES_STATE_INVALID"},
      {"invalid route gives its own code", {{"a", badGateway}}, "ROUTE_INVALID_GATEWAY"},
  };
  // The map key is part of each case: the same valid route a passes under "a" and is refused under
  // "x".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(codeOf([&] { validateStaticRoutes(c.routes); }), c.error);
  }
}

// ---- kernel route helpers ----

StaticKernelRoute kernelRoute(std::string dst, std::string dev, std::string gateway, int64_t metric,
                              std::string type = "", json::Value protocol = "244") {
  // The default protocol "244" marks the route as one the module owns; tests of equality also pass
  // it as a number.
  StaticKernelRoute r;
  r.dst = std::move(dst);
  r.dev = std::move(dev);
  r.gateway = std::move(gateway);
  r.metric = metric;
  r.type = std::move(type);
  r.protocol = std::move(protocol);
  return r;
}

// Kernel output and stored routes spell the same thing differently. These helpers bring both to
// one form, without which a pass would see a difference in routes that are already right.
TEST(StaticKernelRoute, KeysAndEquality) {
  EXPECT_EQ(staticDst("default"), "0.0.0.0/0");
  EXPECT_EQ(staticDst("10.1.2.3"), "10.1.2.3/32");
  EXPECT_EQ(staticDst("10.1.0.0/16"), "10.1.0.0/16");
  // Text that is neither "default" nor a bare IPv4 address passes through untouched.
  EXPECT_EQ(staticDst("fd00::1"), "fd00::1");
  EXPECT_EQ(staticKey(kernelRoute("default", "eth0", "", 0)), "0.0.0.0/0|0");
  EXPECT_EQ(staticKey(kernelRoute("10.20.0.0/16", "eth0", "", 100)), "10.20.0.0/16|100");

  // a and b are one route in two spellings: bare address against /32, empty type against unicast,
  // text protocol against a number. The flags differ too, so neither flags nor protocol take part
  // in the comparison.
  auto a = kernelRoute("10.1.2.3", "eth0", "10.0.0.1", 5, "", "244");
  auto b = kernelRoute("10.1.2.3/32", "eth0", "10.0.0.1", 5, "unicast", 244);
  b.flags = {"linkdown", "onlink"};
  EXPECT_TRUE(staticEqual(a, b));
  // From here each route departs from a in one respect: device, gateway, metric, and last an
  // unreachable route on the same key, which must not pass for the real one.
  EXPECT_FALSE(staticEqual(a, kernelRoute("10.1.2.3", "eth1", "10.0.0.1", 5)));
  EXPECT_FALSE(staticEqual(a, kernelRoute("10.1.2.3", "eth0", "10.0.0.2", 5)));
  EXPECT_FALSE(staticEqual(a, kernelRoute("10.1.2.3", "eth0", "10.0.0.1", 6)));
  EXPECT_FALSE(staticEqual(a, kernelRoute("10.1.2.3", "", "", 5, "unreachable")));
}

TEST(StaticKernelRoute, IpArguments) {
  // The type word stands directly before the destination, and a guard has neither via nor dev.
  // Protocol and table are spelled out in each command so that it touches only the module's own
  // kind of route in main.
  EXPECT_THAT(staticRouteArgs("add", kernelRoute("10.20.0.0/16", "", "", 32766, "unreachable")),
              ElementsAre("-4", "route", "add", "unreachable", "10.20.0.0/16", "metric", "32766", "protocol",
                          "244", "table", "main"));
  // A unicast route gets no type word; via comes before dev, and either is left out when its field
  // is empty.
  EXPECT_THAT(staticRouteArgs("replace", kernelRoute("10.20.0.0/16", "eth0", "10.0.0.1", 100)),
              ElementsAre("-4", "route", "replace", "10.20.0.0/16", "via", "10.0.0.1", "dev", "eth0",
                          "metric", "100", "protocol", "244", "table", "main"));
  // A delete repeats the kernel's own record, bare address and unicast type included.
  EXPECT_THAT(staticRouteArgs("del", kernelRoute("10.1.2.3", "eth0", "", 0, "unicast")),
              ElementsAre("-4", "route", "del", "10.1.2.3/32", "dev", "eth0", "metric", "0", "protocol",
                          "244", "table", "main"));
}

// ---- a stand-in for the kernel's main table, for the passes below ----

CommandResult okResult(std::string out) { return testsupport::exitedWith(0, std::move(out)); }

// One failure serves for reads, lookups and changes alike, whatever its message says. The tests
// expect the store's own codes, not this text.
CommandResult failResult() {
  CommandResult r = testsupport::exitedWith(2);
  r.errorOutput = "RTNETLINK answers: File exists\n";
  return r;
}

// Answers `ip` as iproute2 does: numeric types and protocols under -N,
// bare addresses for /32 and "default" for 0.0.0.0/0.
class FakeMainTable {
 public:
  // Records in the form `ip` prints them, the module's own and others together, in order of
  // insertion.
  std::vector<json::Value> routes;
  // `ip -j -4 route get GATEWAY` answers; a gateway not listed fails.
  std::map<std::string, std::string> lookups;
  // Makes reading the table fail while changes still work.
  bool failShow = false;
  // Verbs ("add", "replace", "del") that fail before the table is touched, so a failed command
  // leaves no trace in routes.
  std::set<std::string> failVerbs;

  // The handler keeps a pointer to this table, so the table must live as long as the runner may
  // still be called.
  void attach(FakeRunner& runner) {
    runner.otherwise([this](const Call& c) -> std::optional<CommandResult> { return answer(c); });
  }

  // Appends the record with no check of its key, so a test can set up any starting table. Records
  // with protocol 244 go in this way too, to act as leftovers of an earlier pass.
  void addForeign(const std::string& text) { routes.push_back(json::parseFirst(text)); }

  std::vector<std::string> ours() const {
    std::vector<std::string> out;
    for (const auto& r : routes) {
      if (r.value("protocol", "") != "244") continue;
      std::string text = r.value("type", "") + " " + r.value("dst", "") + " " + r.value("gateway", "") + " " +
                         r.value("dev", "") + " " + std::to_string(r.value("metric", 0));
      out.push_back(text);
    }
    // The order is that of the text, not of the numbers: routes without a type come before "7
    // ...", and metric 32766 comes before metric 5.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // The store asks with -N and so gets digits for the route types. It has to turn them back into
  // names before it can compare a guard with the one it wants.
  static std::string typeDigit(const std::string& name) {
    if (name == "unreachable") return "7";
    if (name == "blackhole") return "6";
    if (name == "prohibit") return "8";
    return name;
  }

  static std::string printedDst(const std::string& dst) {
    if (dst == "0.0.0.0/0") return "default";
    if (dst.size() > 3 && dst.compare(dst.size() - 3, 3, "/32") == 0) return dst.substr(0, dst.size() - 3);
    return dst;
  }

  // Recognises three shapes of call: the table listing, the gateway lookup and a change. Anything
  // else gives nullopt, meaning that this table has no answer.
  std::optional<CommandResult> answer(const Call& c) {
    if (c.program != "ip") return std::nullopt;
    const auto& a = c.args;
    // The whole argument list must match, so a change to how the store reads the table shows up as
    // a call without an answer.
    if (a == std::vector<std::string>{"-N", "-j", "-4", "route", "show", "table", "main"}) {
      if (failShow) return failResult();
      // Created as an array so that an empty table is encoded as [] and not as null, which the
      // store would refuse.
      json::Value list = json::Value::array();
      for (const auto& r : routes) list.push_back(r);
      return okResult(json::encodeValue(list));
    }
    if (a.size() == 5 && a[0] == "-j" && a[3] == "get") {
      auto it = lookups.find(a[4]);
      // A gateway without an entry fails the lookup, as it does on a host that has no route to it.
      if (it == lookups.end()) return failResult();
      return okResult(it->second);
    }
    // The length is checked first because the verb and the first word after it are read by index
    // below.
    if (a.size() < 4 || a[0] != "-4" || a[1] != "route") return std::nullopt;
    const std::string verb = a[2];
    if (failVerbs.count(verb) != 0) return failResult();
    size_t i = 3;
    json::Value route = json::Value::object();
    // The type word is optional. Stepping past it here leaves i on the destination in both forms
    // of the command.
    if (a[i] == "unreachable" || a[i] == "blackhole" || a[i] == "prohibit") route["type"] = typeDigit(a[i++]);
    route["dst"] = printedDst(a[i++]);
    // The rest comes as pairs of keyword and value. "table main" is stepped over without effect,
    // as there is only one table here.
    for (; i + 1 < a.size(); i += 2) {
      if (a[i] == "via") route["gateway"] = a[i + 1];
      if (a[i] == "dev") route["dev"] = a[i + 1];
      // Metric 0 is left out of the record, so the store has to read a missing metric as 0.
      if (a[i] == "metric" && a[i + 1] != "0") route["metric"] = std::stoll(a[i + 1]);
      if (a[i] == "protocol") route["protocol"] = a[i + 1];
    }
    route["flags"] = json::Value::array();
    // Destination and metric identify a route; protocol, device and gateway do not. A foreign
    // route on the same key therefore blocks an add and would be overwritten by a replace, which
    // is why the store has to look for conflicts first.
    auto sameKey = [&](const json::Value& r) {
      return r.value("dst", "") == route.value("dst", "") && r.value("metric", 0) == route.value("metric", 0);
    };
    auto it = std::find_if(routes.begin(), routes.end(), sameKey);
    if (verb == "add") {
      if (it != routes.end()) return failResult();
      routes.push_back(route);
    } else if (verb == "replace") {
      if (it != routes.end()) {
        *it = route;
      } else {
        routes.push_back(route);
      }
    } else if (verb == "del") {
      // Deleting what is not there is an error. Only the key is matched, so a wrong device or
      // gateway in the command would go unnoticed here; tests that care compare the command text.
      if (it == routes.end()) return failResult();
      routes.erase(it);
    } else {
      return std::nullopt;
    }
    return okResult("");
  }
};

// Common ground of the store tests: one directory, runner, table and clock per test. Stores opened
// in the same test share them all, so a second open acts like a restart of the daemon on the same
// host.
class StaticRoutesTest : public testing::Test {
 protected:
  StaticRoutesTest() { table.attach(runner); }

  // Reads routes.json anew and rolls back a pending change, so a state meant to stay pending must
  // be written through an open store and not before opening it.
  std::unique_ptr<StaticRoutes> open() {
    return newStaticRoutes(dir.path().string(), StaticRouteDeps{
                                                    &runner,
                                                    [this] {
                                                      // A plain message instead of a code, to show that
                                                      // the pass hands on inventory errors unchanged.
                                                      if (inventoryError) throw Error("link list failed");
                                                      return interfaces;
                                                    },
                                                    [this] {
                                                      // The reading is taken before the clock moves. With
                                                      // a step of one second, the first call gives now and
                                                      // the second gives now + 1 s.
                                                      auto t = now;
                                                      now += clockStep;
                                                      return t;
                                                    },
                                                });
  }

  std::string path() const { return (dir.path() / "routes.json").string(); }

  // The default mode 0600 is one the reader accepts; 0644 makes it refuse the file whatever its
  // content.
  void writeState(const std::string& text, mode_t mode = 0600) { dir.write("routes.json", text, mode); }

  // Keys each route by its own id, as validation demands. If two routes share an id, the later one
  // wins.
  StaticRouteState withRoutes(std::vector<StaticRoute> list, uint64_t revision = 3) {
    StaticRouteState s;
    s.revision = revision;
    for (auto& r : list) s.routes[r.id] = r;
    return s;
  }

  // Changing commands the passes ran, in order.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    // Reads start with "-N" or "-j", so "-4" in first place picks out the changes. The list grows
    // over the whole test, which is why some tests compare sizes or look only at the last entry.
    for (const auto& c : runner.calls()) {
      if (c.args.size() > 2 && c.args[0] == "-4" && c.args[1] == "route") out.push_back(c.text());
    }
    return out;
  }

  testsupport::TempDir dir;
  FakeRunner runner;
  FakeMainTable table;
  // eth0 is up and eth1 is down, which gives both a usable and a waiting egress without further
  // setup.
  std::vector<RuntimeInterface> interfaces = {
      {"eth0", {"192.168.1.1/24"}, true},
      {"eth1", {"10.9.0.1/24"}, false},
  };
  bool inventoryError = false;
  // The base of all deadlines in these tests: a change made at this moment must be confirmed
  // before 1,700,000,060.
  common::SysTime now = common::SysTime(std::chrono::seconds(1'700'000'000));
  // Zero holds the clock still. Any other value moves it on at each reading, to let time pass
  // inside a single action.
  std::chrono::nanoseconds clockStep{0};
  Context ctx;
};

// ---- the state file ----

TEST_F(StaticRoutesTest, MissingOrEmptyFileIsAnEmptySet) {
  auto store = open();
  EXPECT_EQ(store->state().revision, 0u);
  EXPECT_TRUE(store->state().routes.empty());
  EXPECT_FALSE(store->state().pending);
  // Opening writes nothing when there is no pending change to undo.
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Missing members take their defaults, so a file without a schema is read as schema 1.
  writeState("{}");
  store = open();
  EXPECT_EQ(store->state().schema, 1);
  EXPECT_EQ(store->state().revision, 0u);
  EXPECT_TRUE(store->state().routes.empty());
}

TEST_F(StaticRoutesTest, StateFileRefusals) {
  // The route itself is valid, so the cases that embed it fail only because it is filed under "b"
  // while its id is "a".
  const std::string route = R"({"id":"a","name":"a","destination":"10.0.0.0/8","mode":"interface",)"
                            R"("interface":"eth0","gateway":"","metric":1,"enabled":true})";
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  // The previous set is checked as strictly as the current one, because a rollback would put it in
  // force. Trailing data gives the reader's raw message instead of a code.
  const std::vector<Case> cases = {
      {"null routes", R"({"schema":1,"routes":null})", "ROUTES_STATE_INVALID"},
      {"schema 2", R"({"schema":2,"routes":{}})", "ROUTES_STATE_INVALID"},
      {"pending without previous", R"({"routes":{},"pending":{"deadline":5}})", "ROUTES_STATE_INVALID"},
      {"pending with null previous", R"({"routes":{},"pending":{"previous":null,"deadline":5}})",
       "ROUTES_STATE_INVALID"},
      {"key and id differ", R"({"routes":{"b":)" + route + "}}", "ROUTES_STATE_INVALID"},
      {"invalid previous set", R"({"routes":{},"pending":{"previous":{"b":)" + route + R"(},"deadline":5}})",
       "ROUTES_STATE_INVALID"},
      {"trailing data", R"({"routes":{}} {})", "state has trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeState(c.text);
    EXPECT_EQ(codeOf([&] { open(); }), c.error);
  }
  // The content is fine this time; being readable by group and others is enough for a refusal.
  writeState(R"({"routes":{}})", 0644);
  EXPECT_EQ(codeOf([&] { open(); }), "untrusted state file");
}

// After a restart nobody can be relied on to confirm, so the change is undone at once, although
// its deadline lies far ahead.
TEST_F(StaticRoutesTest, PendingChangeIsRolledBackAtStart) {
  auto a = interfaceRoute("a", "10.1.0.0/16", "eth0");
  auto b = interfaceRoute("b", "10.2.0.0/16", "eth0");
  StaticRouteState s = withRoutes({a, b}, 7);
  s.pending = RoutePending{{{"a", a}}, /*deadline far ahead*/ 4'000'000'000};
  writeState(json::encode(s));

  auto store = open();
  // A rollback is a change of its own and raises the revision, here from 7 to 8. A client that
  // still holds revision 7 is then out of date.
  EXPECT_EQ(store->state().revision, 8u);
  EXPECT_EQ(store->state().routes, (StaticRouteMap{{"a", a}}));
  EXPECT_FALSE(store->state().pending);
  // The file says the same.
  auto reread = open();
  // Still 8: the first rollback reached the disk, so the second start finds nothing to undo.
  EXPECT_EQ(reread->state().revision, 8u);
  EXPECT_EQ(testsupport::readFile(path()).find("pending"), std::string::npos);
}

// The file is written before the state in memory is replaced. After a failed write both still hold
// revision 1, and the daemon goes on with what a restart would read.
TEST_F(StaticRoutesTest, FailedWriteKeepsMemoryAndFile) {
  auto store = open();
  store->write(withRoutes({interfaceRoute("a", "10.1.0.0/16", "eth0")}, 1));
  const std::string before = testsupport::readFile(path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the writer refuses such a directory
  EXPECT_EQ(codeOf([&] { store->write(withRoutes({}, 2)); }), "ROUTES_WRITE_FAILED");
  // The mode goes back to 0700 before the file is read again and the directory is cleaned up.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(store->state().revision, 1u);
  EXPECT_EQ(testsupport::readFile(path()), before);
}

// ---- reading the table ----

TEST_F(StaticRoutesTest, SnapshotMapsTypeDigitsAndRefusesNonLists) {
  auto store = open();
  table.addForeign(R"({"type":"7","dst":"10.20.0.0/16","protocol":"244","metric":32766,"flags":[]})");
  // Type 5 has no name in the store's mapping and keeps its digit, so it cannot be taken for a
  // unicast route.
  table.addForeign(R"({"type":"5","dst":"10.21.0.0/16","flags":[]})");
  // Neither type nor metric is given; they come out as an empty string and 0.
  table.addForeign(R"({"dst":"default","gateway":"192.168.1.254","dev":"eth0","protocol":"4","scope":"0"})");
  auto routes = store->snapshot(ctx);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].type, "unreachable");
  EXPECT_EQ(routes[1].type, "5");
  EXPECT_EQ(routes[2].type, "");
  EXPECT_EQ(staticKey(routes[2]), "0.0.0.0/0|0");

  table.failShow = true;
  EXPECT_EQ(codeOf([&] { store->snapshot(ctx); }), "ROUTES_READ_FAILED");
  // This runner answers with a single object. It is valid JSON but not a list, and has to count as
  // a failed read, not as an empty table.
  FakeRunner other;
  other.allow("ip", {"-N", "-j", "-4", "route", "show", "table", "main"}).output(R"({"dst":"x"})");
  auto odd =
      newStaticRoutes(dir.path().string(), {&other, [] { return std::vector<RuntimeInterface>{}; }, {}});
  EXPECT_EQ(codeOf([&] { odd->snapshot(ctx); }), "ROUTES_READ_FAILED");
}

// ---- the pass ----

TEST_F(StaticRoutesTest, InstallsGuardsFirstThenRoutesAndReadsBack) {
  table.lookups["192.168.1.2"] =
      R"([{"dst":"192.168.1.2","dev":"eth0","prefsrc":"192.168.1.1","flags":[],"uid":0,"cache":[]}])";
  auto store = open();
  // The ids are out of step with the destinations on purpose: the commands below follow
  // destination and metric, not id.
  store->write(withRoutes({gatewayRoute("b", "10.20.0.0/16", "192.168.1.2", 20),
                           interfaceRoute("a", "10.20.0.0/16", "eth0", 10),
                           interfaceRoute("c", "10.1.2.3/32", "eth0", 0)}));
  // With the guards in place first, traffic for a destination is already held back if one of the
  // later commands fails.
  store->reconcile(ctx);
  EXPECT_THAT(
      changes(),
      ElementsAre("ip -4 route add unreachable 10.1.2.3/32 metric 32766 protocol 244 table main",
                  "ip -4 route add unreachable 10.20.0.0/16 metric 32766 protocol 244 table main",
                  "ip -4 route add 10.1.2.3/32 dev eth0 metric 0 protocol 244 table main",
                  "ip -4 route add 10.20.0.0/16 dev eth0 metric 10 protocol 244 table main",
                  "ip -4 route add 10.20.0.0/16 via 192.168.1.2 dev eth0 metric 20 protocol 244 table main"));
  // Two routes to one destination share one guard.
  EXPECT_EQ(table.ours().size(), 5u);

  // Routes in place cost no command.
  const size_t before = changes().size();
  // A second pass reads the table, finds each key equal to what it wants and issues no change. The
  // pass can therefore run as often as needed.
  store->reconcile(ctx);
  EXPECT_EQ(changes().size(), before);
}

TEST_F(StaticRoutesTest, ForeignRouteOnOurKeyStopsThePassBeforeAnyChange) {
  auto store = open();
  store->write(withRoutes({interfaceRoute("a", "10.20.0.0/16", "eth0", 100)}));
  // A foreign route on the route's own key, a foreign one on the guard's key, and one without any
  // protocol. A missing protocol also counts as foreign, since only 244 marks a route as the
  // module's.
  for (const char* foreign : {R"({"dst":"10.20.0.0/16","dev":"eth0","protocol":"2","metric":100})",
                              R"({"type":"7","dst":"10.20.0.0/16","protocol":"16","metric":32766})",
                              R"({"dst":"10.20.0.0/16","dev":"eth0","metric":100})"}) {
    SCOPED_TRACE(foreign);
    table.routes.clear();
    table.addForeign(R"({"dst":"10.99.0.0/16","dev":"eth0","protocol":"244"})");  // stale, but untouched
    table.addForeign(foreign);
    EXPECT_EQ(codeOf([&] { store->reconcile(ctx); }), "ROUTE_CONFLICT");
    // Even the stale protocol 244 route is still there, so conflicts are looked for over the whole
    // wanted set before the first command runs.
    EXPECT_THAT(changes(), IsEmpty());
  }
  // The same destination at another metric is someone else's business.
  table.routes.clear();
  table.addForeign(R"({"dst":"10.20.0.0/16","dev":"eth0","protocol":"4","metric":50})");
  store->reconcile(ctx);
  // The two are the route at metric 100 and its guard at 32766; the foreign route at metric 50
  // stays beside them.
  EXPECT_EQ(table.ours().size(), 2u);
}

TEST_F(StaticRoutesTest, StaleRoutesGoAndChangedOnesAreReplaced) {
  auto store = open();
  store->write(withRoutes({interfaceRoute("a", "10.20.0.0/16", "eth0", 100)}));
  table.addForeign(R"({"dst":"10.20.0.0/16","dev":"eth9","protocol":"244","metric":100})");
  table.addForeign(R"({"type":"7","dst":"10.20.0.0/16","protocol":"244","metric":32766})");
  table.addForeign(R"({"dst":"10.5.0.1","dev":"eth0","protocol":"244","metric":3})");
  store->reconcile(ctx);
  EXPECT_THAT(changes(),
              ElementsAre("ip -4 route del 10.5.0.1/32 dev eth0 metric 3 protocol 244 table main",
                          "ip -4 route replace 10.20.0.0/16 dev eth0 metric 100 protocol 244 table main"));

  // Disabling the only route to a destination takes its guard too.
  auto off = interfaceRoute("a", "10.20.0.0/16", "eth0", 100, false);
  store->write(withRoutes({off}));
  store->reconcile(ctx);
  // The guard follows the enabled routes: once no enabled route names the destination, it is stale
  // like any other.
  EXPECT_THAT(table.ours(), IsEmpty());
}

// A route that cannot be installed is put in as unreachable at its own metric, besides the guard.
// At metric 5 it wins over, say, a foreign route to the same destination at metric 50, where the
// guard at 32766 would lose.
TEST_F(StaticRoutesTest, UnusableEgressIsBlockedAtTheRoutesOwnMetric) {
  // Three answers that must not count as a usable next hop: one that goes through another gateway,
  // one of type local, and one that looks like a neighbour.
  table.lookups["10.8.0.1"] = R"([{"dst":"10.8.0.1","gateway":"192.168.1.254","dev":"eth0","flags":[]}])";
  table.lookups["192.168.1.1"] = R"([{"type":"local","dst":"192.168.1.1","dev":"lo","flags":[]}])";
  table.lookups["192.168.1.9"] = R"([{"dst":"192.168.1.9","dev":"eth0","flags":[]}])";
  interfaces[0].addresses.push_back("192.168.1.9/24");
  struct Case {
    StaticRoute route;
    std::string status;
  };
  const std::vector<Case> cases = {
      {gatewayRoute("r", "10.30.0.0/16", "10.8.0.1", 5), kRouteWaitGateway},     // behind another router
      {gatewayRoute("r", "10.30.0.0/16", "192.168.1.1", 5), kRouteWaitGateway},  // a local address
      {gatewayRoute("r", "10.30.0.0/16", "192.168.1.9", 5), kRouteWaitGateway},  // the egress's own
      {gatewayRoute("r", "10.30.0.0/16", "192.168.7.7", 5), kRouteWaitGateway},  // no route at all
      {interfaceRoute("r", "10.30.0.0/16", "eth1", 5), kRouteWaitInterface},     // down
      {interfaceRoute("r", "10.30.0.0/16", "eth7", 5), kRouteWaitInterface},     // missing
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.gateway + c.route.interface);
    table.routes.clear();
    store->write(withRoutes({c.route}));
    EXPECT_EQ(store->desired(ctx, interfaces, c.route).first, c.status);
    store->reconcile(ctx);
    // Both entries are of type 7, unreachable. The one at 32766 sorts first because the comparison
    // is by text.
    EXPECT_THAT(table.ours(), ElementsAre("7 10.30.0.0/16   32766", "7 10.30.0.0/16   5"));
    auto v = store->view(ctx);
    ASSERT_EQ(v.routes.size(), 1u);
    EXPECT_EQ(v.routes[0].status, c.status);
    EXPECT_EQ(v.routes[0].device, "");
  }

  // The interface comes up: the unreachable route is replaced on its key.
  store->write(withRoutes({interfaceRoute("r", "10.30.0.0/16", "eth1", 5)}));
  store->reconcile(ctx);
  // Only the interface list changes; no new write is needed for the next pass to notice.
  interfaces[1].up = true;
  store->reconcile(ctx);
  // A single replace swaps the route on its key, so there is no moment between a delete and an add
  // in which the key is empty.
  EXPECT_EQ(changes().back(), "ip -4 route replace 10.30.0.0/16 dev eth1 metric 5 protocol 244 table main");
  EXPECT_THAT(table.ours(), ElementsAre(" 10.30.0.0/16  eth1 5", "7 10.30.0.0/16   32766"));
}

TEST_F(StaticRoutesTest, PassErrors) {
  auto store = open();
  store->write(withRoutes({interfaceRoute("a", "10.20.0.0/16", "eth0", 100)}));

  inventoryError = true;
  EXPECT_EQ(codeOf([&] { store->reconcile(ctx); }), "link list failed");
  inventoryError = false;

  // The table is empty, so the first command of the pass, the guard's add, is the one that fails.
  table.failVerbs = {"add"};
  EXPECT_EQ(codeOf([&] { store->reconcile(ctx); }), "ROUTE_APPLY_FAILED");
  table.failVerbs.clear();

  table.routes.clear();
  // A leftover with no stored route behind it forces a delete, which then fails.
  table.addForeign(R"({"dst":"10.6.0.0/16","dev":"eth0","protocol":"244"})");
  table.failVerbs = {"del"};
  EXPECT_EQ(codeOf([&] { store->reconcile(ctx); }), "ROUTE_APPLY_FAILED");
  table.failVerbs.clear();

  // The kernel keeps something other than what was asked for.
  FakeRunner liar;
  // Reports success for each change but goes on listing the same single route. The wanted route is
  // there and its guard never appears, which only reading the table back can reveal.
  liar.otherwise([](const Call& c) -> std::optional<CommandResult> {
    if (c.args.size() > 4 && c.args[4] == "show") {
      return okResult(R"([{"dst":"10.20.0.0/16","dev":"eth0","protocol":"244","metric":100}])");
    }
    return okResult("");
  });
  // Opened on the same directory, so it loads the route that the first store wrote.
  auto lied = newStaticRoutes(dir.path().string(), {&liar, [this] { return interfaces; }, {}});
  EXPECT_EQ(codeOf([&] { lied->reconcile(ctx); }), "ROUTE_READBACK_FAILED");
}

TEST_F(StaticRoutesTest, OverduePassRollsBackFirst) {
  auto store = open();
  auto a = interfaceRoute("a", "10.1.0.0/16", "eth0");
  auto b = interfaceRoute("b", "10.2.0.0/16", "eth0");
  StaticRouteState s = withRoutes({a, b}, 4);
  // Written through an open store, because opening a file with a pending change would undo it at
  // once. The deadline is 60 s after the fixture's clock.
  s.pending = RoutePending{{{"a", a}}, 1'700'000'060};
  store->write(s);

  now += std::chrono::seconds(59);
  store->reconcile(ctx);
  EXPECT_TRUE(store->state().pending);
  // An unconfirmed change is in force: both routes are installed, each with its guard.
  EXPECT_EQ(table.ours().size(), 4u);

  now += std::chrono::seconds(1);  // the very second of the deadline
  // The deadline second itself is already too late. The rollback comes before the table is
  // compared, so this same pass also removes b and its guard.
  store->reconcile(ctx);
  EXPECT_FALSE(store->state().pending);
  EXPECT_EQ(store->state().revision, 5u);
  EXPECT_THAT(table.ours(), ElementsAre(" 10.1.0.0/16  eth0 100", "7 10.1.0.0/16   32766"));
}

// ---- the view ----

TEST_F(StaticRoutesTest, EmptyViewHasListsNotNulls) {
  interfaces.clear();
  auto store = open();
  // Clients can go through the lists without a check for null. The text also fixes the order of
  // the members.
  EXPECT_EQ(json::encode(store->view(ctx)),
            R"({"current":[],"revision":0,"routes":[],"interfaces":[],"pending_until":0})");
}

TEST_F(StaticRoutesTest, ViewShowsTableAndStatuses) {
  table.addForeign(
      R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"2","scope":"253","metric":0,"flags":[]})");
  table.addForeign(
      R"({"dst":"default","gateway":"192.168.1.254","dev":"eth0","protocol":"4","metric":600,"flags":["linkdown"]})");
  table.addForeign(
      R"({"dst":"default","gateway":"192.168.1.253","dev":"eth0","protocol":"4","metric":100,"flags":[]})");
  // Without protocol, metric or device: the view has to fill in an empty protocol and metric 0.
  table.addForeign(R"({"type":"6","dst":"10.66.0.0/16","flags":[]})");
  auto store = open();
  auto on = interfaceRoute("on", "10.20.0.0/16", "eth0", 100);
  auto off = interfaceRoute("off", "10.21.0.0/16", "eth0", 100, false);
  StaticRouteState s = withRoutes({on, off}, 9);
  s.pending = RoutePending{{}, 1'700'000'030};
  store->write(s);

  auto v = store->view(ctx);
  EXPECT_EQ(v.revision, 9u);
  EXPECT_EQ(v.pending_until, 1'700'000'030);
  ASSERT_EQ(v.routes.size(), 2u);
  // The stored routes come in the order of their ids, and "off" sorts before "on".
  EXPECT_EQ(v.routes[0].route.id, "off");
  EXPECT_EQ(v.routes[0].status, kRouteDisabled);
  // The route could be installed, so it is not waiting, but the table does not hold it. The view
  // reports this and leaves the repair to reconcile.
  EXPECT_EQ(v.routes[1].status, kRouteRecovering);  // not installed yet
  EXPECT_EQ(v.routes[1].device, "eth0");

  ASSERT_EQ(v.current.size(), 4u);
  // The table is sorted by destination and then by metric, so the default route at 100 comes
  // before the one at 600 although it was added later.
  EXPECT_EQ(v.current[0].destination, "0.0.0.0/0");
  EXPECT_EQ(v.current[0].metric, 100);
  EXPECT_TRUE(v.current[0].available);
  EXPECT_EQ(v.current[1].metric, 600);
  EXPECT_FALSE(v.current[1].available);  // linkdown
  EXPECT_EQ(v.current[2].destination, "10.66.0.0/16");
  EXPECT_EQ(v.current[2].type, "blackhole");
  EXPECT_EQ(v.current[2].protocol, "");
  // A blackhole carries no bad flag, yet it leads nowhere and so does not count as available.
  EXPECT_FALSE(v.current[2].available);
  EXPECT_EQ(v.current[3].protocol, "2");

  store->reconcile(ctx);
  v = store->view(ctx);
  EXPECT_EQ(v.routes[1].status, kRouteActive);
  EXPECT_THAT(json::encode(v.routes[1]),
              testing::StartsWith(R"({"id":"on","name":"route on","destination":"10.20.0.0/16",)"
                                  R"("mode":"interface","interface":"eth0","gateway":"","metric":100,)"
                                  R"("enabled":true,"status":"route_active","device":"eth0"})"));
}

// ---- the route actions ----

class RouteOperationTest : public StaticRoutesTest {
 protected:
  // The service's reconcile is reduced to counting, failing on demand and running the store's
  // pass. An injected failure comes before the pass, so the kernel table stays as it was.
  RouteOperationTest() {
    services.reconcile = [this](const Context& c) {
      ++fullReconciles;
      // The time left on the context shows whether an action passed on the request's context or
      // one with its own limit.
      reconcileDeadlines.push_back(c.remaining());
      if (reconcileFailures > 0) {
        --reconcileFailures;
        throw Error(reconcileError);
      }
      store->reconcile(c);
    };
    store = open();
  }

  // The actions as the dispatcher calls them: with the capability held
  // and, but for the status, the store's revision, which each one names.
  json::Value act(const std::string& action, uint64_t revision, StaticRoute route = {}) {
    // Checks that the test itself names the current revision. A wrong number is a mistake in the
    // test, as the actions never see it.
    if (action != "route-status") {
      EXPECT_EQ(revision, store->state().revision) << action;
    }
    for (const auto& [name, handler] : handlers()) {
      if (name == action) return handler(route);
    }
    return unknownRouteAction(*store);
  }
  std::string actError(const std::string& action, uint64_t revision, StaticRoute route = {}) {
    return codeOf([&] { act(action, revision, route); });
  }
  // Confirm is given no services: it can run a pass of the store but not the full reconcile, so it
  // does not add to fullReconciles.
  std::vector<std::pair<std::string, std::function<json::Value(const StaticRoute&)>>> handlers() {
    return {
        {"route-status", [this](const StaticRoute&) { return viewRoutes(ctx, *store); }},
        {"route-save", [this](const StaticRoute& r) { return saveRoute(ctx, *store, services, r); }},
        {"route-delete", [this](const StaticRoute& r) { return deleteRoute(ctx, *store, services, r.id); }},
        {"route-confirm", [this](const StaticRoute&) { return confirmRoutes(ctx, *store); }},
        {"route-rollback", [this](const StaticRoute&) { return rollbackRoutes(ctx, *store, services); }},
    };
  }
  uint64_t revision() const { return store->state().revision; }

  RouteServices services;
  std::unique_ptr<StaticRoutes> store;
  int fullReconciles = 0;
  int reconcileFailures = 0;
  std::string reconcileError = "VPN_RECONCILE_FAILED";
  std::vector<Context::Clock::duration> reconcileDeadlines;
};

// The store, the capability and the revision come before these, in the
// dispatcher: runtime_service_test.cpp.
TEST_F(RouteOperationTest, RefusalsBeforeAnything) {
  EXPECT_EQ(act("route-status", 0)["revision"], 0);
  EXPECT_EQ(actError("route-frobnicate", 0), "INVALID_REQUEST");
  EXPECT_EQ(actError("route-delete", 0, interfaceRoute("nope", "10.1.0.0/16", "eth0")), "ROUTE_NOT_FOUND");
  EXPECT_EQ(actError("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "lo")), "ROUTE_INVALID_INTERFACE");
  // With nothing pending, a confirm is told that it came too late, the same code as after a real
  // deadline.
  EXPECT_EQ(actError("route-confirm", 0), "ROUTE_CONFIRM_EXPIRED");
  // None of the refusals wrote a state or touched the kernel.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(fullReconciles, 0);
}

TEST_F(RouteOperationTest, SaveWaitsForConfirmation) {
  EXPECT_EQ(json::encodeValue(act("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0"))),
            R"({"ok":true})");
  EXPECT_EQ(revision(), 1u);
  ASSERT_TRUE(store->state().pending);
  // 1,700,000,000 plus the 60 s a change may wait.
  EXPECT_EQ(store->state().pending->deadline, 1'700'000'060);
  // Present but empty: there was no route before the save, and a rollback has to return to exactly
  // that.
  EXPECT_TRUE(store->state().pending->previous.empty());
  EXPECT_EQ(fullReconciles, 1);
  EXPECT_EQ(table.ours().size(), 2u);

  // Nothing else while it waits (the old revision is stale: the dispatcher's).
  EXPECT_EQ(actError("route-save", 1, interfaceRoute("b", "10.2.0.0/16", "eth0")), "ROUTE_CONFIRM_REQUIRED");
  // While a change waits, even an unknown action gets this code instead of INVALID_REQUEST.
  EXPECT_EQ(actError("route-frobnicate", 1), "ROUTE_CONFIRM_REQUIRED");

  now += std::chrono::seconds(59);
  EXPECT_EQ(act("route-confirm", 1)["ok"], true);
  // Confirming writes the state without its pending part, which takes the revision from 1 to 2.
  EXPECT_EQ(revision(), 2u);
  EXPECT_FALSE(store->state().pending);

  // A later pass keeps it.
  now += std::chrono::seconds(600);
  store->reconcile(ctx);
  EXPECT_EQ(store->state().routes.size(), 1u);
  EXPECT_EQ(table.ours().size(), 2u);
}

TEST_F(RouteOperationTest, ConfirmInTheDeadlineSecondIsTooLate) {
  act("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0"));
  now += std::chrono::seconds(60);
  EXPECT_EQ(actError("route-confirm", 1), "ROUTE_CONFIRM_EXPIRED");
  // The late confirm is refused but does not undo the change itself; that is left to the next
  // pass.
  EXPECT_TRUE(store->state().pending);
  store->reconcile(ctx);
  EXPECT_FALSE(store->state().pending);
  EXPECT_EQ(revision(), 2u);
  EXPECT_TRUE(store->state().routes.empty());
  EXPECT_THAT(table.ours(), IsEmpty());
}

TEST_F(RouteOperationTest, ConfirmWhosePassCrossesTheDeadlineFails) {
  act("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0"));
  now += std::chrono::seconds(59);
  // Every reading of the clock now moves it on by a second: the confirm
  // itself is in time, but its pass already sees the deadline and rolls back.
  clockStep = std::chrono::seconds(1);
  // The confirm checks the clock at 59 s and passes, then its own pass reads 60 s and rolls back.
  // The caller must not be told ok for a route that is already gone.
  EXPECT_EQ(actError("route-confirm", 1), "ROUTE_CONFIRM_EXPIRED");
  EXPECT_FALSE(store->state().pending);
  EXPECT_TRUE(store->state().routes.empty());
  // The one step from 1 to 2 is the rollback's; the confirm wrote nothing.
  EXPECT_EQ(revision(), 2u);
}

// Revisions run save 1, confirm 2, save 3, rollback 4, delete 5, rollback 6. The numbers passed to
// act follow from this.
TEST_F(RouteOperationTest, DeleteAndRollback) {
  act("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0"));
  act("route-confirm", 1);
  act("route-save", 2, interfaceRoute("b", "10.2.0.0/16", "eth0"));
  EXPECT_EQ(table.ours().size(), 4u);

  EXPECT_EQ(act("route-rollback", 3)["ok"], true);
  EXPECT_EQ(revision(), 4u);
  EXPECT_FALSE(store->state().pending);
  // Route b and its guard are gone, and the confirmed route a stays with its own.
  EXPECT_EQ(table.ours().size(), 2u);

  // Nothing pending: a full reconcile still runs, the revision stays.
  const int before = fullReconciles;
  EXPECT_EQ(act("route-rollback", 4)["ok"], true);
  EXPECT_EQ(revision(), 4u);
  // The reconcile runs even with nothing to restore, so a rollback can also serve to bring the
  // kernel back in line.
  EXPECT_EQ(fullReconciles, before + 1);

  EXPECT_EQ(act("route-delete", 4, idOnly("a"))["ok"], true);
  EXPECT_TRUE(store->state().routes.empty());
  // A delete waits for confirmation like a save, and its previous set still holds the deleted
  // route.
  EXPECT_EQ(store->state().pending->previous.size(), 1u);
  EXPECT_THAT(table.ours(), IsEmpty());

  // A save of an existing id replaces the whole route.
  act("route-rollback", 5);
  // Another mode, destination, metric and enabled flag under the same id: any field merged from
  // the old route would break the comparison below.
  auto replaced = gatewayRoute("a", "10.9.0.0/16", "192.168.1.7", 3, false);
  act("route-save", 6, replaced);
  EXPECT_EQ(store->state().routes.at("a"), normalizeStaticRoute(replaced));
}

TEST_F(RouteOperationTest, CandidateConflictWritesNothing) {
  act("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0", 10));
  act("route-confirm", 1);
  EXPECT_EQ(actError("route-save", 2, gatewayRoute("b", "10.1.0.0/16", "192.168.1.2", 10)), "ROUTE_CONFLICT");
  EXPECT_EQ(revision(), 2u);
  EXPECT_FALSE(store->state().pending);
}

TEST_F(RouteOperationTest, FailedChangeIsRestoredAtOnce) {
  act("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0"));
  act("route-confirm", 1);
  // Only the first reconcile fails, the one for the change; the one after the restore succeeds.
  reconcileFailures = 1;
  EXPECT_EQ(actError("route-save", 2, interfaceRoute("b", "10.2.0.0/16", "eth0")), "VPN_RECONCILE_FAILED");
  // The save took the revision from 2 to 3 and the restore to 4. The failed change leaves its
  // trace only in the number.
  EXPECT_EQ(revision(), 4u);
  EXPECT_FALSE(store->state().pending);
  EXPECT_EQ(store->state().routes.size(), 1u);
  // The restore ran on its own 8 s clock, not the request's.
  ASSERT_GE(reconcileDeadlines.size(), 2u);
  // A fresh limit matters because the request's own time may be used up by the very failure that
  // makes the restore necessary.
  EXPECT_LE(reconcileDeadlines.back(), std::chrono::seconds(8));
  EXPECT_GT(reconcileDeadlines.back(), std::chrono::seconds(7));

  // Now the reconcile after the restore fails as well. The stored set is restored all the same,
  // revision 6 with nothing pending, and the error keeps the cause behind its prefix.
  reconcileFailures = 2;
  EXPECT_EQ(actError("route-save", 4, interfaceRoute("b", "10.2.0.0/16", "eth0")),
            "ROUTE_ROLLBACK_FAILED: VPN_RECONCILE_FAILED");
  EXPECT_EQ(revision(), 6u);
  EXPECT_FALSE(store->state().pending);
}

TEST_F(RouteOperationTest, RestoreThatCannotWriteLeavesTheChangePending) {
  // The directory becomes unacceptable to the writer only after the save has stored revision 1, so
  // it is the write of the restore that fails.
  services.reconcile = [this](const Context&) {
    ::chmod(dir.path().c_str(), 0777);
    throw Error("VPN_RECONCILE_FAILED");
  };
  EXPECT_EQ(actError("route-save", 0, interfaceRoute("a", "10.1.0.0/16", "eth0")), "ROUTE_ROLLBACK_FAILED");
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(revision(), 1u);
  // The change stays pending with its deadline, so a pass after that time can still undo it once
  // writing works again.
  EXPECT_TRUE(store->state().pending);
}

}  // namespace
}  // namespace vpngateway
