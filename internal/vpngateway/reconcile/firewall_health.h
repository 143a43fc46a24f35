// The read-back of the client firewall: a fingerprint of what the kernel
// holds, blind to rule handles and counter values, so only a real change of
// the table (a chain, a rule, the table gone) changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/context.h"
#include "vpngateway/reconcile/table_readback.h"

namespace vpngateway {

// 64 lower-case hex digits of the `nft -j list table inet brenix_corporate`
// output. Throws the JSON decoder's error, INVALID_NFT_READBACK (no array of
// objects under "nftables") or MISSING_NFT_TABLE.
std::string firewallFingerprint(std::string_view listing);

// Lists the table (standard output only) and fingerprints it. Throws the
// run's own error, for example when the table does not exist.
std::string readFirewallFingerprint(const common::Context& ctx, common::CommandRunner& runner);

}  // namespace vpngateway
