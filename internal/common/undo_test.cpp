#include "common/undo.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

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
    const char* stepCode;      // what run() is asked to report for a failed step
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
    auto undo = c.rollbackCode ? std::make_unique<UndoStack>(c.rollbackCode)
                               : std::make_unique<UndoStack>();
    undo->push(j.step("a"));
    undo->push(j.step("b", c.undoFails));
    EXPECT_EQ(errorOf([&] { undo->run([] { throw Error("STEP_FAILED"); }, c.stepCode); }),
              c.reported);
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

TEST(BestEffort, DropsTheStepsErrorAndSucceedsTellsIt) {
  EXPECT_NO_THROW(bestEffort([] { throw Error("X"); }));
  EXPECT_TRUE(succeeds([] {}));
  EXPECT_FALSE(succeeds([] { throw Error("X"); }));
}

}  // namespace
}  // namespace common
