// File system steps shared by the archive writer and reader.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace zundbackup {

// Creates `path` and its missing parents with `mode` (under the umask); an
// existing directory, also one reached through a link, is fine.
void mkdirAll(const std::string& path, mode_t mode);
// Removes `path` with everything below it, never following a link; a
// missing path is fine.
void removeAll(const std::string& path);
// Removes the entry `name` of the directory open at `dirFd`, with everything
// below it, through handles only and never following a link (a link is
// removed itself); a missing entry is fine. `shown` names it in errors.
void removeAllAt(int dirFd, const std::string& name, const std::string& shown);
// Opens a directory without following a link in its last element.
common::UniqueFd openDirectory(const std::string& path);
// The names in the directory behind the handle, "." and ".." left out, in
// byte order. The handle itself is not moved.
std::vector<std::string> listDirectory(int dirFd, const std::string& shown);

}  // namespace zundbackup
