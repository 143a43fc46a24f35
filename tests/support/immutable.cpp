/*
 * Switches the immutable flag of files through ioctl calls on an open descriptor, and remembers
 * each path it marked so that clear() can lift the flag again.
 */
#include "support/immutable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace testsupport {
namespace {

bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // FS_IOC_SETFLAGS replaces the whole set, so the other flags read above are passed back
  // unchanged.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool ImmutableFiles::add(const std::string& path) {
  if (!setImmutable(path, true)) return false;
  paths_.push_back(path);
  return true;
}

void ImmutableFiles::clear() {
  for (const auto& p : paths_) setImmutable(p, false);
  paths_.clear();
}

}  // namespace testsupport
