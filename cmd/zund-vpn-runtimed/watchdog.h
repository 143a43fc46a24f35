// The watchdog mode (-health-watch): a separate process of the same program
// that keeps the daemon's and the web server's units alive.
#pragma once

#include <string>

namespace runtimed {

// Runs until the watchdog ends; throws its error.
void runWatchdog(const std::string& socketPath, const std::string& webStateDir);

}  // namespace runtimed
