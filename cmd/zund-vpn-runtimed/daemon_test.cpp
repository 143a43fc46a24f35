#include "daemon.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace runtimed {
namespace {

using namespace std::chrono_literals;

TEST(ReloadLoop, SighupsDuringAReloadMergeIntoOneMore) {
  const common::Context ctx = common::Context::background().withCancel();
  ReloadQueue queue;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::thread loop([&] {
    runReloadLoop(ctx, queue, [&](const common::Context& reloadCtx) {
      ++started;
      EXPECT_TRUE(reloadCtx.deadline().has_value()) << "each reload has its own limit";
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  queue.post();
  while (started == 0) std::this_thread::sleep_for(1ms);
  queue.post();
  queue.post();  // merged into the one waiting
  release = true;
  while (started < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started, 2);

  ctx.cancel();
  queue.wake();
  loop.join();
  EXPECT_EQ(started, 2);
}

TEST(ReloadLoop, EndsWithItsContextWithoutAReload) {
  const common::Context ctx = common::Context::background().withCancel();
  ReloadQueue queue;
  int reloads = 0;
  std::thread loop([&] { runReloadLoop(ctx, queue, [&](const common::Context&) { ++reloads; }); });
  ctx.cancel();
  queue.wake();
  loop.join();
  EXPECT_EQ(reloads, 0);
}

TEST(ConnectionCap, LeavesTheReserveAndStaysWellBelowTheLimit) {
  struct Case {
    rlim_t limit;
    size_t workers;
    size_t cap;
  };
  // The reserve: 64 own, 64 waiting refusals, 8 per worker.
  const Case cases[] = {
      {1024, 64, 384},      // the common default: 640 held back
      {4096, 64, 1024},     // at most 1024
      {1048576, 64, 1024},
      {700, 64, 175},       // below the reserve: a quarter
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
}  // namespace runtimed
