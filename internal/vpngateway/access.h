// The access model the daemon checks every request against. It is part of
// the daemon's API (runtimeapi/access.h); here its names are visible to the
// daemon's code unqualified.
#pragma once

#include "runtimeapi/access.h"

namespace vpngateway {

using runtimeapi::Access;
using runtimeapi::capabilityImplications;
using runtimeapi::cloneAccess;
using runtimeapi::kCapabilityNames;
using runtimeapi::knownCapability;
using runtimeapi::Scope;
using runtimeapi::validAccess;

}  // namespace vpngateway
