// The daemon's socket API. The socket's owner, group and mode (and the peer
// check on accept) are the only gate; the dispatcher judges the envelope.
#include "vpngateway/http.h"

#include <chrono>
#include <shared_mutex>
#include <variant>

#include "vpngateway/codes.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCodeBytes = 100;

common::HttpResponse notFound() {
  common::HttpResponse w;
  reply(w, 404, ErrorReply{kInvalidRequest});
  return w;
}

// 200 and the answer, or 400 and its error's code. The answer runs under
// the caller's lock, which the analysis cannot see through the template.
template <class Answer>
void replyToOperation(common::HttpResponse& w, const Answer& answer) ZUND_NO_THREAD_SAFETY_ANALYSIS {
  try {
    std::visit([&](const auto& value) { reply(w, 200, value); }, answer());
  } catch (const std::exception& e) {
    reply(w, 400, ErrorReply{operationErrorCode(e.what())});
  }
}

// The encoded text of a reply's value with its newline; empty when the
// value does not encode, as a failed write of the body.
template <class T> std::shared_ptr<const std::string> encodedBody(const T& value) {
  std::string text;
  try {
    text = common::json::encode(value);
    text += '\n';
  } catch (const std::exception&) {
    text.clear();
  }
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

EncodedReply StatusViews::encodedStatus(ServiceReads& core, const common::Context& ctx,
                                        const RuntimeEnvelope& received) const {
  RuntimeView view;
  try {
    view = status(core, ctx, received);
  } catch (const std::exception& e) {
    return {400, encodedBody(ErrorReply{operationErrorCode(e.what())})};
  }
  return {200, encodedBody(view)};
}

common::HttpResponse StatusViews::sharedStatus(ServiceReads& core, const RuntimeEnvelope& received) {
  SharedViews::Flight flight = views_.join(viewSharingKey(received));
  if (flight.makes()) {
    // The view is everyone's who joined: its maker hanging up cancels
    // nothing. It is closed to newcomers before the lock lets a change in.
    const common::Context ctx = common::Context::background().withTimeout(55s);
    common::ReaderLock lock(core.mu());
    flight.finish(encodedStatus(core, ctx, received));
  }
  const EncodedReply encoded = flight.reply();
  common::HttpResponse w;
  w.status = encoded.status;
  w.headers.set("Content-Type", "application/json");
  w.sharedBody = encoded.body;
  return w;
}

std::string operationErrorCode(std::string_view text) {
  if (text.size() > kMaxCodeBytes || text.find_first_of(" /:\n") != std::string_view::npos)
    return kRuntimeOperationFailed;
  return std::string(text);
}

common::HttpResponse RuntimeService::ServeHTTP(common::HttpRequest& r) {
  common::HttpResponse w;
  const std::string path = r.path();
  if (r.method == "POST" && path == "/health/reconcile") {
    reply(w, 200, checkHealth(r.context.withTimeout(40s)));
  } else if (r.method == "GET" && path == "/health") {
    common::ReaderLock lock(mu_);
    reply(w, 200, health_);
  } else if (r.method == "POST" && path == "/operation") {
    // The body is read before the mutex, so a slow sender never holds it.
    RuntimeEnvelope envelope;
    if (readJSONLimit(w, r, envelope, kOperationBodyLimit)) {
      // Status calls share the mutex with each other, and one view among
      // the callers of one access; everything else holds it alone.
      if (readsOnly(envelope)) {
        w = status_.sharedStatus(*this, envelope);
      } else {
        // The caller hanging up cancels nothing: a change that has begun
        // completes or is undone, so it runs under its own time alone.
        const common::Context ctx = common::Context::background().withTimeout(55s);
        common::WriterLock lock(mu_);
        replyToOperation(w, [&]() ZUND_REQUIRES(mu_) { return answer(ctx, envelope); });
      }
    }
  } else {
    w = notFound();
  }
  w.headers.set("Cache-Control", "no-store");
  return w;
}

}  // namespace vpngateway
