/*
 * Tests the small text helpers of the updater and then whole check and install jobs, down to the
 * bytes of the status file. The helper tests are mostly tables of inputs, each run under its name
 * or text as a trace. The job tests share a fixture that replaces the command runner and the
 * clock: a test scripts the commands it expects, runs the job through runJob, then compares the
 * returned code and the stored record. Expectations have to be scripted before the job runs. Rows
 * of a job table reuse one fixture, so the status file and the clock carry over from row to row.
 */
#include "zundupdate/updater.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"
#include "zundupdate/status.h"

namespace zundupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FakeRunner;

TEST(CommandEnvironment, ReplacesExactNamesOnlyAndKeepsTheOrder) {
  // The near misses mark the limits of the match. LANGX, LC_MESSAGES and the lower-case lang
  // survive because the whole name must match in its exact case, and X=LANG=C survives because a
  // name ends at the first equals sign. The bare LANG, which has no equals sign at all, is dropped
  // too.
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin",
                                        "LANG=ru_RU.UTF-8",
                                        "LANGX=kept",
                                        "LC_ALL=ru_RU.UTF-8",
                                        "LANGUAGE=ru:en",
                                        "LC_MESSAGES=ru_RU.UTF-8",
                                        "DEBIAN_FRONTEND=dialog",
                                        "lang=lower",
                                        "NEEDRESTART_MODE=a",
                                        "LANG",
                                        "HOME=/root",
                                        "X=LANG=C"};
  EXPECT_THAT(commandEnvironment(env),
              ElementsAre("PATH=/usr/sbin:/usr/bin", "LANGX=kept", "LC_MESSAGES=ru_RU.UTF-8", "lang=lower",
                          "HOME=/root", "X=LANG=C", "LC_ALL=C", "LANG=C", "LANGUAGE=C",
                          "DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_MODE=l"));
  // The five fixed settings do not depend on anything inherited: an empty environment still gets
  // all of them, in the same order.
  EXPECT_THAT(commandEnvironment({}), ElementsAre("LC_ALL=C", "LANG=C", "LANGUAGE=C",
                                                  "DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_MODE=l"));
}

TEST(Command, RunsWithTheCleanedEnvironment) {
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::setenv("LANGUAGE_EXTRA", "kept", 1);
  // The shell prints what it really received. LANG was set to a Russian locale in this process and
  // must arrive as C, while LANGUAGE_EXTRA, which only begins with a replaced name, must arrive
  // unchanged.
  auto r = command(common::Context::background(), "sh",
                   {"-c", "echo \"$LANG $LC_ALL $LANGUAGE_EXTRA $DEBIAN_FRONTEND\""});
  ::unsetenv("LANG");
  ::unsetenv("LANGUAGE_EXTRA");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "C C kept noninteractive\n");
  // Standard output and standard error land in one string in the order written, and that output is
  // kept although exit code 3 makes the result an error. The jobs need this, since the text of a
  // failed command decides its error code.
  auto failed = command(common::Context::background(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "out\nerr\n");
}

// Upgrade from zund18 to zund19, used as the standard case by the job tests. The version table
// repeats both versions, so a parser that looked for versions anywhere instead of at the two
// labels could pick the wrong one.
const std::string kPolicy =
    "zund-vpn-server:\n"
    "  Installed: 0.1.0~zund18\n"
    "  Candidate: 0.1.0~zund19\n"
    "  Version table:\n"
    "     0.1.0~zund19 500\n"
    "        500 file:/srv/repo ./ Packages\n"
    " *** 0.1.0~zund18 100\n"
    "        100 /var/lib/dpkg/status\n";

// Inserts both values as they are, without checks or quoting, so that rows can put "(none)",
// blanks or extra options where a version belongs.
std::string policyOf(const std::string& installed, const std::string& candidate) {
  return "zund-vpn-server:\n  Installed: " + installed + "\n  Candidate: " + candidate + "\n";
}

