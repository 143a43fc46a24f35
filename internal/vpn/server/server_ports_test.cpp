#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/fixture_test.h"

namespace vpn {
namespace {

using common::SocketProtocol;
using ::testing::ElementsAre;
using testing::errorOf;

class Ports : public testing::ManagerTest {
 protected:
  ServerPreview preview(ServerInput in) { return normalizeServerInput(in); }
};

TEST_F(Ports, ConflictsWithOtherServers) {
  storeServer(wgInput("office", 51820, "10.77.0.0/24"));
  ServerInput pptp = wgInput("dial", 1723, "10.90.0.0/24");
  pptp.transport = "pptp";
  storeServer(pptp);
  ServerInput l2tp = wgInput("tunnel", 0, "10.91.0.0/24");
  l2tp.transport = "l2tp";
  const ServerRecord l2tpRec = storeServer(l2tp);

  struct Case {
    std::string what;
    ServerInput in;
    std::string want;
  } cases[] = {
      {"same UDP port", wgInput("second", 51820, "10.78.0.0/24"), "VPN_SERVER_LISTEN_CONFLICT"},
      {"UDP 1723 beside PPTP's TCP 1723", wgInput("second", 1723, "10.78.0.0/24"), ""},
      {"a second L2TP server",
       [] {
         ServerInput in = wgInput("l2tp2", 0, "10.92.0.0/24");
         in.transport = "l2tp";
         return in;
       }(),
       "VPN_SERVER_LISTEN_CONFLICT"},
      {"wider network over a stored one", wgInput("wide", 51821, "10.77.0.0/16"),
       "VPN_SERVER_NETWORK_OVERLAP"},
      {"narrower network inside a stored one", wgInput("narrow", 51821, "10.90.0.0/25"),
       "VPN_SERVER_NETWORK_OVERLAP"},
      {"neighbouring network", wgInput("next", 51821, "10.78.0.0/24"), ""},
      {"listen conflict before overlap", wgInput("both", 51820, "10.77.0.0/24"),
       "VPN_SERVER_LISTEN_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf([&] { servers().validateServerConflicts(nullptr, preview(c.in)); }), c.want);
  }

  // A stored /16 overlaps a new /24 inside it as well.
  storeServer(wgInput("big", 51830, "10.100.0.0/16"));
  EXPECT_EQ(errorOf([&] {
              servers().validateServerConflicts(nullptr, preview(wgInput("small", 51831, "10.100.5.0/24")));
            }),
            "VPN_SERVER_NETWORK_OVERLAP");

  // The server being edited never conflicts with itself.
  const ServerRecord office = servers().loadServer("wireguard", "office");
  EXPECT_NO_THROW(
      servers().validateServerConflicts(&office, preview(wgInput("office", 51820, "10.77.0.0/24"))));
  EXPECT_NO_THROW(servers().validateServerConflicts(&l2tpRec, preview(l2tp)));
}

TEST_F(Ports, BrokenStoredNetworkBlocksEveryChange) {
  auto rec = recordOf(wgInput("old", 51830, "10.80.0.0/24"));
  rec.input.client_network = "not-a-network";
  statefile::Write(servers().serverRecordPath("wireguard", "old"), rec);
  EXPECT_EQ(errorOf([&] {
              servers().validateServerConflicts(nullptr, preview(wgInput("new", 51831, "10.81.0.0/24")));
            }),
            "VPN_STATE_INVALID");
}

TEST_F(Ports, SocketCheck) {
  const ServerRecord office = storeServer(wgInput("office", 51820));
  auto ctx = common::Context::background();
  ports->set(SocketProtocol::kUdp, {{53}});
  ports->set(SocketProtocol::kTcp, {{1723}});

  // Keeping the port needs no socket test.
  EXPECT_NO_THROW(servers().serverPortAvailable(ctx, &office, preview(wgInput("office", 51820))));
  EXPECT_TRUE(ports->reads().empty());

  EXPECT_EQ(errorOf([&] { servers().serverPortAvailable(ctx, &office, preview(wgInput("office", 53))); }),
            "VPN_SERVER_LISTEN_CONFLICT");
  EXPECT_NO_THROW(servers().serverPortAvailable(ctx, nullptr, preview(wgInput("new", 51821))));
  // A UDP server beside a TCP listener on its port is no conflict.
  EXPECT_NO_THROW(servers().serverPortAvailable(ctx, nullptr, preview(wgInput("new", 1723))));

  ServerInput pptp = wgInput("dial", 1723, "10.90.0.0/24");
  pptp.transport = "pptp";
  EXPECT_EQ(errorOf([&] { servers().serverPortAvailable(ctx, nullptr, preview(pptp)); }),
            "VPN_SERVER_LISTEN_CONFLICT");
  EXPECT_THAT(ports->reads(), ElementsAre(SocketProtocol::kUdp, SocketProtocol::kUdp, SocketProtocol::kUdp,
                                          SocketProtocol::kTcp));

  ports->set(SocketProtocol::kUdp, std::nullopt);
  EXPECT_EQ(errorOf([&] { servers().serverPortAvailable(ctx, nullptr, preview(wgInput("new", 51821))); }),
            "VPN_PORT_INVENTORY_UNAVAILABLE");

  m.settingsForTest().serverPortInventory = nullptr;
  EXPECT_NO_THROW(servers().serverPortAvailable(ctx, nullptr, preview(wgInput("new", 53))));
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(Ports, PortUsesJoinServersAndSockets) {
  storeServer(wgInput("office", 51820));
  ports->set(SocketProtocol::kUdp, {{53, 68}});
  ports->set(SocketProtocol::kTcp, {{22, 10000}});
  std::vector<std::string> got;
  for (const auto& u : m.ServerPortUses(common::Context::background())) {
    got.push_back(u.protocol + "/" + std::to_string(u.port) + " " + u.owner);
  }
  EXPECT_THAT(got, ElementsAre("tcp/22 system", "tcp/10000 system", "udp/53 system", "udp/68 system",
                               "udp/51820 wireguard/office"));
  EXPECT_THAT(ports->reads(), ElementsAre(SocketProtocol::kUdp, SocketProtocol::kTcp));

  // A running server's own socket keeps the server as its owner.
  ports->set(SocketProtocol::kUdp, {{51820}});
  ports->set(SocketProtocol::kTcp, {{}});
  auto uses = m.ServerPortUses(common::Context::background());
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0], (ServerPortUse{"udp", 51820, "wireguard/office"}));

  for (const auto broken : {SocketProtocol::kUdp, SocketProtocol::kTcp}) {
    ports->set(SocketProtocol::kUdp, {{}});
    ports->set(SocketProtocol::kTcp, {{}});
    ports->set(broken, std::nullopt);
    EXPECT_EQ(errorOf([&] { m.ServerPortUses(common::Context::background()); }),
              "VPN_PORT_INVENTORY_UNAVAILABLE");
  }

  m.settingsForTest().serverPortInventory = nullptr;
  EXPECT_EQ(errorOf([&] { m.ServerPortUses(common::Context::background()); }),
            "VPN_PORT_INVENTORY_UNAVAILABLE");
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace vpn
