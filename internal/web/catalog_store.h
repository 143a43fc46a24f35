// Changes of the network-group catalog (policy.json) as the web server takes
// them: the simple-form filter in front of the Store, and the change record.
#pragma once

#include <cstdint>
#include <string>

#include "vpngateway/policy.h"

namespace web {

struct PolicyChange {
  uint64_t revision = 0;
  std::string action;  // group-create|update|delete, profile-create|update|delete
  std::string id;      // what a delete removes
  vpngateway::NetworkGroup group;
  vpngateway::PolicyProfile profile;

  template <class V> void visit(V& v) {
    v("revision", revision);
    v("action", action);
    v("id", id);
    v("group", group);
    v("profile", profile);
  }
};

// Lets through only group changes without an uplink whose networks are all
// IPv4 (and at least one); throws ZUND_MODE_ONLY, INVALID_GROUP or the
// network parser's code.
void validateZUNDGroupChange(const PolicyChange& change);

}  // namespace web