TEST(ParsePolicy, Outputs) {
  struct Case {
    const char* name;
    std::string output;
    bool valid;
    // Left empty in refused rows, where parsePolicy throws before they are compared.
    std::string installed, candidate;
  };
  // Taking the last line of each label must not allow a fallback: when a good Candidate line is
  // followed by a bad one, the whole output is refused. Labels must match exactly, so neither
  // "candidate: 2.0" nor "Candidate : 3.0" replaces 1.1. The long row is one digit plus 128
  // letters, 129 characters in all. The NUL row passes the length 5 explicitly, because a string
  // built from the bare literal would end at the NUL and leave the valid version 1.1.
  const Case cases[] = {
      {"apt-cache's own output", kPolicy, true, "0.1.0~zund18", "0.1.0~zund19"},
      {"two Candidate lines: the last wins", kPolicy + "  Candidate: 0.2.0\n", true, "0.1.0~zund18", "0.2.0"},
      {"epochs keep their colon", policyOf("1:2.0-1", "2:0.1"), true, "1:2.0-1", "2:0.1"},
      {"CR line ends are trimmed", "  Installed: 1.0\r\n  Candidate: 1.1\r\n", true, "1.0", "1.1"},
      {"not installed", policyOf("(none)", "0.1.0"), false, "", ""},
      {"no candidate", policyOf("0.1.0", "(none)"), false, "", ""},
      {"no Candidate line", "zund-vpn-server:\n  Installed: 0.1.0\n", false, "", ""},
      {"no Installed line", "  Candidate: 0.1.0\n", false, "", ""},
      {"empty output", "", false, "", ""},
      {"package unknown to APT", "N: Unable to locate package zund-vpn-server\n", false, "", ""},
      {"name not exact", policyOf("1.0", "1.1") + "  candidate: 2.0\n Candidate : 3.0\n", true, "1.0", "1.1"},
      {"an option after the version", policyOf("1.0", "1.1 -o APT::Get::AllowUnauthenticated=1"), false, "",
       ""},
      {"an option as the version", policyOf("1.0", "--allow-unauthenticated"), false, "", ""},
      {"a second package spec", policyOf("1.0", "1.1 other-package"), false, "", ""},
      {"a later hostile line replaces a good one", kPolicy + "Candidate: 1.0;reboot\n", false, "", ""},
      {"129 characters", policyOf("1.0", "1" + std::string(128, 'a')), false, "", ""},
      {"a NUL inside", policyOf("1.0", std::string("1.1\0x", 5)), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways out check the valid flag, so a bad output that parses fails the test just as a
    // good output that throws does.
    try {
      PolicyVersions v = parsePolicy(c.output);
      EXPECT_TRUE(c.valid);
      EXPECT_EQ(v.installed, c.installed);
      EXPECT_EQ(v.candidate, c.candidate);
    } catch (const common::Error& e) {
      EXPECT_FALSE(c.valid);
      EXPECT_STREQ(e.what(), "UPDATE_CANDIDATE_INVALID");
    }
  }
}

TEST(AptFailureCode, LockMessagesInAnyCase) {
  const std::string fallback = "UPDATE_INSTALL_FAILED";
  struct Case {
    std::string output;
    std::string code;
  };
  // The busy rows cover three different wordings, with the case changed in two of them. "E: Could
  // not get" stops before the lock is mentioned and must give the fallback, so half a message is
  // not enough.
  const Case cases[] = {
      {"E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)\n"
       "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?\n",
       "UPDATE_PACKAGE_MANAGER_BUSY"},
      {"E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)",
       "UPDATE_PACKAGE_MANAGER_BUSY"},
      {"E: UNABLE TO LOCK THE ADMINISTRATION DIRECTORY (/var/lib/dpkg/), are you root?",
       "UPDATE_PACKAGE_MANAGER_BUSY"},
      {"e: unable to acquire the DPKG frontend lock", "UPDATE_PACKAGE_MANAGER_BUSY"},
      {"E: Version '9.9' for 'zund-vpn-server' was not found", fallback},
      {"E: Could not get", fallback},
      {"", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(aptFailureCode(c.output, fallback), c.code);
  }
}

TEST(DeclaresTrusted, SourceTexts) {
  // Ends with a newline, so text appended by the rows starts a line of its own and is read as a
  // new field.
  const std::string signedSource =
      "Types: deb\nURIs: https://packages.zund-vpn.net/zund/development\nSuites: stable\n"
      "Components: main\nSigned-By: /usr/share/keyrings/zund-vpn.gpg\n";
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
  };
  // What counts is the position of the word, not its presence. In deb822 text it must be the field
  // name at the start of a line, with blanks around it and any letter case allowed, so a comment
  // or the value of X-Note does not count. In a one-line source it must be an option inside the
  // brackets, so the path /srv/trusted does not count.
  const Case cases[] = {
      {"signed deb822", signedSource, false},
      {"Trusted: yes", signedSource + "Trusted: yes\n", true},
      {"Trusted: no is refused too", signedSource + "Trusted: no\n", true},
      {"field name in another case, blank before the colon", signedSource + "  TRUSTED : yes\n", true},
      {"in a second stanza", signedSource + "\nTypes: deb\nURIs: file:/x\nSuites: ./\ntrusted: yes\n", true},
      {"commented out", signedSource + "# Trusted: yes\n", false},
      {"a value mentioning it", signedSource + "X-Note: trusted: yes\n", false},
      {"one-line option", "deb [trusted=yes] file:/srv/repo ./\n", true},
      {"one-line option among others", "deb [arch=amd64 Trusted=yes signed-by=/k.gpg] file:/srv ./\n", true},
      {"one-line signed", "deb [signed-by=/usr/share/keyrings/k.gpg] file:/srv/trusted ./\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declaresTrusted(c.text), c.trusted);
  }
}

// The jobs against a scripted package manager and a stepping clock: each
// time asked for is one second after the last.
class JobTest : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  FakeRunner runner;
  System sys;
  Status status;
  // Number of clock readings so far. It is never reset within a test, so a test that runs several
  // jobs must work out its expected times from it.
  int ticks = 0;

  void SetUp() override {
    sys.statePath = (dir.path() / "state" / "status.json").string();
    sys.sourcePath = dir.write("zund-vpn.sources", "Types: deb\nURIs: file:/srv\nSuites: ./\n").string();
    fs::create_directory(dir.path() / "state");
    // Sets mode 0700 explicitly, whatever the umask left. The status write is refused when the
    // directory is writable by the group, which FailedFinalWriteLeavesTheFirstRecord relies on.
    fs::permissions(dir.path() / "state", fs::perms::owner_all);
    // Forwards to the fixture's runner at call time, so expectations added after SetUp are still
    // seen.
    sys.runner = [this](const common::Context& ctx, const std::string& p, const std::vector<std::string>& a) {
      return runner.Run(ctx, p, a);
    };
    sys.clock = [this] {
      return common::SysTime(std::chrono::seconds(1767225600 + ticks++));  // 2026-01-01T00:00:00Z
    };
  }

  // Puts the options common to apt-get and apt-cache before the given tail. The first two confine
  // APT to the test's source file: sourcelist names it and the dash for sourceparts shuts out the
  // directory of further sources. Error-Mode=any makes a refresh fail on any download error
  // instead of carrying on with old lists.
  std::vector<std::string> apt(std::vector<std::string> tail, bool install) const {
    std::vector<std::string> args = {"-o", "Dir::Etc::sourcelist=" + sys.sourcePath,
                                     "-o", "Dir::Etc::sourceparts=-",
                                     "-o", "Acquire::Languages=none",
                                     "-o", "APT::Update::Error-Mode=any"};
    // Only installs wait for a held lock. 300 seconds is what a job passes when the test leaves
    // lockTimeout alone, and the option belongs between the common ones and the tail.
    if (install) args.insert(args.end(), {"-o", "DPkg::Lock::Timeout=300"});
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }
  // List-Cleanup=0 matters because APT sees just one source here: with cleanup on, it would delete
  // the downloaded lists of the system's other sources as obsolete.
  FakeRunner::Reply& expectUpdate(bool install) {
    return runner.expect("apt-get", apt({"-o", "APT::Get::List-Cleanup=0", "update"}, install));
  }
  FakeRunner::Reply& expectPolicy(bool install) {
    return runner.expect("apt-cache", apt({"policy", "zund-vpn-server"}, install));
  }
  // The candidate comes first, so success means it is newer than the installed version. Scripting
  // fails(1) on this reply therefore means "not newer" and is an answer, not an error of the job.
  FakeRunner::Reply& expectCompare(const std::string& candidate, const std::string& installed) {
    return runner.expect("dpkg", {"--compare-versions", candidate, "gt", installed});
  }
  // The version is pinned with an equals sign, so APT installs the version that was parsed and
  // compared or fails. The other options keep locally changed configuration files, refuse any plan
  // that removes packages, and do not install the package where it is absent.
  FakeRunner::Reply& expectInstall(const std::string& candidate) {
    return runner.expect(
        "apt-get", apt({"-o", "Dpkg::Options::=--force-confold", "--no-install-recommends", "--no-remove",
                        "--only-upgrade", "-y", "install", "zund-vpn-server=" + candidate},
                       true));
  }
  // Asked after the install, so that success rests on dpkg's own record and not only on the exit
  // code of apt-get.
  FakeRunner::Reply& expectReadBack() {
    return runner.expect("dpkg-query", {"-W", "-f=${Version}", "zund-vpn-server"});
  }
  // dpkg's state of the package.
  void expectState(const std::string& state = "installed") {
    // An install job asks this before upgrading and again after the read-back, so a full install
    // script needs two of these calls, and a third when a repair was tried in between.
    runner.expect("dpkg-query", {"-W", "-f=${db:Status-Status}", "zund-vpn-server"}).output(state);
  }
  // Expected only in install jobs, when the first state is not "installed". Its own result does
  // not decide anything: the rows where it fails still go on to ask for the state again.
  FakeRunner::Reply& expectConfigurePending() { return runner.expect("dpkg", {"--configure", "-a"}); }

  // Runs the job; its error code, or "" on success.
  std::string runJob(bool install) {
    try {
      if (install) {
        sys.Apply(common::Context::background(), status);
      } else {
        sys.Check(common::Context::background(), status);
      }
      return "";
    } catch (const common::Error& e) {
      return e.what();
    }
  }
  // Returns the raw text, so comparisons also pin the key order and the absence of empty fields.
  std::string file() const { return testsupport::readFile(sys.statePath); }
};

// Carries no commas of its own; the literals around it in the expected records supply them.
const std::string kRepoJSON = std::string(R"("repository":")") + kRepositoryUrl + "\"";

TEST_F(JobTest, CheckFindsANewerVersion) {
  expectUpdate(false).output("Get:1 file:/srv ./ InRelease\n");
  expectPolicy(false).output(kPolicy);
  expectState();
  expectCompare("0.1.0~zund19", "0.1.0~zund18");
  EXPECT_EQ(runJob(false), "");
  runner.verify();
  // The two times are one second apart because the job reads the clock exactly twice, once at the
  // start and once at the end: ticks 0 and 1 give 00:00:00 and 00:00:01.
  EXPECT_EQ(file(), R"({"schema":1,"phase":"available",)" + kRepoJSON +
                        R"(,"installed_version":"0.1.0~zund18","candidate_version":"0.1.0~zund19",)"
                        R"("started_at":"2026-01-01T00:00:00Z","finished_at":"2026-01-01T00:00:01Z"})");
  EXPECT_EQ(status.phase, "available");
  struct stat st {};
  ASSERT_EQ(::stat(sys.statePath.c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the check demands exactly read and
  // write for the owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(JobTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::function<void(JobTest&)> script;
    std::string error;
    std::string phase;
  };
  // Equal versions script no comparison, because the job settles them without asking dpkg. The
  // state is asked even then, since a half-configured package can already show the new version.
  // The lock row gives the repository code here, while the same kind of message during an install
  // gives the busy code.
  const Case cases[] = {
      {"equal versions: current without comparing",
       [](JobTest& t) {
         t.expectUpdate(false);
         t.expectPolicy(false).output(policyOf("0.1.0", "0.1.0"));
         t.expectState();
       },
       "", "current"},
      {"older candidate: current",
       [](JobTest& t) {
         t.expectUpdate(false);
         t.expectPolicy(false).output(policyOf("0.2.0", "0.1.0"));
         t.expectState();
         t.expectCompare("0.1.0", "0.2.0").fails(1);
       },
       "", "current"},
      // An upgrade whose configuration failed or was killed: apt's versions
      // look current, dpkg's state says otherwise.
      {"the package half-configured",
       [](JobTest& t) {
         t.expectUpdate(false);
         t.expectPolicy(false).output(policyOf("0.1.0", "0.1.0"));
         t.expectState("half-configured");
       },
       "UPDATE_PACKAGE_INCOMPLETE", "failed"},
      {"the package half-installed",
       [](JobTest& t) {
         t.expectUpdate(false);
         t.expectPolicy(false).output(policyOf("0.1.0", "0.2.0"));
         t.expectState("half-installed");
       },
       "UPDATE_PACKAGE_INCOMPLETE", "failed"},
      {"a held lock is no reason to wait in a check",
       [](JobTest& t) {
         t.expectUpdate(false).fails(100, "E: Could not get lock /var/lib/apt/lists/lock\n");
       },
       "UPDATE_REPOSITORY_UNAVAILABLE", "failed"},
      {"policy query fails",
       [](JobTest& t) {
         t.expectUpdate(false);
         t.expectPolicy(false).fails(100);
       },
       "UPDATE_REPOSITORY_UNAVAILABLE", "failed"},
      {"no candidate",
       [](JobTest& t) {
         t.expectUpdate(false);
         t.expectPolicy(false).output(policyOf("0.1.0", "(none)"));
       },
       "UPDATE_CANDIDATE_INVALID", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*this);
    // The code thrown to the caller and the code stored in the record must be the same, so each
    // row has one error field for both.
    EXPECT_EQ(runJob(false), c.error);
    runner.verify();
    Status stored = sys.Status();
    EXPECT_EQ(stored.phase, c.phase);
    EXPECT_EQ(stored.error, c.error);
    EXPECT_FALSE(stored.finished_at.empty());
  }
}

TEST_F(JobTest, InstallUpgradesAndReadsBack) {
  expectUpdate(true);
  expectPolicy(true).output(kPolicy);
  expectState();
  expectCompare("0.1.0~zund19", "0.1.0~zund18");
  expectInstall("0.1.0~zund19").output("Setting up zund-vpn-server (0.1.0~zund19) ...\n");
  // The blank and the newline around the version must be trimmed before it is compared with the
  // candidate; otherwise this good install would end as UPDATE_READBACK_FAILED.
  expectReadBack().output(" 0.1.0~zund19\n");
  expectState();
  EXPECT_EQ(runJob(true), "");
  runner.verify();
  // installed_version has moved from zund18 to zund19, which happens only once the install has
  // been confirmed.
  EXPECT_EQ(file(), R"({"schema":1,"phase":"complete",)" + kRepoJSON +
                        R"(,"installed_version":"0.1.0~zund19","candidate_version":"0.1.0~zund19",)"
                        R"("started_at":"2026-01-01T00:00:00Z","finished_at":"2026-01-01T00:00:01Z"})");
}

TEST_F(JobTest, InstallOutcomes) {
  const std::string busy =
      "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 9 (apt-get)\n";
  struct Case {
    const char* name;
    std::function<void(JobTest&)> script;
    std::string error;
    std::string phase;
    // Shows how far a failed job came. It is empty when the job stopped before the policy output
    // was parsed, and stays at the old version when the upgrade, the read-back or the final state
    // check failed.
    std::string installed;  // recorded in the final file
  };
  // The steps shared by the rows that fail during or after the install: refresh, policy, a healthy
  // state and a comparison that finds zund19 newer.
  auto upToInstall = [](JobTest& t) {
    t.expectUpdate(true);
    t.expectPolicy(true).output(kPolicy);
    t.expectState();
    t.expectCompare("0.1.0~zund19", "0.1.0~zund18");
  };
  const Case cases[] = {
      {"equal versions: current, nothing installed",
       [](JobTest& t) {
         t.expectUpdate(true);
         t.expectPolicy(true).output(policyOf("0.1.0", "0.1.0"));
         t.expectState();
       },
       "", "current", "0.1.0"},
      {"older candidate: current, nothing installed",
       [](JobTest& t) {
         t.expectUpdate(true);
         t.expectPolicy(true).output(policyOf("0.2.0", "0.1.0"));
         t.expectState();
         t.expectCompare("0.1.0", "0.2.0").fails(1);
       },
       "", "current", "0.2.0"},
      // What an interrupted or failed upgrade left is finished first.
      {"half-configured, finished by dpkg --configure -a: current",
       [](JobTest& t) {
         t.expectUpdate(true);
         t.expectPolicy(true).output(policyOf("0.1.0", "0.1.0"));
         t.expectState("half-configured");
         t.expectConfigurePending();
         // The state now reads "installed" and the versions are equal, so the repair alone was
         // enough and no apt-get install is scripted.
         t.expectState();
       },
       "", "current", "0.1.0"},
      {"half-installed: installed again at its own version",
       [](JobTest& t) {
         t.expectUpdate(true);
         t.expectPolicy(true).output(policyOf("0.1.0", "0.1.0"));
         t.expectState("half-installed");
         t.expectConfigurePending().fails(1, "dpkg: error processing package zund-vpn-server\n");
         t.expectState("half-installed");
         // The versions are equal, yet the install runs, because the package is still incomplete
         // after the repair. It uses the candidate, here the same 0.1.0, and ends as "complete"
         // rather than "current".
         t.expectInstall("0.1.0");
         t.expectReadBack().output("0.1.0");
         t.expectState();
       },
       "", "complete", "0.1.0"},
      {"half-configured before and after the install",
       [](JobTest& t) {
         t.expectUpdate(true);
         t.expectPolicy(true).output(kPolicy);
         t.expectState("half-configured");
         t.expectConfigurePending().fails(1);
         t.expectState("half-configured");
         t.expectCompare("0.1.0~zund19", "0.1.0~zund18");
         t.expectInstall("0.1.0~zund19");
         t.expectReadBack().output("0.1.0~zund19");
         // apt-get succeeded and the version matches, but the last state query still fails the
         // job. The record keeps zund18, since the new version was never confirmed as fully
         // installed.
         t.expectState("half-configured");
       },
       "UPDATE_PACKAGE_INCOMPLETE", "failed", "0.1.0~zund18"},
      {"refresh finds the lock held", [&](JobTest& t) { t.expectUpdate(true).fails(100, busy); },
       "UPDATE_PACKAGE_MANAGER_BUSY", "failed", ""},
      {"refresh fails otherwise",
       [](JobTest& t) { t.expectUpdate(true).fails(100, "E: The repository is not signed.\n"); },
       "UPDATE_REPOSITORY_UNAVAILABLE", "failed", ""},
      {"policy query fails even with a lock message",
       [&](JobTest& t) {
         t.expectUpdate(true);
         // The lock text is looked at only when apt-get fails. From apt-cache the same text keeps
         // the repository code.
         t.expectPolicy(true).fails(100, busy);
       },
       "UPDATE_REPOSITORY_UNAVAILABLE", "failed", ""},
      {"a hostile candidate never reaches apt-get",
       [](JobTest& t) {
         t.expectUpdate(true);
         t.expectPolicy(true).output(policyOf("0.1.0", "0.2 --allow-downgrades"));
       },
       "UPDATE_CANDIDATE_INVALID", "failed", ""},
      {"upgrade finds the lock held",
       [&](JobTest& t) {
         upToInstall(t);
         t.expectInstall("0.1.0~zund19").fails(100, busy);
       },
       "UPDATE_PACKAGE_MANAGER_BUSY", "failed", "0.1.0~zund18"},
      {"upgrade fails otherwise",
       [&](JobTest& t) {
         upToInstall(t);
         t.expectInstall("0.1.0~zund19")
             .fails(100, "E: Sub-process /usr/bin/dpkg returned an error code (1)\n");
       },
       "UPDATE_INSTALL_FAILED", "failed", "0.1.0~zund18"},
      {"read-back shows another version",
       [&](JobTest& t) {
         upToInstall(t);
         t.expectInstall("0.1.0~zund19");
         // apt-get reported success, but dpkg still names the old version, so the install must not
         // count as done.
         t.expectReadBack().output("0.1.0~zund18");
       },
       "UPDATE_READBACK_FAILED", "failed", "0.1.0~zund18"},
      {"read-back query fails",
       [&](JobTest& t) {
         upToInstall(t);
         t.expectInstall("0.1.0~zund19");
         t.expectReadBack().fails(1, "dpkg-query: no packages found matching zund-vpn-server\n");
       },
       "UPDATE_READBACK_FAILED", "failed", "0.1.0~zund18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*this);
    EXPECT_EQ(runJob(true), c.error);
    runner.verify();
    Status stored = sys.Status();
    EXPECT_EQ(stored.phase, c.phase);
    EXPECT_EQ(stored.error, c.error);
    EXPECT_EQ(stored.installed_version, c.installed);
    EXPECT_EQ(stored.started_at.empty(), false);
    EXPECT_EQ(stored.finished_at.empty(), false);
  }
}

TEST_F(JobTest, BadSourceRunsNoPackageCommand) {
  struct Case {
    const char* name;
    std::function<void(JobTest&)> prepare;
  };
  const Case cases[] = {
      {"missing", [](JobTest& t) { fs::remove(t.sys.sourcePath); }},
      {"a directory",
       [](JobTest& t) {
         fs::remove(t.sys.sourcePath);
         fs::create_directory(t.sys.sourcePath);
       }},
      {"a dangling link",
       [](JobTest& t) {
         fs::remove(t.sys.sourcePath);
         fs::create_symlink(t.dir.path() / "nowhere", t.sys.sourcePath);
       }},
      {"signature checks off",
       [](JobTest& t) {
         testsupport::writeFile(t.sys.sourcePath, "Types: deb\nURIs: file:/srv\nSuites: ./\nTrusted: yes\n");
       }},
  };
  for (bool install : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (install ? " (install)" : " (check)"));
      // Clears what the row before left behind. A directory could not be overwritten with a file,
      // and writing through the dangling link would create its target; remove_all deletes the link
      // itself.
      fs::remove_all(sys.sourcePath);
      testsupport::writeFile(sys.sourcePath, "Types: deb\n");
      c.prepare(*this);
      EXPECT_EQ(runJob(install), "UPDATE_SOURCE_INVALID");
      // The clock has moved on with each run, so the expected times are the last two readings.
      // After the first run ticks is 2, which gives seconds 0 and 1; after the second it is 4,
      // which gives 2 and 3. The version keys are missing because the job stopped before it knew
      // any version.
      EXPECT_EQ(file(),
                R"({"schema":1,"phase":"failed",)" + kRepoJSON + R"(,"started_at":")" +
                    common::formatRFC3339(common::SysTime(std::chrono::seconds(1767225600 + ticks - 2))) +
                    R"(","finished_at":")" +
                    common::formatRFC3339(common::SysTime(std::chrono::seconds(1767225600 + ticks - 1))) +
                    R"(","error":"UPDATE_SOURCE_INVALID"})");
    }
  }
  // Checked once after the loops, so it covers all four bad sources in both jobs.
  EXPECT_THAT(runner.callTexts(), IsEmpty());
}

