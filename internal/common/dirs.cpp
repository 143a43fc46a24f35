/*
 * Directories are created by path, and opened and listed through handles. openTree starts at "/"
 * and opens each element relative to the handle before it, so the ban on links covers the whole
 * path. makeDirs instead climbs with stat, which follows links, to the nearest existing directory
 * and then creates downward.
 */
#include "common/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/path.h"

namespace common {

namespace {

// O_NOFOLLOW guards only the last element of a path; links in earlier elements are still followed.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

UniqueFd openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenDirectory);
  if (fd < 0) throwSystem("open", path);
  return UniqueFd(fd);
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name, const std::string& shown) {
  int fd = ::openat(dirFd, name.c_str(), kOpenDirectory);
  if (fd < 0) throwSystem("open", shown);
  return UniqueFd(fd);
}

UniqueFd openTree(const std::string& path) {
  const std::string clean = cleanPath(path);
  if (!clean.starts_with("/")) throw Error::system("open", path, EINVAL);
  UniqueFd current = openDirectory("/");
  size_t start = 1;
  while (start < clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    const std::string element = clean.substr(start, end - start);
    if (element == "..") throw Error::system("open", path, EINVAL);
    // For "/a/b" this opens "a" in "/" and then "b" in "a", and an error names the path as far as
    // it got, "/a" or "/a/b".
    current = openDirectoryAt(current.get(), element, clean.substr(0, end));
    start = end + 1;
  }
  return current;
}

void makeDirs(const std::string& dir, mode_t mode) {
  std::vector<std::string> missing;
  // With only "/x" present, "/x/a/b" collects "/x/a/b" and then "/x/a", which is why the creating
  // loop runs backwards. A relative path ends its climb at ".".
  for (std::string at = cleanPath(dir); at != "/" && at != "."; at = dirName(at)) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw Error::system("mkdir", at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) throwSystem("mkdir", at);
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made it meanwhile.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) throwSystem("mkdir", *it);
  }
}

std::vector<std::string> listDirectory(int dirFd, const std::string& shown) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's handle stays open.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystem("open", shown);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    throw Error::system("open", shown, err);
  }
  // The copy shares its offset with the caller's handle: start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) throw Error::system("readdirent", shown, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace common
