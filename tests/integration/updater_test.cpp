// The updater against a real signed APT repository, with real apt-get,
// apt-cache and dpkg on private copies of the package manager's state.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "common/version.h"
#include "support/apt_repo.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "zundupdate/status.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::mustRun;
using testsupport::run;

namespace {

constexpr const char* kOld = "0.1.0~zund18";
constexpr const char* kNew = "0.1.0~zund19";
constexpr const char* kNewer = "0.1.0~zund20";
constexpr const char* kVersionFile = "/usr/share/zund-vpn-server/version";

std::string updaterPath() { return testsupport::binaryDir() + "/cmd/zund-vpn-updater/zund-vpn-updater"; }

std::string installedVersion() {
  auto r = run({"dpkg-query", "-W", "-f=${Version}", "zund-vpn-server"});
  return r.ok() ? r.output : "";
}

zundupdate::Status stored() {
  zundupdate::System sys;
  return sys.Status();
}

// Holds a package manager lock the way APT and dpkg take it: a write lock
// through fcntl on the whole file.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (!fd_ || ::fcntl(fd_.get(), F_SETLK, &whole) != 0) throw std::runtime_error("cannot lock " + path);
  }

 private:
  common::UniqueFd fd_;
};

// The updater's message line on standard error.
std::string updaterLine(const std::string& message) {
  return std::string("zund-vpn-updater ") + common::kVersion + ": " + message + "\n";
}

// Files APT has put into its lists directory (beyond the empty partial/).
std::vector<std::string> listFiles() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/var/lib/apt/lists"))
    if (e.path().filename() != "partial") names.push_back(e.path().filename().string());
  return names;
}

// Private APT and dpkg state with the older server package installed from
// a signed repository that offers both versions under the default paths.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::isolatePackageManager();
    fs::create_directories("/var/lib/zund-vpn-update");
    fs::permissions("/var/lib/zund-vpn-update", fs::perms::owner_all);
    repo = std::make_unique<testsupport::AptRepository>(work.path() / "repo");
    repo->add(serverDeb(kOld));
    repo->add(serverDeb(kNew));
    repo->publish();
    testsupport::writeFile(zundupdate::kDefaultSourcePath, repo->sourceText());
    // The source written above stands in for the package's own pinned one: keep it.
    mustRun({"dpkg", "--force-confold", "-i", serverDeb(kOld).string()}, 60'000ms);
  }

  virtual fs::path serverDeb(const std::string& version) {
    return testsupport::buildDeb(
        work.path(), {"zund-vpn-server", version, {{"usr/share/zund-vpn-server/version", version + "\n"}}});
  }

  // A second source whose lists a full refresh has fetched, as on a router
  // that installs other packages too.
  void addOtherSource() {
    other = std::make_unique<testsupport::AptRepository>(work.path() / "other");
    other->add(testsupport::buildDeb(work.path(), {"zund-other-tool", "1.0", {}}));
    other->publish();
    testsupport::writeFile("/etc/apt/sources.list.d/other.sources", other->sourceText());
    mustRun({"apt-get", "-q", "update"}, 120'000ms);
    ASSERT_EQ(otherCandidate(), "1.0");
  }

  // What APT, with every source, offers of the other source's package.
  static std::string otherCandidate() {
    std::string out = mustRun({"apt-cache", "policy", "zund-other-tool"});
    auto at = out.find("Candidate: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 11, out.find('\n', at) - at - 11);
  }

  // The updater program as its units run it.
  static common::CommandResult updater(std::vector<std::string> args = {}) {
    args.insert(args.begin(), updaterPath());
    return run(args, 300'000ms);
  }

  testsupport::TempDir work;
  std::unique_ptr<testsupport::AptRepository> repo;
  std::unique_ptr<testsupport::AptRepository> other;
};

TEST_F(Updater, CheckThenInstallUpgradesAndKeepsOtherSourcesLists) {
  addOtherSource();

  auto check = updater({"-check"});
  ASSERT_EQ(check.exitCode, 0) << check.output;
  zundupdate::Status s = stored();
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.installed_version, kOld);
  EXPECT_EQ(s.candidate_version, kNew);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.started_at.empty());
  EXPECT_FALSE(s.finished_at.empty());
  EXPECT_EQ(installedVersion(), kOld) << "a check installs nothing";
  EXPECT_EQ(otherCandidate(), "1.0") << "the check left the other source's lists alone";

  auto install = updater();
  ASSERT_EQ(install.exitCode, 0) << install.output;
  s = stored();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.installed_version, kNew);
  EXPECT_EQ(s.candidate_version, kNew);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(installedVersion(), kNew);
  EXPECT_EQ(testsupport::readFile(kVersionFile), std::string(kNew) + "\n");
  EXPECT_EQ(otherCandidate(), "1.0") << "the install left the other source's lists alone";

  auto again = updater({"-check"});
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(stored().phase, "current");
}

