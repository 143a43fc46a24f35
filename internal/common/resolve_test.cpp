/*
 * Covers the ways lookupHost ends: an answer, a resolver failure and an expired context. The name
 * cases go through the system's resolver.
 */
#include "common/resolve.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(LookupHost, LiteralsNeedNoResolver) {
  // Even a finished context: a literal is answered at once.
  auto done = Context::background().withTimeout(std::chrono::seconds(0));
  auto v4 = lookupHost(done, "192.0.2.7");
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].toString(), "192.0.2.7");
  EXPECT_EQ(lookupHost(done, "fd00::1").at(0).toString(), "fd00::1");
}

TEST(LookupHost, NamesAndFailures) {
  auto ctx = Context::background().withTimeout(std::chrono::seconds(10));
  auto local = lookupHost(ctx, "localhost");
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(local[0].isLoopback());
  for (size_t i = 1; i < local.size(); ++i) EXPECT_NE(local[i], local[0]);

  try {
    lookupHost(ctx, "nonexistent.invalid");
    ADD_FAILURE() << "resolved";
  } catch (const Error& e) {
    // Only the prefix is compared, since the reason after it is the resolver's own text and varies
    // between systems.
    EXPECT_EQ(std::string(e.what()).rfind("lookup nonexistent.invalid: ", 0), 0u) << e.what();
  }

  auto done = Context::background().withTimeout(std::chrono::seconds(0));
  try {
    // Unlike a literal, a name reaches the context check, which throws before a worker thread is
    // started.
    lookupHost(done, "localhost");
    ADD_FAILURE() << "resolved after the deadline";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kDeadlineExceeded);
  }
}

}  // namespace
}  // namespace common
