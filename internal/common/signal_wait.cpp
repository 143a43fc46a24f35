/*
 * Waits with sigtimedwait and works out the time left anew on each pass, so interruptions cannot
 * stretch the deadline.
 */
#include "common/signal_wait.h"

#include <cerrno>
#include <ctime>

#include "common/error.h"

namespace common {

int waitSignalUntil(const sigset_t& set, std::chrono::steady_clock::time_point deadline,
                    const SteadyNow& now) {
  for (;;) {
    const auto current = now ? now() : std::chrono::steady_clock::now();
    // Clamped at zero, since a negative timeout would fail with EINVAL.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(deadline - current, std::chrono::steady_clock::duration::zero()));
    // 1.5 s left becomes 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                static_cast<long>(left.count() % 1'000'000'000)};
    const int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig >= 0) return sig;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) throwSystem("sigtimedwait", "");
  }
}

}  // namespace common
