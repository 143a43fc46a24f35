// The daemon's way to run a program whose output it does not read.
#pragma once

#include <string>
#include <vector>

#include "common/command.h"
#include "common/context.h"

namespace vpngateway {

// Runs the program under the context and discards its combined output. Any
// failure (it cannot start, exits non-zero, the context ends) throws
// RUNTIME_COMMAND_FAILED, whose text never carries the program's output.
void runtimeCommand(const common::Context& ctx, common::CommandRunner& runner, const std::string& program,
                    const std::vector<std::string>& args);

}  // namespace vpngateway
