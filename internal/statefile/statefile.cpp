#include "statefile/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/error.h"
#include "common/file_access.h"
#include "common/path.h"
#include "common/temp_file.h"
#include "common/unique_fd.h"

namespace statefile {

using common::Error;
using common::UniqueFd;

namespace {

// How often a file caught in the middle of its replacement is looked at again.
constexpr int kReplacedRetries = 100;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

common::FileRules stateFileRules(uid_t owner) { return {.owner = owner, .mode = 0600, .oneLink = true}; }

bool trustedDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

bool trustedTarget(const struct stat& st) {
  return common::checkFile(st, {.owner = ::geteuid(), .oneLink = true}) == common::FileFault::kNone;
}

// What makes a directory untrusted, for the refusal's text.
std::string directoryFault(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("mode ") + mode + ", owner uid " + std::to_string(st.st_uid) +
         "; it must belong to uid " + std::to_string(::geteuid()) + " and be writable by nobody else";
}

// Opens the directory that passed the trust test by path, and makes sure the
// handle is that same directory, so every later step works inside it.
UniqueFd openTrustedDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) common::throwSystem("lstat", dir);
  if (!trustedDirectory(st)) throw Error(kUntrustedDirectory);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) throw Error(kUntrustedDirectory);
    common::throwSystem("open", dir);
  }
  UniqueFd dirFd(fd);
  struct stat opened {};
  if (::fstat(dirFd.get(), &opened) != 0) common::throwSystem("stat", dir);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !trustedDirectory(opened)) {
    throw Error(kUntrustedDirectory);
  }
  return dirFd;
}

// An existing target must be a regular file of ours with one link. A target
// that another writer is renaming over right now may show no link at all:
// look again at what the name holds then.
void checkTarget(int dirFd, const std::string& base, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      common::throwSystem("lstat", path);
    }
    if (st.st_nlink == 0 && attempt < kReplacedRetries) continue;
    if (!trustedTarget(st)) throw Error(kUntrustedTarget);
    return;
  }
}

// Whether the name in the directory already holds what a write of `data`
// with `mode` would leave there. Anything unusual (a link, another owner,
// a file changing under us) says no, and the write then judges it.
bool holdsWrite(int dirFd, const struct stat& dir, const std::string& base, std::string_view data,
                mode_t mode) {
  UniqueFd file = common::openForReadingAt(dirFd, base);
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return false;
  // A new file takes the directory's group where the directory says so.
  const gid_t group = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : ::getegid();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_gid != group ||
      (st.st_mode & 07777) != (mode & 07777) || st.st_nlink != 1 ||
      st.st_size != static_cast<off_t>(data.size())) {
    return false;
  }
  std::string text;
  if (common::tryReadUpTo(file.get(), data.size() + 1, text, data.size()) != 0) return false;
  return text == data;
}

}  // namespace

namespace detail {

void readTrusted(const std::string& path, uid_t owner,
                 const std::function<void(std::string_view text, std::string_view* rest)>& decode) {
  UniqueFd file;
  struct stat st {};
  // A file replaced by a writer between our open and fstat has no link left:
  // open the new one rather than call it untrusted.
  for (int attempt = 0;; ++attempt) {
    UniqueFd next = common::openForReading(path);
    if (!next) common::throwSystem("open", path);
    file = std::move(next);
    if (::fstat(file.get(), &st) != 0) common::throwSystem("stat", path);
    if (st.st_nlink != 0 || attempt >= kReplacedRetries) break;
  }
  if (common::checkFile(st, stateFileRules(owner)) != common::FileFault::kNone) {
    throw Error(kUntrustedFile);
  }

  std::string text = common::readUpTo(file.get(), static_cast<size_t>(st.st_size), path);
  std::string_view rest;
  decode(text, &rest);
  for (char c : rest) {
    if (!isJSONSpace(c)) throw Error(kTrailingData);
  }
}

}  // namespace detail

void CheckDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) common::throwSystem("lstat", dir);
  if (!trustedDirectory(st)) {
    throw Error(std::string(kUntrustedDirectory) + " " + dir + ": " + directoryFault(st));
  }
}

void Bytes(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = common::dirName(path);
  std::string base(common::baseName(path));
  UniqueFd dirFd = openTrustedDirectory(dir);

  // A path ending in "/", "." or ".." names a directory.
  if (base.empty() || base == "." || base == "..") throw Error(kUntrustedTarget);
  checkTarget(dirFd.get(), base, path);

  {
    common::DirTempFile tmp(dirFd.get(), dir, ".brenix-write-");
    tmp.chmod(mode & 07777);
    tmp.writeAll(data);
    tmp.sync();
    tmp.close();
    tmp.renameTo(base, path);
  }
  // The rename itself must survive a power loss.
  if (::fsync(dirFd.get()) != 0) common::throwSystem("sync", dir);
}

bool BytesIfChanged(const std::string& path, std::string_view data, mode_t mode) {
  const std::string base(common::baseName(path));
  if (!base.empty() && base != "." && base != "..") {
    UniqueFd dirFd = openTrustedDirectory(common::dirName(path));
    struct stat dir {};
    if (::fstat(dirFd.get(), &dir) == 0 && holdsWrite(dirFd.get(), dir, base, data, mode)) return false;
  }
  Bytes(path, data, mode);
  return true;
}

}  // namespace statefile
