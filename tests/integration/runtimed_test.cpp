// The daemon program as root in the test's namespaces: its socket, its API
// over the socket, who may connect, its signals and the -guard mode.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "common/http.h"
#include "common/json.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "support/ns.h"
#include "support/runtimed.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "vpngateway/service/state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BackgroundProcess;
using testsupport::mustRun;
using testsupport::run;
using testsupport::waitUntil;

namespace {

using testsupport::daemonPath;
using testsupport::connects;

// Runs the daemon's real binary against real sockets, nftables and routes, and judges it from
// outside: by HTTP replies, exit status, log text and what `nft` and `ip` then show. The serving
// cases start it in the background with startDaemon(), which returns once the socket accepts
// connections; the one-shot modes and refused starts run to their end through run(). wrap() puts a
// script in front of `nft` or `ip`, and marker files let a case switch failures or delays on while
// the daemon runs. The state directory and the kernel tables lie outside the fixture's temporary
// directories, so cases that depend on them set them up or clear them themselves.
constexpr const char* kSocket = "/run/zund-vpn-runtime/api.sock";
constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";

struct Ids {
  uid_t webUID;
  gid_t webGID;
};

// The gid comes from the group's own entry and not from the user's primary group. Throws when
// either is missing, so ensure-web-user has to run first.
Ids webIds() {
  const passwd* pw = ::getpwnam("zund-vpn");
  const group* gr = ::getgrnam("zund-vpn");
  if (pw == nullptr || gr == nullptr) throw std::runtime_error("zund-vpn user or group missing");
  return {pw->pw_uid, gr->gr_gid};
}

common::HttpResponse request(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& type = "application/json") {
  return testsupport::daemonRequest(method, target, body, type);
}

// A complete, valid request; the size test also pads it, so its length matters there.
const std::string kStatus =
    R"({"actor":"admin","access":{"capabilities":["admin.full"],"scope":{"mode":"all"}},)"
    R"("mutation":{"action":"status"}})";

class Runtimed : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    ids = webIds();
  }

  // Starts the daemon and waits for its socket to answer.
  void startDaemon(const std::vector<std::string>& flags = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {daemonPath()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    daemon = std::make_unique<BackgroundProcess>(argv, logDir.path() / "daemon.log", env);
    // The wait also ends when the daemon exits, so a failed start shows its output without using
    // up the time limit.
    ASSERT_TRUE(waitUntil([&] { return connects(kSocket) || !daemon->running(); }, testsupport::kDaemonStartLimit))
        << daemon->output();
    ASSERT_TRUE(daemon->running()) << daemon->output();
  }

  // The daemon's log lines so far.
  std::string log() const { return daemon->output(); }

  // A program of the test first on the daemon's PATH, in front of the real
  // one: `script` runs with REAL set to the real program's path.
  std::string wrap(const std::string& program, const std::string& script) {
    // Finds the real program with the test's own PATH, where no wrapper stands in front. A script
    // has to go on through "$REAL", since the bare name would lead back to the wrapper.
    const std::string real(common::trimSpace(mustRun({"sh", "-c", "command -v " + program})));
    // Wrapping the same program again replaces the earlier script. The test's own `nft` and `ip`
    // calls are unaffected, because only a process given the returned PATH setting sees the
    // wrapper.
    wrappers.write(program, "#!/bin/sh\nREAL=" + real + "\n" + script, 0755);
    return "PATH=" + wrappers.path().string() + ":" + std::getenv("PATH");
  }

  Ids ids{};
  testsupport::TempDir logDir, wrappers;
  // Declared last and so destroyed first, while the log and wrapper directories it uses still
  // exist.
  std::unique_ptr<BackgroundProcess> daemon;
};

