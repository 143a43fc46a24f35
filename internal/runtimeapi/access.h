// The access model: what a management user may do through the daemon's API.
// The web server stores an Access with each account and sends it with every
// request; the daemon tests its shape and then each action against it. Both
// programs link these definitions, so both apply the same rules.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace runtimeapi {

// The capabilities, each named once.
inline constexpr const char* kAdminFull = "admin.full";
inline constexpr const char* kServersRead = "servers.read";
inline constexpr const char* kServersCreate = "servers.create";
inline constexpr const char* kServersManage = "servers.manage";
inline constexpr const char* kClientsRead = "clients.read";
inline constexpr const char* kClientsManage = "clients.manage";
inline constexpr const char* kClientsExport = "clients.export";
inline constexpr const char* kUplinksRead = "uplinks.read";
inline constexpr const char* kUplinksManage = "uplinks.manage";
inline constexpr const char* kPoliciesRead = "policies.read";
inline constexpr const char* kPoliciesManage = "policies.manage";

// The eleven capabilities in their fixed order; 11 is also the most entries
// a valid capability list may hold.
inline constexpr std::array<std::string_view, 11> kCapabilityNames = {
    kAdminFull,     kServersRead, kServersCreate, kServersManage, kClientsRead,    kClientsManage,
    kClientsExport, kUplinksRead, kUplinksManage, kPoliciesRead,  kPoliciesManage,
};

bool knownCapability(std::string_view name);

// What a capability implies, in order. Only "clients.manage" and
// "clients.export" imply anything; "admin.full" reaches everything through
// a rule of Allows, not through this table.
const std::map<std::string, std::vector<std::string>, std::less<>>& capabilityImplications();

// Which servers the capabilities reach.
struct Scope {
  std::string mode;  // "all", "owned" or "selected"
  // The servers of mode "selected"; null when absent.
  std::optional<std::vector<std::string>> server_ids;

  template <class V> void visit(V& v) {
    v("mode", mode);
    v("server_ids", server_ids);
  }
  bool operator==(const Scope&) const = default;
};

struct Access {
  std::vector<std::string> capabilities;
  Scope scope;

  // Whether the actor may use the capability on the server (empty: an action
  // that concerns no existing server) whose stored owner is `owner`. False
  // for an unknown capability or a malformed record.
  bool Allows(std::string_view actor, std::string_view capability, std::string_view serverId,
              std::string_view owner) const;

  template <class V> void visit(V& v) {
    v("capabilities", capabilities);
    v("scope", scope);
  }
  bool operator==(const Access&) const = default;
};

// Whether the record is well formed.
bool validAccess(const Access& access);
// A copy with the implied capabilities appended after the given ones, in the
// order they are found; nothing twice.
Access cloneAccess(const Access& access);

}  // namespace runtimeapi
