/*
 * Notes each command as one space-joined line, then hands it to the real ExecRunner, so a run that
 * fails is recorded too. Both run methods go through record(), and mu_ guards the shared list.
 */
#include "support/recording_runner.h"

namespace testsupport {

common::CommandResult RecordingRunner::Run(const common::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) {
  record(program, args);
  return exec_.Run(ctx, program, args);
}

common::CommandResult RecordingRunner::RunStdout(const common::Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args) {
  record(program, args);
  return exec_.RunStdout(ctx, program, args);
}

std::vector<std::string> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void RecordingRunner::record(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& a : args) text += " " + a;
  // Taken only for the append, so the lock is not held while a program runs.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(text));
}

}  // namespace testsupport
