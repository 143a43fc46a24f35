#include "common/shared_mutex.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(SharedMutexTest, ReadersHoldItTogetherAndAWriterAlone) {
  SharedMutex m;
  std::shared_lock first(m);
  ASSERT_TRUE(m.try_lock_shared());  // a second reader beside the first
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  first.unlock();
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

// A reader that comes while a writer waits goes after the writer, so
// overlapping readers cannot keep a writer out. Without that preference
// the loop below never ends (the test's time-out tells).
TEST(SharedMutexTest, AWaitingWriterGoesBeforeLaterReaders) {
  SharedMutex m;
  std::shared_lock reader(m);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::lock_guard lock(m);
    wrote = true;
  });
  // Until the writer queues, another reader still gets in.
  while (m.try_lock_shared()) {
    m.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(wrote);
  reader.unlock();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

}  // namespace
}  // namespace common
