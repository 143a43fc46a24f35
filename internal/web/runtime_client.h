// The web server's one way to the daemon: a request over the daemon's Unix
// socket with fixed time limits, a reply cap and a narrow error mapping.
#pragma once

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "runtimeapi/access.h"
#include "runtimeapi/codes.h"
#include "runtimeapi/policy_records.h"

namespace web {

using namespace runtimeapi::codes;

// The largest daemon reply the web server reads.
inline constexpr size_t kRuntimeReplyLimit = 4 << 20;

struct RuntimeClient {
  // The daemon's API socket; empty without a daemon.
  std::string socket;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(3)};
  // The whole exchange: connect, send, reply headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};

  // One operation on a connection of its own. Returns the daemon's 200 reply
  // byte for byte (one JSON document); throws Error with the daemon's code,
  // or RUNTIME_UNAVAILABLE for every failure to get a usable answer.
  // The envelope is the API's RuntimeEnvelope (runtimeapi/records.h),
  // which only the files that build one include.
  template <class Envelope> std::string Call(const common::Context& ctx, const Envelope& envelope) const {
    return callWithBody(ctx, common::json::encode(envelope));
  }

 private:
  std::string callWithBody(const common::Context& ctx, std::string body) const;
};

// Asks the daemon to reconcile as "admin" with full access, under a 60 s
// limit of its own; throws Call's error.
void reconcileRuntime(const RuntimeClient& client);
// Asks the daemon, the same way, to check a catalog change before it is stored.
void checkRuntimePolicy(const RuntimeClient& client, const runtimeapi::PolicyChange& change);

}  // namespace web
