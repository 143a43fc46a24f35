// The relay behind /api/runtime: the browser's mutation, wrapped with the
// acting user's name and rights, goes to the daemon, which decides.
#include <optional>

#include "vpngateway/http.h"
#include "web/handler.h"

namespace web {

void Handler::runtimeOperation(common::HttpResponse& w, common::HttpRequest& r,
                               const std::string& token) const {
  vpngateway::RuntimeEnvelope envelope;
  if (r.method == "GET") {
    envelope.mutation.action = "status";
  } else if (!vpngateway::readJSONLimit(w, r, envelope.mutation, kMutationBodyLimit)) {
    return;
  }
  SessionInfo session;
  try {
    session = store_.SessionAccess(token);
  } catch (const std::exception&) {
    return vpngateway::reply(w, 403, vpngateway::ErrorReply{kForbidden});
  }
  if (session.must_change) return vpngateway::reply(w, 403, vpngateway::ErrorReply{kForbidden});
  // A backup copies the web state directory: no Store change may land meanwhile.
  std::optional<Store::Lock> lock;
  if (envelope.mutation.action == "backup-create") lock.emplace(store_);
  envelope.actor = session.username;
  envelope.access = session.access;
  try {
    w.body = runtime.Call(r.context, envelope);
  } catch (const std::exception& e) {
    return vpngateway::reply(w, 400, vpngateway::ErrorReply{e.what()});
  }
  w.status = 200;
  w.headers.set("Content-Type", "application/json");
}

}  // namespace web
