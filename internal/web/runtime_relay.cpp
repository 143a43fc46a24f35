// The relay behind /api/runtime: the browser's mutation, wrapped with the
// acting user's name and rights, goes to the daemon, which decides.
#include <optional>

#include "runtimeapi/actions.h"
#include "runtimeapi/records.h"
#include "runtimeapi/reply.h"
#include "common/json.h"
#include "web/credentials.h"
#include "web/frontend.h"
#include "web/handler.h"

namespace web {

void Handler::runtimeOperation(common::HttpResponse& w, common::HttpRequest& r,
                               const std::string& token) const {
  runtimeapi::RuntimeEnvelope envelope;
  if (r.method == "GET") {
    envelope.mutation.action = runtimeapi::kActionStatus;
  } else if (!runtimeapi::readJSONLimit(w, r, envelope.mutation, kMutationBodyLimit)) {
    return;
  }
  SessionInfo session;
  try {
    session = store_.SessionAccess(token);
  } catch (const std::exception&) {
    return runtimeapi::reply(w, 403, runtimeapi::ErrorReply{kForbidden});
  }
  if (session.must_change) return runtimeapi::reply(w, 403, runtimeapi::ErrorReply{kForbidden});
  // A relay holds its worker for the whole daemon call: past the bounds it
  // is answered at once, so that no session can take every worker.
  const std::optional<RelayGate::Place> place = relays_.enter(digest(token));
  if (!place) return runtimeapi::reply(w, 503, runtimeapi::ErrorReply{kRuntimeBusy});
  // A backup copies the web state directory: no Store change may land meanwhile.
  std::optional<Store::Lock> lock;
  if (envelope.mutation.action == runtimeapi::kActionBackupCreate) lock.emplace(store_);
  envelope.actor = session.username;
  envelope.access = session.access;
  const auto call = [&](const common::Context& ctx) { return runtime.Call(ctx, envelope); };
  try {
    // Pages of the same user and rights read one status view together.
    w.body = r.method == "GET" ? statusReads_.read(common::json::encode(envelope), r.context, call)
                               : call(r.context);
  } catch (const std::exception& e) {
    return runtimeapi::reply(w, 400, runtimeapi::ErrorReply{e.what()});
  }
  w.status = 200;
  if (r.method == "GET") {
    // The page polls the view: one it holds already costs a 304, not a copy.
    const std::string tag = entityTag(w.body);
    w.headers.set("ETag", tag);
    if (etagMatches(r, tag)) {
      w.status = 304;
      w.body.clear();
      return;
    }
  }
  w.headers.set("Content-Type", "application/json");
}

}  // namespace web
