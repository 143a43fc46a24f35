// A CommandRunner that runs the real programs and remembers what it ran,
// for integration tests that count the work a pass did.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/command.h"

namespace testsupport {

class RecordingRunner : public common::CommandRunner {
 public:
  common::CommandResult Run(const common::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override;
  common::CommandResult RunStdout(const common::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override;

  // "program arg1 arg2" of every run since the last clear().
  std::vector<std::string> calls() const;
  void clear();

 private:
  void record(const std::string& program, const std::vector<std::string>& args);

  common::ExecRunner exec_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
