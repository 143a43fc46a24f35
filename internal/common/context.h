// Deadline and cancellation passed first to everything that waits or runs a
// program. Derived contexts end with their parent; a fresh context
// (Context::background().withTimeout(...)) ignores the caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"

namespace common {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends.
  Context();
  static Context background() { return Context(); }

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

// The error texts a finished context reports.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace common
