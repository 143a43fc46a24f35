#include "common/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/http.h"
#include "common/log.h"

namespace common {

rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throwSystem("getrlimit", "");
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      logLine("descriptor limit stays at " + std::to_string(before) + ": " + std::strerror(errno));
      return before;
    }
  }
  logLine("descriptor limit " + std::to_string(limit.rlim_cur) +
          (before == limit.rlim_cur ? "" : " (raised from " + std::to_string(before) + ")"));
  return limit.rlim_cur;
}

size_t connectionCap(rlim_t limit, size_t workers) {
  constexpr rlim_t kMaxConnections = 1024;
  // Listeners, signal and event descriptors, state files, a loop's programs.
  constexpr rlim_t kOwnDescriptors = 64;
  // A program's pipes and event descriptor, and the file it may write first.
  constexpr rlim_t kPerWorker = 8;
  const rlim_t reserve = kOwnDescriptors + kHttpRefusingConnections + kPerWorker * workers;
  const rlim_t rest = limit > reserve ? limit - reserve : 0;
  return static_cast<size_t>(std::min(kMaxConnections, std::max(rest, limit / 4)));
}

}  // namespace common
