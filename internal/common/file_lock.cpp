#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/unique_fd.h"

namespace common {

namespace {

struct FileId {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long long inode = 0;
  bool operator==(const FileId&) const = default;
};

// The "MAJ:MIN:INODE" field of a lock line: device numbers in hex, as the
// kernel prints them, the inode in decimal.
bool parseFileId(const std::string& field, FileId& id) {
  char tail = 0;
  return std::sscanf(field.c_str(), "%lx:%lx:%llu%c", &id.major, &id.minor, &id.inode, &tail) == 3;
}

// "N: [->] CLASS KIND ACCESS PID MAJ:MIN:INODE START END"; a line with "->"
// is a process waiting for the lock above it, which holds nothing.
bool lineHolds(const std::string& line, const FileId& file) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 6 || fields[1] == "->") return false;
  FileId id;
  return parseFileId(fields[5], id) && id == file;
}

}  // namespace

LockState probeFileLock(const std::string& path, const std::string& locksTable) {
  // O_PATH opens nothing for reading and never locks; O_NOFOLLOW keeps a
  // link from naming another file.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? LockState::kFree : LockState::kUnknown;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return LockState::kUnknown;
  const FileId file{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};

  std::ifstream table(locksTable);
  if (!table) return LockState::kUnknown;
  for (std::string line; std::getline(table, line);) {
    if (lineHolds(line, file)) return LockState::kHeld;
  }
  return table.bad() ? LockState::kUnknown : LockState::kFree;
}

}  // namespace common
