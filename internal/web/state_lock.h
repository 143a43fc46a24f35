// The web state directory's advisory lock. The service holds it while it
// runs: it reads admin.json only at its start, so a reset of the initial
// password meanwhile would be lost or refused at sign-in; the reset takes
// the lock without waiting and is refused while the service runs, and a
// service started during a reset waits for the reset to end.
#pragma once

#include <string>

namespace web {

// The web server holds the state directory's lock: stop it (and the watchdog
// that would start it again) before a reset.
inline constexpr const char* kStateInUse = "STATE_IN_USE";

class StateDirLock {
 public:
  // Waits until the lock is free (logging once that it waits), then holds it.
  static StateDirLock wait(const std::string& stateDir);
  // Holds the lock, or throws STATE_IN_USE when another process holds it.
  static StateDirLock tryTake(const std::string& stateDir);

  StateDirLock(StateDirLock&& other) noexcept;
  StateDirLock& operator=(StateDirLock&&) = delete;
  StateDirLock(const StateDirLock&) = delete;
  ~StateDirLock();

 private:
  explicit StateDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace web
