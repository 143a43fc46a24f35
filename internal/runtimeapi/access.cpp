/*
 * Decides whether an access record permits an action, and refuses when the capability name is
 * unknown or the record is malformed. Allows checks the name first, then the record's shape
 * through validAccess, then looks the capability up in the expanded copy from cloneAccess, and
 * applies the scope last. The stored record is never changed, and the implication table is
 * constant.
 */
#include "runtimeapi/access.h"

#include <algorithm>
#include <set>

#include "common/names.h"

namespace runtimeapi {

namespace {

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool distinct(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  for (const auto& entry : list) {
    if (!seen.insert(entry).second) return false;
  }
  return true;
}

}  // namespace

bool knownCapability(std::string_view name) {
  return std::find(kCapabilityNames.begin(), kCapabilityNames.end(), name) != kCapabilityNames.end();
}

const std::map<std::string, std::vector<std::string>, std::less<>>& capabilityImplications() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {kClientsManage, {kClientsExport, kClientsRead, kServersRead, kPoliciesRead}},
      {kClientsExport, {kClientsRead, kServersRead}},
  };
  return table;
}

bool validAccess(const Access& access) {
  const auto& caps = access.capabilities;
  const auto& mode = access.scope.mode;
  static const std::vector<std::string> none;
  // A null server_ids counts as an empty list, so "selected" with null is valid but reaches no
  // server.
  const auto& ids = access.scope.server_ids ? *access.scope.server_ids : none;

  if (caps.empty() || caps.size() > kCapabilityNames.size()) return false;
  if (!std::all_of(caps.begin(), caps.end(), [](const std::string& c) { return knownCapability(c); }))
    return false;
  if (!distinct(caps)) return false;
  if (holds(caps, kAdminFull) && (caps.size() != 1 || mode != "all")) return false;
  if ((holds(caps, kUplinksManage) || holds(caps, kPoliciesManage)) && mode != "all") return false;
  if (mode == "all" || mode == "owned") {
    if (!ids.empty()) return false;
  } else if (mode == "selected") {
    if (holds(caps, kServersCreate)) return false;
  } else {
    return false;
  }
  if (!std::all_of(ids.begin(), ids.end(),
                   [](const std::string& id) { return common::matchesIdPattern(id); }))
    return false;
  return distinct(ids);
}

Access cloneAccess(const Access& access) {
  Access out = access;
  auto& caps = out.capabilities;
  const auto& table = capabilityImplications();
  // The walk also visits what it appends, which gives the transitive closure.
  for (size_t i = 0; i < caps.size(); ++i) {
    // caps grows during this loop, so it is walked by index: push_back may move the elements,
    // which would invalidate an iterator. The holds test keeps a name from being appended twice,
    // which also guarantees the walk ends.
    auto row = table.find(caps[i]);
    if (row == table.end()) continue;
    for (const auto& implied : row->second) {
      if (!holds(caps, implied)) caps.push_back(implied);
    }
  }
  return out;
}

bool Access::Allows(std::string_view actor, std::string_view capability, std::string_view serverId,
                    std::string_view owner) const {
  if (!knownCapability(capability)) return false;
  if (!validAccess(*this)) return false;
  // This must come before the lookup below, since admin.full has no row in the table and its
  // expansion would not contain, say, servers.manage. validAccess has already ensured mode "all".
  if (holds(capabilities, kAdminFull)) return true;
  if (!holds(cloneAccess(*this).capabilities, capability)) return false;
  const auto& mode = scope.mode;
  if (!serverId.empty()) {
    if (mode == "all") return true;
    // Without the empty test, an empty actor would match a server that has no owner.
    if (mode == "owned") return !owner.empty() && owner == actor;
    return scope.server_ids && holds(*scope.server_ids, serverId);
  }
  if (capability == kServersCreate) return mode == "all" || mode == "owned";
  return mode == "all";
}

}  // namespace runtimeapi
