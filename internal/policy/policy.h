// The network-group catalog (policy.json), its network lists and the policy
// compiler that turns one client's selection into a plan. Shared by the daemon
// and the web server: both accept exactly the same catalogs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"
#include "runtimeapi/codes.h"
#include "runtimeapi/policy_records.h"

namespace policy {

// Its codes are the daemon's API, written once in runtimeapi/codes.h.
using namespace runtimeapi::codes;

// A canonical prefix set: host bits cleared, no member inside another, ordered
// by address (IPv4 first), a shorter prefix first at equal addresses.
using PrefixSet = std::vector<common::Prefix>;

inline constexpr size_t kMaxNetworkListBytes = 8192;

// The groups and profiles, as a catalog change carries them, are part of
// the daemon's API.
using runtimeapi::NetworkGroup;
using runtimeapi::PolicyProfile;

// policy.json. A null groups or profiles object decodes to nullopt, which the
// validator refuses; the default catalog has both present and empty.
struct PolicyCatalog {
  int64_t schema = 1;
  uint64_t revision = 0;
  std::optional<std::map<std::string, NetworkGroup>> groups = std::map<std::string, NetworkGroup>{};
  std::optional<std::map<std::string, PolicyProfile>> profiles = std::map<std::string, PolicyProfile>{};

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("groups", groups);
    v("profiles", profiles);
  }
  bool operator==(const PolicyCatalog&) const = default;

  // The built-in profile of that id, else the stored one.
  std::optional<PolicyProfile> profile(std::string_view id) const;
  // The same without a copy: null when there is none; valid while the
  // catalog is.
  const PolicyProfile* findProfile(std::string_view id) const;
  // The canonical union of the named groups' networks. Throws INVALID_POLICY
  // (an id twice), GROUP_NOT_FOUND or the parser's code of a group's entries.
  PrefixSet groupNetworks(const std::vector<std::string>& ids) const;
};

// The eight built-in profiles, by id; a fresh map on every call.
std::map<std::string, PolicyProfile> builtins();
bool isBuiltinProfile(std::string_view id);

// Parses a network-list text into its canonical set. Throws POLICY_TOO_LARGE
// or "NETWORK_LINE:<n>" for the first bad line.
PrefixSet ParseNetworks(std::string_view text);
// The canonical set of prefixes whose host bits are already cleared.
PrefixSet canonicalPrefixes(std::vector<common::Prefix> prefixes);
// The canonical set of the addresses in both canonical sets.
PrefixSet prefixIntersection(const PrefixSet& a, const PrefixSet& b);
// The display-name rule of groups and stored profiles.
bool validPolicyName(std::string_view name);
// Throws the code of the first fault of the catalog.
void validateCatalog(const PolicyCatalog& catalog);

using runtimeapi::PolicyChange;

// The change applied to a copy of the catalog (revision and validation left
// to the caller); throws OBJECT_EXISTS, GROUP_NOT_FOUND, GROUP_IN_USE,
// BUILTIN_PROFILE, PROFILE_NOT_FOUND or INVALID_REQUEST.
PolicyCatalog applyPolicyChange(const PolicyCatalog& current, const PolicyChange& change);

using runtimeapi::ClientPolicyOverride;
using runtimeapi::PolicySelection;

struct PolicyInput {
  uint64_t expectedRevision = 0;
  PolicySelection serverDefaults;
  ClientPolicyOverride clientOverride;
  std::string uplinkName;  // "system", an interface name, or empty
  std::vector<std::string> clientAddresses;
  std::vector<std::string> ownPools;
  std::vector<std::string> peerPools;
  std::string denyText;  // network-list text
};

struct InputService {
  std::string protocol;  // "tcp", "udp", "icmp", "icmpv6" or "networks"
  uint16_t port = 0;
  bool operator==(const InputService&) const = default;
};

// One client's compiled policy; in memory only.
struct PolicyPlan {
  uint64_t revision = 0;
  bool simulation = true;
  PolicySelection effective;
  std::vector<common::Addr> sources;  // IPv4 first
  PrefixSet deny;
  PrefixSet peer_networks;
  std::string input_mode;
  std::vector<InputService> input_services;
  PrefixSet forward;
  PrefixSet nat;
  std::string uplink;
  std::vector<std::string> warnings;
  std::vector<std::string> order;
  bool recheck_established = true;
  bool operator==(const PolicyPlan&) const = default;
};

