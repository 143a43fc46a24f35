// Deadline and cancellation passed first to everything that waits or runs a
// program. Derived contexts end with their parent; a fresh context
// (Context::background().withTimeout(...)) ignores the caller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace common {

class SteppedClock;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends.
  Context();
  static Context background() { return Context(); }
  // A background context whose deadlines and sleeps, and those of every
  // context derived from it, are measured on the stepped clock (tests).
  static Context onClock(std::shared_ptr<SteppedClock> clock);

  // Now on the clock this context measures its time on.
  Clock::time_point now() const;

  // Ends at the earlier of the parent's end and the deadline.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;
  // A child that ends when cancel() is called on it or when the parent ends.
  Context withCancel() const;

  // Ends this context and every context derived from it. Safe from any thread.
  void cancel() const;

  bool done() const;
  // The effective deadline: the earliest of this context's and its ancestors'.
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (Clock::duration::max() without one, zero once done).
  Clock::duration remaining() const;
  // Nothing while running; "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  // Throws err() when done.
  void check() const;
  // Sleeps for the duration or until the context ends; false when it ended.
  bool sleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A clock for tests of code that waits on ticks and deadlines: it stands
// still until a context on it sleeps, and the sleep moves it to the sleep's
// end at once, so however busy the machine, no tick comes late and no
// deadline passes while the code under test runs.
class SteppedClock {
 public:
  SteppedClock() : now_(Context::Clock::now()) {}
  Context::Clock::time_point now() const;
  // Never moves the clock back.
  void advanceTo(Context::Clock::time_point t);

 private:
  mutable std::mutex mu_;
  Context::Clock::time_point now_;
};

// The error texts a finished context reports.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace common
