#include "zundbackup/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/path.h"

namespace zundbackup {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> listDirectory(int dirFd, const std::string& shown) {
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) common::throwSystem("open", shown);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    throw common::Error::system("open", shown, err);
  }
  // The copy shares its offset with the caller's handle: start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw common::Error::system("readdirent", shown, err);
  std::sort(names.begin(), names.end());
  return names;
}

void mkdirAll(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return;
  std::string parent = common::dirName(path);
  if (parent != path && parent != "." && parent != "/") mkdirAll(parent, mode);
  if (::mkdir(path.c_str(), mode) == 0) return;
  int err = errno;
  // Made meanwhile by someone else, or "path/." style names.
  if (isDirectory(path)) return;
  if (err == EEXIST) err = ENOTDIR;
  throw common::Error::system("mkdir", path, err);
}

namespace {

// Empties the directory behind `dirFd`, through handles only, so that
// neither a link nor a path longer than the kernel takes stops it.
void removeContents(int dirFd, const std::string& shown) {
  for (const std::string& name : listDirectory(dirFd, shown)) {
    removeAllAt(dirFd, name, shown + "/" + name);
  }
}

}  // namespace

void removeAllAt(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    common::throwSystem("lstat", shown);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) common::throwSystem("open", shown);
    common::UniqueFd sub(fd);
    removeContents(sub.get(), shown);
  }
  if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    common::throwSystem("remove", shown);
  }
}

void removeAll(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    common::throwSystem("lstat", path);
  }
  if (S_ISDIR(st.st_mode)) {
    common::UniqueFd dir = openDirectory(path);
    removeContents(dir.get(), path);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) common::throwSystem("remove", path);
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) common::throwSystem("remove", path);
}

common::UniqueFd openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) common::throwSystem("open", path);
  return common::UniqueFd(fd);
}

}  // namespace zundbackup
