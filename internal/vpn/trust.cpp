#include "vpn/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_access.h"

namespace vpn {

namespace {

constexpr const char* kUntrustedConfig = "UNTRUSTED_VPN_CONFIG";

}  // namespace

std::string trustedConfig(const std::string& path) {
  common::FileRead r = common::readCheckedFile(path, {.maxBytes = kTrustedConfigLimit,
                                                      .owner = ::geteuid(),
                                                      .deniedBits = 0022,
                                                      .oneLink = true});
  if (r.failedCall == "open" || r.failedCall == "stat") {
    throw common::Error::system(r.failedCall, path, r.errnum);
  }
  if (!r.ok()) throw common::Error(kUntrustedConfig);
  return std::move(r.data);
}

void ensureProviderDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) common::throwSystem("lstat", path);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid()) {
    throw common::Error("VPN_PROVIDER_DIR_UNTRUSTED");
  }
}

}  // namespace vpn
