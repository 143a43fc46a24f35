// The kind names of servers and client tunnels, for the manager's code.
#pragma once

#include "runtimeapi/transports.h"

namespace vpn {

using runtimeapi::kTransportAmneziaWG;
using runtimeapi::kTransportAmneziaWGV3;
using runtimeapi::kTransportL2TP;
using runtimeapi::kTransportOpenVPN;
using runtimeapi::kTransportPPTP;
using runtimeapi::kTransportWireGuard;

}  // namespace vpn