// A link to a regular file is accepted, unlike the dangling one above. The expected APT options
// still carry the path of the link, because apt() builds them from sys.sourcePath and not from the
// resolved target.
TEST_F(JobTest, LinkedSourceIsFollowed) {
  auto real = dir.write("real.sources", "Types: deb\n");
  fs::remove(sys.sourcePath);
  fs::create_symlink(real, sys.sourcePath);
  expectUpdate(false);
  expectPolicy(false).output(policyOf("1.0", "1.0"));
  expectState();
  EXPECT_EQ(runJob(false), "");
}

TEST_F(JobTest, FailedFirstWriteEndsTheJob) {
  // Without its directory the first record cannot be written. The jobs neither create the
  // directory nor go on without a record, so no package command may run.
  fs::remove_all(dir.path() / "state");
  for (bool install : {false, true}) {
    // Started anew for each job, because reading the captured text also ends the capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runJob(install), "UPDATE_STATE_WRITE_FAILED");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("ZUND update status write failed: "));
  }
  EXPECT_THAT(runner.callTexts(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

TEST_F(JobTest, ShorterLockWaitForInstallsOnly) {
  sys.lockTimeout = std::chrono::seconds(2);
  // Written out in full because apt() has 300 built in; only the timeout value differs, as 2
  // seconds. The failure without any lock text ends the job at its first command, so nothing
  // further needs scripting.
  runner
      .expect("apt-get", {"-o", "Dir::Etc::sourcelist=" + sys.sourcePath, "-o", "Dir::Etc::sourceparts=-",
                          "-o", "Acquire::Languages=none", "-o", "APT::Update::Error-Mode=any", "-o",
                          "DPkg::Lock::Timeout=2", "-o", "APT::Get::List-Cleanup=0", "update"})
      .fails(100);
  EXPECT_EQ(runJob(true), "UPDATE_REPOSITORY_UNAVAILABLE");
}

}  // namespace
}  // namespace zundupdate

namespace zundupdate {
namespace {

TEST_F(JobTest, FailedFinalWriteLeavesTheFirstRecord) {
  // The job writes its first record before this command, while the directory still has mode 0700.
  // The policy reply then adds group write, so only the closing write is refused.
  expectUpdate(false);
  // Someone loosens the directory while the job runs: the final record is refused.
  expectPolicy(false).output(policyOf("1.0", "1.0")).then([this](const testsupport::Call&) {
    fs::permissions(dir.path() / "state", fs::perms::group_write, fs::perm_options::add);
  });
  expectState();
  testing::internal::CaptureStderr();
  // The check itself found equal versions and a healthy package, but a result that cannot be
  // stored is reported as a failure.
  EXPECT_EQ(runJob(false), "UPDATE_STATE_WRITE_FAILED");
  testing::internal::GetCapturedStderr();
  fs::permissions(dir.path() / "state", fs::perms::group_write, fs::perm_options::remove);
  // The refused write must leave the earlier record whole, so the stored phase is still the one
  // from the start of the job and not "current" or "failed".
  EXPECT_EQ(sys.Status().phase, "checking");
}

}  // namespace
}  // namespace zundupdate
