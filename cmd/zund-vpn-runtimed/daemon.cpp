/*
 * Opens the Unix socket of the daemon's API and turns signals into reloads and shutdown. The
 * watcher's thread reads the signals: SIGHUP sets the flag in ReloadQueue, which runReloadLoop
 * takes and acts on in its own thread, while SIGTERM and SIGINT cancel the shared context and wake
 * the queue so that the loop returns. openSocket changes the process-wide umask, so it belongs
 * before the SignalWatcher, which starts a thread. The watcher holds the queue by reference, so
 * the queue must outlive it.
 */
#include "daemon.h"

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/undo.h"

namespace runtimed {

namespace {

using common::Error;
using common::throwSystem;

// Mode 0750, owner root and the web group for what it creates, so the web
// server can reach the socket; an existing directory keeps its owner and mode.
void makeSocketDir(const std::string& dir, gid_t gid) {
  common::makeDirs(dir, 0750, common::DirOwner{0, gid});
}

// Removes a stale socket; refuses to touch anything else.
void clearSocketPath(const std::string& path) {
  struct stat st {};
  // lstat judges a symbolic link itself, so a link at the path is refused even when it points to a
  // socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throwSystem("lstat", path);
  }
  if (!S_ISSOCK(st.st_mode)) throw Error("refusing to replace non-socket");
  if (::unlink(path.c_str()) != 0) throwSystem("remove", path);
}

}  // namespace

common::UniqueFd openSocket(const std::string& path, gid_t gid) {
  if (gid < 1) throw Error("web group must be unprivileged");
  makeSocketDir(common::dirName(path), gid);
  clearSocketPath(path);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the closing zero, which the zeroed address supplies: with 108 bytes,
  // the longest path has 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    throw Error::system("listen unix", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throwSystem("listen unix", path);
  // The file appears as 0600 root:root and only then opens to the group. No
  // other thread runs yet, so the process-wide mask is ours for the call.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErrno = errno;
  ::umask(mask);
  if (bound != 0) throw Error::system("listen unix", path, bindErrno);

  // The Error argument is built before this body runs, so it holds the errno of the failed call,
  // not one left by the cleanup.
  auto fail = [&](Error e) -> Error {
    fd.reset();
    ::unlink(path.c_str());
    return e;
  };
  int rc;
  do {
    rc = ::chown(path.c_str(), 0, gid);
  } while (rc != 0 && errno == EINTR);
  // The group is set while the mode is still 0600, so the chmod below opens the socket to the web
  // group and not to root's.
  if (rc != 0) throw fail(Error::system("chown", path, errno));
  if (::chmod(path.c_str(), 0660) != 0) throw fail(Error::system("chmod", path, errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) throw fail(Error::system("listen unix", path, errno));
  return fd;
}

void prepareSocketDir(const std::string& path, const std::string& webGroup) {
  // openSocket meets the same fault and reports it in its place.
  common::bestEffort([&] {
    const gid_t gid = lookupGroupID(webGroup);
    if (gid >= 1) makeSocketDir(common::dirName(path), gid);
  });
}

gid_t lookupGroupID(const std::string& name) {
  std::vector<char> buffer(65536);
  struct group gr {};
  struct group* found = nullptr;
  int rc = ::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found);
  // getgrnam_r returns its error instead of setting errno; an unknown name is no error here but
  // leaves found null.
  if (rc != 0) throw Error::system("group: lookup groupname", name, rc);
  if (found == nullptr) throw Error("group: unknown group " + name);
  return found->gr_gid;
}

void ReloadQueue::post() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// Passing through the mutex means a waiter has either not yet checked its context or is already
// waiting, so the notification cannot fall between the two.
void ReloadQueue::wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool ReloadQueue::take(const common::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!pending_ && !ctx.done()) {
    // wake() follows the end of ctx; the bound only limits a missed wake-up.
    cv_.wait_for(lock, std::chrono::seconds(1));
  }
  if (ctx.done()) return false;
  // Cleared before the reload runs, so a SIGHUP that arrives during it causes one more afterwards.
  pending_ = false;
  return true;
}

void runReloadLoop(const common::Context& ctx, ReloadQueue& queue,
                   const std::function<void(const common::Context&)>& reload) {
  while (queue.take(ctx)) {
    try {
      reload(ctx.withTimeout(std::chrono::seconds(30)));
      common::logLine("ZUND runtime reload completed");
    } catch (const std::exception& e) {
      common::logLine(std::string("ZUND runtime reload failed: ") + e.what());
    }
  }
}

SignalWatcher::SignalWatcher(common::Context stop, ReloadQueue& reloads, std::function<void()> onStop)
    : stop_(std::move(stop)), reloads_(reloads), onStop_(std::move(onStop)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw Error::system("sigprocmask", "", rc);
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals_) throwSystem("signalfd", "");
  wakeup_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wakeup_) throwSystem("eventfd", "");
  // Started last, because the thread uses both descriptors at once.
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  // Makes the wakeup descriptor readable, which ends the endless poll; the join then keeps the
  // members alive until the thread is done.
  const uint64_t one = 1;
  (void)!::write(wakeup_.get(), &one, sizeof one);
  thread_.join();
}

void SignalWatcher::watch() {
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGHUP) {
      reloads_.post();
    } else {
      // Cancelled before the wake, so that the woken loop finds its context ended. The watcher
      // keeps running, and a second SIGTERM calls onStop_ again.
      stop_.cancel();
      reloads_.wake();
      if (onStop_) onStop_();
    }
  }
}

}  // namespace runtimed
