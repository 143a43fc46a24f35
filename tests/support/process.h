// A long-running program a test starts and stops itself (the daemon under
// test, a helper server): CommandRunner runs programs to their end, this
// keeps one going. It gets its own process group, stdin from /dev/null and
// its output appended to a log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class BackgroundProcess {
 public:
  // Starts argv[0] (looked up on PATH) with the rest as arguments; the
  // environment is this process's plus `extraEnv` ("NAME=value", which win).
  BackgroundProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                    const std::vector<std::string>& extraEnv = {});
  // Stops it, like stop().
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once it has exited (it is then reaped and exitStatus() is set).
  bool running();
  // The wait status once it has exited.
  std::optional<int> exitStatus() const { return status_; }
  // SIGTERM to its process group, SIGKILL after `grace`; returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // What it has written so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<int> status_;
};

}  // namespace testsupport
