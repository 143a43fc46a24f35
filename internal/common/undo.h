// Rollback without chains of try/catch: each step that succeeded pushes
// what undoes it; when a later step fails the undos run newest first.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

// Runs a step whose own failure must not replace the error being reported.
template <class F> void bestEffort(F&& step) noexcept {
  try {
    step();
  } catch (const std::exception&) {  // dropped on purpose: see above
  }
}

// True when the step ran without throwing; its error is dropped.
template <class F> bool succeeds(F&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The time an undo gets when its stack names none. An undo may run while
// the caller's lock is held: a program it starts must not hold it forever,
// yet a restart of a unit and a firewall load must have time to finish.
inline constexpr std::chrono::seconds kUndoTimeLimit{60};

// Each undo runs under a fresh context of the stack's time limit, derived
// from the background: it runs also when the caller's deadline has passed,
// and a program it starts is cut off at the limit without keeping the
// older undos from running.
class UndoStack {
 public:
  using Duration = Context::Clock::duration;
  using Undo = std::function<void(const Context&)>;

  // A failed undo is dropped: the error of the step that failed is what counts.
  UndoStack() = default;
  explicit UndoStack(Duration limit) : limit_(limit) {}
  // A failed undo is reported as Error(rollbackFailedCode), in place of the
  // step's error: the system is in neither state then.
  explicit UndoStack(std::string rollbackFailedCode) : failedCode_(std::move(rollbackFailedCode)) {}
  UndoStack(Duration limit, std::string rollbackFailedCode)
      : limit_(limit), failedCode_(std::move(rollbackFailedCode)) {}
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  // Rolls back unless committed; failures dropped, as an error is on its way already.
  ~UndoStack() { runUndos(); }

  // An undo that waits or runs programs takes the context; one that only
  // writes files may leave it out.
  template <class F> void push(F&& undo) {
    if constexpr (std::is_invocable_v<F&, const Context&>) {
      undos_.emplace_back(std::forward<F>(undo));
    } else {
      undos_.emplace_back([step = std::forward<F>(undo)](const Context&) mutable { step(); });
    }
  }
  // Keeps what was done: the undos are dropped.
  void commit() noexcept { undos_.clear(); }

  // Runs every undo now, newest first, each one also when one before it
  // failed; then throws Error(rollbackFailedCode) when one failed and the
  // stack was built with a code.
  void rollback() {
    if (!runUndos() && failedCode_) throw Error(*failedCode_);
  }

  // Runs `step`; when it throws, rolls back and rethrows its error (as
  // Error(code) when one is given), unless the rollback itself failed.
  template <class F> decltype(auto) run(F&& step, const char* code = nullptr) {
    try {
      return step();
    } catch (const std::exception&) {
      const std::exception_ptr failure = std::current_exception();
      rollback();
      if (code != nullptr) throw Error(code);
      std::rethrow_exception(failure);
    }
  }

 private:
  // True when every undo succeeded.
  bool runUndos() noexcept {
    bool allDone = true;
    while (!undos_.empty()) {
      Undo undo = std::move(undos_.back());
      undos_.pop_back();
      const Context ctx = Context::background().withTimeout(limit_);
      allDone = succeeds([&] { undo(ctx); }) && allDone;
    }
    return allDone;
  }

  std::vector<Undo> undos_;
  Duration limit_ = kUndoTimeLimit;
  std::optional<std::string> failedCode_;
};

}  // namespace common
