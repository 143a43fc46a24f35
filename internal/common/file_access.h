// Reading and writing files that another account may be able to swap or
// plant: opened without following a link in the last element and without
// blocking on a FIFO, judged on the open handle (never by path first), read
// only up to a bound. Every call retries on EINTR.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace common {

enum class LastLink { kRefuse, kFollow };

// Opens for reading (O_NONBLOCK, which changes nothing for a regular file).
// An empty handle, errno set by open(2), when it fails.
UniqueFd openForReading(const std::string& path, LastLink link = LastLink::kRefuse);
UniqueFd openForReadingAt(int dirFd, const std::string& name);

// What an open file must be. The file must always be a regular one.
struct FileRules {
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
  std::optional<uid_t> owner{};
  std::optional<mode_t> mode{};  // the exact permission bits
  mode_t deniedBits = 0;         // permission bits that must be clear
  // A second link could be another file of the system, made to look like ours.
  bool oneLink = false;
};

// The first rule the file breaks, in this order.
enum class FileFault { kNone, kNotRegular, kOwner, kMode, kLinks, kTooLarge };

FileFault checkFile(const struct stat& st, const FileRules& rules);

// Appends up to `limit` bytes from the handle to `out` (fewer at its end);
// 0, or the errno of the read that failed. `expected` (a size the caller
// has seen, such as the file's stat) sizes the first read, so a small file
// costs no buffer of the default chunk, and a read that comes up short once
// exactly that many bytes are in ends it without one more read for the end.
int tryReadUpTo(int fd, std::size_t limit, std::string& out, std::size_t expected = 0);
// The same, a failed read thrown as Error::system("read", path, errno).
std::string readUpTo(int fd, std::size_t limit, const std::string& path);

// The whole of `data`, short writes continued; 0 or the errno of the failure.
int tryWriteAll(int fd, std::string_view data);
// The same, a failure thrown as Error::system("write", path, errno).
void writeAll(int fd, std::string_view data, const std::string& path);

// The outcome of readCheckedFile: the content, or the call that failed, or
// the rule the file broke.
struct FileRead {
  std::string data;
  struct stat st {};
  std::string_view failedCall;  // "open", "stat" or "read"; empty when none failed
  int errnum = 0;
  FileFault fault = FileFault::kNone;

  bool ok() const { return failedCall.empty() && fault == FileFault::kNone; }
  bool missing() const;  // open(2) said ENOENT
};

// Opens `path`, checks the handle against `rules` and reads it whole; a file
// that grew past rules.maxBytes after the check counts as kTooLarge too.
FileRead readCheckedFile(const std::string& path, const FileRules& rules, LastLink link = LastLink::kRefuse);
// The same for a name in an open directory (its last link refused): many
// files of one directory without walking its path for each.
FileRead readCheckedFileAt(int dirFd, const std::string& name, const FileRules& rules);

// readCheckedFile as an Error::system: the failed call's errno, EINVAL for a
// file that breaks a rule, EFBIG for one over the bound (both as "open", or
// "read" for the bound).
std::string readRegularFile(const std::string& path, const FileRules& rules,
                            LastLink link = LastLink::kRefuse);

}  // namespace common