TEST_F(Runtimed, ServesItsSocketForRootAndTheWebGroupOnly) {
  startDaemon();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(kSocket, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ids.webGID);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // 0660 and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat("/run/zund-vpn-runtime", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ids.webGID) << "the web group may reach the socket";

  auto status = request("POST", "/operation", kStatus);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.get("Cache-Control").value_or(""), "no-store");
  auto view = common::json::parseFirst(status.body);
  EXPECT_EQ(view["revision"], 0);
  EXPECT_TRUE(view["servers"].is_object());
  EXPECT_TRUE(view["interfaces"].is_array());

  auto health = request("GET", "/health", "", "");
  EXPECT_EQ(health.status, 200);
  // Compared as exact text: before there is a result the fields are present, with empty strings
  // and a null, and are not left out.
  EXPECT_EQ(health.body, "{\"checked_at\":\"\",\"state\":\"\",\"checks\":null}\n");

  // Over the socket with another client, as the web server's account and as
  // an account that the file's mode lets in but the daemon does not.
  const std::string web = std::to_string(ids.webUID);
  const std::string group = std::to_string(ids.webGID);
  // Both accounts run with the web group and no others, so the uid is the only difference between
  // the call that is served and the one that is cut off.
  auto curlAs = [&](const std::string& uid) {
    return run({"setpriv", "--reuid=" + uid, "--regid=" + group, "--clear-groups", "curl", "-sS",
                "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket", kSocket,
                "http://localhost/health"});
  };
  auto asWeb = curlAs(web);
  EXPECT_EQ(asWeb.output, "200") << asWeb.output;
  auto asOther = curlAs("54321");
  EXPECT_FALSE(asOther.ok()) << "a peer of another uid is cut off: " << asOther.output;
  EXPECT_THAT(asOther.output, Not(HasSubstr("200")));
  auto asRoot = run({"curl", "-sS", "--max-time", "10", "--unix-socket", kSocket, "http://localhost/health"});
  EXPECT_TRUE(asRoot.ok()) << asRoot.output;

  // SIGTERM: ordered shutdown, socket removed, status 0.
  const int wait = daemon->stop(10'000ms);
  // This is a raw wait status, so WIFEXITED has to hold before WEXITSTATUS means anything; death
  // by a signal fails here.
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << wait << "\n" << log();
  // symlink_status does not follow links, so anything left at the path counts as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
}

