/*
 * Lists a directory in a fixed order and tests for regular files, turning system failures in the
 * listing into errors that name the directory.
 */
#include "vpn/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"
#include "common/tree.h"

namespace vpn {

std::vector<DirEntry> listDir(const std::string& dir) {
  // release() hands the descriptor over; after fdopendir succeeds, closedir closes it.
  int fd = common::openDirectory(dir).release();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    throw common::Error::system("open", dir, err);
  }
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure, so errno must be cleared before each
    // call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        throw common::Error::system("readdirent", dir, err);
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems give no entry type, so the entry itself is asked, without following a
    // link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vpn
