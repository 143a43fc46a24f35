#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"

extern char** environ;

namespace common {

const CommandResult& CommandResult::check() const {
  if (error) throw *error;
  return *this;
}

namespace {

// After the group is killed, output still in the pipes is taken for this
// long; a descriptor held by a process outside the group must not stall us.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(250);

using Fd = UniqueFd;

// Keeps a descriptor off 0, 1 and 2, so the child's dup2 steps cannot
// overwrite one pipe end with another when our own stdio is closed.
Fd aboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw Error::system("fcntl", "", err);
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwSystem("pipe2", "");
  Pipe p;
  p.read = aboveStdio(fds[0]);
  p.write = aboveStdio(fds[1]);
  return p;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// How a finished process is reported: "exit status N", or "signal: " and the
// signal's description in lower case ("signal: killed"), "(core dumped)" added.
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    std::string name = descr ? descr : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown";
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // stdin from /dev/null, the given stdout and stderr, nothing else open;
  // own process group; signals as a fresh process has them.
  void configure(int outFd, int errFd) {
    check(::posix_spawn_file_actions_adddup2(&actions_, outFd, 1));
    check(::posix_spawn_file_actions_adddup2(&actions_, errFd, 2));
    check(::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    check(::posix_spawnattr_setflags(&attr_,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    check(::posix_spawnattr_setpgroup(&attr_, 0));
    check(::posix_spawnattr_setsigmask(&attr_, &none));
    check(::posix_spawnattr_setsigdefault(&attr_, &all));
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  static void check(int err) {
    if (err != 0) throw Error::system("posix_spawn", "", err);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Kills the child's process group once the caller's context ends, until the
// child is known to have exited. The child is not reaped before disarm(), so
// its pid (the group id) cannot be reused while a kill may still be sent.
class GroupKiller {
 public:
  GroupKiller(const Context& ctx, pid_t pgid) : ctx_(ctx), watch_(ctx.withCancel()), pgid_(pgid) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throwSystem("eventfd", "");
    wake_ = Fd(fd);
    thread_ = std::thread([this] { watch(); });
  }
  ~GroupKiller() { disarm(); }
  GroupKiller(const GroupKiller&) = delete;
  GroupKiller& operator=(const GroupKiller&) = delete;

  // Readable once the group has been killed.
  int wakeFd() const { return wake_.get(); }

  void disarm() {
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    watch_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // The context's error when the kill was sent.
  std::optional<Error> killedBy() const {
    std::lock_guard lock(mu_);
    return killedBy_;
  }

 private:
  void watch() {
    watch_.sleepFor(Context::Clock::duration::max());
    auto err = ctx_.err();
    if (!err) return;  // disarmed
    std::lock_guard lock(mu_);
    if (exited_) return;
    ::kill(-pgid_, SIGKILL);
    ::kill(pgid_, SIGKILL);  // in case the child left its group
    killedBy_ = std::move(err);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  Context ctx_;
  Context watch_;
  pid_t pgid_;
  Fd wake_;
  mutable std::mutex mu_;
  bool exited_ = false;
  std::optional<Error> killedBy_;
  std::thread thread_;
};

// Reads every pipe to its end, or until the group is killed and what was
// still buffered has been taken.
void readOutputs(std::vector<std::pair<int, std::string*>> pipes, int wakeFd) {
  std::array<char, 65536> buf;
  bool killed = false;
  auto drainUntil = Context::Clock::time_point::max();
  while (!pipes.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, _] : pipes) fds.push_back({fd, POLLIN, 0});
    if (!killed) fds.push_back({wakeFd, POLLIN, 0});
    int timeout = -1;
    if (killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drainUntil - Context::Clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystem("poll", "");
    }
    if (n == 0) return;  // drain time over
    if (!killed && fds.back().revents != 0) {
      killed = true;
      drainUntil = Context::Clock::now() + kDrainAfterKill;
    }
    for (size_t i = pipes.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(pipes[i].first, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      pipes[i].second->append(buf.data(), static_cast<size_t>(got));
    }
  }
}

// Waits for the child to exit without reaping it.
void awaitExit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throwSystem("waitid", "");
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throwSystem("waitpid", "");
  }
  return status;
}

CommandResult runProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         bool splitStderr, const std::optional<std::vector<std::string>>& environment) {
  CommandResult result;
  if (auto err = ctx.err()) {
    result.error = std::move(err);
    return result;
  }
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) {
      result.error = Error("exec: " + quoted(program) + ": executable file not found in $PATH");
      return result;
    }
    path = *found;
  }

  Pipe out = makePipe();
  Pipe err;
  if (splitStderr) err = makePipe();
  SpawnAttributes spawn;
  spawn.configure(out.write.get(), splitStderr ? err.write.get() : out.write.get());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), spawn.actions(), spawn.attr(), argv.data(),
                         environment ? envp.data() : environ);
  if (rc != 0) {
    result.error = Error::system("fork/exec", path, rc);
    return result;
  }
  out.write.reset();
  err.write.reset();

  std::optional<Error> killedBy;
  try {
    GroupKiller killer(ctx, pid);
    std::vector<std::pair<int, std::string*>> pipes{{out.read.get(), &result.output}};
    if (splitStderr) pipes.emplace_back(err.read.get(), &result.errorOutput);
    readOutputs(std::move(pipes), killer.wakeFd());
    awaitExit(pid);
    killer.disarm();
    killedBy = killer.killedBy();
  } catch (...) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    throw;
  }
  int status = reap(pid);

  if (killedBy) {
    result.error = std::move(killedBy);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = Error(statusText(status));
  } else {
    result.error = Error(statusText(status));
  }
  return result;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return std::nullopt;
  }
  if (program.empty()) return std::nullopt;
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (and the empty one, meaning ".") would make the
    // program depend on the working directory: never searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

CommandResult ExecRunner::Run(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  return runProgram(ctx, program, args, false, environment_);
}

CommandResult ExecRunner::RunStdout(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  return runProgram(ctx, program, args, true, environment_);
}

}  // namespace common
