/*
 * Runs real shell scripts and small utilities through ExecRunner and checks the output, exit code
 * and error text that come back, what the child inherits, and how PATH is searched. PATH, the
 * working directory and the subreaper setting belong to the whole process, so tests that change
 * them put them back. The process group tests have the script print its own pid first: the child
 * leads its own group, so that number is also the group id, which the test parses from the output
 * and polls until no member is left.
 */
#include "common/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned. A variable that was
    // unset leaves old_ empty, so the destructor removes it instead of setting it to an empty
    // string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zund-command-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the modifiable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  fs::path script(const std::string& rel, const std::string& body, mode_t mode = 0755) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could not be executed (ETXTBSY).
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  fs::path path_;
};

CommandResult sh(const std::string& script, const Context& ctx = Context::background()) {
  return ExecRunner().Run(ctx, "sh", {"-c", script});
}

TEST(ExecRunner, CombinedOutputKeepsTheOrderOfBothStreams) {
  // Both descriptors of the child are the same pipe, which is what keeps the writes in order.
  auto r = sh("echo a; echo b >&2; echo c; echo d >&2");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "a\nb\nc\nd\n");
  EXPECT_EQ(r.errorOutput, "");
}

TEST(ExecRunner, RunStdoutKeepsTheStreamsApart) {
  auto r =
      ExecRunner().RunStdout(Context::background(), "sh", {"-c", "echo a; echo b >&2; echo c; echo d >&2"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a\nc\n");
  EXPECT_EQ(r.errorOutput, "b\nd\n");
}

TEST(ExecRunner, NonZeroExitKeepsBothOutputsAndLeavesThemOutOfTheError) {
  // The printed words stand for sensitive output; the exact match on "exit status 2" fails if
  // either reaches the error text.
  const std::string script = "echo secret-out; echo secret-err >&2; exit 2";
  auto combined = sh(script);
  ASSERT_FALSE(combined.ok());
  EXPECT_EQ(combined.error->text(), "exit status 2");
  EXPECT_EQ(combined.exitCode, 2);
  EXPECT_EQ(combined.output, "secret-out\nsecret-err\n");

  auto split = ExecRunner().RunStdout(Context::background(), "sh", {"-c", script});
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error->text(), "exit status 2");
  EXPECT_EQ(split.exitCode, 2);
  EXPECT_EQ(split.output, "secret-out\n");
  EXPECT_EQ(split.errorOutput, "secret-err\n");
  EXPECT_THROW(split.check(), Error);
  EXPECT_NO_THROW(sh("true").check());
}

TEST(ExecRunner, ProgramKilledBySignal) {
  struct Case {
    std::string script;
    std::string error;
  };
  // $$ is the shell's own pid, so the shell itself dies by the signal. No exit status exists then,
  // and exitCode keeps its initial -1.
  for (const auto& c :
       std::vector<Case>{{"kill -9 $$", "signal: killed"}, {"kill -TERM $$", "signal: terminated"}}) {
    auto r = sh(c.script);
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error->text(), c.error);
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST(ExecRunner, ArgumentsReachTheProgramLiterally) {
  // printf reuses its format for each argument, so six arguments give six bars; the empty last one
  // shows as the second bar of the closing "||".
  auto r = ExecRunner().Run(Context::background(), "printf", {"%s|", "a b", "$HOME", ";", "*", "'\"", ""});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "a b|$HOME|;|*|'\"||");
}

TEST(ExecRunner, MissingProgram) {
  auto r = ExecRunner().Run(Context::background(), "zund-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "exec: \"zund-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.exitCode, -1);

  // A name with a slash skips the PATH search, so here the spawn itself fails and the error
  // carries the system's code, which isNotExist recognises.
  auto byPath = ExecRunner().Run(Context::background(), "/nonexistent/zund-tool", {});
  ASSERT_FALSE(byPath.ok());
  EXPECT_TRUE(isNotExist(*byPath.error)) << byPath.error->text();
}

TEST(ExecRunner, RelativeAndEmptyPathEntriesAreNeverSearched) {
  TempDir dir;
  dir.script("bin/zund-tool", "echo from-bin");
  dir.script("zund-tool", "echo from-cwd");
  auto oldCwd = fs::current_path();
  // From this directory "bin", the empty entry and "." would each find a zund-tool if relative
  // entries were searched.
  fs::current_path(dir.path());
  {
    ScopedEnv path("PATH", "bin::.:/usr/bin:/bin");
    EXPECT_EQ(lookPath("zund-tool"), std::nullopt);
    auto r = ExecRunner().Run(Context::background(), "zund-tool", {});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error->text(), HasSubstr("executable file not found in $PATH"));
  }
  {
    // The relative "bin" comes first and is passed over; the absolute entry after it supplies the
    // match.
    ScopedEnv path("PATH", "bin:" + (dir.path() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(lookPath("zund-tool"), (dir.path() / "bin/zund-tool").string());
    EXPECT_EQ(ExecRunner().Run(Context::background(), "zund-tool", {}).output, "from-bin\n");
  }
  // A name with a slash is used as given, relative to the working directory.
  EXPECT_EQ(ExecRunner().Run(Context::background(), "./zund-tool", {}).output, "from-cwd\n");
  // Goes back before dir is destroyed, so the process is not left in a removed directory.
  fs::current_path(oldCwd);
}

TEST(LookPath, TakesOnlyExecutableRegularFiles) {
  TempDir dir;
  fs::path first = dir.path() / "first";
  fs::path second = dir.path() / "second";
  // Directories normally carry execute bits too, so it takes the regular file check to reject this
  // one; zund-plain below is rejected for its 0644 mode.
  fs::create_directories(first / "zund-tool");  // a directory of that name
  dir.script("first/zund-plain", "true", 0644);
  dir.script("second/zund-tool", "true");
  dir.script("second/zund-plain", "true");
  ScopedEnv path("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(lookPath("zund-tool"), (second / "zund-tool").string());
  EXPECT_EQ(lookPath("zund-plain"), (second / "zund-plain").string());
  EXPECT_EQ(lookPath(""), std::nullopt);
  EXPECT_EQ(lookPath((second / "zund-tool").string()), (second / "zund-tool").string());
  EXPECT_EQ(lookPath((first / "zund-plain").string()), std::nullopt);
}

TEST(ExecRunner, ChildGetsOnlyNullStdinAndItsOutputs) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Lists the shell's descriptors through $$, not those of ls, which would also show the directory
  // it has open.
  auto r = sh("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(leaky);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "0\n1\n2\n/dev/null\n");
}

TEST(ExecRunner, ChildSharesEnvironmentAndWorkingDirectory) {
  TempDir dir;
  ScopedEnv var("ZUND_COMMAND_TEST", "value with spaces");
  auto oldCwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = sh("echo \"$ZUND_COMMAND_TEST\"; pwd -P");
  fs::current_path(oldCwd);
  // canonical resolves symbolic links as pwd -P does, so a temporary directory reached through a
  // link still compares equal.
  EXPECT_EQ(r.output, "value with spaces\n" + fs::canonical(dir.path()).string() + "\n");
}

TEST(ExecRunner, GivenEnvironmentReplacesOurs) {
  ScopedEnv var("ZUND_COMMAND_TEST", "ours");
  ExecRunner runner({"ZUND_COMMAND_TEST=given", "OTHER=x y"});
  // PATH is not in the child's environment, but the program is still found through ours.
  auto r = runner.Run(Context::background(), "env", {});
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "ZUND_COMMAND_TEST=given\nOTHER=x y\n");
}

TEST(ExecRunner, LargeOutputOnBothStreamsDoesNotStall) {
  // Each burst exceeds the usual 64 KiB pipe capacity, so a reader that finished one stream before
  // starting the other would leave the shell blocked. Standard output totals 2 * 300000 bytes.
  auto r = ExecRunner().RunStdout(
      Context::background(), "sh",
      {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; head -c 300000 /dev/zero"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), 600000u);
  EXPECT_EQ(r.errorOutput.size(), 200000u);
}

TEST(ExecRunner, EndedContextRunsNothing) {
  TempDir dir;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  // The script would create this file, so its absence shows that no child ran, beyond the error
  // being right.
  fs::path marker = dir.path() / "ran";
  auto r = sh("touch " + marker.string(), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), kContextCanceled);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ExecRunner, ConcurrentRunsKeepTheirOwnOutput) {
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; ++i) {
        // Unique for each thread and round, such as "3-7", so output that strays between the 120
        // runs is noticed.
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto r = sh("echo " + word + "; echo " + word + " >&2");
        if (!r.ok() || r.output != word + "\n" + word + "\n") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

// Orphans of a killed command become our children, so their end can be seen
// and the group checked for being empty.
class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Reaps what is left of the group and reports whether it is gone. The
  // bound only keeps a failing test from hanging.
  static bool groupGone(pid_t pgid) {
    // At most 500 rounds of 20 ms, about 10 seconds.
    for (int i = 0; i < 500; ++i) {
      // Zombies still count as group members, so they are reaped first; otherwise the kill probe
      // below would keep succeeding and never give ESRCH.
      while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pgid, SIGKILL);
    return false;
  }

  // Parses the first line of output, "1234\n..." giving 1234. The script must print its pid before
  // anything else, and stol throws if the output is empty.
  static pid_t leaderOf(const CommandResult& r) {
    return static_cast<pid_t>(std::stol(r.output.substr(0, r.output.find('\n'))));
  }

  // Runs the script under ever longer deadlines until one ends it after it
  // printed its pid (a loaded machine may not even start the shell in time):
  // only then is there a known group to check.
  static CommandResult runUntilTheDeadlineFindsItStarted(const std::string& script) {
    // Deadlines run 300 ms, 600 ms, 1.2 s and so on. The ninth, 76.8 s, is the first above 60 s,
    // and its result is returned even when empty.
    for (auto deadline = 300ms;; deadline *= 2) {
      auto r = sh(script, Context::background().withTimeout(deadline));
      if (!r.output.empty() || deadline > 60s) return r;
    }
  }

  // Ends ctx once the script has touched startedMark (after forking what the
  // group must lose), not after a guessed time.
  std::thread cancelOnceStarted(Context ctx) const {
    // The thread holds its own copies of the context and the path. After about 60 seconds without
    // the mark it cancels anyway, so the test fails instead of hanging; the caller must join the
    // thread.
    return std::thread([ctx, mark = startedMark()] {
      for (int i = 0; i < 6000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(10ms);
      ctx.cancel();
    });
  }
  fs::path startedMark() const { return dir_.path() / "started"; }

  TempDir dir_;
};

TEST_F(ProcessGroupTest, DeadlineKillsTheWholeGroup) {
  // The pid is printed once the background child is in the group.
  auto r = runUntilTheDeadlineFindsItStarted("sleep 60 & echo $$; sleep 60");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), kDeadlineExceeded);
  EXPECT_EQ(r.exitCode, -1);
  pid_t pgid = leaderOf(r);
  EXPECT_TRUE(groupGone(pgid));
}

TEST_F(ProcessGroupTest, CancelKillsTheWholeGroup) {
  auto ctx = Context::background().withCancel();
  std::thread canceler = cancelOnceStarted(ctx);
  auto r = ExecRunner().RunStdout(
      ctx, "sh",
      {"-c", "echo $$; echo partial >&2; sleep 60 & touch '" + startedMark().string() + "'; sleep 60"});
  canceler.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), kContextCanceled);
  EXPECT_EQ(r.errorOutput, "partial\n");
  EXPECT_TRUE(groupGone(leaderOf(r)));
}

TEST_F(ProcessGroupTest, ParentContextEndingStopsTheCommand) {
  auto parent = Context::background().withCancel();
  // The hour is far beyond the test's run, so the expected error can come only from the parent's
  // cancellation, not from this deadline.
  auto ctx = parent.withTimeout(std::chrono::hours(1));
  std::thread canceler = cancelOnceStarted(parent);
  auto r = sh("echo $$; touch '" + startedMark().string() + "'; exec sleep 60", ctx);
  canceler.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), kContextCanceled);
  EXPECT_TRUE(groupGone(leaderOf(r)));
}

TEST_F(ProcessGroupTest, BackgroundChildHoldingTheOutputEndsAtTheDeadline) {
  // The leader exits at once; its child keeps the pipe open until killed.
  auto r = runUntilTheDeadlineFindsItStarted("sleep 60 & echo $$");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), kDeadlineExceeded);
  EXPECT_TRUE(groupGone(leaderOf(r)));
}

}  // namespace
}  // namespace common
