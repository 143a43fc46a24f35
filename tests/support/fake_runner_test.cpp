/*
 * Plays the part of the code under test: each test scripts a runner, makes the calls itself
 * through Run or RunStdout, then checks the results and the recorded calls. An ordered expectation
 * left unused fails the test when the runner is destroyed, so the runner's scope matters. Where a
 * failure is wanted, the runner therefore lives inside the EXPECT_NONFATAL_FAILURE block, which
 * also catches what the destructor reports. That macro accepts exactly one failure, so those
 * scripts must go on to make the remaining expected calls.
 */
#include "support/fake_runner.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

using common::CommandResult;
using common::Context;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(FakeRunner, AnswersOrderedExpectationsAndRecordsCalls) {
  FakeRunner runner;
  // Two equal expectations with different outputs show that each one is consumed by a single call,
  // in the order queued.
  runner.expect("ip", {"-j", "link"}).output("[]");
  runner.expect("ip", {"-j", "link"}).output("[{}]");
  runner.expect("systemctl", {"start", "wg-quick@wg0"}).fails(1, "Job failed\n");

  auto ctx = Context::background().withTimeout(12s);
  EXPECT_EQ(runner.Run(ctx, "ip", {"-j", "link"}).output, "[]");
  // Differs from the first call in two ways checked below: it has no deadline and goes through
  // RunStdout.
  EXPECT_EQ(runner.RunStdout(Context::background(), "ip", {"-j", "link"}).output, "[{}]");
  auto failed = runner.Run(ctx, "systemctl", {"start", "wg-quick@wg0"});
  EXPECT_EQ(failed.error->text(), "exit status 1");
  EXPECT_EQ(failed.exitCode, 1);
  // Run combines the two streams, so the error text given to fails() arrives in output.
  EXPECT_EQ(failed.output, "Job failed\n");

  EXPECT_THAT(runner.callTexts(), ElementsAre("ip -j link", "ip -j link", "systemctl start wg-quick@wg0"));
  auto calls = runner.calls();
  EXPECT_FALSE(calls[0].stdoutOnly);
  EXPECT_TRUE(calls[1].stdoutOnly);
  ASSERT_TRUE(calls[0].remaining.has_value());
  // The deadline was 12s when the context was made, so this allows up to a second to pass before
  // the call was recorded.
  EXPECT_GT(*calls[0].remaining, 11s);
  EXPECT_FALSE(calls[1].remaining.has_value());
  EXPECT_EQ(runner.pending(), 0u);
}

TEST(FakeRunner, OutputsSplitOrCombinedByTheKindOfCall) {
  FakeRunner runner;
  // An allowed reply is not used up, so this one serves both calls below.
  runner.allow("wg", {"show"}).output("out\n").errorOutput("err\n");
  auto combined = runner.Run(Context::background(), "wg", {"show"});
  EXPECT_TRUE(combined.ok());
  EXPECT_EQ(combined.exitCode, 0);
  EXPECT_EQ(combined.output, "out\nerr\n");
  auto split = runner.RunStdout(Context::background(), "wg", {"show"});
  EXPECT_EQ(split.output, "out\n");
  EXPECT_EQ(split.errorOutput, "err\n");
}

TEST(FakeRunner, AllowedCallsComeAnyTimeBesideTheOrder) {
  FakeRunner runner;
  // No reply is configured here, and the default one is a success with exit code 0.
  runner.expect("nft", {"--check", "--file", FakeRunner::kAnyArg});
  runner.expect("nft", {"--file", FakeRunner::kAnyArg});
  runner.allow("ss", {"-H", "-lun"}).output("udp\n");
  EXPECT_EQ(runner.Run(Context::background(), "ss", {"-H", "-lun"}).output, "udp\n");
  EXPECT_TRUE(runner.Run(Context::background(), "nft", {"--check", "--file", "/tmp/a"}).ok());
  // Comes between the two nft calls and does not disturb their order, since allowed calls are kept
  // outside the queue.
  EXPECT_TRUE(runner.Run(Context::background(), "ss", {"-H", "-lun"}).ok());
  EXPECT_TRUE(runner.Run(Context::background(), "nft", {"--file", "/tmp/a"}).ok());
}

