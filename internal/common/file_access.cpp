#include "common/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"

namespace common {

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr std::size_t kFirstChunk = 64 << 10;

UniqueFd retryOpen(int dirFd, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

}  // namespace

UniqueFd openForReading(const std::string& path, LastLink link) {
  return retryOpen(AT_FDCWD, path, kReadFlags | (link == LastLink::kRefuse ? O_NOFOLLOW : 0));
}

UniqueFd openForReadingAt(int dirFd, const std::string& name) {
  return retryOpen(dirFd, name, kReadFlags | O_NOFOLLOW);
}

FileFault checkFile(const struct stat& st, const FileRules& rules) {
  if (!S_ISREG(st.st_mode)) return FileFault::kNotRegular;
  if (rules.owner && st.st_uid != *rules.owner) return FileFault::kOwner;
  const mode_t perm = st.st_mode & 07777;
  if ((rules.mode && (perm & 0777) != *rules.mode) || (perm & rules.deniedBits) != 0) {
    return FileFault::kMode;
  }
  if (rules.oneLink && st.st_nlink != 1) return FileFault::kLinks;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > rules.maxBytes) {
    return FileFault::kTooLarge;
  }
  return FileFault::kNone;
}

int tryReadUpTo(int fd, std::size_t limit, std::string& out, std::size_t expected) {
  std::size_t got = 0;
  const std::size_t start = out.size();
  // One byte past the expected size, so its end shows in the same read.
  const std::size_t first = expected > 0 ? expected + 1 : kFirstChunk;
  while (got < limit) {
    // Grow as the data comes, so a short file costs no more than its size.
    if (out.size() == start + got) {
      out.resize(start + std::min(limit, got == 0 ? first : std::max(got * 2, kFirstChunk)));
    }
    const std::size_t room = out.size() - start - got;
    ssize_t n = ::read(fd, out.data() + start + got, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      out.resize(start + got);
      return err;
    }
    got += static_cast<std::size_t>(n);
    // A read that stops short at exactly the expected size is the file's
    // end: no further read is needed to see it. Short of that size (a signal,
    // a file cut meanwhile) or past it (one that grew), reading goes on.
    if (expected > 0 && got == expected && static_cast<std::size_t>(n) < room) break;
  }
  out.resize(start + got);
  return 0;
}

std::string readUpTo(int fd, std::size_t limit, const std::string& path) {
  std::string data;
  if (int err = tryReadUpTo(fd, limit, data)) throw Error::system("read", path, err);
  return data;
}

int tryWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  if (int err = tryWriteAll(fd, data)) throw Error::system("write", path, err);
}

bool FileRead::missing() const { return failedCall == "open" && errnum == ENOENT; }

namespace {

FileRead readCheckedHandle(UniqueFd fd, const FileRules& rules) {
  FileRead r;
  if (!fd) {
    r.errnum = errno;
    r.failedCall = "open";
    return r;
  }
  if (::fstat(fd.get(), &r.st) != 0) {
    r.errnum = errno;
    r.failedCall = "stat";
    return r;
  }
  r.fault = checkFile(r.st, rules);
  if (r.fault != FileFault::kNone) return r;
  // One byte past the bound, so a file that grew after the stat shows.
  const std::size_t want =
      rules.maxBytes == std::numeric_limits<std::size_t>::max() ? rules.maxBytes : rules.maxBytes + 1;
  if (int err = tryReadUpTo(fd.get(), want, r.data, static_cast<std::size_t>(r.st.st_size))) {
    r.errnum = err;
    r.failedCall = "read";
    r.data.clear();
    return r;
  }
  if (r.data.size() > rules.maxBytes) {
    r.fault = FileFault::kTooLarge;
    r.data.clear();
  }
  return r;
}

}  // namespace

FileRead readCheckedFile(const std::string& path, const FileRules& rules, LastLink link) {
  return readCheckedHandle(openForReading(path, link), rules);
}

FileRead readCheckedFileAt(int dirFd, const std::string& name, const FileRules& rules) {
  return readCheckedHandle(openForReadingAt(dirFd, name), rules);
}

std::string readRegularFile(const std::string& path, const FileRules& rules, LastLink link) {
  FileRead r = readCheckedFile(path, rules, link);
  if (!r.failedCall.empty()) throw Error::system(r.failedCall, path, r.errnum);
  if (r.fault == FileFault::kTooLarge) throw Error::system("read", path, EFBIG);
  if (r.fault != FileFault::kNone) throw Error::system("open", path, EINVAL);
  return std::move(r.data);
}

}  // namespace common
