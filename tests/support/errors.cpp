/*
 * Runs a callable and turns a std::exception into its text; other thrown types pass through.
 */
#include "support/errors.h"

#include <exception>

namespace testsupport {

std::string codeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace testsupport