// A call expected meanwhile comes once, before or after the ordered calls
// around it; those keep their order.
TEST(FakeRunner, MeanwhileCallsComeOnceOnEitherSideOfTheOrder) {
  // "m" is queued between "a" and "b"; the three orders put its call after, between and before
  // them.
  const std::vector<std::vector<std::string>> orders = {{"a", "b", "m"}, {"a", "m", "b"}, {"m", "a", "b"}};
  for (const auto& order : orders) {
    FakeRunner runner;
    runner.expect("a", {});
    runner.expectMeanwhile("m", {}).output("meanwhile");
    runner.expect("b", {});
    for (const std::string& program : order) EXPECT_TRUE(runner.Run(Context::background(), program, {}).ok());
    EXPECT_EQ(runner.pending(), 0u);
  }
  // "m" is taken although "a" heads the queue, but "b" is refused while "a" is still waiting. The
  // refused call consumes nothing, so "a" and then "b" succeed and the destructor has nothing to
  // add to the one failure.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRunner runner;
        runner.expect("a", {});
        runner.expectMeanwhile("m", {});
        runner.expect("b", {});
        runner.Run(Context::background(), "m", {});
        runner.Run(Context::background(), "b", {});  // before a
        runner.Run(Context::background(), "a", {});
        runner.Run(Context::background(), "b", {});
      },
      "unexpected call: b (next expected: a)");
  // The first call consumes the expectation, which leaves the second with nothing to match.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRunner runner;
        runner.expectMeanwhile("m", {});
        runner.Run(Context::background(), "m", {});
        runner.Run(Context::background(), "m", {});  // only once
      },
      "unexpected call: m");
  // A meanwhile expectation is free in its order but not optional: it is reported when the runner
  // goes out of scope.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRunner runner;
        runner.expectMeanwhile("m", {});
      },
      "expected call never made: m");
}

TEST(FakeRunner, FailureKinds) {
  FakeRunner runner;
  runner.expect("awg", {}).notFound();
  runner.expect("ip", {}).error("signal: killed");
  EXPECT_EQ(runner.Run(Context::background(), "awg", {}).error->text(),
            "exec: \"awg\": executable file not found in $PATH");
  auto killed = runner.Run(Context::background(), "ip", {});
  EXPECT_EQ(killed.error->text(), "signal: killed");
  EXPECT_EQ(killed.exitCode, -1);
}

TEST(FakeRunner, HangEndsWithTheCallersContext) {
  FakeRunner runner;
  runner.expect("systemctl", {"is-active", "x"}).hangs();
  // The 50ms deadline is what ends this call, because the reply waits for the caller's context.
  auto r = runner.Run(Context::background().withTimeout(50ms), "systemctl", {"is-active", "x"});
  EXPECT_EQ(r.error->text(), common::kDeadlineExceeded);
}

TEST(FakeRunner, EffectsAndComputedReplies) {
  FakeRunner runner;
  std::string seen;
  // The effect sees the argument really passed, not the kAnyArg placeholder of the expectation.
  runner.expect("nft", {"--file", FakeRunner::kAnyArg}).then([&](const Call& c) { seen = c.args[1]; });
  // with() supplies the whole result, so the lambda sets the exit code as well as the output.
  runner.allow("echo", {FakeRunner::kAnyArg}).with([](const Call& c) {
    CommandResult r;
    r.exitCode = 0;
    r.output = c.args[0];
    return r;
  });
  runner.Run(Context::background(), "nft", {"--file", "/run/x.nft"});
  EXPECT_EQ(seen, "/run/x.nft");
  EXPECT_EQ(runner.Run(Context::background(), "echo", {"hi"}).output, "hi");
}

TEST(FakeRunner, CatchAllHandlerAnswersWhatNothingElseMatches) {
  FakeRunner runner;
  runner.otherwise([](const Call& c) -> std::optional<CommandResult> {
    // Declining with nullopt hands the call back to be reported as unexpected, as the "ip link"
    // call below shows.
    if (c.program != "systemctl") return std::nullopt;
    CommandResult r;
    r.exitCode = 0;
    r.output = "active\n";
    return r;
  });
  EXPECT_EQ(runner.Run(Context::background(), "systemctl", {"is-active", "a"}).output, "active\n");
  EXPECT_NONFATAL_FAILURE(runner.Run(Context::background(), "ip", {"link"}), "unexpected call: ip link");
}

TEST(FakeRunner, UnexpectedAndMissingCallsFailTheTest) {
  // The mismatched call gets an error result and leaves the queue as it was; the correct call
  // after it then empties the queue, so the mismatch stays the single failure.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRunner runner;
        runner.expect("ip", {"-j", "link"});
        auto r = runner.Run(Context::background(), "ip", {"-j", "route"});
        EXPECT_FALSE(r.ok());
        runner.Run(Context::background(), "ip", {"-j", "link"});
      },
      "unexpected call: ip -j route (next expected: ip -j link)");
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRunner runner;
        runner.expect("ip", {"-j", "link"});
      },
      "expected call never made: ip -j link");
  // "ip link" is expected, but second. Called first it fails, and the two calls after it satisfy
  // the queue in its proper order.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRunner runner;
        runner.expect("wg", {"show"});
        runner.expect("ip", {"link"});
        runner.Run(Context::background(), "ip", {"link"});  // out of order
        runner.Run(Context::background(), "wg", {"show"});
        runner.Run(Context::background(), "ip", {"link"});
      },
      "unexpected call: ip link");
}

// Uses allow() because the threads' calls interleave in no fixed order. Four threads of 50 calls
// must leave 200 records; a lost update would give fewer.
TEST(FakeRunner, SafeFromSeveralThreads) {
  FakeRunner runner;
  runner.allow("ip", {"-j", "link"}).output("[]");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) runner.Run(Context::background(), "ip", {"-j", "link"});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runner.calls().size(), 200u);
}

}  // namespace
}  // namespace testsupport
