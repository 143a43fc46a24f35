/*
 * Runs runReloadLoop on a second thread and counts the reload calls it makes. Both tests stop it
 * in the same order: cancel the context, wake the queue, then join the thread.
 */
#include "daemon.h"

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
  // The first reload is still held by release, so both posts arrive while it runs: three posts
  // give two reloads.
  queue.post();
  queue.post();  // merged into the one waiting
  release = true;
  while (started < 2) std::this_thread::sleep_for(1ms);
  // A third reload would start within this pause, as release stays true.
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
  // A plain int is enough: it is read only after the join.
  int reloads = 0;
  std::thread loop([&] { runReloadLoop(ctx, queue, [&](const common::Context&) { ++reloads; }); });
  ctx.cancel();
  queue.wake();
  loop.join();
  EXPECT_EQ(reloads, 0);
}

}  // namespace
}  // namespace runtimed
