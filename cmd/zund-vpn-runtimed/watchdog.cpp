#include "watchdog.h"

#include "common/error.h"

namespace runtimed {

void runWatchdog(const std::string&, const std::string&) {
  // Not built yet: refuse rather than pretend to watch.
  throw common::Error("NOT_IMPLEMENTED");
}

}  // namespace runtimed
