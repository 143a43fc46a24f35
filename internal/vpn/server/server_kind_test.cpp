/*
 * Checks each of the six transport names against the entry and selectors expected for it, then
 * that near misses and unlisted names find nothing. A record with an unlisted transport must make
 * serverKindOf throw.
 */
#include "vpn/server/server_kind.h"

#include <gtest/gtest.h>

#include <string>

#include "vpn/transports.h"

namespace vpn {
namespace {

// Each name finds the entry its own file defines, and only the selectors
// the code branches on set the kinds apart.
TEST(ServerKindTable, EachNameFindsItsOwnEntry) {
  struct Case {
    const char* name;
    const ServerKind* entry;
    ServerFamily family;
    bool makesInterface;
    bool syncsLive;
    bool onePerHost;
  };
  // The rows are written by hand, so a kind added to the table is not covered until it gets a row
  // here.
  const Case cases[] = {
      {kTransportWireGuard, &kWireGuardServer, ServerFamily::kPeer, true, true, false},
      {kTransportAmneziaWG, &kAmneziaWGServer, ServerFamily::kPeer, true, false, false},
      {kTransportAmneziaWGV3, &kAmneziaWGV3Server, ServerFamily::kPeer, true, false, false},
      {kTransportOpenVPN, &kOpenVPNServer, ServerFamily::kOpenVPN, true, false, false},
      {kTransportL2TP, &kL2TPServer, ServerFamily::kPPP, false, false, true},
      {kTransportPPTP, &kPPTPServer, ServerFamily::kPPP, false, false, false},
  };
  for (const auto& c : cases) {
    const ServerKind* kind = findServerKind(c.name);
    // Stops the test on a mismatch, because a null kind would be dereferenced below.
    ASSERT_EQ(kind, c.entry) << c.name;
    EXPECT_EQ(kind->transport, c.name);
    EXPECT_EQ(kind->family, c.family) << c.name;
    EXPECT_EQ(kind->makesInterface, c.makesInterface) << c.name;
    EXPECT_EQ(kind->syncsLive, c.syncsLive) << c.name;
    EXPECT_EQ(kind->onePerHost, c.onePerHost) << c.name;
    // Holds both ways: peer kinds name a tool, and the other kinds leave it empty.
    EXPECT_EQ(kind->family == ServerFamily::kPeer, !kind->peerTool.empty()) << c.name;
    EXPECT_EQ(kind->family == ServerFamily::kPPP, kind->configDir == nullptr) << c.name;
  }
  // A capital letter or a trailing space is enough to miss.
  for (const char* other : {"WireGuard", "wireguard ", "ikev2", ""}) {
    EXPECT_EQ(findServerKind(other), nullptr) << other;
  }
}

TEST(ServerKindTable, RecordOfAnUnknownKindIsInvalid) {
  ServerRecord rec;
  rec.input.transport = "ikev2";
  EXPECT_THROW(serverKindOf(rec), std::exception);
}

}  // namespace
}  // namespace vpn
