/*
 * Checks the port parser against sample lines with IPv4, IPv6, wildcard and interface-scoped
 * addresses, mixed with lines it must skip.
 */
#include "support/ss_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

using ::testing::ElementsAre;

TEST(SocketPorts, LocalAddressColumn) {
  const std::string out =
      "UNCONN 0      0            0.0.0.0:51820      0.0.0.0:*\n"
      "UNCONN 0      0               [::]:51820         [::]:*\n"
      "UNCONN 0      0      127.0.0.53%lo:53         0.0.0.0:*\n"
      "UNCONN 0      0       0.0.0.0%wg0:5353        0.0.0.0:*\n"
      "LISTEN 0      4096               *:8443             *:*\n"
      "UNCONN 0      0         [fd00::1]:1701         [::]:*\n"
      "UNCONN 0      0                  *:*              *:*\n"
      "UNCONN 0      0      0.0.0.0:70000\n"
      "UNCONN 0      0      0.0.0.0:0 x\n"
      "UNCONN 0      0.0.0.0:22\n"
      "garbage\n"
      "\n";
  // 51820 is listed twice but kept once. Skipped are the port *, 70000 (above 65535), 0, and 22,
  // whose line has only three fields.
  EXPECT_THAT(socketPorts(out), ElementsAre(53, 1701, 5353, 8443, 51820));
  EXPECT_TRUE(socketPorts("").empty());
}

}  // namespace
}  // namespace testsupport
