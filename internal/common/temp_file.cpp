/*
 * Creates a new file relative to an open directory and hands it over by rename. chmod, writeAll
 * and sync work on the descriptor, so they must come before close; renameTo works by name. Until a
 * rename succeeds, the destructor unlinks the file.
 */
#include "common/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/error.h"
#include "common/file_access.h"
#include "common/path.h"

namespace common {

namespace {

// This only has to make collisions rare; O_EXCL in the open is what guarantees a new name.
std::string randomDecimal() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(gen());
}

}  // namespace

DirTempFile::DirTempFile(int dirFd, const std::string& dir, std::string_view prefix, std::string_view suffix)
    : dirFd_(dirFd) {
  for (int attempt = 0;; ++attempt) {
    name_ = std::string(prefix) + randomDecimal() + std::string(suffix);
    path_ = joinPath({dir, name_});
    int fd = ::openat(dirFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_.reset(fd);
      return;
    }
    // Only a name already taken is tried again, up to 10,001 attempts in total.
    if (errno != EEXIST || attempt >= 10000) throwSystem("open", path_);
  }
}

DirTempFile::~DirTempFile() {
  fd_.reset();
  if (!renamed_) ::unlinkat(dirFd_, name_.c_str(), 0);
}

void DirTempFile::chmod(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) throwSystem("chmod", path_);
}

void DirTempFile::writeAll(std::string_view data) { common::writeAll(fd_.get(), data, path_); }

void DirTempFile::sync() {
  if (::fsync(fd_.get()) != 0) throwSystem("sync", path_);
}

void DirTempFile::close() {
  // release() gives up ownership first, so a failed close is reported without the destructor
  // closing the same number again.
  if (::close(fd_.release()) != 0) throwSystem("close", path_);
}

void DirTempFile::renameTo(const std::string& base, const std::string& target) {
  if (::renameat(dirFd_, name_.c_str(), dirFd_, base.c_str()) != 0) {
    throwSystem("rename", path_ + " " + target);
  }
  renamed_ = true;
}

}  // namespace common
