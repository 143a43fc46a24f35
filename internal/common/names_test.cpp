/*
 * Checks the fixed name patterns and the general fullMatch, including its cache and its error.
 * Each id and name case runs through both the dedicated function and fullMatch, so the two paths
 * must agree. The last test shares the cache between threads.
 */
#include "common/names.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace common {
namespace {

TEST(Names, IdAndNamePatterns) {
  struct Case {
    std::string in;
    bool id, name;
  };
  // Lengths 15 and 16 straddle the limit for names, 64 and 65 the one for ids: one leading
  // character plus up to 14 or 63 more.
  const Case cases[] = {
      {"a", true, true},
      {"0", true, true},
      {"wg0", true, true},
      {"Admin_1.x-y", true, true},
      {std::string(15, 'a'), true, true},
      {std::string(16, 'a'), true, false},
      {std::string(64, 'a'), true, false},
      {std::string(65, 'a'), false, false},
      {"", false, false},
      {"-a", false, false},
      {"_a", false, false},
      {".a", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {"a\n", false, false},  // a trailing newline does not pass
      {"\na", false, false},
      {"a\t", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xc3\xa9t\xc3\xa9", false, false},
      {"a@b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesIdPattern(c.in), c.id) << c.in;
    EXPECT_EQ(matchesNamePattern(c.in), c.name) << c.in;
    EXPECT_EQ(fullMatch(kIdPattern, c.in), c.id) << c.in;
    EXPECT_EQ(fullMatch(kNamePattern, c.in), c.name) << c.in;
  }
}

TEST(Names, TokenPattern) {
  EXPECT_TRUE(matchesTokenPattern("AbCdEfGhIjKlMnOpQrStUvWxYz012-_9"));
  EXPECT_FALSE(matchesTokenPattern("AbCdEfGhIjKlMnOpQrStUvWxYz012-_"));    // 31
  EXPECT_FALSE(matchesTokenPattern("AbCdEfGhIjKlMnOpQrStUvWxYz012-_9a"));  // 33
  EXPECT_FALSE(matchesTokenPattern("AbCdEfGhIjKlMnOpQrStUvWxYz012+/9"));   // standard alphabet
  EXPECT_FALSE(matchesTokenPattern("AbCdEfGhIjKlMnOpQrStUvWxYz012-_9\n"));
  EXPECT_FALSE(matchesTokenPattern("../../../../etc/passwd..........."));
}

// The match must cover the whole text even without ^ and $. For "a|ab" the engine may not settle
// for the shorter first branch, since only the second one covers "ab".
TEST(Names, FullMatchAnchorsUnanchoredPatterns) {
  EXPECT_TRUE(fullMatch("[a-z]+", "abc"));
  EXPECT_FALSE(fullMatch("[a-z]+", "abc1"));
  EXPECT_FALSE(fullMatch("b", "abc"));
  EXPECT_TRUE(fullMatch("a|ab", "ab"));
}

TEST(Names, BadPatternThrows) {
  try {
    fullMatch("(", "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("INVALID_PATTERN: ")) << e.what();
  }
}

TEST(Names, CacheIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &hits] {
      for (int i = 0; i < 200; ++i) {
        // With 20 distinct patterns and 200 rounds, each thread asks for every pattern ten times,
        // mixing first compilations with cache hits. For i = 2 the pattern is x{3} and the text
        // "xxx".
        std::string pattern = "x{" + std::to_string(i % 20 + 1) + "}";
        if (fullMatch(pattern, std::string(i % 20 + 1, 'x'))) ++hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace common
