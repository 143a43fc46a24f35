/*
 * Resolves an account name to numeric ids, telling a failed lookup apart from an absent account.
 */
#include "common/account.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include "common/error.h"

namespace common {

AccountIds lookupAccount(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // The buffer doubles on ERANGE from 16 KiB up to 1 MiB; an ERANGE at that size is thrown below.
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) throw Error::system("user: lookup username", name, rc);
  if (found == nullptr) throw Error("user: unknown user " + name);
  return {found->pw_uid, found->pw_gid};
}

}  // namespace common
