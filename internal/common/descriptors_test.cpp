/*
 * These tests check the connection cap as plain arithmetic and the raising of the limit against
 * the real limit of the test process, which is put back at the end.
 */
#include "common/descriptors.h"

#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ConnectionCap, LeavesTheReserveAndStaysWellBelowTheLimit) {
  // With 64 workers the reserve is 64 + 64 + 8 * 64 = 640. A limit of 700 would leave 60, less
  // than its quarter, so 175 holds. With 4 workers the reserve is 160.
  struct Case {
    rlim_t limit;
    size_t workers;
    size_t cap;
  };
  // The reserve: 64 own, 64 waiting refusals, 8 per worker.
  const Case cases[] = {
      {1024, 64, 384},                        // the common default: 640 held back
      {4096, 64, 1024},                       // at most 1024
      {1048576, 64, 1024},   {700, 64, 175},  // below the reserve: a quarter
      {1024, 4, 1024 - 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " descriptors, " + std::to_string(c.workers) + " workers");
    EXPECT_EQ(connectionCap(c.limit, c.workers), c.cap);
  }
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // The soft limit is lowered first so that there is something to raise even where it already
  // equals the hard one.
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raiseDescriptorLimit(), saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raiseDescriptorLimit(), saved.rlim_max) << "already at the hard limit";
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace common