// The stage names of a plan's order.
const std::vector<std::string>& policyStageOrder();

// Compiles one client's policy, or throws its code.
PolicyPlan CompilePolicy(const PolicyCatalog& catalog, const PolicyInput& input);

// What plans were compiled from, kept from one pass to the next: a client
// whose selection, server networks, uplink and number of addresses are
// those of an entry, and whose groups and profiles read now as they did
// then, gets that entry's plan but for its addresses, without a compile.
// An entry is checked against the catalog being compiled each time, never
// trusted. One owner (the runtime service, under its mutex).
class CompileMemo {
 public:
  // Forgets every entry no compile has used since the last call.
  void keepUsed();

 private:
  friend class PolicyCompiler;
  struct Entry {
    PolicyPlan plan;                                                             // without its sources
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;      // id, entries
    std::vector<std::pair<std::string, std::optional<PolicyProfile>>> profiles;  // id, profile
    bool used = true;
  };
  // By the server's networks (deny text and pools), then by selection.
  std::map<std::string, std::map<std::string, Entry>> entries_;
};

// CompilePolicy for many clients of one catalog: the catalog is validated and
// every group parsed once, the union of each distinct group list is built
// once, and what one server's clients share (deny text and pools) is checked
// once per server. Results and errors are exactly those of CompilePolicy. The
// catalog must outlive the compiler; one thread at a time uses it.
class PolicyCompiler {
 public:
  explicit PolicyCompiler(const PolicyCatalog& catalog);

  // The catalog's validation error, if any; every compile throws it.
  const std::optional<common::Error>& fault() const { return fault_; }

  // The deny text and pools of one server, checked once. Faults are kept and
  // thrown by compile() at the step where CompilePolicy would meet them.
  class Networks {
   private:
    friend class PolicyCompiler;
    std::optional<common::Error> denyFault_;
    PrefixSet deny_;
    size_t ownPoolCount_ = 0;
    std::optional<common::Error> poolFault_;
    std::vector<common::Prefix> ownPools_;
    PrefixSet peerNetworks_;
    std::string source_;  // the deny text and pools they were made of
  };
  Networks networks(std::string_view denyText, const std::vector<std::string>& ownPools,
                    const std::vector<std::string>& peerPools) const;

  PolicyPlan compile(const PolicyInput& input);
  // `nets` must come from networks() with the input's deny text and pools,
  // which are not looked at again.
  PolicyPlan compile(const PolicyInput& input, const Networks& nets);
  // What compile(input, nets) gives for an input that differs from the one
  // `like` was compiled from, with the same `nets`, only in its client
  // addresses, and in their values only, not their count. Nothing else in a
  // plan depends on the addresses, so only they are checked and bound again.
  PolicyPlan compileLike(const PolicyPlan& like, const std::vector<std::string>& clientAddresses,
                         const Networks& nets) const;

  // groupNetworks of the catalog from the groups parsed once.
  const PrefixSet& groupNetworks(const std::vector<std::string>& ids);

  // Compiles take the plans of `memo` where they still hold, and leave
  // theirs there.
  void remember(CompileMemo* memo) { memo_ = memo; }

 private:
  PolicyPlan compileAnew(const PolicyInput& input, const Networks& nets);
  // What a plan of this selection reads of the catalog now.
  CompileMemo::Entry reads(const PolicySelection& selection) const;
  bool readsAsBefore(const CompileMemo::Entry& entry) const;

  // The addresses checked against the server's pools, IPv4 first.
  static std::vector<common::Addr> clientSources(const std::vector<std::string>& clientAddresses,
                                                 const Networks& nets);

  const PolicyCatalog* catalog_;
  std::optional<common::Error> fault_;
  std::shared_ptr<const std::map<std::string, PrefixSet, std::less<>>> parsedGroups_;
  std::map<std::vector<std::string>, PrefixSet> unions_;
  CompileMemo* memo_ = nullptr;
};

}  // namespace policy