TEST_F(Updater, RepositorySignedByAnotherKeyIsUnavailable) {
  testsupport::AptRepository stranger(work.path() / "stranger");
  testsupport::writeFile(zundupdate::kDefaultSourcePath, repo->sourceText(stranger.keyring()));
  for (const char* flag : {"-check", ""}) {
    SCOPED_TRACE(*flag ? "check" : "install");
    auto r = updater(*flag ? std::vector<std::string>{flag} : std::vector<std::string>{});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.output, HasSubstr(updaterLine("UPDATE_REPOSITORY_UNAVAILABLE")));
    zundupdate::Status s = stored();
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.error, "UPDATE_REPOSITORY_UNAVAILABLE");
    EXPECT_EQ(s.candidate_version, "");
    EXPECT_EQ(installedVersion(), kOld);
  }
}

TEST_F(Updater, HeldLocks) {
  struct Case {
    const char* name;
    std::vector<std::string> locks;
    bool install;
    std::string code;
    std::string candidate;  // recorded before the failure
  };
  const Case cases[] = {
      {"dpkg's locks: the install waits, then is busy",
       {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"},
       true,
       "UPDATE_PACKAGE_MANAGER_BUSY",
       kNew},
      {"the lists lock: the install's refresh is busy",
       {"/var/lib/apt/lists/lock"},
       true,
       "UPDATE_PACKAGE_MANAGER_BUSY",
       ""},
      {"the lists lock: a check does not wait and reports no busy state",
       {"/var/lib/apt/lists/lock"},
       false,
       "UPDATE_REPOSITORY_UNAVAILABLE",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HeldLock>> held;
    for (const auto& path : c.locks) held.push_back(std::make_unique<HeldLock>(path));
    zundupdate::System sys;
    sys.lockTimeout = 1s;
    zundupdate::Status s;
    try {
      if (c.install) {
        sys.Apply(common::Context::background().withTimeout(300s), s);
      } else {
        sys.Check(common::Context::background().withTimeout(300s), s);
      }
      ADD_FAILURE() << "the job succeeded";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.text(), c.code);
    }
    EXPECT_EQ(stored().error, c.code);
    EXPECT_EQ(stored().candidate_version, c.candidate);
    EXPECT_EQ(installedVersion(), kOld);
  }
}

TEST_F(Updater, OlderCandidateStaysCurrentAndInstallsNothing) {
  mustRun({"dpkg", "-i", serverDeb(kNewer).string()}, 60'000ms);
  // Pinned above 1000, APT itself would offer the older version.
  testsupport::writeFile(
      "/etc/apt/preferences.d/zund-vpn",
      std::string("Package: zund-vpn-server\nPin: version ") + kNew + "\nPin-Priority: 1001\n");
  for (const char* flag : {"-check", ""}) {
    SCOPED_TRACE(*flag ? "check" : "install");
    auto r = updater(*flag ? std::vector<std::string>{flag} : std::vector<std::string>{});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    zundupdate::Status s = stored();
    EXPECT_EQ(s.phase, "current");
    EXPECT_EQ(s.installed_version, kNewer);
    EXPECT_EQ(s.candidate_version, kNew) << "the pin took: the candidate really is older";
    EXPECT_EQ(installedVersion(), kNewer);
    EXPECT_EQ(testsupport::readFile(kVersionFile), std::string(kNewer) + "\n");
  }
}

// dpkg's state of the server package ("installed", "half-configured", ...).
std::string packageState() {
  auto r = run({"dpkg-query", "-W", "-f=${db:Status-Status}", "zund-vpn-server"});
  return r.ok() ? r.output : "";
}

// Every process below `root`, read from /proc at one moment: at a point a
// maintainer script holds, none of them forks any more.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = testsupport::readFile(e.path() / "stat");
    } catch (const std::exception&) {
      continue;  // gone meanwhile
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The newer package's maintainer scripts obey files in kScriptControl: a
// "fail-postinst" makes its configuration fail; a "hold-<script>" makes the
// script note "reached-<script>" and wait there until it is killed.
constexpr const char* kScriptControl = "/run/zund-upgrade-test";

std::string maintainerScript(const std::string& name, bool mayFail) {
  const std::string d = kScriptControl;
  std::string text =
      "#!/bin/sh\n"
      "if [ -e " +
      d + "/hold-" + name + " ]; then : > " + d + "/reached-" + name + "; read x < " + d + "/fifo; fi\n";
  if (mayFail)
    text += "if [ -e " + d + "/fail-" + name + " ]; then echo 'fails on purpose' >&2; exit 1; fi\n";
  return text + "exit 0\n";
}

// Upgrades that fail or die halfway: dpkg is left holding the new version
// half configured or half installed.
class BrokenUpgrade : public Updater {
 protected:
  void SetUp() override {
    fs::create_directories(kScriptControl);
    mustRun({"mkfifo", std::string(kScriptControl) + "/fifo"});
    Updater::SetUp();
  }

  fs::path serverDeb(const std::string& version) override {
    testsupport::DebSpec spec{
        "zund-vpn-server", version, {{"usr/share/zund-vpn-server/version", version + "\n"}}};
    if (version == kNew) {
      spec.scripts = {{"preinst", maintainerScript("preinst", false)},
                      {"postinst", maintainerScript("postinst", true)}};
    }
    return testsupport::buildDeb(work.path(), spec);
  }

  static void control(const std::string& name, bool on) {
    const fs::path file = fs::path(kScriptControl) / name;
    if (on) {
      testsupport::writeFile(file, "");
    } else {
      fs::remove(file);
    }
  }
};

// Whatever an upgrade left, the check reports it as a failure of its own,
// and the next install (from the page) finishes it.
TEST_F(BrokenUpgrade, ACheckReportsItAndTheNextInstallMendsIt) {
  struct Case {
    const char* name;
    std::string control;  // the file that breaks this upgrade
    bool killed;          // killed where the script holds, or left to fail
    std::string state;    // dpkg's state afterwards
  };
  const Case cases[] = {
      {"the new postinst fails", "fail-postinst", false, "half-configured"},
      {"killed in the new postinst", "hold-postinst", true, "half-configured"},
      {"killed while unpacking, in the new preinst", "hold-preinst", true, "half-installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (installedVersion() != kOld)
      mustRun({"dpkg", "--force-confold", "-i", serverDeb(kOld).string()}, 60'000ms);
    ASSERT_EQ(packageState(), "installed");
    control(c.control, true);
    if (c.killed) {
      testsupport::BackgroundProcess job({updaterPath()}, work.path() / "updater.log");
      const std::string reached = std::string(kScriptControl) + "/reached-" + c.control.substr(5);
      ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(reached); }, 240'000ms)) << job.output();
      // The job first: killed after its children, it could see them die and
      // write its failure before its own end came.
      std::vector<pid_t> all = descendants(job.pid());
      all.insert(all.begin(), job.pid());
      for (pid_t p : all) ::kill(p, SIGKILL);
      job.stop();
      fs::remove(reached);
      EXPECT_EQ(stored().phase, "running") << "the killed job wrote no final record";
    } else {
      auto install = updater();
      EXPECT_EQ(install.exitCode, 1) << install.output;
      EXPECT_EQ(stored().error, "UPDATE_INSTALL_FAILED");
    }
    control(c.control, false);
    EXPECT_EQ(packageState(), c.state);

    auto check = updater({"-check"});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_THAT(check.output, HasSubstr(updaterLine("UPDATE_PACKAGE_INCOMPLETE")));
    EXPECT_EQ(stored().phase, "failed");
    EXPECT_EQ(stored().error, "UPDATE_PACKAGE_INCOMPLETE");

    auto install = updater();
    ASSERT_EQ(install.exitCode, 0) << install.output;
    EXPECT_EQ(packageState(), "installed");
    EXPECT_EQ(installedVersion(), kNew);
    EXPECT_EQ(testsupport::readFile(kVersionFile), std::string(kNew) + "\n");
    EXPECT_THAT(stored().phase, ::testing::AnyOf("complete", "current"));
    EXPECT_EQ(stored().installed_version, kNew);
    auto again = updater({"-check"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(stored().phase, "current");
  }
}

// The program's refusals and its bad sources, each before any package command.
class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::isolatePackageManager();
    fs::create_directories(stateDir);
    fs::permissions(stateDir, fs::perms::owner_all);
  }
  const fs::path stateDir = "/var/lib/zund-vpn-update";
  const fs::path statePath = stateDir / "status.json";
};

TEST_F(UpdaterProgram, RefusedCommandLinesWriteNothing) {
  const std::string earlier =
      R"({"schema":1,"phase":"current","repository":")" + std::string(zundupdate::kRepositoryUrl) + R"("})";
  testsupport::writeFile(statePath, earlier, 0600);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    std::string output;  // all of it, or a part when partial
    bool partial;
  };
  const Case cases[] = {
      {"not root",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", updaterPath(), "-check"},
       1,
       updaterLine("updater requires root and no positional arguments"),
       false},
      {"a positional argument",
       {updaterPath(), "-check", "now"},
       1,
       updaterLine("updater requires root and no positional arguments"),
       false},
      {"an unknown flag", {updaterPath(), "-force"}, 2, "flag provided but not defined: -force", true},
      {"a flag without its value", {updaterPath(), "-state"}, 2, "Usage of zund-vpn-updater:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    if (c.partial) {
      EXPECT_THAT(r.output, HasSubstr(c.output));
    } else {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_EQ(testsupport::readFile(statePath), earlier);
  }
  EXPECT_THAT(listFiles(), ::testing::IsEmpty());
}

TEST_F(UpdaterProgram, BadSourcesFailBeforeAnyPackageCommand) {
  struct Case {
    const char* name;
    std::string source;  // written to the default path; empty: none there
  };
  const Case cases[] = {
      {"no source file", ""},
      {"signature checks turned off", "Types: deb\nURIs: file:/srv/repo\nSuites: ./\nTrusted: yes\n"},
  };
  for (const Case& c : cases) {
    for (const char* flag : {"-check", ""}) {
      SCOPED_TRACE(std::string(c.name) + (*flag ? " (check)" : " (install)"));
      fs::remove(zundupdate::kDefaultSourcePath);
      if (!c.source.empty()) testsupport::writeFile(zundupdate::kDefaultSourcePath, c.source);
      auto r = run(*flag ? std::vector<std::string>{updaterPath(), flag}
                         : std::vector<std::string>{updaterPath()});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.output, updaterLine("UPDATE_SOURCE_INVALID"));
      zundupdate::Status s = stored();
      EXPECT_EQ(s.phase, "failed");
      EXPECT_EQ(s.error, "UPDATE_SOURCE_INVALID");
      EXPECT_FALSE(s.started_at.empty());
    }
  }
  EXPECT_THAT(listFiles(), ::testing::IsEmpty()) << "apt-get never ran";
}

TEST_F(UpdaterProgram, MissingStatusDirectoryEndsTheJobAtOnce) {
  fs::remove_all(stateDir);
  auto r = run({updaterPath(), "-check"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("ZUND update status write failed: "));
  EXPECT_THAT(r.output, HasSubstr(updaterLine("UPDATE_STATE_WRITE_FAILED")));
  EXPECT_FALSE(fs::exists(stateDir)) << "the updater never creates it";
}

// The daemon's update actions start the real updater through its units (the
// stand-in systemctl runs them as systemd would) and read its status back.
class DaemonUpdate : public Updater {
 protected:
  void SetUp() override {
    Updater::SetUp();
    mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    testsupport::FakeSystemd systemd;
    systemd.setExec("zund-vpn-update-check.service", "#!/bin/sh\nexec " + updaterPath() + " -check\n");
    systemd.setExec("zund-vpn-update.service", "#!/bin/sh\nexec " + updaterPath() + "\n");
    daemon = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{testsupport::daemonPath()}, work.path() / "daemon.log");
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::connects(kSocket) || !daemon->running(); },
                                       testsupport::kDaemonStartLimit))
        << daemon->output();
  }

  // One update action as the administrator; the reply's JSON.
  common::json::Value action(const std::string& name, bool confirm = false) {
    auto [status, body] = testsupport::adminOperation({{"action", name}, {"confirm", confirm}}, 120'000ms);
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  }

  // The update status once the job has ended (null when none ended in time).
  // Right after a --no-block start the stand-in may not show the unit active
  // yet while the first record already says "running": that is no end.
  common::json::Value statusOnceIdle() {
    common::json::Value status;
    bool idle = testsupport::waitUntil(
        [&] {
          status = action("update-status");
          return status["running"] == false && status["phase"] != "running";
        },
        240'000ms, 200ms);
    EXPECT_TRUE(idle) << status.dump();
    return idle ? status : common::json::Value();
  }

  static constexpr const char* kSocket = testsupport::kDaemonSocket;
  std::unique_ptr<testsupport::BackgroundProcess> daemon;
};

TEST_F(DaemonUpdate, CheckAndInstallThroughTheUnits) {
  auto idle = action("update-status");
  EXPECT_EQ(idle["phase"], "idle");
  EXPECT_EQ(idle["running"], false);

  // The check unit's start waits for the job, so the answer is its end.
  auto checked = action("update-check");
  EXPECT_EQ(checked["phase"], "available") << checked.dump();
  EXPECT_EQ(checked["installed_version"], kOld);
  EXPECT_EQ(checked["candidate_version"], kNew);
  EXPECT_EQ(checked["running"], false);

  auto started = action("update-install", true);
  EXPECT_EQ(started["phase"], "running") << started.dump();
  EXPECT_EQ(started["running"], true);
  common::json::Value done = statusOnceIdle();
  EXPECT_EQ(done["phase"], "complete") << done.dump();
  EXPECT_EQ(done["installed_version"], kNew);
  EXPECT_EQ(done["candidate_version"], kNew);
  EXPECT_EQ(installedVersion(), kNew);
}

// A check whose unit does not end (a repository that does not answer) holds
// up no other call while the daemon waits for its unit.
TEST_F(DaemonUpdate, ACheckWaitingForItsUnitHoldsUpNoOtherCall) {
  const fs::path started = work.path() / "check-started", release = work.path() / "check-release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  testsupport::FakeSystemd().setExec("zund-vpn-update-check.service",
                                     "#!/bin/sh\ntouch '" + started.string() + "'\nread line <'" +
                                         release.string() + "'\nexec " + updaterPath() + " -check\n");
  common::json::Value checked;
  std::thread check([&] { checked = action("update-check"); });
  struct Release {
    const fs::path& fifo;
    std::thread& check;
    ~Release() {
      // The unit's job goes on only once the fifo is opened and written.
      common::UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      if (fd) (void)!::write(fd.get(), "go\n", 3);
      check.join();
    }
  } releaseAtEnd{release, check};
  ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(started); }, 60'000ms));

  auto [status, body] = testsupport::adminOperation({{"action", "update-status"}});
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["running"], true) << body.dump();
  EXPECT_EQ(body["phase"], "checking") << body.dump();
}

