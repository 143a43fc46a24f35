// Rollback without chains of try/catch: each step that succeeded pushes
// what undoes it; when a later step fails the undos run newest first.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

class UndoStack {
 public:
  // A failed undo is dropped: the error of the step that failed is what counts.
  UndoStack() = default;
  // A failed undo is reported as Error(rollbackFailedCode), in place of the
  // step's error: the system is in neither state then.
  explicit UndoStack(std::string rollbackFailedCode) : failedCode_(std::move(rollbackFailedCode)) {}
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  // Rolls back unless committed; failures dropped, as an error is on its way already.
  ~UndoStack() { runUndos(); }

  void push(std::function<void()> undo) { undos_.push_back(std::move(undo)); }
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
      std::function<void()> undo = std::move(undos_.back());
      undos_.pop_back();
      allDone = succeeds(undo) && allDone;
    }
    return allDone;
  }

  std::vector<std::function<void()>> undos_;
  std::optional<std::string> failedCode_;
};

}  // namespace common
