/*
 * Runs the removal at scope end, where a throwing remover must not escape the destructor.
 */
#include "common/remove_on_exit.h"

#include <unistd.h>

#include "common/undo.h"

namespace common {

RemoveOnExit::~RemoveOnExit() {
  if (kept_) return;
  if (!remove_) {
    ::unlink(path_.c_str());
    return;
  }
  bestEffort([&] { remove_(path_); });
}

}  // namespace common
