// Waiting for a signal of a blocked set until a deadline on the monotonic
// clock: an interrupted wait (a stop and continue, a debugger) goes on with
// what is left, and a deadline already passed is a timeout, not an error.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>

namespace common {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The next signal of the set, or 0 once the deadline has passed. `now` is
// the clock the deadline is measured on (steady_clock::now when empty).
int waitSignalUntil(const sigset_t& set, std::chrono::steady_clock::time_point deadline,
                    const SteadyNow& now = {});

}  // namespace common
