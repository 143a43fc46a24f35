/*
 * Starts a program with posix_spawn in a process group of its own, and ends that group with
 * signals later. The constructor prepares the argument and environment arrays, then sends both
 * output streams to the log that output() reads back. status_ ties the methods together: running()
 * fills it when it reaps the child, and once it is set the pid is not waited for again. stop()
 * relies on this to return the same wait status on repeated calls.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/command.h"
#include "support/tempdir.h"

extern char** environ;

namespace testsupport {
namespace {

// Keeps one entry per name, in the place where the name first appeared. With PATH=/bin inherited
// and PATH=/x in `extra`, the result holds only PATH=/x.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (vars.find(name) == vars.end()) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& e : extra) {
    if (e.find('=') == std::string::npos) throw std::invalid_argument("not NAME=value: " + e);
    put(e);
  }
  std::vector<std::string> env;
  for (const auto& name : order) env.push_back(vars[name]);
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn. The
// closing nullptr marks the end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argvIn, std::filesystem::path log,
                                     const std::vector<std::string>& extraEnv)
    : log_(std::move(log)) {
  if (argvIn.empty()) throw std::invalid_argument("BackgroundProcess: no program");
  auto path = common::lookPath(argvIn[0]);
  if (!path) throw std::runtime_error("BackgroundProcess: " + argvIn[0] + " not found on PATH");
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = mergedEnvironment(extraEnv);
  auto argvp = pointers(argv);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that stderr shares the log's file description.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Group 0 makes the child's pid its group id, which is what lets stop() signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An exec keeps blocked and ignored signals, so both are reset; otherwise an inherited setting
  // could hold off SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, path->c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number. A throw here skips the destructor, so stop() never runs
  // with a pid_ of -1.
  if (rc != 0) throw std::runtime_error("spawn " + *path + ": " + std::strerror(rc));
}

BackgroundProcess::~BackgroundProcess() {
  try {
    stop();
  } catch (...) {
    // The pid namespace ends whatever is left with the test.
  }
}

bool BackgroundProcess::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) {
    ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
    return *status_;
  }
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pid_, SIGKILL);
  // Still empty only when the grace period ran out; after SIGKILL a blocking wait collects the
  // status.
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return *status_;
}

std::string BackgroundProcess::output() const {
  try {
    return readFile(log_);
  } catch (const std::exception&) {
    // The log may not exist yet, which counts as no output.
    return "";
  }
}

}  // namespace testsupport
