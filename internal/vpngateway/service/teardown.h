// What the daemon put into the kernel, taken out again when the package is
// removed (after the servers were stopped): the client firewall, the
// servers' own table, and each server's client routing rule and table.
#pragma once

#include <string>

#include "common/command.h"
#include "common/context.h"

namespace vpngateway {

// Removes, of what the kernel holds, only what is the daemon's by its own
// marks: the tables inet brenix_corporate and inet brenix_vpn, every rule
// "priority T from NETWORK iif NAME lookup T" whose T is the routing table
// number of NAME, and the routes of protocol 243 of those tables and of the
// tables of the servers recorded under stateDir. While the interface of
// such a server still exists, the client firewall is replaced by the
// deny-all guard over those interfaces (in runDir's policy file) instead of
// being removed, and the call throws an error that names them.
void TeardownKernelState(const common::Context& ctx, common::CommandRunner& runner,
                         const std::string& stateDir, const std::string& runDir);

}  // namespace vpngateway
