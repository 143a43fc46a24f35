// One-line log messages to standard error with the local
// "YYYY/MM/DD HH:MM:SS " prefix.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Writes the prefix, the message and a newline (unless the message already
// ends with one) in one write(2) to file descriptor 2, so lines from several
// threads never interleave.
void logLine(std::string_view message);
// The prefix for the current local time.
std::string logPrefix();

}  // namespace common
