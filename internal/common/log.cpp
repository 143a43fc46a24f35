#include "common/log.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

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
  if (line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // One write normally takes it all; go on only after a signal or a short write.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace common
