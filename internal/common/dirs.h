// Creating directory trees on the file system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace common {

// Creates every missing directory of the path, parents first, with the mode
// (less the umask); directories that exist keep their owner and mode. An
// existing path that is not a directory gives "mkdir <path>: not a
// directory"; other failures their system error.
void makeDirs(const std::string& dir, mode_t mode);

// Directory handles that never follow a link in the element they open; a
// failure is thrown as Error::system("open", <path or shown>, errno).
UniqueFd openDirectory(const std::string& path);
// The entry `name` of the directory open at `dirFd`; `shown` names it in errors.
UniqueFd openDirectoryAt(int dirFd, const std::string& name, const std::string& shown);
// The directory at an absolute path, every element opened without following
// a link; ".." is refused (EINVAL).
UniqueFd openTree(const std::string& path);
// The names in the directory behind the handle, "." and ".." left out, in
// byte order. The handle itself is not moved.
std::vector<std::string> listDirectory(int dirFd, const std::string& shown);

}  // namespace common
