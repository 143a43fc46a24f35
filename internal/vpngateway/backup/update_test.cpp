/*
 * Drives the update control end to end over a real command runner and a fake systemctl, with the
 * status file and the job lock in a temporary directory. Each test sets up what the control can
 * observe, which is the status file, the state of the two units and sometimes a real file lock. It
 * then calls status, check or install and compares the encoded reply or the error code. The fake's
 * call record shows which commands went out and in what order, above all whether a start was
 * issued. That record grows through a test until it is cleared.
 */
#include "vpngateway/backup/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "support/errors.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "vpngateway/command.h"
#include "vpngateway/job_unit.h"

namespace vpngateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A std::string, so that the raw literals around it can be joined with +. It goes into each record
// putStatus writes and is expected back in the encoded replies.
const std::string kRepo = zundupdate::kRepositoryUrl;

// The update control over the fake systemctl, in a state directory of this test's own.
class UpdateControlTest : public ::testing::Test {
 public:
  // Declared first and so destroyed last: the status file, the lock file and the fake's state all
  // lie beneath it.
  testsupport::TempDir dir;
  std::string statusPath;
  std::unique_ptr<testsupport::FakeSystemd> systemd;
  // Must outlive the control, whose two callbacks reach it through the fixture.
  common::ExecRunner exec;
  std::unique_ptr<UpdateControl> control;
  // Read by the callback that install passes, at the time of the call, so a test can switch it
  // between two installs.
  bool restoreRunning = false;

  void SetUp() override {
    ::setenv("ZUND_FAKE_SYSTEMD_DIR", (dir.path() / "systemd").c_str(), 1);
    systemd = std::make_unique<testsupport::FakeSystemd>();
    std::filesystem::create_directories(dir.path() / "update");
    statusPath = (dir.path() / "update" / "status.json").string();
    // No lock table is passed, so the default /proc/locks applies and lock tests have to take real
    // kernel locks.
    control = std::make_unique<UpdateControl>(
        statusPath,
        [this](const common::Context& ctx, const std::string& p, const std::vector<std::string>& a) {
          runtimeCommand(ctx, exec, p, a);
        },
        [this](const common::Context& ctx, const std::string& unit) {
          return jobUnitRunning(ctx, exec, unit);
        });
  }

  // The members are appended straight after the repository, so they must bring their own leading
  // comma: ,"phase":"current" gives {"schema":1,"repository":"...","phase":"current"}.
  void putStatus(const std::string& members, mode_t mode = 0600) {
    testsupport::writeFile(statusPath, R"({"schema":1,"repository":")" + kRepo + "\"" + members + "}", mode);
    // A mode given at creation is cut by the umask and does not change an existing file, so it is
    // set again here to be exact.
    ASSERT_EQ(::chmod(statusPath.c_str(), mode), 0);
  }

  // A new limit for each call, so that one slow call does not eat into the time of the next.
  static common::Context ctx() { return common::Context().withTimeout(std::chrono::seconds(20)); }
  // The three actions as the dispatcher calls them once "admin.full" held.
  common::json::Value status() { return common::json::toValue(control->updateStatus(ctx())); }
  common::json::Value check() { return common::json::toValue(control->startUpdateCheck(ctx(), waitAsIs)); }
  // Stands in for the caller that lets go of its lock; there is none here. It has to call the
  // wait, because the start command is issued inside it.
  static void waitAsIs(const std::function<void()>& wait) { wait(); }
  common::json::Value install(bool confirm) {
    return common::json::toValue(control->startUpdate(ctx(), confirm, [this] { return restoreRunning; }));
  }
  static std::string failure(const std::function<void()>& action) { return testsupport::codeOf(action); }
  // Leaves out the is-active and reset-failed calls, so a test can say that nothing was started
  // although the units were queried.
  std::vector<std::string> starts() const { return systemd->calls("systemctl start"); }
};

// A missing file is an answer, not an error. Both units are asked even when the first is not
// running, the install's first.
TEST_F(UpdateControlTest, NoStatusFileAndNoUnitIsIdle) {
  EXPECT_EQ(common::json::encodeValue(status()),
            R"({"schema":1,"phase":"idle","repository":")" + kRepo + R"(","running":false})");
  EXPECT_THAT(systemd->calls(), ElementsAre("systemctl is-active zund-vpn-update.service",
                                            "systemctl is-active zund-vpn-update-check.service"));
}

