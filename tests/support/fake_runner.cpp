/*
 * Answers commands from a script written by the test, without starting a process, and records
 * every call. A call is tried against the ordered expectations, then the allowed ones, then the
 * otherwise handler; if none answers, the test fails and the caller gets an error result. The
 * mutex covers only the lookup, so effects and handlers may use the runner again and a hanging
 * call does not block others. Ordered expectations still left at verify() or destruction are
 * reported as failures.
 */
#include "support/fake_runner.h"

#include <gtest/gtest.h>

namespace testsupport {

using common::CommandResult;
using common::Context;
using common::Error;

namespace {

std::string joinWords(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& a : args) {
    text += ' ';
    text += a == FakeRunner::kAnyArg ? "<any>" : a;
  }
  return text;
}

// A hung call the test forgot to end must not hang the whole test run.
constexpr auto kHangLimit = std::chrono::seconds(30);

}  // namespace

std::string Call::text() const { return joinWords(program, args); }

// Exit code 3 gives the error "exit status 3"; 0 leaves the error unset.
CommandResult exitedWith(int exitCode, std::string output) {
  CommandResult r;
  r.output = std::move(output);
  r.exitCode = exitCode;
  if (exitCode != 0) r.error = Error("exit status " + std::to_string(exitCode));
  return r;
}

