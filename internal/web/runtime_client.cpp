/*
 * Sends one operation to the daemon over its Unix socket and turns the outcome into the reply text
 * or an Error that carries a code. Call in the header encodes the envelope; callWithBody does the
 * exchange and sorts the result. The two free functions at the end build admin envelopes for it
 * and drop the reply, so their callers learn of a failure by the exception alone.
 */
#include "web/runtime_client.h"

#include "common/error.h"
#include "common/http.h"
#include "common/json.h"
#include "common/undo.h"
#include "runtimeapi/actions.h"
#include "runtimeapi/records.h"
#include "web/accounts.h"

namespace web {

namespace {

using common::Error;

// The error of a refused operation: the non-empty `error` text of the reply.
Error refusal(const std::string& body) {
  std::string code;
  // A body that is no JSON leaves code empty, so a plain-text 500 ends as kRuntimeUnavailable and
  // not as a parse error.
  common::bestEffort([&] {
    const common::json::Value v = common::json::parseOne(body);
    if (v.is_object()) {
      const auto it = v.find("error");
      if (it != v.end() && it->is_string()) code = it->get<std::string>();
    }
  });
  return Error(code.empty() ? kRuntimeUnavailable : code);
}

}  // namespace

std::string RuntimeClient::callWithBody(const common::Context& ctx, std::string body) const {
  if (socket.empty()) throw Error(kRuntimeUnavailable);
  common::HttpRequest request;
  request.method = "POST";
  request.target = "/operation";
  request.headers.set("Host", "runtime");
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);

  common::HttpClientOptions options;
  options.unixSocket = socket;
  options.dialTimeout = connectTimeout;
  options.requestTimeout = timeout;
  options.maxReplyBytes = kRuntimeReplyLimit;
  common::HttpResponse response;
  // Failed connects, timeouts, cancelled contexts and replies over the limit end in one code here.
  try {
    response = common::httpRequest(ctx, options, request);
  } catch (const std::exception&) {
    throw Error(kRuntimeUnavailable);
  }
  if (response.status != 200) throw refusal(response.body);
  // Checked, not built: the largest reply (every client of every server) is
  // passed on as it came.
  if (!common::json::isOneValue(response.body)) throw Error(kRuntimeUnavailable);
  // A member of a local is not moved by a plain return; without the move up to 4 MiB would be
  // copied.
  return std::move(response.body);
}

namespace {

// The action as "admin" with full access, under 60 s of its own.
void callAsAdmin(const RuntimeClient& client, runtimeapi::RuntimeMutation mutation) {
  runtimeapi::RuntimeEnvelope envelope;
  envelope.actor = "admin";
  envelope.access = fullAccess();
  envelope.mutation = std::move(mutation);
  // Starting from the background context keeps a browser that leaves from cutting this call short.
  client.Call(common::Context::background().withTimeout(std::chrono::seconds(60)), envelope);
}

}  // namespace

void reconcileRuntime(const RuntimeClient& client) {
  runtimeapi::RuntimeMutation mutation;
  mutation.action = runtimeapi::kActionReconcile;
  callAsAdmin(client, std::move(mutation));
}

void checkRuntimePolicy(const RuntimeClient& client, const runtimeapi::PolicyChange& change) {
  runtimeapi::RuntimeMutation mutation;
  mutation.action = runtimeapi::kActionPolicyCheck;
  mutation.policy = change;
  callAsAdmin(client, std::move(mutation));
}

}  // namespace web
