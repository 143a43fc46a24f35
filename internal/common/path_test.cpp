/*
 * Checks the path helpers as pure text functions, with a table of inputs for cleanPath and single
 * calls for the others.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Path, CleanAndJoinAsGo) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},         {"/", "/"},      {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"../a/..", ".."}, {"/../x", "/x"}, {"./", "."},      {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath({"/var/lib/x/", "vpn"}), "/var/lib/x/vpn");
  // The ".." reaches across the element boundary and drops "tunnels", so a later element can lead
  // out of an earlier one.
  EXPECT_EQ(joinPath({"/s/tunnels", "../servers/wireguard--a.json"}), "/s/servers/wireguard--a.json");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "a"}), "a");
  EXPECT_EQ(baseName("/a/b.json"), "b.json");
  EXPECT_EQ(dirName("/a/b.json"), "/a");
  EXPECT_EQ(dirName("b.json"), ".");
}

}  // namespace
}  // namespace common
