#include "vpngateway/job_unit.h"

#include <algorithm>
#include <array>

#include "common/strings.h"
#include "common/undo.h"

namespace vpngateway {

namespace {

// Every state in which systemd still has the unit's processes, or its job
// to start them, under way.
constexpr std::array<std::string_view, 5> kRunningStates = {"active", "reloading", "refreshing", "activating",
                                                            "deactivating"};

}  // namespace

std::string unitActiveState(const common::Context& ctx, common::CommandRunner& runner,
                            const std::string& unit) {
  std::string state;
  common::bestEffort([&] {
    // Exit status 3 comes with every state but active: only the word counts.
    state = std::string(common::trimSpace(runner.RunStdout(ctx, "systemctl", {"is-active", unit}).output));
  });
  return state;
}

bool jobRunning(std::string_view activeState) {
  return std::find(kRunningStates.begin(), kRunningStates.end(), activeState) != kRunningStates.end();
}

bool jobUnitRunning(const common::Context& ctx, common::CommandRunner& runner, const std::string& unit) {
  return jobRunning(unitActiveState(ctx, runner, unit));
}

}  // namespace vpngateway
