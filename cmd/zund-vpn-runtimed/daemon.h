// The program frame of the daemon's service mode: the API socket, the
// signals and the reload loop.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/unique_fd.h"

namespace runtimed {

// A listening Unix stream socket at `path`, owned by root and the group with
// mode 0660. The file never exists with a wider mode, even for a moment. A
// stale socket is replaced; anything else at the path is refused.
common::UniqueFd openSocket(const std::string& path, gid_t gid);

// Creates a missing socket directory for the web group ahead of anything
// else the daemon puts there (its private run directory lies inside it),
// which would otherwise create it for root alone. Failures are left for
// openSocket to report in their place.
void prepareSocketDir(const std::string& path, const std::string& webGroup);

// The numeric id of the named group; throws when it is missing.
gid_t lookupGroupID(const std::string& name);

// SIGHUPs waiting for the reload loop: one at most, further ones merge into it.
class ReloadQueue {
 public:
  void post();
  // Waits for a pending reload (true, and takes it) or the end of ctx (false).
  bool take(const common::Context& ctx);
  // Wakes a waiter to look at its context again.
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Runs `reload` under its own 30 s for every SIGHUP taken from the queue and
// logs the outcome, until ctx ends.
void runReloadLoop(const common::Context& ctx, ReloadQueue& queue,
                   const std::function<void(const common::Context&)>& reload);

// SIGTERM and SIGINT end `stop`; SIGHUP goes into the queue. Blocks the three
// signals in the calling thread, which every thread started later inherits,
// so they arrive only here. Call it before any other thread exists.
class SignalWatcher {
 public:
  SignalWatcher(common::Context stop, ReloadQueue& reloads, std::function<void()> onStop);
  // Stops the delivery.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch();

  common::Context stop_;
  ReloadQueue& reloads_;
  std::function<void()> onStop_;
  common::UniqueFd signals_;
  common::UniqueFd wakeup_;
  std::thread thread_;
};

}  // namespace runtimed
