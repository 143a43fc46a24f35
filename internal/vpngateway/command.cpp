#include "vpngateway/command.h"

#include "common/error.h"
#include "common/undo.h"
#include "vpngateway/codes.h"

namespace vpngateway {

void runtimeCommand(const common::Context& ctx, common::CommandRunner& runner, const std::string& program,
                    const std::vector<std::string>& args) {
  bool ok = false;
  // A runner that cannot even spawn is one more failure to run.
  common::bestEffort([&] { ok = runner.Run(ctx, program, args).ok(); });
  if (!ok) throw common::Error(kRuntimeCommandFailed);
}

}  // namespace vpngateway
