#include "web/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/log.h"
#include "common/tree.h"

namespace web {

namespace {

// The directory itself carries the lock: no lock file joins the state (and
// so the backups), and a restore that replaces the directory leaves the
// running service's lock with the directory it read.
int openDir(const std::string& stateDir) { return common::openDirectory(stateDir).release(); }

int locked(const std::string& stateDir, int operation) {
  const int fd = openDir(stateDir);
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) throw common::Error(kStateInUse);
  errno = err;
  common::throwSystem("flock", stateDir);
}

}  // namespace

StateDirLock StateDirLock::wait(const std::string& stateDir) {
  try {
    return tryTake(stateDir);
  } catch (const common::Error& e) {
    if (e.code() != kStateInUse) throw;
  }
  common::logLine("waiting for " + stateDir + ", which another process holds");
  return StateDirLock(locked(stateDir, LOCK_EX));
}

StateDirLock StateDirLock::tryTake(const std::string& stateDir) {
  return StateDirLock(locked(stateDir, LOCK_EX | LOCK_NB));
}

StateDirLock::StateDirLock(StateDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StateDirLock::~StateDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace web
