// The client firewall's table read back from the kernel over nftables'
// netlink interface, in process: no nft run, no listing text. nft's own
// listing of a table with 100,000 set elements costs seconds and hundreds
// of MB; the kernel's dump of the same is a fraction of that.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What one read of a table found, as its fingerprint is made of it: the
// table, chains, rules and sets in order, and for each set its count of
// elements and a sum of their hashes, which needs no order and can take an
// element in or out without the others being read again.
struct TableReading {
  struct SetElements {
    std::string name;
    uint64_t count = 0;
    std::array<uint64_t, 2> sum{};
    // Key bytes of a plain set of addresses (no intervals, maps or
    // timeouts), whose elements can be asked for one by one; 0 otherwise.
    uint32_t keyLength = 0;
  };
  std::vector<std::string> skeleton;
  std::vector<SetElements> sets;

  // readKernelTableFingerprint of the table this reading was made of.
  std::string fingerprint() const;
};

// The whole table read, as readKernelTableFingerprint does.
TableReading readKernelTable(const common::Context& ctx, std::string_view table);

// The elements of one set a change loads and takes out, as the renderer
// writes them ("10.8.0.2", "10.8.0.2 . 192.168.1.0").
struct SetElementChange {
  std::string set;
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

// Proof of a change of set elements alone without reading every element
// again: prepare() reads the elements to be removed (and that those to be
// added are absent) while `standing` is still what the kernel holds; after
// the change committed, and nothing else did since `standing` was read,
// finish() reads the table's skeleton and the changed elements alone and
// gives the reading a whole read would give. Both give nothing when the
// change cannot be proved this way (a set that is not plain, an element
// text that is not an address, too many elements, anything that does not
// add up); the caller then reads the whole table. Both throw what the
// read throws.
class ElementChangeProof {
 public:
  // Beyond this many changed elements a whole read is cheaper.
  static constexpr size_t kMaxElements = 1024;

  static std::optional<ElementChangeProof> prepare(const common::Context& ctx, std::string_view table,
                                                   const TableReading& standing,
                                                   std::vector<SetElementChange> changes);
  std::optional<TableReading> finish(const common::Context& ctx) const;

 private:
  struct Keyed {
    size_t set = 0;  // index into the reading's sets
    std::vector<std::string> removedKeys, addedKeys;
    std::vector<std::string> removedElements;  // as the kernel listed them
  };
  std::string table_;
  TableReading standing_;
  std::vector<Keyed> changes_;
};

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