FakeRunner::Reply& FakeRunner::Reply::output(std::string text) {
  out_ = std::move(text);
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::errorOutput(std::string text) {
  err_ = std::move(text);
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::fails(int exitCode, std::string errorText) {
  exitCode_ = exitCode;
  err_ = std::move(errorText);
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::error(std::string text) {
  error_ = std::move(text);
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::notFound() {
  notFound_ = true;
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::hangs() {
  hangs_ = true;
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::then(std::function<void(const Call&)> effect) {
  effect_ = std::move(effect);
  return *this;
}

FakeRunner::Reply& FakeRunner::Reply::with(std::function<CommandResult(const Call&)> respond) {
  respond_ = std::move(respond);
  return *this;
}

// The settings have a fixed precedence: the effect runs first, then a respond function decides
// alone, then not found, hanging, a set error, and last the exit code.
CommandResult FakeRunner::Reply::answer(const Call& call, const Context& ctx) const {
  if (effect_) effect_(call);
  if (respond_) return respond_(call);
  CommandResult r;
  if (notFound_) {
    r.error = Error("exec: \"" + call.program + "\": executable file not found in $PATH");
    return r;
  }
  if (hangs_) {
    // True means the full 30 seconds passed, which is a mistake in the test; otherwise the context
    // ended and its error is the answer.
    if (ctx.sleepFor(kHangLimit)) {
      ADD_FAILURE() << "fake runner: " << call.text() << " hung " << kHangLimit.count()
                    << " s and its context never ended";
      r.error = Error("signal: killed");
    } else {
      r.error = ctx.err();
    }
    return r;
  }
  // Without stdoutOnly both streams land in output, standard output first: "a" and "b" give "ab",
  // and errorOutput stays empty.
  if (call.stdoutOnly) {
    r.output = out_;
    r.errorOutput = err_;
  } else {
    r.output = out_ + err_;
  }
  // Output set above is kept, while the exit code is left at its default.
  if (error_) {
    r.error = Error(*error_);
    return r;
  }
  r.exitCode = exitCode_;
  if (exitCode_ != 0) r.error = exitedWith(exitCode_).error;
  return r;
}

bool FakeRunner::Expectation::matches(const Call& call) const {
  // Equal sizes keep the index below in range. kAnyArg stands for exactly one argument, not for a
  // run of them.
  if (call.program != program || call.args.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kAnyArg && args[i] != call.args[i]) return false;
  }
  return true;
}

std::string FakeRunner::Expectation::text() const { return joinWords(program, args); }

FakeRunner::~FakeRunner() { verify(); }

// The reference stays valid while more expectations are added, since each is allocated on its own.
// Set the reply up before the call happens, because a used expectation is destroyed after its
// answer.
FakeRunner::Reply& FakeRunner::expect(std::string program, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  ordered_.push_back(
      std::make_unique<Expectation>(Expectation{std::move(program), std::move(args), Reply{}}));
  return ordered_.back()->reply;
}

FakeRunner::Reply& FakeRunner::expectMeanwhile(std::string program, std::vector<std::string> args) {
  Reply& reply = expect(std::move(program), std::move(args));
  // expect() has released the mutex by now; it is not recursive, so holding it across that call
  // would deadlock.
  std::lock_guard lock(mu_);
  ordered_.back()->meanwhile = true;
  return reply;
}

// Needs mu_ held by the caller. Only the first ordinary expectation may match, but any "meanwhile"
// one may: with A, meanwhile M, then B, a call can take A or M, and B only once A is gone.
std::deque<std::unique_ptr<FakeRunner::Expectation>>::iterator FakeRunner::takenBy(const Call& c) {
  bool passedOrdered = false;
  for (auto it = ordered_.begin(); it != ordered_.end(); ++it) {
    if ((*it)->meanwhile || !passedOrdered) {
      if ((*it)->matches(c)) return it;
    }
    passedOrdered = passedOrdered || !(*it)->meanwhile;
  }
  return ordered_.end();
}

// Never used up and never required: it may match any number of calls, including none.
FakeRunner::Reply& FakeRunner::allow(std::string program, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  allowed_.push_back(
      std::make_unique<Expectation>(Expectation{std::move(program), std::move(args), Reply{}}));
  return allowed_.back()->reply;
}

void FakeRunner::otherwise(Handler handler) {
  std::lock_guard lock(mu_);
  otherwise_ = std::move(handler);
}

std::vector<Call> FakeRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::callTexts() const {
  std::vector<std::string> texts;
  // calls() takes the lock and returns a copy, so this method must not lock as well.
  for (const auto& c : calls()) texts.push_back(c.text());
  return texts;
}

size_t FakeRunner::pending() const {
  std::lock_guard lock(mu_);
  return ordered_.size();
}

void FakeRunner::verify() {
  std::deque<std::unique_ptr<Expectation>> missed;
  {
    std::lock_guard lock(mu_);
    // Emptying the list means that the destructor does not report again what an explicit verify()
    // already did.
    missed.swap(ordered_);
  }
  for (const auto& e : missed) ADD_FAILURE() << "fake runner: expected call never made: " << e->text();
}

CommandResult FakeRunner::Run(const Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  return call(ctx, program, args, false);
}

CommandResult FakeRunner::RunStdout(const Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  return call(ctx, program, args, true);
}

CommandResult FakeRunner::call(const Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, bool stdoutOnly) {
  Call c{program, args, stdoutOnly, std::nullopt};
  if (ctx.deadline()) c.remaining = ctx.remaining();

  // An ordered expectation is consumed here; its reply object lives on until
  // the answer has been given.
  std::unique_ptr<Expectation> consumed;
  const Reply* reply = nullptr;
  Handler handler;
  std::string next;
  {
    std::lock_guard lock(mu_);
    // Recorded before matching, so unexpected calls show up in calls() too.
    calls_.push_back(c);
    if (auto taken = takenBy(c); taken != ordered_.end()) {
      // Taken out before the erase, which would otherwise destroy the reply that is about to be
      // used.
      consumed = std::move(*taken);
      ordered_.erase(taken);
      reply = &consumed->reply;
    } else {
      for (const auto& e : allowed_) {
        if (e->matches(c)) {
          // Usable after unlocking, because entries of allowed_ are not removed or moved in
          // memory.
          reply = &e->reply;
          break;
        }
      }
    }
    if (!reply) {
      handler = otherwise_;
      if (!ordered_.empty()) next = ordered_.front()->text();
    }
  }
  if (reply) return reply->answer(c, ctx);
  if (handler) {
    // A handler that returns nothing declines the call, which then counts as unexpected.
    if (auto r = handler(c)) return *r;
  }
  ADD_FAILURE() << "fake runner: unexpected call: " << c.text()
                << (next.empty() ? std::string(" (no call expected)") : " (next expected: " + next + ")");
  CommandResult r;
  r.error = Error("fake runner: unexpected call");
  return r;
}

}  // namespace testsupport