// Check and install both begin with the status, so a file that is refused stops them before any
// start.
TEST_F(UpdateControlTest, UntrustedOrInvalidStatusFailsEveryAction) {
  struct Case {
    const char* name;
    std::function<void(UpdateControlTest&)> prepare;
  };
  const Case cases[] = {
      {"mode 0644", [](UpdateControlTest& t) { t.putStatus(R"(,"phase":"current")", 0644); }},
      {"another owner",
       [](UpdateControlTest& t) {
         t.putStatus(R"(,"phase":"current")");
         // Needs the right to give files away. Without it the assertion fails the test, but
         // returns only from this lambda, and the loop goes on.
         ASSERT_EQ(::chown(t.statusPath.c_str(), ::geteuid() + 1000, ::getegid()), 0);
       }},
      {"unknown phase", [](UpdateControlTest& t) { t.putStatus(R"(,"phase":"installing")"); }},
      {"installed version with a letter first",
       [](UpdateControlTest& t) { t.putStatus(R"(,"phase":"current","installed_version":"v1")"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing over the file would keep the owner an earlier case gave it. On the first pass there
    // is nothing to remove, which is no error.
    std::filesystem::remove(statusPath);
    c.prepare(*this);
    EXPECT_EQ(failure([&] { status(); }), "UPDATE_STATE_INVALID");
    EXPECT_EQ(failure([&] { check(); }), "UPDATE_STATE_INVALID");
    EXPECT_EQ(failure([&] { install(true); }), "UPDATE_STATE_INVALID");
  }
  // The calls are not cleared between cases, so this covers all of them at once.
  EXPECT_THAT(starts(), IsEmpty());
}

// systemd shows a one-shot unit "activating" for as long as its job runs.
TEST_F(UpdateControlTest, RunningCheckUnitShowsCheckingAndBlocksAnInstall) {
  // An ended job's record with an end time and an error, so the reply shows that a live unit
  // clears both.
  putStatus(R"(,"phase":"failed","finished_at":"2025-01-01T00:00:00Z","error":"UPDATE_APT_FAILED")");
  systemd->setState(kUpdateCheckUnit, "activating");
  common::json::Value v = status();
  EXPECT_EQ(v["phase"], "checking");
  EXPECT_EQ(v["running"], true);
  EXPECT_FALSE(v.contains("finished_at"));
  EXPECT_FALSE(v.contains("error"));
  // An install is refused for either job: it looks at the running flag, not at the phase, which is
  // "checking" here.
  EXPECT_EQ(failure([&] { install(true); }), "UPDATE_IN_PROGRESS");
  EXPECT_THAT(starts(), IsEmpty());
}

TEST_F(UpdateControlTest, RunningUpdateUnitWinsOverTheCheckUnit) {
  putStatus(R"(,"phase":"checking")");
  systemd->setState(kUpdateUnit, "activating");
  systemd->setState(kUpdateCheckUnit, "activating");
  common::json::Value v = status();
  EXPECT_EQ(v["phase"], "running");
  EXPECT_EQ(v["running"], true);
  // A check is not started while an install runs, and that is no error.
  EXPECT_EQ(check()["phase"], "running");
  EXPECT_THAT(starts(), IsEmpty());
}

// Every state in which systemd still has the install's job under way
// counts as a running install; a unit that has ended, or a systemctl that
// gives no answer, does not.
TEST_F(UpdateControlTest, UnitStatesOfARunningJob) {
  struct Case {
    const char* state;  // empty: is-active fails without an answer
    bool running;
  };
  const Case cases[] = {
      {"activating", true}, {"deactivating", true}, {"reloading", true}, {"active", true},
      {"inactive", false},  {"failed", false},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    putStatus(R"(,"phase":"current","installed_version":"0.1.0~zund19")");
    // A failure set for the unit would otherwise carry over into the next case.
    systemd->clearFailure("is-active", kUpdateUnit);
    if (*c.state == '\0') {
      // The query itself fails, which reads as not running; the phase then comes from the file
      // unchanged.
      systemd->failVerb("is-active", kUpdateUnit, 1, "System has not been booted with systemd.");
    } else {
      systemd->setState(kUpdateUnit, c.state);
    }
    const common::json::Value v = status();
    EXPECT_EQ(v["running"], c.running);
    EXPECT_EQ(v["phase"], c.running ? "running" : "current");
    // Drops the starts of earlier cases, so the checks below count only this one's.
    systemd->clearCalls();
    if (c.running) {
      EXPECT_EQ(failure([&] { install(true); }), "UPDATE_IN_PROGRESS");
      EXPECT_THAT(starts(), IsEmpty());
    } else {
      EXPECT_EQ(install(true)["running"], true);
      EXPECT_THAT(starts(), ElementsAre("systemctl start --no-block zund-vpn-update.service"));
    }
  }
}

// An install started while one runs would run the updater twice: the job
// the first start set going keeps every further install and check back
// for as long as it runs, before the updater has taken its lock.
TEST_F(UpdateControlTest, AnInstallUnderWayIsStartedOnce) {
  // The job loops until this file exists, so the test and not the clock decides how long it runs.
  const std::filesystem::path release = dir.path() / "release";
  systemd->setExec(kUpdateUnit, "#!/bin/sh\nwhile [ ! -e " + release.string() + " ]; do sleep 0.02; done\n");
  putStatus(R"(,"phase":"current","installed_version":"0.1.0~zund19")");
  // Returns although the job cannot end yet, because the start does not wait. A waiting start
  // would hang here until the context ran out.
  EXPECT_EQ(install(true)["running"], true);
  // The file still says "current" and no lock is held, so the unit's state alone refuses this
  // install and turns the check below into a plain status reply.
  EXPECT_EQ(failure([&] { install(true); }), "UPDATE_IN_PROGRESS");
  EXPECT_EQ(check()["phase"], "running");
  EXPECT_THAT(starts(), ElementsAre("systemctl start --no-block zund-vpn-update.service"));
  testsupport::writeFile(release, "");
  // The job ends in its own time after the release, so the state is polled before the status is
  // asked.
  EXPECT_TRUE(testsupport::waitUntil([&] { return systemd->storedState(kUpdateUnit) == "inactive"; },
                                     testsupport::Duration(60'000)));
  EXPECT_EQ(status()["running"], false);
}

// A "running" record counts only while a job backs it: its unit active, or
// the job holding its lock. One that a killed job left reads as interrupted
// and keeps neither a check nor an install back.
TEST_F(UpdateControlTest, RunningLeftByAKilledJobReadsAsInterrupted) {
  const std::string record =
      R"(,"phase":"running","installed_version":"0.1.0~zund18","started_at":"2025-01-01T00:00:00Z")";
  // Has to be the path the control probes, beside the status file; with another name the held case
  // would read as interrupted.
  const std::string lockPath = (dir.path() / "update" / "job.lock").string();
  struct Case {
    const char* name;
    bool lockHeld;
    std::string want;
  };
  const Case cases[] = {
      {"a job holds its lock while its unit is not yet active", true,
       R"({"schema":1,"phase":"running","repository":")" + kRepo +
           R"(","installed_version":"0.1.0~zund18","started_at":"2025-01-01T00:00:00Z","running":true})"},
      {"no unit and no lock: a job that died", false,
       R"({"schema":1,"phase":"failed","repository":")" + kRepo +
           R"(","installed_version":"0.1.0~zund18","started_at":"2025-01-01T00:00:00Z",)"
           R"("error":"UPDATE_INTERRUPTED","running":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putStatus(record);
    // Created in both cases, so the second probes a lock file that exists but is not locked.
    // Closing the descriptor at the end of each pass also drops the lock.
    common::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (c.lockHeld) {
      // A shared lock is enough to count as held.
      ASSERT_EQ(::flock(lock.get(), LOCK_SH | LOCK_NB), 0);
    }
    // With the lock held, the record comes back as written. Without it, the second read still says
    // "running", so the phase turns to "failed" with the error added, while version and start time
    // stay.
    EXPECT_EQ(common::json::encodeValue(status()), c.want);
    systemd->clearCalls();
    if (c.lockHeld) {
      EXPECT_EQ(failure([&] { install(true); }), "UPDATE_IN_PROGRESS");
      EXPECT_THAT(starts(), IsEmpty());
    } else {
      EXPECT_EQ(install(true)["running"], true);
      EXPECT_THAT(starts(), ElementsAre("systemctl start --no-block zund-vpn-update.service"));
      exec.Run(common::Context(), "systemctl", {"stop", kUpdateUnit});
    }
    // The probe took no lock: a job starting now gets its own at once.
    if (!c.lockHeld) {
      // A separate open conflicts with a lock held through another descriptor even within one
      // process, and the non-blocking flag turns that conflict into a failure instead of a wait.
      common::UniqueFd other(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
      EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
  }
}

TEST_F(UpdateControlTest, CheckingLeftInTheFileResetsAndStartsTheCheckAndRereads) {
  // Unlike "running", a "checking" record that nothing backs is returned as it stands, with
  // running false, so it does not hold a new check back.
  putStatus(R"(,"phase":"checking")");
  // The check job rewrites the status file as the updater would, then ends.
  const std::string written = R"({"schema":1,"phase":"available","repository":")" + kRepo +
                              R"(","installed_version":"0.1.0~zund19","candidate_version":"0.1.0~zund20"})";
  // Writes beside the file and renames over it, so a reader sees the old record or the whole new
  // one. The mode is set before the rename because a file of mode 0644 is refused.
  systemd->setExec(kUpdateCheckUnit, "#!/bin/sh\nprintf '%s' '" + written + "' > " + statusPath +
                                         ".tmp && chmod 600 " + statusPath + ".tmp && mv " + statusPath +
                                         ".tmp " + statusPath + "\n");
  common::json::Value v = check();
  // Cuts the closing brace off the written record to append the running flag, which the reply
  // encodes last.
  EXPECT_EQ(common::json::encodeValue(v), written.substr(0, written.size() - 1) + R"(,"running":false})");
  // Two queries for the first view, the reset, the start, then two for the view read again. The
  // start has no --no-block, so it returns after the job and the second view holds the job's
  // result.
  EXPECT_THAT(systemd->calls(), ElementsAre("systemctl is-active zund-vpn-update.service",
                                            "systemctl is-active zund-vpn-update-check.service",
                                            "systemctl reset-failed zund-vpn-update-check.service",
                                            "systemctl start zund-vpn-update-check.service",
                                            "systemctl is-active zund-vpn-update.service",
                                            "systemctl is-active zund-vpn-update-check.service"));
}

// With no status file and idle units both actions get as far as their start, and each reports its
// own code instead of the general one for a failed command.
TEST_F(UpdateControlTest, FailedStartsHaveTheirCodes) {
  systemd->failVerb("start", kUpdateCheckUnit, 1, "Job failed.");
  systemd->failVerb("start", kUpdateUnit, 1, "Job failed.");
  EXPECT_EQ(failure([&] { check(); }), "UPDATE_CHECK_START_FAILED");
  EXPECT_EQ(failure([&] { install(true); }), "UPDATE_START_FAILED");
}

TEST_F(UpdateControlTest, CheckThatOutlivesTheContextFails) {
  systemd->setExec(kUpdateCheckUnit, "#!/bin/sh\nsleep 30\n");
  try {
    // Called directly because check() brings a context of 20 seconds. Here 300 milliseconds run
    // out long before the job's 30 seconds, and the cut-off wait counts as a failed start.
    control->startUpdateCheck(common::Context().withTimeout(std::chrono::milliseconds(300)), waitAsIs);
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "UPDATE_CHECK_START_FAILED");
  }
  systemd->setExec(kUpdateCheckUnit, "#!/bin/sh\nexit 0\n");
  // Uses a new context, since the one above has run out.
  exec.Run(common::Context(), "systemctl", {"stop", kUpdateCheckUnit});
}

// All three reasons to refuse hold at first and are taken away one by one, so each code shows
// which test comes next: restore, confirmation, then the status file.
TEST_F(UpdateControlTest, InstallRefusalsComeInTheirOrder) {
  restoreRunning = true;
  putStatus(R"(,"phase":"idle")", 0644);  // also untrusted: the restore test comes first
  EXPECT_EQ(failure([&] { install(false); }), "RESTORE_RUNNING");
  restoreRunning = false;
  EXPECT_EQ(failure([&] { install(false); }), "UPDATE_CONFIRMATION_REQUIRED");
  EXPECT_EQ(failure([&] { install(true); }), "UPDATE_STATE_INVALID");
  EXPECT_THAT(starts(), IsEmpty());
}

// The reply is built from the view read before the start, not from a second read. The old end time
// and error are cleared, but the start time is still the file's.
TEST_F(UpdateControlTest, SuccessfulInstallRepliesRunningWhateverTheFileSays) {
  putStatus(R"(,"phase":"failed","installed_version":"0.1.0~zund19","started_at":"2025-01-01T00:00:00Z",)"
            R"("finished_at":"2025-01-01T00:01:00Z","error":"UPDATE_APT_FAILED")");
  EXPECT_EQ(
      common::json::encodeValue(install(true)),
      R"({"schema":1,"phase":"running","repository":")" + kRepo +
          R"(","installed_version":"0.1.0~zund19","started_at":"2025-01-01T00:00:00Z","running":true})");
  EXPECT_THAT(starts(), ElementsAre("systemctl start --no-block zund-vpn-update.service"));
}

// Who may run them, and names of the family no action has, are the
// dispatcher's: runtime_service_test.cpp.

}  // namespace
}  // namespace vpngateway
