#include "common/signal_wait.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// SIGUSR1 is waited for; SIGUSR2 has a handler and only interrupts.
class SignalWait : public ::testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &oldAction);
  }
  void TearDown() override {
    sigaction(SIGUSR2, &oldAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  sigset_t set{}, old{};
  struct sigaction oldAction {};
};

TEST_F(SignalWait, APassedDeadlineIsATimeoutAndAPendingSignalIsTaken) {
  EXPECT_EQ(waitSignalUntil(set, Steady::now() - 1h - 500ms), 0);
  EXPECT_EQ(waitSignalUntil(set, Steady::now()), 0);
  pthread_kill(pthread_self(), SIGUSR1);
  EXPECT_EQ(waitSignalUntil(set, Steady::now() + 1h), SIGUSR1);
}

// A stop and continue interrupts the wait while the clock runs on: the wait
// ends at its deadline, it does not start its whole time again.
TEST_F(SignalWait, AnInterruptedWaitKeepsItsDeadline) {
  const Steady::time_point start = Steady::now();
  std::atomic<int> readings{0};
  // The first reading is the start; every later one lies past the deadline.
  const SteadyNow clock = [&] { return readings++ == 0 ? start : start + 2h; };
  std::promise<pthread_t> waiterThread;
  auto result = std::async(std::launch::async, [&] {
    waiterThread.set_value(pthread_self());
    return waitSignalUntil(set, start + 1h, clock);
  });
  const pthread_t waiter = waiterThread.get_future().get();
  // Interruptions until it returns: one that comes before the wait began
  // only runs the handler.
  for (int i = 0; i < 3000 && result.wait_for(10ms) != std::future_status::ready; ++i) {
    pthread_kill(waiter, SIGUSR2);
  }
  const bool ended = result.wait_for(1s) == std::future_status::ready;
  if (!ended) pthread_kill(waiter, SIGUSR1);  // lets the stuck wait go
  EXPECT_TRUE(ended) << "the wait began its hour again after an interruption";
  EXPECT_EQ(result.get(), ended ? 0 : SIGUSR1);
}

}  // namespace
}  // namespace common
