// The health check: three reconcile steps, each under its own limit, and
// which of them succeeded. A check repairs what those steps repair, but
// installs no guard and retries nothing.
#include <chrono>
#include <functional>

#include "common/log.h"
#include "common/timefmt.h"
#include "vpngateway/runtime_service.h"

namespace vpngateway {

RuntimeHealth RuntimeService::checkHealth(const common::Context& ctx) {
  using namespace std::chrono_literals;
  struct Check {
    const char* name;
    common::Context::Clock::duration limit;
    std::function<void(const common::Context&)> step;
  };
  const Check checks[] = {
      {"runtime", 15s, [this](const common::Context& c) { manager->Reconcile(c); }},
      {"endpoint_routes", 5s,
       [this](const common::Context& c) { manager->ReconcileEndpointRoutes(c); }},
      {"network", 10s, [this](const common::Context& c) { reconcileNetwork(c); }},
  };

  std::lock_guard lock(mu);
  std::map<std::string, std::string> results;
  bool ready = true;
  for (const auto& check : checks) {
    std::string result = "ready";
    try {
      check.step(ctx.withTimeout(check.limit));
    } catch (const std::exception& e) {
      result = "degraded";
      ready = false;
      common::logLine(std::string("VPN health ") + check.name + ": " + e.what());
    }
    results.emplace(check.name, result);
  }

  RuntimeHealth next;
  next.checked_at = common::formatRFC3339Nano(common::systemNow());
  next.state = ready ? "ready" : "degraded";
  next.checks = std::move(results);
  next.last_success_at = ready ? next.checked_at : health.last_success_at;
  health = next;
  return next;
}

}  // namespace vpngateway
