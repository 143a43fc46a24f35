#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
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

// The value of "key:" in the handle's /proc/self/fdinfo entry.
std::optional<std::string> fdInfoField(int fd, const std::string& key) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    std::istringstream in(line);
    std::string name;
    std::string value;
    if (in >> name >> value && name == key + ":") return value;
  }
  return std::nullopt;
}

// The "MAJ:MIN" of mount `mountId` in /proc/self/mountinfo (decimal there).
bool mountDevice(const std::string& mountId, FileId& id) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::string mount, parent, device;
    if (!(in >> mount >> parent >> device) || mount != mountId) continue;
    char tail = 0;
    return std::sscanf(device.c_str(), "%lu:%lu%c", &id.major, &id.minor, &tail) == 2;
  }
  return false;
}

// The file as the lock table names it. The table shows the device of the
// superblock the lock lives on, which is the mount's; stat() may show
// another one (the upper layer of an overlay whose layers lie on different
// file systems, a btrfs subvolume), so stat's device is only the fallback
// of a kernel without these /proc entries.
FileId lockTableId(int fd, const struct stat& st) {
  FileId id{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  const std::optional<std::string> mountId = fdInfoField(fd, "mnt_id");
  const std::optional<std::string> inode = fdInfoField(fd, "ino");
  FileId mounted = id;
  if (!mountId || !mountDevice(*mountId, mounted)) return id;
  if (inode) {
    char tail = 0;
    if (std::sscanf(inode->c_str(), "%llu%c", &mounted.inode, &tail) != 1) return id;
  }
  return mounted;
}

}  // namespace

LockState probeFileLock(const std::string& path, const std::string& locksTable) {
  // O_PATH opens nothing for reading and never locks; O_NOFOLLOW keeps a
  // link from naming another file.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? LockState::kFree : LockState::kUnknown;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return LockState::kUnknown;
  const FileId file = lockTableId(fd.get(), st);

  std::ifstream table(locksTable);
  if (!table) return LockState::kUnknown;
  for (std::string line; std::getline(table, line);) {
    if (lineHolds(line, file)) return LockState::kHeld;
  }
  return table.bad() ? LockState::kUnknown : LockState::kFree;
}

}  // namespace common
