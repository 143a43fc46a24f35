// Reading a state tree into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zundbackup/backup.h"

namespace zundbackup {

// One collected file: its manifest record and its content.
struct Blob {
  File file;
  std::string content;
};

// Running totals over both trees, so the limits hold for the whole archive.
struct Totals {
  std::int64_t bytes = 0;
  std::size_t files = 0;
};

// Gathers the regular files below `root` under the entry-name `prefix`,
// depth first with each directory's entries in name order. The walk goes
// through directory handles and never follows a link, and every file is read
// through a handle checked to be a regular file with one link, so nothing
// swapped in during the walk is ever read.
std::vector<Blob> collect(const std::string& prefix, const std::string& root, Totals& totals);

}  // namespace zundbackup
