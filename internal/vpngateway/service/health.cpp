/*
 * Runs three reconcile steps in a row and turns each one's exception into a "degraded" entry, so
 * that one failure neither hides nor stops the others. The service binds the steps to its manager
 * and network code, and keeps the result as the `previous` of its next check.
 */
#include "vpngateway/service/health.h"

#include <map>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "vpngateway/http.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

RuntimeHealth runHealthChecks(const common::Context& ctx, const HealthSteps& steps,
                              const RuntimeHealth& previous, common::NowFn now,
                              const std::function<void(std::string_view)>& log) {
  struct Check {
    const char* name;
    std::chrono::milliseconds timeout;
    const HealthStep& step;
  };
  // The order matters: the runtime step gets the client lists that the network step is then given.
  const Check checks[] = {
      {"runtime", steps.runtimeTimeout, steps.runtime},
      {"endpoint_routes", steps.endpointRoutesTimeout, steps.endpointRoutes},
      {"network", steps.networkTimeout, steps.network},
  };
  std::map<std::string, std::string> results;
  std::map<std::string, std::string> errors;
  bool ready = true;
  for (const Check& check : checks) {
    std::string result = "ready";
    try {
      // Its own time-out, still bounded by the caller's deadline.
      check.step(ctx.withTimeout(check.timeout));
    } catch (const std::exception& e) {
      result = "degraded";
      ready = false;
      // The reply carries only the code derived from the error; the full text goes to the log.
      errors.emplace(check.name, operationErrorCode(e.what()));
      const std::string line = std::string("VPN health ") + check.name + ": " + e.what();
      if (log) {
        log(line);
      } else {
        common::logLine(line);
      }
    }
    results.emplace(check.name, result);
  }

  RuntimeHealth next;
  // The clock is read after the steps, so this is the time the check ended.
  next.checked_at = common::formatRFC3339Nano(now());
  next.state = ready ? "ready" : "degraded";
  next.checks = std::move(results);
  next.errors = std::move(errors);
  // A success at 08:00 followed by a failure at 09:00 keeps 08:00; with no success so far it stays
  // empty.
  next.last_success_at = ready ? next.checked_at : previous.last_success_at;
  return next;
}

RuntimeHealth RuntimeService::checkHealth(const common::Context& ctx) {
  // Held across all three steps, whose default time-outs add up to 30 seconds.
  common::WriterLock lock(mu_);
  HealthSteps steps;
  // The client lists the runtime step reads serve the network step of this check.
  vpn::PassClientLists lists;
  steps.runtime = [this, &lists](const common::Context& c)
                      ZUND_REQUIRES(mu_) { manager_->Reconcile(c, &lists); };
  steps.endpointRoutes = [this](const common::Context& c)
                             ZUND_REQUIRES(mu_) { manager_->ReconcileEndpointRoutes(c); };
  steps.network = [this, &lists](const common::Context& c) ZUND_REQUIRES(mu_) {
    reconcileNetwork(c, false, &lists);
    // Clients the pass had to deny are no healthy network.
    if (!planner_.planFaults().empty()) {
      // Only the first fault is named, though there may be more. The network has been reconciled
      // by then, so throwing changes the verdict and not the work done.
      const auto& [id, fault] = *planner_.planFaults().begin();
      throw common::Error("clients denied: server=" + id + ": " + fault.text());
    }
  };
  health_ = runHealthChecks(ctx, steps, health_);
  return health_;
}

}  // namespace vpngateway
