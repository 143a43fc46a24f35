/*
 * Thin wrappers over the *at system calls, which work on a single name relative to an open
 * directory handle. The `shown` path serves error messages only and is not used to reach the file.
 */
#include "zundrestore/tree_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/dirs.h"
#include "common/error.h"
#include "common/path.h"

namespace zundrestore {

EntryKind entryKind(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st{};
  // Without the no-follow flag a link to a directory would be reported as kDirectory.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::kMissing;
    common::throwSystem("lstat", shown);
  }
  return S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kOther;
}

void makeSubdir(int dirFd, const std::string& name, mode_t mode, const std::string& shown) {
  while (::mkdirat(dirFd, name.c_str(), mode) != 0) {
    if (errno != EINTR) common::throwSystem("mkdir", shown);
  }
}

void moveEntry(int fromFd, int toFd, const std::string& name, const std::string& shown) {
  if (::renameat(fromFd, name.c_str(), toFd, name.c_str()) != 0) common::throwSystem("rename", shown);
}

bool removeEmptySubdir(int dirFd, const std::string& name) {
  // AT_REMOVEDIR makes the kernel refuse a directory with entries, so no separate emptiness check
  // can go stale.
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool emptyDirectory(int dirFd, const std::string& shown) {
  return common::listDirectory(dirFd, shown).empty();
}

}  // namespace zundrestore
