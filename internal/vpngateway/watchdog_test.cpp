#include "vpngateway/watchdog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "common/http.h"
#include "common/unique_fd.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "support/tls_identity.h"

namespace vpngateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An HTTP server on a thread of its own, closed at the end.
class TestServer {
 public:
  explicit TestServer(common::HttpHandler handler) : server(std::move(handler)) {}
  ~TestServer() {
    server.close();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] {
      try {
        server.serve();
      } catch (const std::exception&) {
      }
    });
  }
  common::HttpServer server;

 private:
  std::thread thread_;
};

// Answers come from a script, then 200; a hang blocks until released.
class ScriptedAnswers {
 public:
  static constexpr int kHang = -1;
  void push(std::initializer_list<int> statuses) {
    std::lock_guard lock(mu_);
    for (int s : statuses) script_.push_back(s);
  }
  common::HttpResponse answer(common::HttpRequest& r) {
    int status = 200;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(r.method + " " + r.target);
      if (!script_.empty()) {
        status = script_.front();
        script_.pop_front();
      }
      if (status == kHang) {
        hanging_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || r.context.done(); });
        status = 200;
      }
    }
    common::HttpResponse w;
    w.status = status;
    w.body = std::string(100000, 'x');  // more than the probe reads
    if (status == 302) w.headers.set("Location", "/login");
    return w;
  }
  void waitHanging() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hanging_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> script_;
  std::vector<std::string> requests_;
  bool hanging_ = false;
  bool released_ = false;
};

