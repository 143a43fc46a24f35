// Static routes against the real kernel: the main table of the test's own
// network namespace, with an upstream router reached over a veth pair.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "support/errors.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "vpngateway/static_routes.h"

namespace vpngateway {
namespace {

using common::Context;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::mustRun;
namespace json = common::json;

using testsupport::codeOf;

StaticRoute route(std::string id, std::string destination, std::string mode, std::string egress,
                  int64_t metric) {
  StaticRoute r;
  r.id = id;
  r.name = "route " + id;
  r.destination = std::move(destination);
  r.mode = mode;
  (mode == "gateway" ? r.gateway : r.interface) = std::move(egress);
  r.metric = metric;
  r.enabled = true;
  return r;
}

class StaticRoutesKernel : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    testsupport::vethPair({"", "up0", "10.9.0.1/24"}, {peer.name(), "up0p", "10.9.0.2/24"});
    store =
        newStaticRoutes(stateDir.path().string(), StaticRouteDeps{nullptr, nullptr, [this] { return now; }});
    // The daemon's full reconcile starts with the static routes' pass.
    services.reconcile = [this](const Context& c) { store->reconcile(c); };
  }

  // The two actions as the dispatcher calls them, with the store's revision.
  json::Value save(const StaticRoute& r) { return saveRoute(ctx(), *store, services, r); }
  json::Value confirm() { return confirmRoutes(ctx(), *store); }

