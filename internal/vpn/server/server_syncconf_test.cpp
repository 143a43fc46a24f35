#include "vpn/server/server_syncconf.h"

#include <gtest/gtest.h>

#include "support/errors.h"

namespace vpn {
namespace {

// The byte-for-byte comparison with the script itself is an integration
// test (wg_syncconf_test); these hold where wg-quick is not installed.
TEST(SyncConfText, DropsOnlyTheInterfacesQuickKeys) {
  EXPECT_EQ(syncConfText("[Interface]\nAddress = 10.0.0.1/24\nListenPort = 51820\nTable = off\n"
                         "\n[Peer]\n# phone\nAllowedIPs = 10.0.0.2/32\nAddress = x\n"),
            "[Interface]\nListenPort = 51820\n\n[Peer]\n# phone\nAllowedIPs = 10.0.0.2/32\n"
            "Address = x\n\n");
  EXPECT_EQ(syncConfText(""), "\n");
  EXPECT_EQ(syncConfText("  [interface]  \n\tmtu=1\nFwMark = 1   "), "[interface]\nFwMark = 1\n\n");
}

TEST(SyncConfText, RefusesANulByte) {
  EXPECT_EQ(testsupport::codeOf([] { syncConfText(std::string("[Interface]\nA\0B = 1\n", 18)); }),
            "VPN_SERVER_SYNC_FAILED");
}

}  // namespace
}  // namespace vpn
