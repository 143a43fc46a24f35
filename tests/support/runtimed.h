// Helpers for tests that run the daemon program itself.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/json.h"

namespace testsupport {

// The daemon's API socket under its default path.
inline constexpr const char* kDaemonSocket = "/run/zund-vpn-runtime/api.sock";

// The zund-vpn-runtimed binary of this build.
std::string daemonPath();
// True when something accepts a connection on the Unix socket at path.
bool connects(const std::string& path);
// POST /operation on the daemon's socket with the mutation, as the
// administrator with full access; the reply's status and JSON body.
std::pair<int, common::json::Value> adminOperation(
    common::json::Value mutation, std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000));

}  // namespace testsupport
