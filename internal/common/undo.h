// Rollback without chains of try/catch: each step that succeeded pushes
// what undoes it; when a later step fails the undos run newest first.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace common {

class Mutex;
class SharedMutex;

// The locks whose holders the forms below that take a mutex are for.
template <class M>
concept AnnotatedMutex = std::is_same_v<M, Mutex> || std::is_same_v<M, SharedMutex>;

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

// The same for a step that needs the caller's lock: the caller must hold mu,
// and the step, marked ZUND_REQUIRES(mu) itself, is checked as holding it.
// The analysis cannot see that the step's lock is mu, so the step is handed
// to the plain form inside a lambda that is not analysed; the plain forms
// stay analysed, and refuse a step that needs a lock.
template <AnnotatedMutex M, class F>
void bestEffort([[maybe_unused]] M& mu, F&& step) noexcept ZUND_REQUIRES(mu) {
  bestEffort([&]() ZUND_NO_THREAD_SAFETY_ANALYSIS { step(); });
}
template <AnnotatedMutex M, class F>
bool succeeds([[maybe_unused]] M& mu, F&& step) noexcept ZUND_REQUIRES(mu) {
  return succeeds([&]() ZUND_NO_THREAD_SAFETY_ANALYSIS { step(); });
}

// Each undo runs under a fresh context derived from the background: it
// runs also when the caller's deadline has passed. A stack given a time
// limit gives each undo that limit of its own, so a program an undo starts
// is cut off at it without keeping the older undos from running; a stack
// without one lets its undos run to their end.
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
      // Held as a plain function, so that a caller's lock needs stay with
      // the caller, where its lock is checked.
      undos_.emplace_back([step = std::function<void()>(std::forward<F>(undo))](const Context&) { step(); });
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
  // The same for a step that needs the caller's lock (see bestEffort(mu, step)).
  template <AnnotatedMutex M, class F>
  decltype(auto) run([[maybe_unused]] M& mu, F&& step, const char* code = nullptr) ZUND_REQUIRES(mu) {
    return run([&]() ZUND_NO_THREAD_SAFETY_ANALYSIS -> decltype(auto) { return step(); }, code);
  }

 private:
  // True when every undo succeeded.
  bool runUndos() noexcept {
    bool allDone = true;
    while (!undos_.empty()) {
      Undo undo = std::move(undos_.back());
      undos_.pop_back();
      const Context ctx = limit_ ? Context::background().withTimeout(*limit_) : Context::background();
      allDone = succeeds([&] { undo(ctx); }) && allDone;
    }
    return allDone;
  }

  std::vector<Undo> undos_;
  std::optional<Duration> limit_;
  std::optional<std::string> failedCode_;
};

}  // namespace common
