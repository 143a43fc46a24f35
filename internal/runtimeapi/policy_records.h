// The policy records that cross the daemon's API: the catalog's groups and
// profiles as a change carries them, a server's policy defaults and one
// client's override of them. The catalog itself and its rules are
// policy/policy.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace runtimeapi {

struct NetworkGroup {
  std::string id;
  std::string name;
  std::string entries;  // network-list text
  std::string uplink_id;

  template <class V> void visit(V& v) {
    v("id", id);
    v("name", name);
    v("entries", entries);
    v("uplink_id", uplink_id);
  }
  bool operator==(const NetworkGroup&) const = default;
};

struct PolicyProfile {
  std::string id;
  std::string name;
  std::string kind;  // "input", "forward" or "nat"
  std::string mode;
  std::vector<std::string> group_ids;
  bool builtin = false;

  template <class V> void visit(V& v) {
    v("id", id);
    v("name", name);
    v("kind", kind);
    v("mode", mode);
    v("group_ids", group_ids);
    v("builtin", builtin);
  }
  bool operator==(const PolicyProfile&) const = default;
};

// One change of the catalog as the web server takes it, and as it asks the
// daemon to check it before storing it.
struct PolicyChange {
  uint64_t revision = 0;
  std::string action;  // group-create|update|delete, profile-create|update|delete
  std::string id;      // what a delete removes
  NetworkGroup group;
  PolicyProfile profile;

  template <class V> void visit(V& v) {
    v("revision", revision);
    v("action", action);
    v("id", id);
    v("group", group);
    v("profile", profile);
  }
};

// Which groups and profiles apply to a server's clients ("defaults").
struct PolicySelection {
  std::vector<std::string> group_ids;
  std::string input_id;
  std::string forward_id;
  std::string nat_id;

  template <class V> void visit(V& v) {
    v("group_ids", group_ids);
    v("input_id", input_id);
    v("forward_id", forward_id);
    v("nat_id", nat_id);
  }
  bool operator==(const PolicySelection&) const = default;
};

// One client's change to its server's defaults.
struct ClientPolicyOverride {
  std::string groups_mode;  // "", "inherit" or "replace"
  std::vector<std::string> group_ids;
  std::string input_id;
  std::string forward_id;
  std::string nat_id;

  template <class V> void visit(V& v) {
    v("groups_mode", groups_mode);
    v("group_ids", group_ids);
    v("input_id", input_id);
    v("forward_id", forward_id);
    v("nat_id", nat_id);
  }
  bool operator==(const ClientPolicyOverride&) const = default;
};

}  // namespace runtimeapi
