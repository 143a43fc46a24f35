// Trust checks for the files and directories that root reads and writes
// for outside programs: checked on the open handle, never by path first.
#pragma once

#include <cstddef>
#include <string>

#include "common/file_access.h"
#include "common/unique_fd.h"

namespace vpn {

inline constexpr std::size_t kTrustedConfigLimit = 262144;

// The bytes of a regular file of the effective uid, opened without following
// a final symbolic link, not writable by group or others, with one link and
// at most kTrustedConfigLimit bytes. Open and stat errors come back as the
// system's error; every other refusal is UNTRUSTED_VPN_CONFIG.
std::string trustedConfig(const std::string& path);
// Whether trustedConfig would accept files of one directory, judged by the
// same rules from each file's status alone (no link followed, nothing read):
// the yes or no of a listing over many files. The directory is opened once,
// by path, as trustedConfig opens it.
class TrustedConfigDir {
 public:
  explicit TrustedConfigDir(const std::string& dir);
  bool accepts(const std::string& name) const;
  // trustedConfig of a file in the directory, opened through its handle.
  std::string read(const std::string& name) const;

 private:
  common::UniqueFd dir_;
  common::FileRules rules_;
};

// A real directory (not a symbolic link) of the effective uid, not writable
// by group or others; else VPN_PROVIDER_DIR_UNTRUSTED. A failed look at the
// path (a missing directory included) is the system's error. Creates nothing.
void ensureProviderDir(const std::string& path);

}  // namespace vpn
