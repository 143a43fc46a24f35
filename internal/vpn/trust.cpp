/*
 * Holds one set of file rules and applies it in two ways: to an opened file whose content is
 * wanted, and to a bare fstatat result when a listing needs a yes or no. Both readers hand their
 * result to trustedText, which returns the bytes or throws; the provider directory check stands
 * apart and relies on lstat.
 */
#include "vpn/trust.h"

#include "vpn/codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_access.h"

namespace vpn {

namespace {

constexpr const char* kUntrustedConfig = "UNTRUSTED_VPN_CONFIG";

common::FileRules trustedConfigRules() {
  return {.maxBytes = kTrustedConfigLimit, .owner = ::geteuid(), .deniedBits = 0022, .oneLink = true};
}

std::string trustedText(common::FileRead r, const std::string& path) {
  // These two failures keep their errno so that callers can tell a missing file from a refused
  // one.
  if (r.failedCall == "open" || r.failedCall == "stat") {
    throw common::Error::system(r.failedCall, path, r.errnum);
  }
  if (!r.ok()) throw common::Error(kUntrustedConfig);
  return std::move(r.data);
}

}  // namespace

std::string trustedConfig(const std::string& path) {
  return trustedText(common::readCheckedFile(path, trustedConfigRules()), path);
}

std::string TrustedConfigDir::read(const std::string& name) const {
  return trustedText(common::readCheckedFileAt(dir_.get(), name, rules_), name);
}

TrustedConfigDir::TrustedConfigDir(const std::string& dir)
    : dir_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), rules_(trustedConfigRules()) {}

bool TrustedConfigDir::accepts(const std::string& name) const {
  struct stat st {};
  // The constructor does not check its open, so a directory that could not be opened shows up here
  // as a plain no for each name.
  if (!dir_ || ::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return common::checkFile(st, rules_) == common::FileFault::kNone;
}

void ensureProviderDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) common::throwSystem("lstat", path);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid()) {
    throw common::Error(kProviderDirUntrusted);
  }
}

}  // namespace vpn
