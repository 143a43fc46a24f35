/*
 * Runs systemctl as a child process and waits for it, turning every outcome but exit status 0 into
 * an exception. active builds on that and reads any exception as not active, including a systemctl
 * that could not be started.
 */
#include "zundrestore/systemctl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "common/command.h"
#include "common/error.h"

extern char** environ;

namespace zundrestore {

void command(const std::vector<std::string>& args) {
  const std::optional<std::string> program = common::lookPath("systemctl");
  if (!program) throw common::Error("exec: \"systemctl\": executable file not found in $PATH");
  std::vector<char*> argv;
  std::string name = "systemctl";
  argv.push_back(name.data());
  // argv needs writable pointers, so they point into these copies, which must stay alive and
  // unresized until the spawn.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number, so rc is used here and not errno.
  if (rc != 0) throw common::Error::system("fork/exec", *program, rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) common::throwSystem("wait", *program);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) throw common::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  throw common::Error("signal: " + std::to_string(WTERMSIG(status)));
}

bool active(const std::string& unit) {
  try {
    command({"is-active", "--quiet", unit});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zundrestore
