// Helpers for tests that run the daemon program itself.
#pragma once

#include <string>

namespace testsupport {

// The zund-vpn-runtimed binary of this build.
std::string daemonPath();
// True when something accepts a connection on the Unix socket at path.
bool connects(const std::string& path);

}  // namespace testsupport
