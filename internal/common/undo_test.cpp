#include "common/undo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/shared_mutex.h"

namespace common {
namespace {

// The steps of a rollback, as they ran.
struct Journal {
  std::string text;
  std::function<void()> step(const std::string& name, bool fails = false) {
    return [this, name, fails] {
      text += name + " ";
      if (fails) throw Error("UNDO_" + name + "_FAILED");
    };
  }
};

TEST(UndoStack, UndoesNewestFirstWhenLeftUncommitted) {
  Journal j;
  {
    UndoStack undo;
    undo.push(j.step("a"));
    undo.push(j.step("b", true));  // a failing undo does not stop the older ones
    undo.push(j.step("c"));
  }
  EXPECT_EQ(j.text, "c b a ");

  Journal kept;
  {
    UndoStack undo;
    undo.push(kept.step("a"));
    undo.commit();
  }
  EXPECT_EQ(kept.text, "");
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(UndoStack, RunReportsTheStepsErrorOrTheFailedRollback) {
  struct Case {
    const char* what;
    const char* rollbackCode;  // nullptr: undos are best effort
    bool undoFails;
    const char* stepCode;  // what run() is asked to report for a failed step
    std::string reported;
  };
  const Case cases[] = {
      {"step error kept", nullptr, false, nullptr, "STEP_FAILED"},
      {"step error renamed", nullptr, false, "VPN_STATE_WRITE_FAILED", "VPN_STATE_WRITE_FAILED"},
      {"best-effort undo failure dropped", nullptr, true, nullptr, "STEP_FAILED"},
      {"undo failure is the error", "VPN_ROLLBACK_FAILED", true, "VPN_STATE_WRITE_FAILED",
       "VPN_ROLLBACK_FAILED"},
      {"good rollback keeps the step error", "VPN_ROLLBACK_FAILED", false, nullptr, "STEP_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Journal j;
    auto undo = c.rollbackCode ? std::make_unique<UndoStack>(c.rollbackCode) : std::make_unique<UndoStack>();
    undo->push(j.step("a"));
    undo->push(j.step("b", c.undoFails));
    EXPECT_EQ(errorOf([&] { undo->run([] { throw Error("STEP_FAILED"); }, c.stepCode); }), c.reported);
    EXPECT_EQ(j.text, "b a ");
    undo.reset();  // rolled back once only
    EXPECT_EQ(j.text, "b a ");
  }
}

TEST(UndoStack, RunPassesTheStepsValueAndKeepsTheUndos) {
  Journal j;
  UndoStack undo("ROLLBACK_FAILED");
  undo.push(j.step("a"));
  EXPECT_EQ(undo.run([] { return 7; }), 7);
  EXPECT_EQ(j.text, "");
  EXPECT_NO_THROW(undo.rollback());
  EXPECT_EQ(j.text, "a ");
  undo.push(j.step("b", true));
  EXPECT_EQ(errorOf([&] { undo.rollback(); }), "ROLLBACK_FAILED");
}

// The caller's deadline has passed before anything fails: the undos still
// run, newest first, each under a deadline of its own; one whose program
// hangs is cut off at the limit and the older ones still run.
TEST(UndoStack, UndosGetAFreshLimitedContextOfTheirOwn) {
  using Clock = Context::Clock;
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const Context caller = Context::background().withTimeout(Clock::duration::zero());
  ASSERT_TRUE(caller.done());

  struct Seen {
    std::string name;
    bool done;
    Clock::time_point started, deadline;
  };
  std::vector<Seen> seen;
  auto look = [&seen](const std::string& name) {
    return [&seen, name](const Context& ctx) {
      seen.push_back({name, ctx.done(), Clock::now(), ctx.deadline().value_or(Clock::time_point{})});
    };
  };
  std::optional<CommandResult> hung;
  ExecRunner runner;
  {
    UndoStack undo(kLimit, "ROLLBACK_FAILED");
    undo.push(look("oldest"));
    undo.push([&](const Context& ctx) {
      hung = runner.Run(ctx, "sleep", {"600"});
      hung->check();
    });
    undo.push(look("newest"));
    EXPECT_EQ(errorOf([&] { undo.run([&] { caller.check(); }); }), "ROLLBACK_FAILED");
  }
  ASSERT_TRUE(hung.has_value());
  EXPECT_FALSE(hung->ok());  // killed at the limit, not left to run its 600 s
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "newest");
  EXPECT_EQ(seen[1].name, "oldest");
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.done);
    EXPECT_GT(s.deadline, *caller.deadline());
    EXPECT_LE(s.deadline - s.started, kLimit);
  }
  // The oldest undo's deadline counts from its own start, after the hang.
  EXPECT_GE(seen[1].deadline, seen[0].deadline + kLimit);
}

TEST(BestEffort, DropsTheStepsErrorAndSucceedsTellsIt) {
  EXPECT_NO_THROW(bestEffort([] { throw Error("X"); }));
  EXPECT_TRUE(succeeds([] {}));
  EXPECT_FALSE(succeeds([] { throw Error("X"); }));
}

// The forms for a caller that holds a lock run the step as the plain ones do
// and leave the lock as it was: held by the caller.
TEST(BestEffort, TheLockedFormsRunTheStepUnderTheCallersLock) {
  Mutex mu;
  MutexLock held(mu);
  bool ran = false;
  EXPECT_NO_THROW(bestEffort(mu, [&] {
    ran = true;
    throw Error("X");
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(succeeds(mu, [] {}));
  EXPECT_FALSE(succeeds(mu, [] { throw Error("X"); }));
  EXPECT_FALSE(mu.try_lock());
}

TEST(UndoStack, RunUnderALockRollsBackAsRunDoes) {
  SharedMutex mu;
  WriterLock held(mu);
  Journal j;
  UndoStack undo;
  undo.push(j.step("a"));
  EXPECT_EQ(undo.run(mu, [] { return 7; }), 7);
  EXPECT_EQ(j.text, "");
  EXPECT_EQ(errorOf([&] {
              undo.run(
                  mu, [] { throw Error("STEP_FAILED"); }, "RENAMED");
            }),
            "RENAMED");
  EXPECT_EQ(j.text, "a ");
  EXPECT_FALSE(mu.try_lock_shared());
}

}  // namespace
}  // namespace common