// The package itself, built from this tree at two versions, upgraded by the
// daemon's update actions through the updater's units.
class PackageUpgrade : public DaemonUpdate {
 protected:
  fs::path serverDeb(const std::string& version) override {
    mustRun({testsupport::sourceDir() + "/scripts/build-deb", "--prebuilt", "-b", testsupport::binaryDir(),
             "-o", work.path().string(), "-v", version},
            600'000ms);
    const std::string arch(common::trimSpace(mustRun({"dpkg", "--print-architecture"})));
    return work.path() / ("zund-vpn-server_" + version + "_" + arch + ".deb");
  }
};

TEST_F(PackageUpgrade, DaemonMovesTheInstalledVersionAndKeepsTheWebState) {
  const std::string admin = "/var/lib/zund-vpn-server/state/admin.json";
  ASSERT_TRUE(fs::exists(admin)) << "the first install set up the web state";
  const std::string before = testsupport::readFile(admin);

  EXPECT_EQ(action("update-check")["phase"], "available");
  ASSERT_EQ(action("update-install", true)["phase"], "running");
  common::json::Value done = statusOnceIdle();
  EXPECT_EQ(done["phase"], "complete") << done.dump();
  EXPECT_EQ(installedVersion(), kNew);
  EXPECT_TRUE(fs::exists("/usr/sbin/zund-vpn-runtimed"));
  EXPECT_EQ(testsupport::readFile(admin), before) << "the upgrade kept the administrator";
}

}  // namespace
