// The codes the gateway daemon and its shared policy code throw or reply
// with. They are the daemon's API, written once in runtimeapi/codes.h; here
// they are visible unqualified to the daemon's code.
#pragma once

#include "runtimeapi/codes.h"

namespace vpngateway {

using namespace runtimeapi::codes;

}  // namespace vpngateway
