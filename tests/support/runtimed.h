// Helpers for tests that run the daemon program itself.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "common/http.h"
#include "common/json.h"

namespace testsupport {

// The daemon's API socket under its default path.
inline constexpr const char* kDaemonSocket = "/run/zund-vpn-runtime/api.sock";

// How long a test waits for a started daemon's socket: beyond the daemon's
// own 90 s start-up budget, for a busy machine.
inline constexpr std::chrono::milliseconds kDaemonStartLimit{120'000};
// How long a test waits for the daemon's answer: past a change's 55 s and a
// start's 90 s on a busy machine. It bounds a hang; the daemon's own limits
// decide what it answers.
inline constexpr std::chrono::milliseconds kAnswerLimit{180'000};
// The zund-vpn-runtimed binary of this build.
std::string daemonPath();
// Its test build, which also takes -test-without-reconcile-loop.
std::string testDaemonPath();
// True when something accepts a connection on the Unix socket at path.
bool connects(const std::string& path);
// One request on the daemon's socket; Content-Type `type` unless empty.
common::HttpResponse daemonRequest(const std::string& method, const std::string& target,
                                   const std::string& body = "", const std::string& type = "application/json",
                                   std::chrono::milliseconds timeout = kAnswerLimit);
// A catalog of one group "office" (192.168.10.0/24) and no profiles.
inline constexpr const char* kOfficePolicy =
    R"({"schema":1,"revision":0,"groups":{"office":{"id":"office","name":"Office",)"
    R"("entries":"192.168.10.0/24","uplink_id":""}},"profiles":{}})";
// The "server" of a server-create: WireGuard server wg0 on 51820 with
// network 10.8.0.0/24, its clients in the group "office" of kOfficePolicy.
common::json::Value officeServer(bool autostart);
// The web server's network-group catalog (its policy.json) as the web
// account owns it, where the daemon reads it.
void writeWebPolicy(const std::string& catalog);
// Writes `program` into `dir`, to go first on the daemon's PATH: it runs
// the real program, then, while the file `hold` exists and the shell test
// `when` on its arguments holds, touches `held` and waits until `hold` is
// gone. A test holds the daemon right after that step, with no timing.
void writeHoldWrapper(const std::string& dir, const std::string& program, const std::string& when,
                      const std::string& hold, const std::string& held);
// POST /operation on the daemon's socket with the mutation, as the
// administrator with full access; the reply's status and JSON body.
std::pair<int, common::json::Value> adminOperation(common::json::Value mutation,
                                                   std::chrono::milliseconds timeout = kAnswerLimit);
// The same request, its reply left unparsed.
common::HttpResponse adminRequest(common::json::Value mutation,
                                  std::chrono::milliseconds timeout = kAnswerLimit);

}  // namespace testsupport
