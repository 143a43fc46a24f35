// Directory listing for the record stores, and the look for a file.
#pragma once

#include <string>
#include <vector>

namespace vpn {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real directory; a symbolic link to one is not
};

// The entries of a directory without "." and "..", sorted by name bytewise.
// The directory itself is opened without following a symbolic link. A
// failure to open or read it is the system's error ("open <dir>: ...").
std::vector<DirEntry> listDir(const std::string& dir);

// pathExists: true when the path, links followed, is a regular file.
bool pathExists(const std::string& path);

}  // namespace vpn