TEST_F(Runtimed, RefusesNonJsonAndOversizedBodies) {
  startDaemon();
  // The body is the one accepted elsewhere, so the content type alone causes the refusal.
  auto plain = request("POST", "/operation", kStatus, "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "{\"error\":\"JSON_REQUIRED\"}\n");

  // Spaces after a JSON value are legal, so this body stays valid at exactly 500,000 bytes. The
  // next one is a single byte longer, and only its length can be the reason for the refusal.
  auto atLimit = request("POST", "/operation", kStatus + std::string(500000 - kStatus.size(), ' '));
  EXPECT_EQ(atLimit.status, 200);
  auto over = request("POST", "/operation", kStatus + std::string(500001 - kStatus.size(), ' '));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"INVALID_REQUEST\"}\n");

  // The path exists for POST; with GET it is answered as unknown, not as a wrong method.
  auto missing = request("GET", "/operation", "", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(request("POST", "/operation", kStatus).status, 200) << "still serving";
}

// The outcome of each SIGHUP's reload, in order.
std::vector<std::string> reloadOutcomes(const std::string& log) {
  std::vector<std::string> out;
  for (auto line : common::splitString(log, "\n")) {
    // Cuts each line from the phrase on, which drops any prefix the log puts in front and keeps a
    // failure's reason, so outcomes can be compared whole.
    const size_t at = line.find("ZUND runtime reload ");
    if (at != std::string_view::npos) out.emplace_back(line.substr(at));
  }
  return out;
}

TEST_F(Runtimed, ReloadsOnSighupAndSaysWhenTheReloadFails) {
  // While the file exists, every nft call fails: no pass can succeed.
  const std::string refuses = (wrappers.path() / "nft-refuses").string();
  // The marker does not exist yet, so the daemon starts with a working nft and fails only once the
  // test creates the file.
  startDaemon({}, {wrap("nft", "[ -e " + refuses + " ] && exit 1\nexec \"$REAL\" \"$@\"\n")});
  auto reloadOnce = [&] {
    // Counted before the signal: the wait needs one outcome more than this, so an earlier reload's
    // line cannot end it.
    const size_t before = reloadOutcomes(log()).size();
    EXPECT_EQ(::kill(daemon->pid(), SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] { return reloadOutcomes(log()).size() > before; }, 30'000ms)) << log();
    const auto outcomes = reloadOutcomes(log());
    // After a timeout with no outcome at all this gives an empty string, which fails the caller's
    // comparison, where back() on an empty vector would be undefined.
    return outcomes.empty() ? std::string() : outcomes.back();
  };

  EXPECT_EQ(reloadOnce(), "ZUND runtime reload completed") << log();
  testsupport::writeFile(refuses, "");
  // A pass with nothing changed in the kernel runs no nft; a table deleted
  // behind its back makes it restore the table, which nft now refuses.
  testsupport::mustRun({"nft", "delete", "table", "inet", "brenix_corporate"});
  EXPECT_THAT(reloadOnce(), ::testing::StartsWith("ZUND runtime reload failed: FIREWALL_")) << log();
  fs::remove(refuses);
  // Succeeds in the same process, which shows that a failed reload leaves nothing behind that
  // blocks the next.
  EXPECT_EQ(reloadOnce(), "ZUND runtime reload completed") << log();
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(request("GET", "/health", "", "").status, 200);
}

TEST_F(Runtimed, SigtermLetsARunningRequestFinish) {
  // The first change of the route's kernel entry takes its time, and says
  // when it has begun.
  const std::string slow = (wrappers.path() / "slow").string();
  const std::string started = (wrappers.path() / "started").string();
  const std::string path = wrap("ip",
                                "case \"$*\" in *show*) ;; *10.40.0.0/16*)\n"
                                "  if [ -e " + slow + " ]; then rm -f " + slow + "; touch " + started +
                                    "; sleep 3; fi ;;\nesac\n"
                                "exec \"$REAL\" \"$@\"\n");
  // The route saved below goes out through lan0, so the interface has to exist for the kernel to
  // accept it.
  testsupport::vethPair({"", "lan0", "192.168.10.1/24"}, {"", "lan0peer", ""});
  startDaemon({}, {path});
  const std::string envelope =
      R"({"actor":"admin","access":{"capabilities":["admin.full"],"scope":{"mode":"all"}},"mutation":)";
  // Reads the current revision, which the save has to send along.
  auto routes = common::json::parseFirst(
      request("POST", "/operation", envelope + R"({"action":"route-status"}})").body);
  const std::string save = envelope + R"({"action":"route-save","revision":)" +
                           common::json::encodeValue(routes["revision"]) +
                           R"(,"route":{"id":"lab","name":"Lab","destination":"10.40.0.0/16",)"
                           R"("mode":"interface","interface":"lan0","metric":10,"enabled":true}}})";

  // Created only now, so that no call made during the daemon's start uses up the single delay.
  testsupport::writeFile(slow, "");
  common::HttpResponse saved;
  // The request blocks until it is answered, so it gets a thread; this one waits for the marker
  // and sends SIGTERM within the three seconds of sleep.
  std::thread caller([&] { saved = request("POST", "/operation", save); });
  ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }, 20'000ms)) << log();
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  // After the join `saved` can be read without a race.
  caller.join();

  EXPECT_EQ(saved.status, 200) << saved.body;
  // A 200 alone would not prove the work was done; the route must be in the kernel although the
  // signal came in the middle of the change.
  EXPECT_THAT(mustRun({"ip", "-4", "route", "show", "proto", "244"}), HasSubstr("10.40.0.0/16 dev lan0"));
  ASSERT_TRUE(waitUntil([&] { return !daemon->running(); }, 15'000ms)) << log();
  // The -1 for a missing status does not count as a normal exit, so the next check fails on it.
  const int status = daemon->exitStatus().value_or(-1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
}

TEST_F(Runtimed, GuardInstallsTheDenyAllTableAndExits) {
  vpngateway::RuntimeState st;
  vpngateway::RuntimeServer wg0;
  wg0.input.name = "wg0";
  wg0.input.transport = "wireguard";
  wg0.input.listen_port = 51820;
  // The map key and the name inside the entry are the same, and it is this name that the table's
  // rules must carry.
  st.serverMap().emplace("wg0", wg0);
  fs::create_directories(kStateDir);
  fs::permissions(kStateDir, fs::perms::owner_all);
  // The state is written by the test, so the guard has a server to close without a daemon ever
  // having served.
  statefile::Write(std::string(kStateDir) + "/runtime.json", st);

  auto result = run({daemonPath(), "-guard"}, 60'000ms);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::string table = mustRun({"nft", "list", "table", "inet", "brenix_corporate"});
  // Both directions are checked: traffic coming in from the server's interface and traffic going
  // out to it.
  EXPECT_THAT(table, HasSubstr("iifname \"wg0\""));
  EXPECT_THAT(table, HasSubstr("oifname \"wg0\""));
  EXPECT_THAT(table, HasSubstr("drop"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket))) << "-guard opens no socket";
}

TEST_F(Runtimed, GuardThatCannotGoInExitsWithStatusOne) {
  fs::create_directories(kStateDir);
  fs::permissions(kStateDir, fs::perms::owner_all);
  struct Case {
    std::string name;
    std::string state;  // runtime.json
    std::string nft;    // the wrapper's script
    std::string message;
    bool guardGoesIn;  // unreadable state still closes what the last run left open
  };
  // The first wrapper fails only when --check or --file is the first argument and passes other
  // calls on. The second leaves nft alone and breaks the state file, so each case has one cause of
  // failure.
  const std::vector<Case> cases = {
      {"nft refuses the table", "",
       "case \"$1\" in --check|--file) echo \"policy.nft:1:1-5: Error: refused\" >&2; exit 1;; esac\n"
       "exec \"$REAL\" \"$@\"\n",
       "FIREWALL_CHECK_FAILED", false},
      {"unreadable state", "{", "exec \"$REAL\" \"$@\"\n", "json: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own state; an empty `state` means that there is no file at all.
    fs::remove(std::string(kStateDir) + "/runtime.json");
    if (!c.state.empty()) testsupport::writeFile(std::string(kStateDir) + "/runtime.json", c.state, 0600);
    // `env` sets PATH for this one process, so the nft calls below still reach the real program.
    auto result = run({"env", wrap("nft", c.nft), daemonPath(), "-guard"}, 60'000ms);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr("zund-vpn-runtimed 0.1.0~zund19: "));
    EXPECT_THAT(result.output, HasSubstr(c.message));
    // Status 1 does not tell whether the table went in: with unreadable state it is there, with
    // nft refusing it is not.
    EXPECT_EQ(run({"nft", "list", "table", "inet", "brenix_corporate"}).ok(), c.guardGoesIn);
    // Clears the table for the next case. run() is used because the delete fails where the guard
    // never went in, and mustRun is for commands that have to succeed.
    run({"nft", "delete", "table", "inet", "brenix_corporate"});
  }
}

// The check the servers' units run before they start: only while the
// client firewall stands.
TEST_F(Runtimed, TheFirewallCheckPassesOnlyWhileTheClientFirewallStands) {
  // Comes before any guard, so the check has to fail; the -guard run that follows is the only
  // change before the second check passes.
  auto check = run({daemonPath(), "-firewall-check"}, 60'000ms);
  EXPECT_EQ(check.exitCode, 1) << check.output;
  EXPECT_THAT(check.output, HasSubstr("no client firewall"));
  ASSERT_EQ(run({daemonPath(), "-guard"}, 60'000ms).exitCode, 0);
  check = run({daemonPath(), "-firewall-check"}, 60'000ms);
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

// Package removal, after the servers were stopped: what the daemon put into
// the kernel goes, by its own marks only; while a server's interface is
// still up its clients keep the deny guard.
TEST_F(Runtimed, TeardownTakesOutWhatTheDaemonPutIntoTheKernel) {
  // One number, derived from the interface name, serves both as the routing table and as the
  // priority of the rule that leads to it.
  const std::string table = std::to_string(awggateway::ClientRouteTable("wg7"));
  // Puts in place what a daemon would leave behind; it runs twice, because the first teardown
  // takes it all out again.
  auto plant = [&] {
    ASSERT_EQ(run({daemonPath(), "-guard"}, 60'000ms).exitCode, 0);
    mustRun({"nft", "add", "table", "inet", "brenix_vpn"});
    mustRun({"ip", "-4", "rule", "add", "priority", table, "from", "10.50.0.0/24", "iif", "wg7", "lookup", table});
    mustRun({"ip", "-4", "route", "replace", "unreachable", "default", "metric", "32767", "proto", "243",
             "table", table});
  };
  // The administrator's: a rule at the same priority, a route of another protocol in the table.
  mustRun({"ip", "link", "add", "lan9", "type", "veth", "peer", "name", "lan9p"});
  // The kernel takes a route through a device only while the device is up.
  mustRun({"ip", "link", "set", "lan9", "up"});
  // Shares the daemon's priority but names no wg7, so a teardown that deleted by priority alone
  // would take it too.
  mustRun({"ip", "-4", "rule", "add", "priority", table, "from", "10.60.0.0/24", "lookup", "100"});
  // Lies in the daemon's own table without its protocol mark, so flushing the whole table would
  // lose it.
  mustRun({"ip", "-4", "route", "add", "192.0.2.0/24", "dev", "lan9", "table", table});
  mustRun({"nft", "add", "table", "inet", "filter"});

  plant();
  auto r = run({daemonPath(), "-teardown"}, 60'000ms);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The whole list is compared, so both daemon tables must be gone and the administrator's must
  // remain.
  EXPECT_EQ(mustRun({"nft", "list", "tables"}), "table inet filter\n");
  const std::string rules = mustRun({"ip", "-4", "rule", "show"});
  EXPECT_THAT(rules, Not(HasSubstr("iif wg7")));
  EXPECT_THAT(rules, HasSubstr("from 10.60.0.0/24 lookup 100"));
  const std::string routes = mustRun({"ip", "-4", "route", "show", "table", table});
  EXPECT_THAT(routes, HasSubstr("192.0.2.0/24 dev lan9"));
  EXPECT_THAT(routes, Not(HasSubstr("unreachable")));

  // wg7 still up: its clients stay denied, and the call says so.
  plant();
  // A tun device is enough, since it is told by its name. It is created but not set up, so
  // existing already counts as still up.
  mustRun({"ip", "tuntap", "add", "wg7", "mode", "tun"});
  r = run({daemonPath(), "-teardown"}, 60'000ms);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("still up, their clients stay denied: wg7"));
  EXPECT_THAT(mustRun({"nft", "list", "table", "inet", "brenix_corporate"}), HasSubstr("iifname \"wg7\""));
  // Status 1 does not mean that nothing was done: the daemon's other table and its rule go, and
  // only the deny guard stays.
  EXPECT_FALSE(run({"nft", "list", "table", "inet", "brenix_vpn"}).ok());
  EXPECT_THAT(mustRun({"ip", "-4", "rule", "show"}), Not(HasSubstr("iif wg7")));
}

TEST_F(Runtimed, StartRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int exitCode;
    std::string message;
  };
  const std::string bin = daemonPath();
  const std::string fatal = "zund-vpn-runtimed 0.1.0~zund19: ";
  // The exit codes fall into groups: 2 for a command line that cannot be parsed, 1 for a start
  // refused after parsing, 0 for help. Without root the answer is the same with and without
  // -guard.
  const std::vector<Case> cases = {
      {"positional argument", {bin, "extra"}, 1, fatal + "gateway daemon requires root and no positional arguments"},
      {"not root", {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", bin}, 1,
       fatal + "gateway daemon requires root and no positional arguments"},
      {"not root, guard", {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", bin, "-guard"}, 1,
       fatal + "gateway daemon requires root and no positional arguments"},
      {"unknown flag", {bin, "-bogus"}, 2, "flag provided but not defined: -bogus"},
      // The tests' seam lives in their own build of the daemon only.
      {"the tests' switch", {bin, "-test-without-reconcile-loop"}, 2,
       "flag provided but not defined: -test-without-reconcile-loop"},
      {"bad switch value", {bin, "-guard=maybe"}, 2, "invalid boolean value"},
      {"help", {bin, "-h"}, 0, "Unix API socket"},
      {"group of id 0", {bin, "-web-group", "root"}, 1, fatal + "web group must be unprivileged"},
      {"missing group", {bin, "-web-group", "no-such-group"}, 1, fatal + "group: unknown group no-such-group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.argv, 60'000ms);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.message));
  }
  // Checked once after all cases: none of them, help included, may leave a socket behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
}

TEST_F(Runtimed, ReplacesAStaleSocketButNoOtherFile) {
  fs::create_directories("/run/zund-vpn-runtime");
  testsupport::writeFile(kSocket, "keep");
  auto refused = run({daemonPath()}, 60'000ms);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.output, HasSubstr("refusing to replace non-socket"));
  // The content is compared as well, so a refusal that had first emptied the file would be
  // noticed.
  EXPECT_EQ(testsupport::readFile(kSocket), "keep");

  // bind() fails on a path that already exists, so the plain file has to go first.
  fs::remove(kSocket);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSocket);
  // Binding creates the socket file and closing the descriptor does not remove it, which is the
  // state a killed daemon leaves behind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // a stale socket: nobody listens
  startDaemon();
  EXPECT_EQ(request("GET", "/health", "", "").status, 200);
}

}  // namespace
