// Outside programs run only through CommandRunner: never a shell, always an
// argument vector, bounded by the caller's context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {

struct CommandResult {
  // Run: standard output and standard error together, in the order written.
  // RunStdout: standard output alone.
  std::string output;
  // RunStdout only: standard error, kept apart.
  std::string errorOutput;
  // Exit status; -1 when the program did not start or was killed.
  int exitCode = -1;
  // Set unless the program started and exited with status 0. Its text never
  // holds the output (which may carry secrets): "exit status 2",
  // "signal: killed", "exec: \"x\": executable file not found in $PATH".
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  // Throws the error, if any.
  const CommandResult& check() const;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
  virtual CommandResult RunStdout(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) = 0;
};

// Runs the real program: resolved through the absolute entries of PATH, no
// inherited descriptors, own process group killed when the context ends.
class ExecRunner : public CommandRunner {
 public:
  // Children inherit this process's environment.
  ExecRunner() = default;
  // Children get exactly these "NAME=value" entries instead.
  explicit ExecRunner(std::vector<std::string> environment) : environment_(std::move(environment)) {}

  CommandResult Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;
  CommandResult RunStdout(const Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override;

 private:
  std::optional<std::vector<std::string>> environment_;
};

// The absolute path of an executable regular file named `program` in one of
// the absolute directories of PATH, or nothing. A name with a slash is taken as is.
std::optional<std::string> lookPath(const std::string& program);

}  // namespace common
