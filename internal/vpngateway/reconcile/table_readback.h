// The client firewall's table read back from the kernel over nftables'
// netlink interface, in process: no nft run, no listing text. nft's own
// listing of a table with 100,000 set elements costs seconds and hundreds
// of MB; the kernel's dump of the same is a fraction of that.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"

namespace vpngateway {

// 64 lower-case hex digits over the table inet `table` as the kernel holds
// it: the table, its chains and rules in their order, its sets and every
// set's elements in any order. Handles, rule positions, counter values and
// element expiry times are left out, so only a real change of the table
// changes it; it is only ever compared with another fingerprint of this
// function. Throws MISSING_NFT_TABLE when the kernel holds no such table,
// the context's error when it ends, and FIREWALL_READBACK_FAILED for any
// other failure of the read (an interrupted dump included).
std::string readKernelTableFingerprint(const common::Context& ctx, std::string_view table);

// The parts of a table's dump, in the order they come.
enum class TablePart {
  kTable,     // the table itself
  kChain,     // each chain, in order
  kRule,      // each rule, chain by chain, in order
  kSet,       // each set
  kElements,  // then, set by set, messages of its elements
  kSetEnd,    // after each set's elements (no message)
};

// Every message of the kernel's dump of table inet `table`, read over one
// netlink socket. The throws of readKernelTableFingerprint.
void dumpKernelTable(const common::Context& ctx, std::string_view table,
                     const std::function<void(TablePart, const nlmsghdr*)>& each);

// Whether the kernel holds table inet `table` (its contents not read).
// Throws FIREWALL_READBACK_FAILED when it cannot tell.
bool kernelHoldsTable(const common::Context& ctx, std::string_view table);

// The text of a string attribute of an nftables message (after its
// nfgenmsg), or "" when it has none.
std::string nftAttributeText(const nlmsghdr* msg, uint16_t type);

// The kernel's nftables ruleset generation in this network namespace: every
// committed change of any table moves it. Empty when it cannot be read (no
// netlink socket, no answer within a second), which callers take as changed.
std::optional<uint32_t> readRulesetGeneration();

}  // namespace vpngateway
