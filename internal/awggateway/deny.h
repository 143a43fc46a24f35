// Deny lists (deny.json): domains and networks that a server's clients must
// never reach. Domains are never looked up; they contribute only the resolved
// addresses that the file itself carries. The daemon and the web server
// validate the file with the same rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/netaddr.h"

#include "runtimeapi/codes.h"

namespace awggateway {

inline constexpr size_t kMaxAccessListBytes = 131072;

// The codes the deny list code throws.
inline constexpr const char* kIdnaUnavailable = "IDNA_UNAVAILABLE";
inline constexpr const char* kDomainInvalid = "ACL_DOMAIN_INVALID";
inline constexpr const char* kAccessListTooLarge = runtimeapi::kAclTooLarge;
inline constexpr const char* kAccessStateInvalid = runtimeapi::kAclStateInvalid;
// A bad line of a list: the prefix, then the line's number ("ACL_CIDR_LINE:3").
inline constexpr const char* kDomainLinePrefix = runtimeapi::kAclDomainLinePrefix;
inline constexpr const char* kCidrLinePrefix = runtimeapi::kAclCidrLinePrefix;

struct AccessList {
  std::string domains;  // one domain per line
  std::string cidrs;    // one prefix or address per line

  template <class V> void visit(V& v) {
    v("domains", domains);
    v("cidrs", cidrs);
  }
  bool operator==(const AccessList&) const = default;
};

// Addresses known for one domain; only the keys of `addresses` are used.
struct AccessResolution {
  std::map<std::string, int64_t> addresses;
  int64_t updated_at = 0;
  int64_t next_refresh = 0;
  bool stale = false;

  template <class V> void visit(V& v) {
    v("addresses", addresses);
    v("updated_at", updated_at);
    v("next_refresh", next_refresh);
    v("stale", stale);
  }
  bool operator==(const AccessResolution&) const = default;
};

// A compiled list: domains unique and sorted, prefixes unique in order of
// first appearance (neither sorted nor merged).
struct CompiledAccessList {
  std::vector<std::string> domains;
  std::vector<common::Prefix> prefixes;
};

struct AccessLists {
  AccessList global;
  // A null object decodes to nullopt, which the readers refuse.
  std::optional<std::map<std::string, AccessList>> servers = std::map<std::string, AccessList>{};
  std::map<std::string, AccessResolution> resolved;

  template <class V> void visit(V& v) {
    v("global", global);
    v("servers", servers);
    v("resolved", resolved, common::json::kOmitEmpty);
  }
  bool operator==(const AccessLists&) const = default;

  // The global list followed by the server's own list. A fault is thrown as
  // "global:<code>" or "<server id>:<code>".
  CompiledAccessList effective(std::string_view serverId) const;
};

// deny.json.
struct DenyCatalog {
  int64_t schema = 1;
  uint64_t revision = 0;
  AccessLists lists;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("lists", lists);
  }
  bool operator==(const DenyCatalog&) const = default;
};

// The ASCII (IDNA) form of one domain line, or a throw.
std::string accessDomain(std::string_view line);
// Throws ACL_TOO_LARGE, "ACL_DOMAIN_LINE:<n>" or "ACL_CIDR_LINE:<n>".
CompiledAccessList compileAccessList(const AccessList& list);
// The sorted domains of the global list and of every server's list.
std::vector<std::string> accessDomains(const AccessLists& lists);
// Throws the code of the first fault: a list that does not compile (without
// naming the list), or ACL_STATE_INVALID for a resolved key that is not a
// plain address.
void ValidateAccessLists(const AccessLists& lists);
// Prefixes as network-list text, one per line, no line feed after the last.
std::string runtimeDenyText(const std::vector<common::Prefix>& prefixes);
// Each server's denied prefixes: its effective lists' prefixes, then the
// resolved addresses of its domains. May hold duplicates.
std::map<std::string, std::vector<common::Prefix>> accessPrefixes(const AccessLists& lists,
                                                                  const std::set<std::string>& serverIds);

}  // namespace awggateway
