// The health check: three reconcile steps, each under its own time-out,
// and which of them succeeded. A check repairs whatever those steps repair,
// but it installs no guard and retries nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/context.h"
#include "common/timefmt.h"
#include "vpngateway/service/api.h"

namespace vpngateway {

using HealthStep = std::function<void(const common::Context&)>;

// The three steps, in the order they run. Each throws its failure.
struct HealthSteps {
  HealthStep runtime;         // the manager's pass over clients and servers
  HealthStep endpointRoutes;  // the client tunnels' endpoint host routes
  HealthStep network;         // static routes, client firewall, per-server routing
  std::chrono::milliseconds runtimeTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds endpointRoutesTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds networkTimeout{std::chrono::seconds(10)};
};

// Runs every step under a time-out derived from ctx, logs "VPN health
// <check>: <error>" for each that failed, and returns the new record: state
// "ready" only when all three were, last_success_at carried over from
// `previous` unless this check succeeded. Never throws a step's failure.
RuntimeHealth runHealthChecks(const common::Context& ctx, const HealthSteps& steps,
                              const RuntimeHealth& previous, common::NowFn now = common::systemNow,
                              const std::function<void(std::string_view)>& log = nullptr);

}  // namespace vpngateway
