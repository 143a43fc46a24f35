/*
 * Tests the health check runner alone, with lambdas for steps, a fixed clock and a captured log,
 * so no service or manager is needed. The cases cover full success, one failing step, steps that
 * block until their time-out, and the limits each step sees in its context. Those on time use real
 * clocks and therefore compare against bounds, not exact values.
 */
#include "vpngateway/service/health.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"

namespace vpngateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

common::SysTime fixedNow() {
  // 1741944605 seconds is 09:30:05 UTC on 14 March 2025; the 700 ms show as ".7" in the text
  // below, without trailing zeros.
  return common::SysTime(std::chrono::seconds(1741944605) + std::chrono::milliseconds(700));
}
const char* kFixedText = "2025-03-14T09:30:05.7Z";

void succeeds(const common::Context&) {}
// Waits for the end of its context, then fails with the context's error.
void blocks(const common::Context& ctx) {
  // An hour outlasts every time-out used here, so the loop ends through the context.
  while (ctx.sleepFor(1h)) {
  }
  ctx.check();
}

struct HealthRun {
  // Logs add up over repeated runs of one HealthRun, hence a new one for each case.
  std::vector<std::string> logs;
  RuntimeHealth run(const HealthSteps& steps, const RuntimeHealth& previous = {},
                    const common::Context& ctx = common::Context()) {
    return runHealthChecks(ctx, steps, previous, fixedNow,
                           [this](std::string_view l) { logs.emplace_back(l); });
  }
};

HealthSteps allSucceed() {
  HealthSteps s;
  s.runtime = s.endpointRoutes = s.network = succeeds;
  return s;
}

TEST(HealthChecks, AllThreeReady) {
  HealthRun h;
  RuntimeHealth got = h.run(allSucceed());
  // The check names come in the map's alphabetical order, not in the order run, and "errors" is
  // absent because it is empty.
  EXPECT_EQ(
      common::json::encode(got),
      std::string(R"({"checked_at":")") + kFixedText + R"(","last_success_at":")" + kFixedText +
          R"(","state":"ready","checks":{"endpoint_routes":"ready","network":"ready","runtime":"ready"}})");
  EXPECT_THAT(h.logs, IsEmpty());
}

TEST(HealthChecks, FailedNetworkStepDegradesAndKeepsTheLastSuccess) {
  HealthSteps steps = allSucceed();
  steps.network = [](const common::Context&) { throw common::Error("ROUTE_APPLY_FAILED"); };
  struct Case {
    const char* name;
    RuntimeHealth previous;
    std::string lastSuccess;
  };
  RuntimeHealth earlier;
  // Differs from last_success_at on purpose: carrying over the wrong field would give 09:00
  // instead of 08:00.
  earlier.checked_at = "2025-03-14T09:00:00Z";
  earlier.last_success_at = "2025-03-14T08:00:00Z";
  earlier.state = "ready";
  const Case cases[] = {
      {"never a success", RuntimeHealth{}, ""},
      {"an earlier success", earlier, "2025-03-14T08:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRun h;
    RuntimeHealth got = h.run(steps, c.previous);
    EXPECT_EQ(got.state, "degraded");
    EXPECT_EQ(got.checked_at, kFixedText);
    EXPECT_EQ(got.last_success_at, c.lastSuccess);
    EXPECT_EQ(got.checks, (std::map<std::string, std::string>{
                              {"endpoint_routes", "ready"}, {"network", "degraded"}, {"runtime", "ready"}}));
    EXPECT_THAT(h.logs, ElementsAre("VPN health network: ROUTE_APPLY_FAILED"));
    if (c.lastSuccess.empty()) {
      // An empty time must be left out of the JSON, not sent as "".
      EXPECT_EQ(common::json::encode(got).find("last_success_at"), std::string::npos);
    }
  }
}

// A step that never ends by itself is cut at its own time-out; the next
// step still gets its full time-out.
TEST(HealthChecks, BlockingStepsEndAtTheirTimeOuts) {
  HealthSteps steps;
  steps.runtimeTimeout = 50ms;
  // Well above the 50 ms the first step uses up, so the check for more than 1s left tolerates a
  // slow machine.
  steps.endpointRoutesTimeout = 2s;
  steps.networkTimeout = 50ms;
  steps.runtime = blocks;
  bool endpointRan = false;
  steps.endpointRoutes = [&](const common::Context& ctx) {
    // Without this flag the expectations in the lambda would pass unnoticed if the step were never
    // called.
    endpointRan = true;
    EXPECT_FALSE(ctx.done());
    EXPECT_GT(ctx.remaining(), 1s);
  };
  steps.network = blocks;
  HealthRun h;
  RuntimeHealth got = h.run(steps);
  EXPECT_TRUE(endpointRan);
  EXPECT_EQ(got.state, "degraded");
  EXPECT_EQ(got.checks, (std::map<std::string, std::string>{
                            {"endpoint_routes", "ready"}, {"network", "degraded"}, {"runtime", "degraded"}}));
  // Log lines follow the order run, and the step that succeeded adds none.
  EXPECT_THAT(h.logs, ElementsAre("VPN health runtime: context deadline exceeded",
                                  "VPN health network: context deadline exceeded"));
}

TEST(HealthChecks, EachStepHasItsOwnTimeOutWithinTheCallersDeadline) {
  std::vector<common::Context::Clock::duration> remaining;
  HealthSteps steps;
  steps.runtime = steps.endpointRoutes =
      steps.network = [&](const common::Context& ctx) { remaining.push_back(ctx.remaining()); };
  HealthRun h;
  h.run(steps);
  // Stops the test here on a wrong count, before the loop indexes past the end.
  ASSERT_EQ(remaining.size(), 3u);
  const std::chrono::seconds limits[] = {15s, 5s, 10s};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LE(remaining[i], limits[i]);
    // Some time passes before the step reads its context, so up to a second may be missing.
    EXPECT_GT(remaining[i], limits[i] - 1s);
  }

  // A shorter caller deadline cuts every step short.
  remaining.clear();
  // 3s is below even the shortest default of 5s, so the caller's deadline is the one that counts
  // in each step.
  h.run(steps, {}, common::Context().withTimeout(3s));
  for (auto r : remaining) EXPECT_LE(r, 3s);
}

}  // namespace
}  // namespace vpngateway
