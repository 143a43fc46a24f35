#include "common/strings.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Strings, TrimAndFields) {
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  auto f = splitFields("  UNCONN 0  0   0.0.0.0:51820 \t *:*\n");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[3], "0.0.0.0:51820");
  EXPECT_TRUE(splitFields(" \n ").empty());
}

TEST(Strings, SplitKeepsEmptyPieces) {
  auto p = splitString("a\n\nb\n", "\n");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[1], "");
  EXPECT_EQ(p[3], "");
}

TEST(Strings, JoinPutsTheSeparatorBetweenEveryTwo) {
  EXPECT_EQ(joinStrings({}, ", "), "");
  EXPECT_EQ(joinStrings({"a"}, ", "), "a");
  EXPECT_EQ(joinStrings({"a", "b", "c"}, "\n"), "a\nb\nc");
  EXPECT_EQ(joinStrings({"", "b", ""}, ", "), ", b, ");
}

TEST(Strings, CaseControlDigits) {
  EXPECT_EQ(toLowerASCII("WireGuard-\xc3\x84"), "wireguard-\xc3\x84");
  EXPECT_TRUE(hasControl("a\nb"));
  EXPECT_TRUE(hasControl("a\x7f"));
  EXPECT_FALSE(hasControl("a b\xc3\xa9"));
  EXPECT_TRUE(isDigits("0123"));
  EXPECT_FALSE(isDigits(""));
  EXPECT_FALSE(isDigits("+1"));
}

}  // namespace
}  // namespace common
