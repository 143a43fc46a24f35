// What a call under test threw.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// The what() text of the exception that fn throws (for our errors, the
// code), or "" when it returns.
std::string codeOf(const std::function<void()>& fn);

}  // namespace testsupport
