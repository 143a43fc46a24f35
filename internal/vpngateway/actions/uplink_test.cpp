/*
 * Drives the uplink actions through a running service with a fake manager, fake interfaces and a
 * fake name lookup. Requests go in as envelopes; the tests then compare the error code, where an
 * empty string means success, with the stored uplinks, the manager's recorded calls and the
 * state's revision. The revision tells whether an action saved, and the reconcile count whether it
 * ran a pass. Steps within a test build on each other, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Carries what the tunnel path has to deal with: a DNS line that must vanish, and an endpoint
// given as a host name so that the lookup is used.
const char* kTunnelConfig =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.200.0.2/32\n"
    "DNS = 10.200.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = provider.example.net:51820\n";

// A gateway without simple mode, which is the only one that runs these.
class UplinkActionTest : public RuntimeFixture {
 protected:
  // The state is written before start() so that the service comes up with server "wg0" in it.
  // Simple mode is switched off only afterwards, on the running service.
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    st.serverMap().emplace("wg0", storedServer("wg0", "alice"));
    writeState(st);
    manager->clients["wg0"] = {};
    interfaces = {{"eth0", {"192.0.2.1/24"}, true}, {"wg0", {"10.8.0.1/24"}, true}};
    start();
    service->forTest().simpleMode() = false;
    // Reads `addresses` at each call, so a test can change the answer between two requests, and
    // notes every host asked for.
    service->forTest().resolveHost() = [this](const common::Context&, std::string_view host) {
      resolved.emplace_back(host);
      return addresses;
    };
  }

  RuntimeEnvelope uplinkRequest(const std::string& action, RuntimeUplink uplink) {
    RuntimeEnvelope e = envelope(action, admin());
    e.mutation.uplink = std::move(uplink);
    return e;
  }
  // The gateway and route_all_traffic are set on purpose, although a tunnel uplink keeps neither.
  RuntimeEnvelope tunnelRequest(const std::string& action, const std::string& id) {
    RuntimeEnvelope e = uplinkRequest(action, RuntimeUplink{"", id, "vpn", "", "192.0.2.254", ""});
    e.mutation.import.transport = "wireguard";
    e.mutation.import.method = "text";
    e.mutation.import.config_text = kTunnelConfig;
    e.mutation.import.route_all_traffic = true;
    return e;
  }

  // A reference into the live map; at() throws when the uplink is not stored.
  const RuntimeUplink& stored(const std::string& id) { return service->forTest().state().uplinkMap().at(id); }

  std::vector<common::Addr> addresses = {*common::Addr::parse("203.0.113.9")};
  std::vector<std::string> resolved;
};

TEST_F(UplinkActionTest, SimpleModeRefusesThemAll) {
  service->forTest().simpleMode() = true;
  for (const char* action : {"uplink-create", "uplink-update", "uplink-toggle", "uplink-delete"}) {
    auto e = uplinkRequest(action, RuntimeUplink{"", "eth0", "interface", "eth0", "", ""});
    // The malformed actor does not change the answer: the mode is refused before the actor is
    // looked at.
    e.actor = "-bad";
    EXPECT_EQ(run(e), "ZUND_MODE_ONLY") << action;
  }
}

// The cases run in order against one gateway. "again" and "kind changed" need the u1 that "gateway
// on the interface" creates, and "update of nothing" must come before it.
TEST_F(UplinkActionTest, InterfaceUplinks) {
  struct Case {
    std::string name, action;
    RuntimeUplink uplink;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad id", "uplink-create", {"", "-x", "interface", "eth0", "", ""}, "INVALID_UPLINK"},
      {"named like a server", "uplink-create", {"", "wg0", "interface", "eth0", "", ""}, "OBJECT_EXISTS"},
      {"odd routing", "uplink-create", {"table", "u1", "interface", "eth0", "", ""}, "INVALID_UPLINK"},
      {"missing interface",
       "uplink-create",
       {"", "u1", "interface", "eth9", "192.0.2.254", ""},
       "INVALID_UPLINK"},
      {"loopback", "uplink-create", {"", "u1", "interface", "lo", "127.0.0.2", ""}, "INVALID_UPLINK"},
      {"a server's interface",
       "uplink-create",
       {"", "u1", "interface", "wg0", "10.8.0.9", ""},
       "INVALID_UPLINK"},
      {"gateway off the interface",
       "uplink-create",
       {"", "u1", "interface", "eth0", "198.51.100.1", ""},
       "INVALID_UPLINK"},
      {"IPv6 gateway", "uplink-create", {"", "u1", "interface", "eth0", "fd00::1", ""}, "INVALID_UPLINK"},
      {"other kind", "uplink-create", {"", "u1", "bridge", "eth0", "", ""}, "INVALID_UPLINK"},
      {"update of nothing", "uplink-update", {"", "u1", "interface", "eth0", "", ""}, "INVALID_UPLINK"},
      {"gateway on the interface", "uplink-create", {"", "u1", "interface", "eth0", "192.0.2.254", ""}, ""},
      {"again", "uplink-create", {"", "u1", "interface", "eth0", "", ""}, "OBJECT_EXISTS"},
      {"kind changed", "uplink-update", {"", "u1", "vpn", "eth0", "", ""}, "INVALID_UPLINK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(uplinkRequest(c.action, c.uplink)), c.want) << c.name;
  }
  // Still the gateway of the one create that succeeded; the refused "again" carried an empty one
  // and did not overwrite it.
  EXPECT_EQ(stored("u1").gateway, "192.0.2.254");
  EXPECT_EQ(service->forTest().state().uplinkMap().size(), 1u);

  // Neither routing nor gateway: a new uplink follows the system; an update
  // keeps it on the interface.
  EXPECT_EQ(run(uplinkRequest("uplink-create", {"", "u2", "interface", "", "", ""})), "");
  EXPECT_EQ(stored("u2").routing, "system");
  EXPECT_EQ(run(uplinkRequest("uplink-update", {"", "u1", "interface", "eth0", "", ""})), "");
  EXPECT_EQ(stored("u1").routing, "");
  // An empty interface is accepted for the new u2 but not for an update without system routing.
  EXPECT_EQ(run(uplinkRequest("uplink-update", {"", "u1", "interface", "", "", ""})), "INVALID_UPLINK");
  // System routing drops a gateway.
  EXPECT_EQ(run(uplinkRequest("uplink-update", {"system", "u1", "interface", "eth0", "192.0.2.254", ""})),
            "");
  EXPECT_EQ(stored("u1").gateway, "");
  // Two creates and two updates succeeded, each saving once; the refused requests add nothing.
  EXPECT_EQ(service->forTest().state().revision, 4u);
}

TEST_F(UplinkActionTest, TunnelUplinks) {
  auto openvpn = tunnelRequest("uplink-create", "out1");
  // Refused by its transport before anything else, which is why the lookup list further down holds
  // a single entry.
  openvpn.mutation.import.transport = "openvpn";
  EXPECT_EQ(run(openvpn), "VPN_METHOD_NOT_ALLOWED");

  addresses = {*common::Addr::parse("10.8.0.77")};
  EXPECT_EQ(run(tunnelRequest("uplink-create", "out1")), "UPLINK_ROUTE_LOOP");
  EXPECT_THAT(resolved, ElementsAre("provider.example.net"));
  // The loop is found before the manager is asked to create anything.
  EXPECT_THAT(manager->calls, IsEmpty());

  addresses = {*common::Addr::parse("203.0.113.9")};
  EXPECT_EQ(run(tunnelRequest("uplink-create", "out1")), "");
  EXPECT_THAT(manager->calls, ElementsAre("CreateTunnel out1"));
  const RuntimeUplink& out1 = stored("out1");
  EXPECT_EQ(out1.interface, "out1");
  EXPECT_EQ(out1.transport, "wireguard");
  // The request carried 192.0.2.254.
  EXPECT_EQ(out1.gateway, "");
  EXPECT_THAT(manager->tunnelTexts["out1"], Not(HasSubstr("DNS")));
  EXPECT_THAT(manager->tunnelTexts["out1"], HasSubstr("Endpoint = provider.example.net:51820"));

  // An update waits for the tunnel to be down and off at boot.
  manager->tunnels = {listedTunnel("out1", false, true)};
  // Down but starting at boot is enough to refuse; only with both flags false does the same
  // request pass.
  EXPECT_EQ(run(tunnelRequest("uplink-update", "out1")), "VPN_TUNNEL_ACTIVE");
  manager->tunnels = {listedTunnel("out1", false, false)};
  EXPECT_EQ(run(tunnelRequest("uplink-update", "out1")), "");
  EXPECT_EQ(manager->calls.back(), "UpdateTunnel out1");

  // A failed pass puts the state back and keeps the tunnel change.
  manager->reconcile = [] { throw common::Error("VPN_RECONCILE_FAILED"); };
  EXPECT_EQ(run(tunnelRequest("uplink-create", "out2")), "VPN_RECONCILE_FAILED");
  // There was no earlier record, so putting the state back means erasing the new one.
  EXPECT_EQ(service->forTest().state().uplinkMap().count("out2"), 0u);
  // Still the last call, so no DeleteTunnel followed the failure.
  EXPECT_EQ(manager->calls.back(), "CreateTunnel out2");
  EXPECT_EQ(manager->reconciles, 4) << "create, update, then the failed pass and the one after it";
}

// Both uplinks are placed straight into the state, without a create. The revision therefore starts
// at 0 and counts only the deletes.
TEST_F(UplinkActionTest, ToggleAndDelete) {
  service->forTest().state().uplinkMap()["out1"] = RuntimeUplink{"", "out1", "vpn", "out1", "", "wireguard"};
  service->forTest().state().uplinkMap()["eth"] = RuntimeUplink{"system", "eth", "interface", "", "", ""};
  // An interface uplink has no tunnel to switch.
  EXPECT_EQ(run(uplinkRequest("uplink-toggle", {"", "eth", "", "", "", ""})), "INVALID_UPLINK");
  service->forTest().reconcile(common::Context::background());
  ASSERT_FALSE(service->forTest().serverRoutes().routeSignatures().empty());

  auto off = uplinkRequest("uplink-toggle", {"", "out1", "", "", "", ""});
  // Called directly because the reply itself is needed, while run() yields only the error code.
  auto result = service->forTest().operation(common::Context::background(), off);
  EXPECT_EQ(result["state"], "disabled");
  EXPECT_EQ(manager->calls.back(), "ToggleTunnel out1 false split");
  // Switching off sets the count to 3 at once instead of waiting for failed checks; switching on
  // sets it back to 0.
  EXPECT_EQ(service->forTest().failCounts()["out1"], 3);
  EXPECT_EQ(service->forTest().state().revision, 0u) << "nothing is saved";
  auto on = off;
  on.mutation.enabled = true;
  service->forTest().serverRoutes().forgetRouteSignatures();
  EXPECT_EQ(run(on), "");
  EXPECT_EQ(service->forTest().failCounts()["out1"], 0);

  // Being a backup is enough to block the delete, even though wg0 does not use out1 as its main
  // uplink.
  service->forTest().state().serverMap().at("wg0").backup_uplink_ids = {"out1"};
  EXPECT_EQ(run(uplinkRequest("uplink-delete", {"", "out1", "", "", "", ""})), "UPLINK_IN_USE");
  service->forTest().state().serverMap().at("wg0").backup_uplink_ids.clear();
  EXPECT_EQ(run(uplinkRequest("uplink-delete", {"", "out9", "", "", "", ""})), "INVALID_UPLINK");
  const int reconciles = manager->reconciles;
  EXPECT_EQ(run(uplinkRequest("uplink-delete", {"", "out1", "", "", "", ""})), "");
  EXPECT_EQ(manager->calls.back(), "DeleteTunnel out1");
  EXPECT_EQ(run(uplinkRequest("uplink-delete", {"", "eth", "", "", "", ""})), "");
  EXPECT_TRUE(service->forTest().state().uplinkMap().empty());
  // One for each of the two deletes that went through; the refused ones saved nothing.
  EXPECT_EQ(service->forTest().state().revision, 2u);
  EXPECT_EQ(manager->reconciles, reconciles) << "a delete runs no reconcile";
}

}  // namespace
}  // namespace vpngateway::testing
