// The relay behind /api/runtime: the browser's mutation, wrapped with the
// acting user's name and rights, goes to the daemon, which decides.
#include <optional>

#include "common/json.h"
#include "runtimeapi/actions.h"
#include "runtimeapi/records.h"
#include "runtimeapi/reply.h"
#include "web/credentials.h"
#include "web/frontend.h"
#include "web/handler.h"

namespace web {

void Handler::runtimeOperation(common::HttpResponse& w, common::HttpRequest& r,
                               const RouteCall& admitted) const {
  runtimeapi::RuntimeEnvelope envelope;
  if (r.method == "GET") {
    envelope.mutation.action = runtimeapi::kActionStatus;
  } else if (!runtimeapi::readJSONLimit(w, r, envelope.mutation, static_cast<int64_t>(admitted.bodyLimit))) {
    return;
  }
  const SessionInfo& session = admitted.session;
  // A relay holds its worker for the whole daemon call: past the bounds it
  // is answered at once, so that no session can take every worker.
  const std::optional<RelayGate::Place> place = relays_.enter(digest(admitted.token));
  if (!place) return runtimeapi::reply(w, 503, runtimeapi::ErrorReply{kRuntimeBusy});
  // A backup copies the web state directory: no Store change may land meanwhile.
  std::optional<Store::Lock> lock;
  if (envelope.mutation.action == runtimeapi::kActionBackupCreate) lock.emplace(store_);
  envelope.actor = session.username;
  envelope.access = session.access;
  const auto call = [&](const common::Context& ctx) { return runtime.Call(ctx, envelope); };
  SharedAnswer view;
  try {
    // Pages of the same user and rights read one status view together, and
    // send it from where it is, with the tag worked out once.
    if (r.method == "GET") {
      view = statusReads_.read(common::json::encode(envelope), r.context, call);
    } else {
      w.body = call(r.context);
    }
  } catch (const std::exception& e) {
    return runtimeapi::reply(w, 400, runtimeapi::ErrorReply{e.what()});
  }
  w.status = 200;
  if (view.body) {
    // The page polls the view: one it holds already costs a 304, not a copy.
    w.headers.set("ETag", view.tag);
    if (etagMatches(r, view.tag)) {
      w.status = 304;
      return;
    }
    w.sharedBody = std::move(view.body);
  }
  w.headers.set("Content-Type", "application/json");
}

}  // namespace web
