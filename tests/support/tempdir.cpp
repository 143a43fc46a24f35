/*
 * Creates and removes scratch directories and moves whole files in and out of strings.
 * TempDir::write() builds on writeFile(), which fills a temporary file and renames it, so a reader
 * sees the old content or the new, never a part.
 */
#include "support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {
namespace {

[[noreturn]] void failErrno(const std::string& op, const std::string& path) {
  throw std::runtime_error(op + " " + path + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) failErrno("mkdtemp", pattern);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, as a destructor needs.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, std::string_view content, mode_t mode) const {
  fs::path full = path_ / name;
  fs::create_directories(full.parent_path());
  writeFile(full, content, mode);
  return full;
}

void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
  // In the same directory as the target, since rename cannot cross file systems.
  const std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) failErrno("open", tmp);
  // Sets the exact mode; the one given to open is reduced by the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  // A write may take only part of the data, so it goes on from `done`. Empty content skips the
  // loop and gives an empty file.
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, which failErrno reads for its message.
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    failErrno("write", path.string());
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read " + path.string() + ": cannot open");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testsupport
