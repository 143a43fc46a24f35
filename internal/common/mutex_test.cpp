/*
 * Checks that a MutexLock keeps its mutex taken until the scope ends, then frees it.
 */
#include "common/mutex.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(MutexTest, AHolderKeepsOthersOutUntilItGoes) {
  Mutex m;
  {
    MutexLock held(m);
    EXPECT_FALSE(m.try_lock());
  }
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace common