  // The main table as the kernel prints it, protocol-244 routes only, as
  // "type dst via dev metric".
  std::vector<std::string> ours() {
    auto list = json::parseOne(mustRun({"ip", "-N", "-j", "-4", "route", "show", "table", "main"}));
    std::vector<std::string> out;
    for (const auto& r : list) {
      if (r.value("protocol", "") != "244") continue;
      out.push_back(r.value("type", "") + " " + r.value("dst", "") + " " + r.value("gateway", "") + " " +
                    r.value("dev", "") + " " + std::to_string(r.value("metric", 0)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string statusOf(const std::string& id) {
    for (const auto& r : store->view(ctx()).routes) {
      if (r.route.id == id) return r.status + " " + r.device;
    }
    return "missing";
  }

  testsupport::Netns peer{"upstream"};
  testsupport::TempDir stateDir;
  common::SysTime now = common::SysTime(std::chrono::seconds(1'800'000'000));
  std::unique_ptr<StaticRoutes> store;
  RouteServices services;
  // A deadline of its own for every step: a whole test may outlast one on a loaded machine.
  static Context ctx() { return Context::background().withTimeout(std::chrono::seconds(30)); }
};

TEST_F(StaticRoutesKernel, GatewayRouteIsInstalledWithItsGuardAndReadBack) {
  ASSERT_EQ(json::encodeValue(save(route("office", "10.20.0.0/16", "gateway", "10.9.0.2", 100))),
            R"({"ok":true})");
  EXPECT_THAT(ours(), ElementsAre(" 10.20.0.0/16 10.9.0.2 up0 100", "7 10.20.0.0/16   32766"));
  EXPECT_EQ(statusOf("office"), "route_active up0");
  auto lookup = json::parseOne(mustRun({"ip", "-j", "-4", "route", "get", "10.20.3.4"}));
  EXPECT_EQ(lookup[0].value("gateway", ""), "10.9.0.2");

  // A second pass finds everything in place and passes its read-back.
  store->reconcile(ctx());
  EXPECT_THAT(ours(), ElementsAre(" 10.20.0.0/16 10.9.0.2 up0 100", "7 10.20.0.0/16   32766"));
}

TEST_F(StaticRoutesKernel, ForeignRouteOnTheSameKeyIsAConflict) {
  mustRun({"ip", "-4", "route", "add", "10.20.0.0/16", "via", "10.9.0.2", "metric", "100"});
  mustRun({"ip", "-4", "route", "add", "10.66.0.0/16", "dev", "up0", "protocol", "244"});
  StaticRouteState state;
  state.routes["office"] = route("office", "10.20.0.0/16", "gateway", "10.9.0.2", 100);
  store->write(state);
  EXPECT_EQ(codeOf([&] { store->reconcile(ctx()); }), "ROUTE_CONFLICT");
  // Nothing was touched, not even our own stale route.
  EXPECT_THAT(ours(), ElementsAre(" 10.66.0.0/16  up0 0"));

  // Through the API the refused change is undone at once.
  store->write(StaticRouteState{});
  EXPECT_EQ(codeOf([&] { save(route("office", "10.20.0.0/16", "gateway", "10.9.0.2", 100)); }),
            "ROUTE_CONFLICT");
  EXPECT_TRUE(store->state().routes.empty());
  EXPECT_FALSE(store->state().pending);

  // Another metric for the same destination is no conflict.
  save(route("office", "10.20.0.0/16", "gateway", "10.9.0.2", 50));
  EXPECT_THAT(ours(), ElementsAre(" 10.20.0.0/16 10.9.0.2 up0 50", "7 10.20.0.0/16   32766"));
  EXPECT_THAT(mustRun({"ip", "-4", "route", "show", "10.20.0.0/16", "metric", "100"}),
              testing::HasSubstr("via 10.9.0.2"));
}

TEST_F(StaticRoutesKernel, StaleProtocol244RoutesAreRemoved) {
  mustRun({"ip", "-4", "route", "add", "10.77.0.0/16", "dev", "up0", "protocol", "244"});
  mustRun({"ip", "-4", "route", "add", "unreachable", "10.78.0.1", "metric", "32766", "protocol", "244"});
  mustRun({"ip", "-4", "route", "add", "10.79.0.0/16", "dev", "up0", "protocol", "static"});
  store->reconcile(ctx());
  EXPECT_THAT(ours(), IsEmpty());
  EXPECT_THAT(mustRun({"ip", "-4", "route", "show", "10.79.0.0/16"}), testing::HasSubstr("dev up0"));
}

TEST_F(StaticRoutesKernel, EgressThatIsDownWaitsAndIsReplacedWhenItComesUp) {
  testsupport::vethPair({"", "lan0", ""}, {peer.name(), "lan0p", ""});
  mustRun({"ip", "link", "set", "lan0", "down"});
  save(route("lab", "10.30.0.0/16", "interface", "lan0", 5));
  EXPECT_THAT(ours(), ElementsAre("7 10.30.0.0/16   32766", "7 10.30.0.0/16   5"));
  EXPECT_EQ(statusOf("lab"), "route_wait_interface ");
  // Blocked, not leaking through the default or any other route.
  EXPECT_FALSE(testsupport::run({"ip", "-4", "route", "get", "10.30.0.1"}).ok());

  mustRun({"ip", "link", "set", "lan0", "up"});
  store->reconcile(ctx());
  EXPECT_THAT(ours(), ElementsAre(" 10.30.0.0/16  lan0 5", "7 10.30.0.0/16   32766"));
  EXPECT_EQ(statusOf("lab"), "route_active lan0");

  // A gateway that is one of our own addresses never becomes a next hop.
  confirm();
  save(route("self", "10.31.0.0/16", "gateway", "10.9.0.1", 7));
  EXPECT_EQ(statusOf("self"), "route_wait_gateway ");
  EXPECT_THAT(ours(), testing::Contains("7 10.31.0.0/16   7"));
}

TEST_F(StaticRoutesKernel, ViewListsTheHostsInterfacesWithLabelledAddresses) {
  mustRun({"ip", "addr", "add", "10.9.1.1/24", "dev", "up0", "label", "up0:1"});
  std::vector<std::string> seen;
  for (const RuntimeInterface& iface : store->view(ctx()).interfaces) {
    std::string line = iface.name + (iface.up ? " up" : " down");
    for (const std::string& address : iface.addresses) {
      if (address.find(':') == std::string::npos) line += " " + address;  // IPv6 link-local aside
    }
    seen.push_back(line);
  }
  // The label is no interface of its own; the loopback is left out.
  EXPECT_THAT(seen, ElementsAre("up0 up 10.9.0.1/24 10.9.1.1/24"));
}

TEST_F(StaticRoutesKernel, PendingChangeRollsBackAtItsDeadline) {
  save(route("office", "10.20.0.0/16", "gateway", "10.9.0.2", 100));
  confirm();
  save(route("lab", "10.40.0.0/16", "interface", "up0", 10));
  EXPECT_EQ(ours().size(), 4u);

  now += std::chrono::seconds(59);
  store->reconcile(ctx());
  EXPECT_EQ(ours().size(), 4u);

  now += std::chrono::seconds(1);
  ASSERT_TRUE(store->pendingOverdue());
  store->reconcile(ctx());
  EXPECT_FALSE(store->state().pending);
  EXPECT_THAT(ours(), ElementsAre(" 10.20.0.0/16 10.9.0.2 up0 100", "7 10.20.0.0/16   32766"));
  // The file agrees: a restart keeps the restored set.
  auto reopened = newStaticRoutes(stateDir.path().string());
  EXPECT_EQ(reopened->state().routes.size(), 1u);
  EXPECT_EQ(reopened->state().revision, store->state().revision);
}

TEST_F(StaticRoutesKernel, ConfirmedChangeStays) {
  save(route("lab", "10.40.0.0/16", "interface", "up0", 10));
  now += std::chrono::seconds(59);
  EXPECT_EQ(confirm()["ok"], true);
  now += std::chrono::seconds(3600);
  store->reconcile(ctx());
  EXPECT_THAT(ours(), ElementsAre(" 10.40.0.0/16  up0 10", "7 10.40.0.0/16   32766"));
  EXPECT_EQ(statusOf("lab"), "route_active up0");
}

}  // namespace
}  // namespace vpngateway
