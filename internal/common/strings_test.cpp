/*
 * Pins down the edge cases of the string helpers: blank and empty input, separators at the end,
 * bytes above 0x7f and numbers just outside their range.
 */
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
  // Three separators make four pieces: "a", "", "b" and the "" after the last newline.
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
  // The two escaped bytes are one UTF-8 letter, a capital A with diaeresis, which ASCII folding
  // leaves alone.
  EXPECT_EQ(toLowerASCII("WireGuard-\xc3\x84"), "wireguard-\xc3\x84");
  EXPECT_TRUE(hasControl("a\nb"));
  EXPECT_TRUE(hasControl("a\x7f"));
  EXPECT_FALSE(hasControl("a b\xc3\xa9"));
  EXPECT_TRUE(isDigits("0123"));
  EXPECT_FALSE(isDigits(""));
  EXPECT_FALSE(isDigits("+1"));
}

TEST(Strings, Uint16AndHexDigits) {
  struct Case {
    std::string_view text;
    // An empty optional means rejected: "01701" passes with its leading zero, while "000001" fails
    // on length alone although its value is 1.
    std::optional<uint16_t> want;
  } cases[] = {{"0", 0},       {"1", 1}, {"01701", 1701}, {"65535", 65535}, {"65536", {}}, {"99999", {}},
               {"000001", {}}, {"", {}}, {"+1", {}},      {"-1", {}},       {" 1", {}},    {"1 ", {}}};
  for (const auto& c : cases) EXPECT_EQ(parseUint16(c.text), c.want) << c.text;
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  // '/' comes just before '0' in ASCII, as 'g' comes just after 'f'.
  EXPECT_EQ(hexDigitValue('/'), -1);
}

}  // namespace
}  // namespace common
