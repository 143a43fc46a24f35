// Whether the unit of a one-shot job (update, update check, restore) runs,
// as systemd tells it.
#pragma once

#include <string>
#include <string_view>

#include "common/command.h"
#include "common/context.h"

namespace vpngateway {

// What `systemctl is-active UNIT` prints for the unit ("active",
// "activating", "inactive", "failed" ...), trimmed; empty when systemctl
// gives no answer. Its exit status says only whether the unit is active.
std::string unitActiveState(const common::Context& ctx, common::CommandRunner& runner,
                            const std::string& unit);

// Whether a unit in that state has its job's program running. A one-shot
// unit is "activating" for as long as its program runs and "deactivating"
// while it is being stopped; only a unit that remains after its exit shows
// "active".
bool jobRunning(std::string_view activeState);

// unitActiveState judged by jobRunning: false when systemctl cannot tell.
bool jobUnitRunning(const common::Context& ctx, common::CommandRunner& runner, const std::string& unit);

}  // namespace vpngateway
