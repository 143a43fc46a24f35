// The unit drop-in that binds a server's unit to the daemon's
// (service/unit_drop_ins.cpp). It keeps no lock of its own: only the
// refresh reads the state, over the core it is given, whose mutex the
// caller holds.
#pragma once

#include <string>

#include "common/context.h"
#include "common/host_paths.h"
#include "common/thread_annotations.h"
#include "vpngateway/service/action_core.h"

namespace vpngateway {

class UnitDropIns {
 public:
  // The drop-in that binds the server's unit to the daemon's.
  void serverUnitGuard(const std::string& name, const std::string& transport);
  // Writes that drop-in again for every stored server whose drop-in is not
  // the current one (an earlier version's, or none), then reloads systemd.
  void refreshServerUnitGuards(ActionCore& core, const common::Context& ctx) ZUND_REQUIRES_SHARED(core.mu());
  // Takes that drop-in away again, and its directory once empty.
  void removeServerUnitGuard(const std::string& name, const std::string& transport);
  // The directory of the drop-ins of the server's unit.
  std::string unitDropInDir(const std::string& name, const std::string& transport) const;

  std::string& unitDirForTest() { return unitDir_; }

 private:
  // Where systemd's unit drop-ins live.
  std::string unitDir_ = common::host::kSystemdUnitDir;
};

}  // namespace vpngateway
