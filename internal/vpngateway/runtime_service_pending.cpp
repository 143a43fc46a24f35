// Action families of the service that are not built yet. Each answers
// NOT_IMPLEMENTED, so nothing unbuilt ever reports success; the dispatcher
// has already run every check up to the action's capability test.
#include "common/error.h"
#include "vpngateway/runtime_service.h"

namespace vpngateway {

namespace {

[[noreturn]] void notImplemented() { throw common::Error("NOT_IMPLEMENTED"); }

}  // namespace

common::json::Value RuntimeService::backupOperation(const common::Context&,
                                                    const RuntimeEnvelope&) {
  notImplemented();
}

}  // namespace vpngateway
