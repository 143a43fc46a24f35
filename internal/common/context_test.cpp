/*
 * These tests drive contexts through their public calls, on the real clock where waking a thread
 * matters and on a stepped clock where the order of events does. Real sleeps that should be cut
 * short ask for an hour, so a missed wake-up shows as a hang or a failed wait and not as a slight
 * delay. Errors are compared as text through errText, where an empty string means that the context
 * is still running.
 */
#include "common/context.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

std::string errText(const Context& ctx) {
  auto e = ctx.err();
  return e ? e->text() : "";
}

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.deadline(), std::nullopt);
  EXPECT_EQ(ctx.remaining(), Clock::duration::max());
  EXPECT_NO_THROW(ctx.check());
  EXPECT_TRUE(ctx.sleepFor(1ms));
}

TEST(Context, DeadlineEndsTheContext) {
  Context ctx = Context::background().withTimeout(30ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_GT(ctx.remaining(), 0ms);
  EXPECT_FALSE(ctx.sleepFor(1h));  // woken by the deadline, not the hour
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(errText(ctx), kDeadlineExceeded);
  EXPECT_EQ(ctx.remaining(), Clock::duration::zero());
  try {
    ctx.check();
    FAIL() << "check() did not throw";
  } catch (const Error& e) {
    EXPECT_TRUE(codeIs(e, kDeadlineExceeded));
  }
}

TEST(Context, EarliestDeadlineOfTheChainHolds) {
  auto now = Clock::now();
  Context parent = Context::background().withDeadline(now + 10s);
  Context later = parent.withDeadline(now + 1h);
  Context earlier = parent.withDeadline(now + 1s);
  EXPECT_EQ(later.deadline(), now + 10s);
  EXPECT_EQ(earlier.deadline(), now + 1s);
  EXPECT_LE(later.remaining(), 10s);

  // The child's own deadline lies an hour ahead, but the earliest in its chain is a second past,
  // so it is done from the start.
  Context expired = Context::background().withDeadline(now - 1s);
  Context child = expired.withTimeout(1h);
  EXPECT_EQ(errText(child), kDeadlineExceeded);
}

TEST(Context, CancelReachesDescendantsOnly) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  // This context has a deadline as well, still an hour off when the cancel comes, so its error
  // must be the cancel's.
  Context grandchild = child.withTimeout(1h);
  Context sibling = root.withCancel();

  child.cancel();
  EXPECT_EQ(errText(child), kContextCanceled);
  EXPECT_EQ(errText(grandchild), kContextCanceled);
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  root.cancel();
  EXPECT_EQ(errText(sibling), kContextCanceled);
  // Derived after the cancel: done from the start.
  EXPECT_EQ(errText(root.withTimeout(1h)), kContextCanceled);
}

TEST(Context, FreshContextIgnoresTheCaller) {
  Context caller = Context::background().withTimeout(1h);
  caller.cancel();
  // A rollback step under its own time-out is not stopped by the caller.
  Context own = Context::background().withTimeout(12s);
  EXPECT_FALSE(own.done());
  EXPECT_TRUE(own.sleepFor(1ms));
}

TEST(Context, FirstEndDecidesTheError) {
  // On a stepped clock no deadline can pass between two lines of the test.
  auto clock = std::make_shared<SteppedClock>();
  Context root = Context::onClock(clock);
  Context timedOut = root.withTimeout(1ms);
  // The deadline stands at 1 ms and the clock moves to 5 ms, so the cancel is stamped 4 ms after
  // the deadline and loses to it.
  clock->advanceTo(clock->now() + 5ms);
  timedOut.cancel();
  EXPECT_EQ(errText(timedOut), kDeadlineExceeded);

  Context canceled = root.withTimeout(20ms);
  canceled.cancel();
  // Counted from the start, the cancel came at 5 ms and the deadline stands at 25 ms. Moving to 35
  // ms passes the deadline, yet the earlier cancel still decides, also for a child derived
  // afterwards.
  clock->advanceTo(clock->now() + 30ms);
  EXPECT_EQ(errText(canceled), kContextCanceled);
  EXPECT_EQ(errText(canceled.withCancel()), kContextCanceled);
}

TEST(Context, SleepIsWokenByAnAncestorsCancel) {
  Context parent = Context::background().withCancel();
  // The context in the middle is a temporary that lives on only through the child's parent
  // pointer, so the wake-up has to travel through a node no variable holds.
  Context child = parent.withTimeout(1h).withCancel();
  auto sleeper = std::async(std::launch::async, [&] { return child.sleepFor(1h); });
  // The pause lets the sleeper reach its wait. Should it be slower than that, sleepFor finds the
  // cancel before waiting and the result is the same.
  std::this_thread::sleep_for(20ms);
  parent.cancel();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready) << "sleep not woken";
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(errText(child), kContextCanceled);
}

// A stepped clock moves only as a context on it sleeps, every derived
// context reads it, and a sleep ends at the deadline without taking time.
TEST(Context, ASteppedClockMovesOnlyAsItsContextsSleep) {
  auto clock = std::make_shared<SteppedClock>();
  Context root = Context::onClock(clock);
  const auto start = clock->now();
  Context ctx = root.withTimeout(450ms);
  EXPECT_EQ(ctx.deadline(), start + 450ms);
  EXPECT_EQ(ctx.remaining(), 450ms);
  EXPECT_TRUE(ctx.sleepFor(200ms));
  EXPECT_EQ(root.now(), start + 200ms);
  // Of 450 ms, 200 are slept and 250 are left. The next sleep asks for an hour but stops the clock
  // at 450 ms.
  EXPECT_EQ(ctx.remaining(), 250ms);
  EXPECT_FALSE(ctx.sleepFor(1h));  // the deadline, not the hour
  EXPECT_EQ(clock->now(), start + 450ms);
  EXPECT_EQ(errText(ctx), kDeadlineExceeded);
  EXPECT_FALSE(root.done());

  Context canceled = root.withCancel();
  canceled.cancel();
  // A context that has already ended returns before the clock is touched, so the time stays at 450
  // ms.
  EXPECT_FALSE(canceled.sleepFor(1h));
  EXPECT_EQ(clock->now(), start + 450ms);
  clock->advanceTo(start);  // never back
  EXPECT_EQ(clock->now(), start + 450ms);
}

TEST(Context, SleepOfAnEndedContextReturnsAtOnce) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(ctx.sleepFor(1h));
}

}  // namespace
}  // namespace common
