// Changes of the network-group catalog (policy.json) as the web server takes
// them: the simple-form filter in front of the Store, and the change record.
#pragma once

#include <cstdint>
#include <string>

#include "policy/policy.h"

namespace web {

using PolicyChange = policy::PolicyChange;

// Lets through only group changes without an uplink whose networks are all
// IPv4 (and at least one); throws ZUND_MODE_ONLY, INVALID_GROUP or the
// network parser's code.
void validateZUNDGroupChange(const PolicyChange& change);

}  // namespace web
