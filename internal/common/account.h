// System accounts by name.
#pragma once

#include <sys/types.h>

#include <string>

namespace common {

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The numeric ids of a system account, looked up now; throws the lookup's
// error, or "user: unknown user NAME".
AccountIds lookupAccount(const std::string& name);

}  // namespace common
