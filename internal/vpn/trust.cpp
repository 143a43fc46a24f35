#include "vpn/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vpn {

namespace {

constexpr const char* kUntrustedConfig = "UNTRUSTED_VPN_CONFIG";

}  // namespace

std::string trustedConfig(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the daemon.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) common::throwSystem("open", path);
  common::UniqueFd file(fd);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) common::throwSystem("stat", path);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > kTrustedConfigLimit) {
    throw common::Error(kUntrustedConfig);
  }

  // Read one byte past the limit so a file that grew after the stat shows.
  std::string data(kTrustedConfigLimit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw common::Error(kUntrustedConfig);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kTrustedConfigLimit) throw common::Error(kUntrustedConfig);
  data.resize(got);
  return data;
}

void ensureProviderDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) common::throwSystem("lstat", path);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid()) {
    throw common::Error("VPN_PROVIDER_DIR_UNTRUSTED");
  }
}

}  // namespace vpn
