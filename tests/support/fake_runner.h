// A scripted CommandRunner for unit tests.
//
//   testsupport::FakeRunner runner;
//   runner.expect("ip", {"-j", "link"}).output("[]");           // next call, in order
//   runner.expect("nft", {"--check", "--file", FakeRunner::kAnyArg})
//       .then([](const Call& c) { /* read c.args[2] before it goes */ });
//   runner.expect("systemctl", {"start", "wg-quick@wg0"}).fails(1, "Job failed\n");
//   runner.allow("ss", {"-H", "-lun"}).output("");              // any time, any number of times
//   runner.otherwise([](const Call& c) -> std::optional<common::CommandResult> { ... });
//   ... code under test ...
//   EXPECT_THAT(runner.callTexts(), ElementsAre("ip -j link", ...));
//
// A call that matches nothing fails the test (ADD_FAILURE) and gets an error
// result; expected calls never made fail the test in verify() and in the
// destructor. Safe to call from several threads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/context.h"

namespace testsupport {

struct Call {
  std::string program;
  std::vector<std::string> args;
  // Made through RunStdout rather than Run.
  bool stdoutOnly = false;
  // Time left on the caller's context at the call; none without a deadline.
  std::optional<common::Context::Clock::duration> remaining;
  // "program arg1 arg2", for messages and compact assertions.
  std::string text() const;
};

// What the real runner returns for a program that ran and exited with this
// status: the output, and the error "exit status N" unless it is 0.
common::CommandResult exitedWith(int exitCode, std::string output = "");

class FakeRunner : public common::CommandRunner {
 public:
  // Matches any single argument in an expectation.
  static inline const std::string kAnyArg = "\x01<any>";

  using Handler = std::function<std::optional<common::CommandResult>(const Call&)>;

  // What one expectation answers. Builders return *this for chaining.
  class Reply {
   public:
    // Standard output (for Run, the first part of the combined output).
    Reply& output(std::string text);
    // Standard error (for Run, appended to the combined output).
    Reply& errorOutput(std::string text);
    // Exits with this status: error "exit status N", with the text on stderr.
    Reply& fails(int exitCode, std::string errorText = "");
    // Any other failure: this error text, exit code -1 (e.g. "signal: killed").
    Reply& error(std::string text);
    // The runner's error for a program missing from PATH.
    Reply& notFound();
    // Blocks until the caller's context ends and returns its error.
    Reply& hangs();
    // Runs before the reply is given, outside the runner's lock.
    Reply& then(std::function<void(const Call&)> effect);
    // Computes the whole result; replaces the builders above.
    Reply& with(std::function<common::CommandResult(const Call&)> respond);

   private:
    friend class FakeRunner;
    common::CommandResult answer(const Call& call, const common::Context& ctx) const;

    std::string out_;
    std::string err_;
    int exitCode_ = 0;
    std::optional<std::string> error_;
    bool notFound_ = false;
    bool hangs_ = false;
    std::function<void(const Call&)> effect_;
    std::function<common::CommandResult(const Call&)> respond_;
  };

  FakeRunner() = default;
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;
  ~FakeRunner() override;

  // The next call must be this one (after the expectations already queued).
  Reply& expect(std::string program, std::vector<std::string> args);
  // This call comes once, at any time before verify(): another thread makes
  // it meanwhile, so it may come before or after the calls around it.
  Reply& expectMeanwhile(std::string program, std::vector<std::string> args);
  // This call may come at any time, any number of times, outside the order.
  Reply& allow(std::string program, std::vector<std::string> args);
  // Asked for every call that no expectation matches; nullopt means unexpected.
  void otherwise(Handler handler);

  std::vector<Call> calls() const;
  std::vector<std::string> callTexts() const;
  // Ordered expectations not yet consumed.
  size_t pending() const;
  // Fails the test for every ordered expectation never called, and forgets them.
  void verify();

  common::CommandResult Run(const common::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override;
  common::CommandResult RunStdout(const common::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override;

 private:
  struct Expectation {
    std::string program;
    std::vector<std::string> args;
    Reply reply;
    bool meanwhile = false;
    bool matches(const Call& call) const;
    std::string text() const;
  };

  common::CommandResult call(const common::Context& ctx, const std::string& program,
                             const std::vector<std::string>& args, bool stdoutOnly);
  // The queued expectation this call takes: the first one still in order,
  // or one expected meanwhile; ordered_.end() when none matches.
  std::deque<std::unique_ptr<Expectation>>::iterator takenBy(const Call& c);

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Expectation>> ordered_;
  std::vector<std::unique_ptr<Expectation>> allowed_;
  Handler otherwise_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
