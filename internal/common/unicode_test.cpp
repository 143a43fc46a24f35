/*
 * Pins down how malformed UTF-8 is counted, trimmed and refused, and how list text is cut into
 * numbered lines. The first two tests run each text of a table through a pair of functions, so
 * both answers are held to the same input.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include "common/listtext.h"

namespace common {
namespace {

// The surrogate ED A0 80 counts as 3: its lead byte is accepted but the decoded U+D800 is refused
// with length 1, and then A0 and 80 each fail as lead bytes.
TEST(Unicode, CodePointsCountInvalidBytesOneEach) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    bool valid;
  } cases[] = {
      {"ASCII", "abc", 3, true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 3, true},
      {"lone continuation", "a\x80z", 3, false},
      {"truncated three-byte form", "\xe2\x82", 2, false},
      {"overlong slash", "\xc0\xaf", 2, false},
      {"surrogate", "\xed\xa0\x80", 3, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codePointCount(c.text), c.count);
    EXPECT_EQ(validUTF8(c.text), c.valid);
  }
}

TEST(Unicode, TrimAndListLines) {
  struct Case {
    const char* name;
    std::string in, trimmed, stripped;
  } cases[] = {
      {"ASCII space and CR", " \t10.0.0.0/8\r", "10.0.0.0/8", "10.0.0.0/8"},
      {"no-break, ideographic and next-line spaces", "\xc2\xa0x\xe3\x80\x80\xc2\x85", "x", "x"},
      {"invalid byte is not space", "\xff x \xff", "\xff x \xff", "\xff x \xff"},
      {"hash comment first", "a // b # c", "a // b # c", "a"},
      {"slash comment", "a // b", "a // b", "a"},
      {"only a comment", "  # x", "# x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimUnicodeSpace(c.in), c.trimmed);
    EXPECT_EQ(stripListComment(c.in), c.stripped);
  }
}

// Skipped lines still use up their numbers: 2 and 5 are empty and 3 is only a comment, so b is
// reported as 4 and c as 6.
TEST(ListText, LinesNumberedFromOneSkippingEmpty) {
  std::vector<std::pair<size_t, std::string>> seen;
  forEachListLine("a\n\n# c\nb // d\r\n\nc",
                  [&](size_t n, std::string_view line) { seen.emplace_back(n, std::string(line)); });
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, std::string>>{{1, "a"}, {4, "b"}, {6, "c"}}));
  seen.clear();
  forEachListLine("", [&](size_t n, std::string_view line) { seen.emplace_back(n, std::string(line)); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace common
