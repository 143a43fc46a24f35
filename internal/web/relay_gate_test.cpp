/*
 * Exercises the relay bounds and the sharing of reads with real threads. The read tests park a
 * first reader inside its call, start more readers and wait until waiting() counts them, and only
 * then release or cancel the call. That order makes the outcome certain, since a reader started
 * after the end would simply make its own call. The counters in the calls then show how many were
 * really made.
 */
#include "web/relay_gate.h"

#include <atomic>
#include <future>
#include <list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "web/frontend.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// With five places in all and two per session, a and b take two each and c takes the fifth, so d
// is refused although it holds none.
TEST(RelayGate, BoundsRelaysPerSessionAndInAll) {
  RelayGate gate(5, 2);
  // A Place cannot be move-assigned, which a list never needs when it erases from the front.
  std::list<RelayGate::Place> held;
  for (int i = 0; i < 2; ++i) held.push_back(*gate.enter("a"));
  EXPECT_FALSE(gate.enter("a")) << "past the session's share";
  for (int i = 0; i < 2; ++i) held.push_back(*gate.enter("b"));
  held.push_back(*gate.enter("c"));
  EXPECT_FALSE(gate.enter("d")) << "past the bound in all";
  held.erase(held.begin());  // one of a's goes
  // Four of five places are taken, so there is room, but b still holds its two; a is down to one
  // and gets in.
  EXPECT_FALSE(gate.enter("b"));
  EXPECT_TRUE(gate.enter("a"));
  held.clear();
  // Each place goes back at the end of its own statement, so d passes only if clear() returned the
  // earlier ones.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(gate.enter("d"));
}

// Blocks every call until released and counts them.
struct HeldCall {
  // Atomic because the calls run on reader threads while the test thread polls it.
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string answer = "view";
  std::string operator()(const common::Context&) {
    ++calls;
    released.wait();
    // An empty answer makes the call fail, so one helper serves both outcomes.
    if (answer.empty()) throw common::Error("RUNTIME_UNAVAILABLE");
    return answer;
  }
};

// Waits for n readers behind the first; the test's own bound is generous.
bool readersWait(SharedReads& reads, size_t n) {
  // Gives up after 20,000 sleeps of a millisecond, at least 20 seconds, so a missing reader fails
  // the test instead of hanging it.
  for (int i = 0; i < 20'000 && reads.waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  return reads.waiting() >= n;
}

TEST(SharedReads, ConcurrentReadersOfAKeyShareOneCallAndItsAnswerOrError) {
  for (const std::string answer : {"view", ""}) {
    SharedReads reads;
    HeldCall held;
    held.answer = answer;
    auto call = [&](const common::Context& ctx) { return held(ctx); };
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 6; ++i) {
      readers.push_back(std::async(std::launch::async, [&] {
        try {
          return *reads.read("admin", common::Context::background(), call).body;
        } catch (const common::Error& e) {
          return std::string("error ") + e.what();
        }
      }));
      // Once the call has begun, its flight is registered, so the next five readers can only wait
      // on it.
      if (i == 0) {
        for (int k = 0; k < 20'000 && held.calls == 0; ++k) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(held.calls, 1);
      }
    }
    ASSERT_TRUE(readersWait(reads, 5));
    // Another key is not held behind it.
    HeldCall other;
    // Released before it is called, so this read returns at once while the other key's call is
    // still held.
    other.release.set_value();
    EXPECT_EQ(*reads
                   .read("reader", common::Context::background(),
                         [&](const common::Context& ctx) { return other(ctx); })
                   .body,
              "view");
    held.release.set_value();
    for (auto& r : readers) EXPECT_EQ(r.get(), answer.empty() ? "error RUNTIME_UNAVAILABLE" : "view");
    EXPECT_EQ(held.calls, 1);
    // A read after them makes a call of its own.
    EXPECT_NO_THROW(
        reads.read("admin", common::Context::background(), [](const common::Context&) { return "new"; }));
  }
}

// Each reader sends the one answer from where it is, under the tag of its bytes.
TEST(SharedReads, ReadersOfOneCallShareItsBytesAndTheirTag) {
  SharedReads reads;
  HeldCall held;
  auto call = [&](const common::Context& ctx) { return held(ctx); };
  auto first = std::async(std::launch::async,
                          [&] { return reads.read("admin", common::Context::background(), call); });
  for (int k = 0; k < 20'000 && held.calls == 0; ++k) std::this_thread::sleep_for(1ms);
  auto second = std::async(std::launch::async,
                           [&] { return reads.read("admin", common::Context::background(), call); });
  ASSERT_TRUE(readersWait(reads, 1));
  held.release.set_value();
  const SharedAnswer a = first.get(), b = second.get();
  // Compares the pointers, not the text: equal copies would fail here.
  EXPECT_EQ(a.body, b.body) << "one copy of the bytes";
  EXPECT_EQ(*a.body, "view");
  EXPECT_EQ(a.tag, entityTag("view"));
  EXPECT_EQ(b.tag, a.tag);
}

// The first reader's browser goes away: its call ends, and a reader still
// waiting makes the call again rather than getting that end.
TEST(SharedReads, AReaderThatLeavesHandsTheReadToOneThatStays) {
  SharedReads reads;
  const common::Context leaving = common::Context::background().withCancel();
  std::promise<void> began;
  auto first = std::async(std::launch::async, [&] {
    return *reads
                .read("admin", leaving,
                      [&](const common::Context& ctx) -> std::string {
                        // Tells the test that this reader leads, so the second one is sure to find
                        // its flight.
                        began.set_value();
                        while (!ctx.done()) std::this_thread::sleep_for(1ms);
                        // Thrown with the context already done, which is what marks the flight
                        // abandoned instead of passing the error on.
                        throw common::Error("RUNTIME_UNAVAILABLE");
                      })
                .body;
  });
  began.get_future().wait();
  std::atomic<int> calls{0};
  auto second = std::async(std::launch::async, [&] {
    return *reads
                .read("admin", common::Context::background(),
                      [&](const common::Context&) {
                        ++calls;
                        return std::string("view");
                      })
                .body;
  });
  // Cancelling before the second reader waits would let it start a call of its own, and no
  // handover would be tested.
  ASSERT_TRUE(readersWait(reads, 1));
  leaving.cancel();
  EXPECT_THROW(first.get(), common::Error);
  EXPECT_EQ(second.get(), "view");
  // Counts only the second reader's call, made once after the first was given up.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace web