class WatchdogTest : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeSystemd> systemd;
  ScriptedAnswers daemonAnswers, webAnswers;
  std::unique_ptr<TestServer> daemon, web;
  std::string socketPath, webState, restoreDir;
  testsupport::TlsIdentity identity = testsupport::makeSelfSignedIdentity();
  common::Context signals = common::Context().withCancel();
  WatchdogOptions options;
  std::mutex logMu;
  std::vector<std::string> logs;

  void SetUp() override {
    ::setenv("ZUND_FAKE_SYSTEMD_DIR", (dir.path() / "systemd").c_str(), 1);
    systemd = std::make_unique<testsupport::FakeSystemd>();
    socketPath = (dir.path() / "api.sock").string();
    webState = (dir.path() / "web").string();
    restoreDir = (dir.path() / "restore").string();
    fs::create_directories(webState);
    fs::create_directories(restoreDir);
    dir.write("web/server.crt", identity.certPem);
    dir.write("web/server.key", identity.keyPem, 0600);

    daemon = std::make_unique<TestServer>([this](common::HttpRequest& r) { return daemonAnswers.answer(r); });
    daemon->server.listenUnixPath(socketPath);
    daemon->start();
    web = std::make_unique<TestServer>([this](common::HttpRequest& r) { return webAnswers.answer(r); });
    const uint16_t port = web->server.listenTls("127.0.0.1:0", (fs::path(webState) / "server.crt").string(),
                                                (fs::path(webState) / "server.key").string());
    web->start();

    options.socketPath = socketPath;
    options.webStateDir = webState;
    options.webListen = "127.0.0.1:" + std::to_string(port);
    options.restoreDir = restoreDir;
    options.interval = 50ms;
    // No probe or systemctl call may time out on a loaded machine; the
    // tests of a time-out set a short one themselves.
    options.unitTimeout = options.restartTimeout = 120s;
    options.daemonProbeTimeout = options.webProbeTimeout = 120s;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    for (const char* unit : {kDaemonUnit, kWebUnit}) {
      systemd->setEnabled(unit, true);
      systemd->setState(unit, "active");
    }
  }
  void TearDown() override { ::unlink(socketPath.c_str()); }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return logs;
  }
  void setIsEnabled(const std::string& unit, const std::string& answer) {
    testsupport::writeFile(systemd->dir() / "enabled" / unit, answer + "\n");
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const std::string& c : systemd->calls())
      if (c.find(" is-") == std::string::npos && !c.starts_with("systemctl show ")) out.push_back(c);
    return out;
  }
  // Runs the loop on a thread until `done` holds (or 60 s pass), then stops it.
  void runUntil(const std::function<bool()>& done) {
    std::thread loop([this] { runWatchdog(signals, options); });
    EXPECT_TRUE(testsupport::waitUntil(done, testsupport::Duration(60'000)));
    signals.cancel();
    loop.join();
  }
};

TEST_F(WatchdogTest, FailureCountsOverProbeSequences) {
  struct Case {
    const char* name;
    std::string isEnabled;
    std::vector<bool> probes;  // true: the probe failed
    int restarts;
    int finalCount;
  };
  const Case cases[] = {
      {"two failures, then an answer, then one failure", "enabled", {true, true, false, true}, 0, 1},
      {"third failure restarts", "enabled", {true, true, true}, 1, 0},
      {"every third failure restarts", "enabled", {true, true, true, true, true, true, true}, 2, 1},
      {"disabled unit: counted and reset, never restarted", "disabled", {true, true, true, true}, 0, 1},
      {"static unit is not ours", "static", {true, true, true}, 0, 0},
      {"enabled-runtime unit is not ours", "enabled-runtime", {true, true, true}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemd->clearCalls();
    {
      std::lock_guard lock(logMu);
      logs.clear();
    }
    setIsEnabled(kDaemonUnit, c.isEnabled);
    Watchdog w(signals, options);
    std::vector<std::string> wantLogs;
    int count = 0;
    for (bool failed : c.probes) {
      w.recordHealthFailure(kDaemonUnit, failed ? std::optional<std::string>("HTTP 503") : std::nullopt);
      if (!failed) {
        count = 0;
        continue;
      }
      ++count;
      wantLogs.push_back("health probe zund-vpn-runtimed.service failed (" + std::to_string(count) +
                         "): HTTP 503");
      if (count == 3) count = 0;
    }
    EXPECT_EQ(logLines(), wantLogs);
    EXPECT_EQ(systemd->calls("systemctl restart").size(), static_cast<size_t>(c.restarts));
    EXPECT_EQ(w.failures(kDaemonUnit), c.finalCount);
    EXPECT_EQ(w.failures(kWebUnit), 0);
  }
}

TEST_F(WatchdogTest, FailedRestartIsLoggedAndTheCountStillResets) {
  systemd->failVerb("restart", kWebUnit, 1, "Job failed.");
  Watchdog w(signals, options);
  for (int i = 0; i < 3; ++i) w.recordHealthFailure(kWebUnit, "HTTP 500");
  EXPECT_EQ(logLines().back(), "health hung service recovery zund-vpn-server.service failed: exit status 1");
  EXPECT_EQ(w.failures(kWebUnit), 0);
}

TEST_F(WatchdogTest, WatchUnitStartsOnlyEnabledInactiveUnits) {
  struct Case {
    const char* name;
    std::string isEnabled;
    std::string state;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"enabled and inactive",
       "enabled",
       "inactive",
       {"systemctl reset-failed zund-vpn-server.service", "systemctl start zund-vpn-server.service"}},
      {"enabled and failed",
       "enabled",
       "failed",
       {"systemctl reset-failed zund-vpn-server.service", "systemctl start zund-vpn-server.service"}},
      {"enabled and active", "enabled", "active", {}},
      {"disabled and inactive", "disabled", "inactive", {}},
      {"static and inactive", "static", "inactive", {}},
      {"masked and inactive", "masked", "inactive", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemd->clearCalls();
    setIsEnabled(kWebUnit, c.isEnabled);
    systemd->setState(kWebUnit, c.state);
    Watchdog w(signals, options);
    w.watchUnit(signals.withTimeout(120s), kWebUnit);
    EXPECT_EQ(actions(), c.actions);
    if (!c.actions.empty()) {
      EXPECT_EQ(systemd->storedState(kWebUnit), "active");
    }
  }
}

TEST_F(WatchdogTest, FailedStartIsLoggedAndTheCycleGoesOn) {
  systemd->setState(kDaemonUnit, "inactive");
  systemd->failVerb("start", kDaemonUnit, 1, "Job failed.");
  Watchdog w(signals, options);
  w.cycle();
  EXPECT_THAT(logLines(), ElementsAre("health service recovery zund-vpn-runtimed.service: exit status 1"));
  EXPECT_THAT(daemonAnswers.requests(), ElementsAre("POST /health/reconcile"));
  EXPECT_THAT(webAnswers.requests(), ElementsAre("GET /"));
}

TEST_F(WatchdogTest, DaemonProbe) {
  Watchdog w(signals, options);
  EXPECT_EQ(w.probeDaemon(), std::nullopt);  // a long body is read in part and dropped
  daemonAnswers.push({503});
  EXPECT_EQ(w.probeDaemon(), "HTTP 503");
  EXPECT_THAT(daemonAnswers.requests(), ElementsAre("POST /health/reconcile", "POST /health/reconcile"));

  options.daemonProbeTimeout = 300ms;
  daemonAnswers.push({ScriptedAnswers::kHang});
  Watchdog slow(signals, options);
  EXPECT_THAT(slow.probeDaemon().value_or(""), HasSubstr("HTTP_TIMEOUT"));
  daemonAnswers.release();

  options.socketPath = (dir.path() / "missing.sock").string();
  Watchdog missing(signals, options);
  EXPECT_THAT(missing.probeDaemon().value_or(""), HasSubstr("HTTP_DIAL_FAILED"));
}

TEST_F(WatchdogTest, WebProbeAcceptsOnlyTheStoredCertificate) {
  const std::string crt = (fs::path(webState) / "server.crt").string();
  Watchdog w(signals, options);
  EXPECT_EQ(w.probeWeb(), std::nullopt);
  webAnswers.push({302});
  EXPECT_EQ(w.probeWeb(), "HTTP 302");

  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::string other = testsupport::makeSelfSignedIdentity().certPem;
  const Case cases[] = {
      {"another certificate", [&] { testsupport::writeFile(crt, other); }},
      {"no certificate file", [&] { fs::remove(crt); }},
      {"not a certificate", [&] { testsupport::writeFile(crt, "garbage\n"); }},
      {"a link to the right certificate",
       [&] {
         fs::remove(crt);
         testsupport::writeFile(dir.path() / "elsewhere.crt", identity.certPem);
         fs::create_symlink(dir.path() / "elsewhere.crt", crt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::optional<std::string> err = w.probeWeb();
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(*err, StartsWith("HTTP_TLS_FAILED"));
    fs::remove(crt);
    testsupport::writeFile(crt, identity.certPem);
  }
  // Read again for every probe: the right file makes it pass again.
  EXPECT_EQ(w.probeWeb(), std::nullopt);
  EXPECT_THAT(webAnswers.requests(), ElementsAre("GET /", "GET /", "GET /"));
}

// What systemd shows of the web server's command line, drop-ins applied.
std::string webExecStart(const std::string& listenFlags) {
  return "{ path=/usr/sbin/zund-vpn-server ; argv[]=/usr/sbin/zund-vpn-server -state-dir "
         "/var/lib/zund-vpn-server/state " +
         listenFlags +
         " -runtime-socket /run/zund-vpn-runtime/api.sock ; ignore_errors=no ; start_time=[n/a] ; "
         "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }";
}

// An administrator's drop-in moves the web server to one address: the
// watchdog probes it there, and leaves it running.
TEST_F(WatchdogTest, WebProbeGoesWhereTheServersUnitHasItListen) {
  ScriptedAnswers movedAnswers;
  TestServer moved([&](common::HttpRequest& r) { return movedAnswers.answer(r); });
  const std::string port =
      std::to_string(moved.server.listenTls("127.0.0.2:0", (fs::path(webState) / "server.crt").string(),
                                            (fs::path(webState) / "server.key").string()));
  moved.start();
  const std::string everywherePort = options.webListen.substr(options.webListen.find(':') + 1);
  options.webListen = "127.0.0.3:1";  // nothing listens there
  struct Case {
    std::string flags;
    bool onMoved;  // else on the server listening on 127.0.0.1
  };
  const Case cases[] = {
      {"-listen 127.0.0.2:" + port, true},
      {"-listen=127.0.0.2:" + port, true},
      {"--listen 127.0.0.2:" + port, true},
      {"--listen=127.0.0.2:" + port, true},
      {"-listen 127.0.0.3:1 -listen 127.0.0.2:" + port, true},  // the last one holds
      {"-listen 0.0.0.0:" + everywherePort, false},
      {"-listen :" + everywherePort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    systemd->setProperty(kWebUnit, "ExecStart", webExecStart(c.flags));
    const size_t movedBefore = movedAnswers.requests().size(), otherBefore = webAnswers.requests().size();
    Watchdog w(signals, options);
    EXPECT_EQ(w.probeWeb(), std::nullopt);
    EXPECT_EQ(movedAnswers.requests().size(), movedBefore + (c.onMoved ? 1 : 0));
    EXPECT_EQ(webAnswers.requests().size(), otherBefore + (c.onMoved ? 0 : 1));
  }

  systemd->setProperty(kWebUnit, "ExecStart", webExecStart("-listen 127.0.0.2:" + port));
  Watchdog w(signals, options);
  for (int i = 0; i < kHealthFailureLimit + 1; ++i) w.cycle();
  EXPECT_EQ(w.failures(kWebUnit), 0);
  EXPECT_THAT(systemd->calls("systemctl restart"), IsEmpty());
}

// Right after its unit became active the daemon builds its service before
// it opens its socket: a probe that finds no socket then counts only once
// that time is over.
TEST_F(WatchdogTest, ADaemonStillStartingIsNotCountedAgainstItsService) {
  options.socketPath = (dir.path() / "missing.sock").string();
  std::chrono::microseconds now = std::chrono::hours(100);
  options.monotonicNow = [&] { return now; };
  systemd->setProperty(kDaemonUnit, "ActiveEnterTimestampMonotonic", std::to_string((now - 5s).count()));
  Watchdog w(signals, options);
  for (int i = 0; i < kHealthFailureLimit + 1; ++i) {
    w.cycle();
    EXPECT_EQ(w.failures(kDaemonUnit), 0);
  }
  EXPECT_THAT(systemd->calls("systemctl restart"), IsEmpty());

  now += kDaemonSocketWait;
  for (int want : {1, 2, 0}) {
    w.cycle();
    EXPECT_EQ(w.failures(kDaemonUnit), want);
  }
  EXPECT_THAT(systemd->calls("systemctl restart"),
              ElementsAre("systemctl restart zund-vpn-runtimed.service"));

  // A unit that is not active is not starting, however recent its start.
  systemd->setProperty(kDaemonUnit, "ActiveEnterTimestampMonotonic", std::to_string((now - 5s).count()));
  systemd->setEnabled(kDaemonUnit, false);
  systemd->setState(kDaemonUnit, "failed");
  w.cycle();
  EXPECT_EQ(w.failures(kDaemonUnit), 1);
}

// Until its guard stands the daemon's unit is activating and the daemon has
// no socket; so it is while a restart of its unit is pending.
TEST_F(WatchdogTest, ADaemonWhoseUnitIsActivatingIsNotCountedAgainstItsService) {
  options.socketPath = (dir.path() / "missing.sock").string();
  systemd->setState(kDaemonUnit, "activating");
  systemd->neverActive(kDaemonUnit, "activating");  // the watchdog's start joins the one under way
  Watchdog w(signals, options);
  for (int i = 0; i < kHealthFailureLimit + 1; ++i) {
    w.cycle();
    EXPECT_EQ(w.failures(kDaemonUnit), 0);
  }
  EXPECT_THAT(systemd->calls("systemctl restart"), IsEmpty());
  EXPECT_THAT(logLines(), Contains(HasSubstr("zund-vpn-runtimed.service is starting")));
}

TEST_F(WatchdogTest, StoppedWebServerIsStartedByTheNextCycle) {
  systemd->setState(kWebUnit, "inactive");
  runUntil([&] { return systemd->storedState(kWebUnit) == "active"; });
  EXPECT_THAT(systemd->calls("systemctl start"), ElementsAre("systemctl start zund-vpn-server.service"));
}

TEST_F(WatchdogTest, MissingDaemonSocketRestartsTheDaemonOnTheThirdCycle) {
  options.socketPath = (dir.path() / "missing.sock").string();
  Watchdog w(signals, options);
  for (int want : {1, 2, 0, 1}) {
    w.cycle();
    EXPECT_EQ(w.failures(kDaemonUnit), want);
  }
  std::vector<std::string> probes;
  for (const std::string& l : logLines()) {
    if (!l.starts_with("health probe")) continue;
    EXPECT_THAT(l, HasSubstr("HTTP_DIAL_FAILED"));
    probes.push_back(l.substr(0, l.find(": ")));
  }
  EXPECT_THAT(probes, ElementsAre("health probe zund-vpn-runtimed.service failed (1)",
                                  "health probe zund-vpn-runtimed.service failed (2)",
                                  "health probe zund-vpn-runtimed.service failed (3)",
                                  "health probe zund-vpn-runtimed.service failed (1)"));
  EXPECT_THAT(systemd->calls("systemctl restart"),
              ElementsAre("systemctl restart zund-vpn-runtimed.service"));
  EXPECT_THAT(systemd->calls("systemctl start"), IsEmpty());
}

TEST_F(WatchdogTest, NothingIsStartedOrRestartedWhileARestoreHoldsItsLock) {
  common::UniqueFd lock(::open((fs::path(restoreDir) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  // Both services are down, as the restore tool leaves them while it swaps the trees.
  systemd->setState(kDaemonUnit, "inactive");
  systemd->setState(kWebUnit, "inactive");
  options.socketPath = (dir.path() / "missing.sock").string();
  Watchdog w(signals, options);
  EXPECT_TRUE(w.restoreInProgress());
  for (int i = 0; i < 3; ++i) w.cycle();
  EXPECT_THAT(actions(), IsEmpty());
  EXPECT_EQ(w.failures(kDaemonUnit), 0);  // the third failure still resets the count

  // The lock released, the next cycle starts both.
  lock.reset();
  EXPECT_FALSE(w.restoreInProgress());
  w.cycle();
  EXPECT_THAT(systemd->calls("systemctl start"), ElementsAre("systemctl start zund-vpn-runtimed.service",
                                                             "systemctl start zund-vpn-server.service"));
}

// A swap journal that outlived its run: the trees are half old and half
// new, so neither unit starts or restarts; the restore unit is started, whose
// run repairs the trees and starts both itself. While that unit's job runs
// (activating, as systemd shows a one-shot job; deactivating while it is
// stopped) nothing starts either, and the repair is not started again.
// Each case is a test of its own: a case makes some thirty systemctl calls,
// which a loaded machine makes slowly.
struct InterruptedSwapCase {
  const char* name;
  std::string journal;  // empty: none
  bool lockHeld;
  std::string restoreUnitState;
  std::vector<std::string> want;
};
void PrintTo(const InterruptedSwapCase& c, std::ostream* os) { *os << c.name; }

const std::string kUnfinishedSwap =
    R"({"schema":1,"trees":[{"dir":"/var/lib/zund-vpn-server/state","phase":"in"}]})";
const std::string kCommittedSwap =
    R"({"schema":1,"trees":[{"dir":"/var/lib/zund-vpn-server/state","phase":"committed"}]})";
const std::vector<std::string> kRepairStarted = {"systemctl reset-failed zund-vpn-restore.service",
                                                 "systemctl start --no-block zund-vpn-restore.service"};
// Both started, and the daemon, whose socket is missing, restarted at the third failure.
const std::vector<std::string> kStartedAsUsual = {
    "systemctl reset-failed zund-vpn-runtimed.service", "systemctl start zund-vpn-runtimed.service",
    "systemctl reset-failed zund-vpn-server.service", "systemctl start zund-vpn-server.service",
    "systemctl restart zund-vpn-runtimed.service"};

class InterruptedSwapTest : public WatchdogTest, public ::testing::WithParamInterface<InterruptedSwapCase> {};

TEST_P(InterruptedSwapTest, IsRepairedBeforeAnyUnitStarts) {
  const InterruptedSwapCase& c = GetParam();
  const fs::path journal = fs::path(restoreDir) / "swap-journal.json";
  if (!c.journal.empty()) testsupport::writeFile(journal, c.journal, 0600);
  common::UniqueFd lock;
  if (c.lockHeld) {
    lock.reset(::open((fs::path(restoreDir) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  }
  // The repair's job runs until the case ends, as a restore does.
  systemd->setExec(kRestoreRepairUnit, "#!/bin/sh\nsleep 60\n");
  systemd->setState(kDaemonUnit, "inactive");
  systemd->setState(kWebUnit, "inactive");
  systemd->setState(kRestoreRepairUnit, c.restoreUnitState);
  options.socketPath = (dir.path() / "missing.sock").string();
  Watchdog w(signals, options);
  for (int i = 0; i < 3; ++i) w.cycle();  // the third failed probe would restart the daemon
  // Once started, the repair's unit counts as a restore under way: one start only.
  EXPECT_EQ(actions(), c.want);
  common::ExecRunner().Run(common::Context(), "systemctl", {"stop", kRestoreRepairUnit});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedSwapTest,
    ::testing::Values(
        InterruptedSwapCase{"UnfinishedLockFree", kUnfinishedSwap, false, "inactive", kRepairStarted},
        InterruptedSwapCase{"UnfinishedLastRepairFailed", kUnfinishedSwap, false, "failed", kRepairStarted},
        InterruptedSwapCase{"JournalUnreadable", "{", false, "inactive", kRepairStarted},
        InterruptedSwapCase{"UnfinishedRestoreHoldsItsLock", kUnfinishedSwap, true, "inactive", {}},
        InterruptedSwapCase{"RepairJobUnderWayLockNotTakenYet", kUnfinishedSwap, false, "activating", {}},
        InterruptedSwapCase{"RepairJobBeingStopped", kUnfinishedSwap, false, "deactivating", {}},
        InterruptedSwapCase{"RepairJobUnderWayNoJournal", "", false, "activating", {}},
        InterruptedSwapCase{"OnlyCommittedSwapsTreesWhole", kCommittedSwap, false, "inactive",
                            kStartedAsUsual}),
    [](const ::testing::TestParamInfo<InterruptedSwapCase>& info) { return std::string(info.param.name); });

TEST_F(WatchdogTest, RestoreStatusCountsOnlyWhenTheLockCannotBeJudged) {
  const fs::path status = fs::path(restoreDir) / "status.json";
  testsupport::writeFile(status, R"({"schema":1,"phase":"running"})", 0600);
  Watchdog w(signals, options);
  // A "running" left by a run that died, with the lock free: not a restore.
  testsupport::writeFile(fs::path(restoreDir) / "lock", "", 0600);
  EXPECT_FALSE(w.restoreInProgress());
  fs::remove(fs::path(restoreDir) / "lock");
  EXPECT_FALSE(w.restoreInProgress());
  // A lock that is no regular file: the status decides.
  fs::create_symlink("/dev/null", fs::path(restoreDir) / "lock");
  EXPECT_TRUE(w.restoreInProgress());
  testsupport::writeFile(status, R"({"schema":1,"phase":"complete"})", 0600);
  EXPECT_FALSE(w.restoreInProgress());
}

TEST_F(WatchdogTest, EndOfTheSignalContextMidCycleStopsWithoutARestart) {
  daemonAnswers.push({500, 500, ScriptedAnswers::kHang});
  // Only the end of the signal context can end the hanging probe.
  options.daemonProbeTimeout = 24h;
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    runWatchdog(signals, options);
    returned = true;
  });
  daemonAnswers.waitHanging();  // the third probe is under way, two failures counted
  signals.cancel();
  loop.join();
  daemonAnswers.release();
  EXPECT_TRUE(returned);
  EXPECT_THAT(systemd->calls("systemctl restart"), IsEmpty());
  std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[2], StartsWith("health probe zund-vpn-runtimed.service failed (3): "));
}

}  // namespace
}  // namespace vpngateway
