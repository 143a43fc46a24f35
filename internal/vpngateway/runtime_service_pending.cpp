// Passes and actions of the service that are not built yet. Each answers
// NOT_IMPLEMENTED, so nothing unbuilt ever reports success; the dispatcher
// has already run every check up to the action's capability test.
#include "common/error.h"
#include "vpngateway/runtime_service.h"

namespace vpngateway {

namespace {

[[noreturn]] void notImplemented() { throw common::Error("NOT_IMPLEMENTED"); }

}  // namespace

void RuntimeService::Run(const common::Context& ctx) {
  // The periodic reconcile: until it exists, only wait for the end.
  while (ctx.sleepFor(std::chrono::hours(1))) {
  }
}

void RuntimeService::reconcileNetwork(const common::Context&) { notImplemented(); }

common::json::Value RuntimeService::backupOperation(const common::Context&,
                                                    const RuntimeEnvelope&) {
  notImplemented();
}

#define ZUND_PENDING_ACTION(method)                                                      \
  common::json::Value RuntimeService::method(const common::Context&, const RuntimeEnvelope&) { \
    notImplemented();                                                                    \
  }
ZUND_PENDING_ACTION(serverPreview)
ZUND_PENDING_ACTION(serverCreate)
ZUND_PENDING_ACTION(serverUpdate)
ZUND_PENDING_ACTION(serverToggle)
ZUND_PENDING_ACTION(serverRestart)
ZUND_PENDING_ACTION(serverDelete)
ZUND_PENDING_ACTION(clientCreate)
ZUND_PENDING_ACTION(clientPolicy)
ZUND_PENDING_ACTION(clientDelete)
ZUND_PENDING_ACTION(clientExport)
ZUND_PENDING_ACTION(uplinkCreate)
ZUND_PENDING_ACTION(uplinkUpdate)
ZUND_PENDING_ACTION(uplinkToggle)
ZUND_PENDING_ACTION(uplinkDelete)
#undef ZUND_PENDING_ACTION

}  // namespace vpngateway
