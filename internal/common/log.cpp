/*
 * Builds a time-stamped line in memory and hands it to standard error whole.
 */
#include "common/log.h"

#include <unistd.h>
#include <cerrno>
#include <ctime>

#include "common/file_access.h"

namespace common {

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  std::string line = logPrefix();
  line += message;
  // The prefix ends in a space, so an empty message still gets its newline.
  if (line.back() != '\n') line += '\n';
  // Nowhere left to report a failure.
  (void)tryWriteAll(2, line);
}

}  // namespace common
