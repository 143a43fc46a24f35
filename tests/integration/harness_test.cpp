// The test harness itself: the private system paths, namespaces joined by
// veth, userspace WireGuard between them, and the stand-in for systemd that
// every later integration test relies on.
#include <sys/statfs.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeSystemd;
using testsupport::mustRun;
using testsupport::Netns;
using testsupport::run;

namespace {

// Values that statfs reports in f_type on Linux for tmpfs and overlayfs. The tests compare against
// them to tell a private mount from whatever the host has at the same path.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kOverlayMagic = 0x794c7630;

// Gives 0 when statfs fails. That matches neither constant above, so a missing path shows up as a
// failed expectation instead of an exception.
long fsType(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.f_type);
}

// Cuts only trailing newlines and spaces. Line breaks inside the text stay, so
// "inactive\nreloading\n" becomes "inactive\nreloading".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Each call makes a new private key. The newline that wg prints is cut so the key can be put into
// the middle of a configuration line.
std::string wgKey() { return trim(mustRun({"wg", "genkey"})); }

// A port of 0 leaves out ListenPort, and WireGuard then picks a port itself. The text ends with a
// newline while still inside [Interface], so a caller can append further keys of that section. It
// holds no peers.
std::string interfaceConfig(const std::string& privateKey, const std::string& address, int port) {
  std::string text = "[Interface]\nPrivateKey = " + privateKey + "\nAddress = " + address + "\n";
  if (port != 0) text += "ListenPort = " + std::to_string(port) + "\n";
  return text;
}

struct Answer {
  std::string output;
  int exitCode;
};

// Uses run rather than mustRun because a non-zero exit code is often the expected answer here,
// such as 3 for an inactive unit. The output is trimmed, so expected strings carry no final
// newline.
Answer systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run(argv);
  return {trim(result.output), result.exitCode};
}

}  // namespace

TEST(Harness, SystemPathsArePrivateAndFakesComeFirst) {
  // This has to stop the test on failure: the steps below mount file systems and write under /etc,
  // which would reach the host without the private namespaces.
  ASSERT_TRUE(testsupport::inTestNamespaces());
  EXPECT_EQ(fsType("/run"), kTmpfsMagic);
  EXPECT_EQ(fsType("/etc"), kOverlayMagic);
  EXPECT_EQ(fsType("/var/lib"), kOverlayMagic);
  for (const char* dir : {"/etc/wireguard", "/etc/systemd/system"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(fsType(dir), kTmpfsMagic);
    EXPECT_TRUE(fs::is_empty(dir));
  }
  // These directories may be absent. The existence check comes first because fs::is_empty throws
  // on a missing path; if one does exist, it must be an empty tmpfs.
  for (const char* dir : {"/etc/amnezia", "/var/lib/zund-vpn-runtime", "/var/lib/zund-vpn-server"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(!fs::exists(dir) || (fsType(dir) == kTmpfsMagic && fs::is_empty(dir)));
  }
  // sysfs shows this namespace's links, not the host's.
  std::vector<std::string> links;
  for (const auto& entry : fs::directory_iterator("/sys/class/net"))
    links.push_back(entry.path().filename().string());
  EXPECT_THAT(links, ElementsAre("lo"));
  EXPECT_EQ(common::lookPath("systemctl"), testsupport::fakesDir() + "/systemctl");
  EXPECT_EQ(common::lookPath("journalctl"), testsupport::fakesDir() + "/journalctl");

  // A path outside the private trees gets an overlay over its parent first.
  testsupport::mountTmpfs("/usr/local/zund-test-probe/deeper", 0700);
  EXPECT_EQ(fsType("/usr/local/zund-test-probe/deeper"), kTmpfsMagic);
  EXPECT_EQ(fsType("/usr/local"), kOverlayMagic);
  // Mode 0700 equals owner_all exactly, so a stray group or other bit fails the comparison.
  EXPECT_EQ(fs::status("/usr/local/zund-test-probe/deeper").permissions(), fs::perms::owner_all);

  testsupport::TempDir tmp;
  auto source = tmp.write("unit.service", "[Unit]\n");
  // A file can only be bind-mounted onto an existing file, hence the empty target. Reading
  // "[Unit]" back then proves that the mount covers it, and the failing touch that it is
  // read-only.
  testsupport::writeFile("/etc/systemd/system/target.service", "");
  testsupport::bindMount(source.string(), "/etc/systemd/system/target.service", true);
  EXPECT_EQ(testsupport::readFile("/etc/systemd/system/target.service"), "[Unit]\n");
  EXPECT_FALSE(run({"touch", "/etc/systemd/system/target.service"}).ok());
}

TEST(Harness, PingThroughWireGuardBetweenNamespaces) {
  Netns server("zund-srv");
  Netns client("zund-cli");
  testsupport::vethPair({server.name(), "ve-srv", "192.0.2.1/24"}, {client.name(), "ve-cli", "192.0.2.2/24"});
  // Checks the plain veth link first, so that a later failure points at the tunnel and not at the
  // link beneath it.
  ASSERT_TRUE(client.run({"ping", "-c", "1", "-W", "2", "192.0.2.1"}).ok());

  testsupport::TempDir tmp;
  // wg-quick takes the interface name from the file name.
  auto serverConf = tmp.write("wgsrv.conf", interfaceConfig(wgKey(), "10.77.0.1/24", 51820), 0600);
  auto clientConf = tmp.write("wgcli.conf", interfaceConfig(wgKey(), "10.77.0.2/24", 0), 0600);
  // The interfaces come up without peers. Each side needs the other's public key, which is read
  // from the running interface, so peers can only be added afterwards.
  server.mustRun({"wg-quick", "up", serverConf.string()});
  client.mustRun({"wg-quick", "up", clientConf.string()});
  std::string serverPub = trim(server.mustRun({"wg", "show", "wgsrv", "public-key"}));
  std::string clientPub = trim(client.mustRun({"wg", "show", "wgcli", "public-key"}));
  // The server is given no endpoint for the client: it learns the address from the client's first
  // authenticated packet. The client therefore has to speak first, and only it needs a fixed
  // endpoint.
  server.mustRun({"wg", "set", "wgsrv", "peer", clientPub, "allowed-ips", "10.77.0.2/32"});
  client.mustRun({"wg", "set", "wgcli", "peer", serverPub, "endpoint", "192.0.2.1:51820", "allowed-ips",
                  "10.77.0.0/24"});

  // This traffic sets off the handshake, so it has to come before latest-handshakes is read.
  EXPECT_TRUE(testsupport::pingsSoon(client, "10.77.0.1"));
  // Prints the peer's key, a tab and a Unix time, with 0 for no handshake yet. Matching the tab as
  // well keeps a real time that merely ends in 0, such as 1700000000, from being rejected.
  std::string handshakes = server.mustRun({"wg", "show", "wgsrv", "latest-handshakes"});
  EXPECT_THAT(handshakes, HasSubstr(clientPub));
  EXPECT_THAT(handshakes, testing::Not(testing::EndsWith("\t0\n")));
  // Each namespace sees only its own interface; the sockets share the private /run.
  EXPECT_FALSE(testsupport::linkExists(client.name(), "wgsrv"));
  // Because /run is shared, two interfaces with the same name would collide on one socket path
  // even in separate network namespaces. That is why the names differ.
  EXPECT_TRUE(fs::exists("/run/wireguard/wgsrv.sock"));
  EXPECT_TRUE(fs::exists("/run/wireguard/wgcli.sock"));
}

TEST(Harness, FakeSystemctlDrivesWgQuickUnits) {
  FakeSystemd systemd;
  testsupport::writeFile("/etc/wireguard/wg7.conf",
                         interfaceConfig(wgKey(), "10.78.0.1/24", 51827) + "DNS = 10.78.0.1\n", 0600);

  ASSERT_EQ(systemctl({"start", "wg-quick@wg7"}).exitCode, 0);
  EXPECT_TRUE(testsupport::linkExists("", "wg7"));
  EXPECT_EQ(trim(mustRun({"wg", "show", "wg7", "listen-port"})), "51827");
  EXPECT_EQ(systemctl({"is-active", "wg-quick@wg7.service"}).output, "active");
  // With --quiet the exit code alone carries the answer.
  EXPECT_EQ(systemctl({"is-active", "--quiet", "wg-quick@wg7"}).exitCode, 0);
  // The DNS line went to the stand-in resolvconf, not the system's resolver.
  EXPECT_EQ(testsupport::readFile("/run/resolvconf/interface/wg7"), "nameserver 10.78.0.1\n");

  ASSERT_EQ(systemctl({"stop", "wg-quick@wg7"}).exitCode, 0);
  EXPECT_FALSE(testsupport::linkExists("", "wg7"));
  EXPECT_EQ(systemctl({"is-active", "wg-quick@wg7"}).output, "inactive");
  EXPECT_EQ(systemctl({"is-active", "--quiet", "wg-quick@wg7"}).exitCode, 3);

  // An interface removed behind systemd's back leaves the unit failed.
  ASSERT_EQ(systemctl({"enable", "--now", "wg-quick@wg7"}).exitCode, 0);
  EXPECT_EQ(systemctl({"is-enabled", "wg-quick@wg7"}).output, "enabled");
  // Deletes the link without going through the unit, so no stop is recorded. The state must then
  // read "failed", unlike the "inactive" after a regular stop, and restart must still bring the
  // interface back.
  mustRun({"ip", "link", "del", "wg7"});
  EXPECT_EQ(systemctl({"is-active", "wg-quick@wg7"}).output, "failed");
  ASSERT_EQ(systemctl({"restart", "wg-quick@wg7"}).exitCode, 0);
  EXPECT_TRUE(testsupport::linkExists("", "wg7"));
  ASSERT_EQ(systemctl({"disable", "--now", "wg-quick@wg7"}).exitCode, 0);
  EXPECT_FALSE(testsupport::linkExists("", "wg7"));
  EXPECT_EQ(systemctl({"is-enabled", "wg-quick@wg7"}).output, "disabled");

  // A configuration wg-quick refuses fails the start; its output is in the journal.
  testsupport::writeFile("/etc/wireguard/wg8.conf", "[Interface]\nBogus = 1\n", 0600);
  Answer start = systemctl({"start", "wg-quick@wg8"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_THAT(start.output, HasSubstr("Job for wg-quick@wg8.service failed"));
  EXPECT_EQ(systemctl({"is-active", "wg-quick@wg8"}).output, "failed");
  EXPECT_THAT(
      trim(mustRun({"journalctl", "-u", "wg-quick@wg8.service", "-n", "200", "--no-pager", "-o", "cat"})),
      HasSubstr("Bogus"));

  // Calls are logged as typed, without an added .service, and a failed start is logged too. The
  // restart and the enable --now above also brought wg7 up, but do not count as starts.
  EXPECT_THAT(systemd.calls("systemctl start"),
              ElementsAre("systemctl start wg-quick@wg7", "systemctl start wg-quick@wg8"));
}

TEST(Harness, FakeSystemctlAnswersLikeSystemd) {
  FakeSystemd systemd;
  systemd.setState("running.service", "active");
  systemd.setState("crashed", "failed");
  systemd.setState("reloading", "reloading");
  systemd.setState("stopping", "deactivating");
  systemd.setEnabled("running", true);
  // The final 1 limits the failure to one call: in the table the first restart of "limited" prints
  // this text and exits with 1, the second succeeds and leaves the unit active.
  systemd.failVerb("restart", "limited", 1,
                   "Job for limited.service failed.\nStart request repeated too quickly.", 1);
  // The unit is empty because daemon-reload takes none.
  systemd.failVerb("daemon-reload", "", 1, "Failed to reload daemon: Access denied");
  systemd.neverActive("stuck");

  struct Case {
    std::vector<std::string> args;
    std::string output;
    int exitCode;
  };
  // The rows run in order against one shared state, so they can't be reordered freely. "crashed"
  // reads "failed" until the reset-failed row and "inactive" after it; "running" turns inactive
  // only after the stop row. With several units, is-active prints a line for each and exits with 0
  // if one counts as active: "idle" with "reloading" gives 0.
  const std::vector<Case> cases = {
      {{"is-active", "running"}, "active", 0},
      {{"is-active", "--quiet", "running.service"}, "", 0},
      {{"is-active", "idle"}, "inactive", 3},
      {{"is-active", "crashed"}, "failed", 3},
      {{"is-active", "--quiet", "crashed"}, "", 3},
      {{"is-active", "reloading"}, "reloading", 0},
      {{"is-active", "stopping"}, "deactivating", 3},
      {{"is-active", "idle", "reloading"}, "inactive\nreloading", 0},
      {{"is-enabled", "running"}, "enabled", 0},
      {{"is-enabled", "idle"}, "disabled", 1},
      {{"reset-failed", "crashed"}, "", 0},
      {{"is-active", "crashed"}, "inactive", 3},
      {{"restart", "limited"}, "Job for limited.service failed.\nStart request repeated too quickly.", 1},
      {{"restart", "limited"}, "", 0},
      {{"is-active", "limited"}, "active", 0},
      {{"start", "--no-block", "stuck"}, "", 0},
      {{"is-active", "stuck"}, "failed", 3},
      {{"daemon-reload"}, "Failed to reload daemon: Access denied", 1},
      {{"stop", "zund-vpn-server.service", "running.service"}, "", 0},
      {{"is-active", "running"}, "inactive", 3},
      {{"frobnicate", "running"}, "Unknown command verb frobnicate.", 1},
      {{"start", "--bogus", "running"}, "systemctl: unrecognized option '--bogus'", 1},
      {{"start", "../escape"}, "Unit name ../escape is not valid.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Answer got = systemctl(c.args);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.exitCode, c.exitCode);
  }
  // Refused calls, such as the unknown verb, are logged as well, once each.
  EXPECT_EQ(systemd.calls().size(), cases.size());
  EXPECT_EQ(systemd.calls().front(), "systemctl is-active running");
}

TEST(Harness, FakeSystemctlRunsJobsOfUnits) {
  FakeSystemd systemd;
  testsupport::TempDir tmp;
  // The job loops until this file exists, so the test decides when it ends. Its exit code 4 then
  // makes the job fail.
  const fs::path release = tmp.path() / "release";
  systemd.setExec("zund-vpn-update.service", "#!/bin/bash\necho installing\nwhile [ ! -e " +
                                                 release.string() + " ]; do sleep 0.02; done\nexit 4\n");
  // The script of a template unit gets the instance name as $1, so worker@one prints "instance
  // one".
  systemd.setExec("worker@.service", "#!/bin/bash\necho \"instance $1\"\n");

  // --no-block returns at once; while its job runs the unit is activating,
  // never active, as a one-shot unit is.
  ASSERT_EQ(systemctl({"start", "--no-block", "zund-vpn-update.service"}).exitCode, 0);
  Answer running = systemctl({"is-active", "zund-vpn-update.service"});
  EXPECT_EQ(running.output, "activating");
  EXPECT_EQ(running.exitCode, 3);
  // A start while the job runs joins it: it waits for that job's end and
  // reports its failure, and runs nothing more. Once its call is logged it
  // holds the state, so the release cannot come before it joins.
  Answer joined{};
  std::thread second([&] { joined = systemctl({"start", "zund-vpn-update.service"}); });
  // The filter does not match the first call, which has --no-block after the verb, so a hit means
  // the second start was logged. This must not be an ASSERT: returning early would destroy a
  // joinable thread, which ends the program, and the release file would never be written.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return !systemd.calls("systemctl start zund-vpn-update.service").empty(); }));
  testsupport::writeFile(release, "");
  // The thread writes to joined, so it may be read only after this.
  second.join();
  EXPECT_EQ(joined.exitCode, 1);
  EXPECT_THAT(joined.output, HasSubstr("Job for zund-vpn-update.service failed"));
  EXPECT_EQ(systemctl({"is-active", "zund-vpn-update.service"}).output, "failed");

  // Without --no-block, start waits for the job and reports its outcome.
  EXPECT_EQ(systemctl({"start", "worker@one"}).exitCode, 0);
  // A one-shot unit that succeeds goes back to inactive, not active.
  EXPECT_EQ(systemctl({"is-active", "worker@one"}).output, "inactive");
  EXPECT_EQ(trim(mustRun({"journalctl", "-u", "worker@one", "-o", "cat"})), "instance one");
  // A single "installing" shows that the joined start did not run the script a second time.
  EXPECT_EQ(trim(mustRun({"journalctl", "-u", "zund-vpn-update", "-o", "cat"})), "installing");
}

TEST(Harness, FakeJournalctlFiltersByUnitTimeAndCount) {
  FakeSystemd systemd;
  const auto now = std::chrono::system_clock::now();
  const auto old = now - 1h;
  systemd.addJournal("openvpn-client@home.service", "TLS handshake failed", old);
  systemd.addJournal("openvpn-client@home.service", "AUTH_FAILED", now);
  systemd.addJournal("openvpn-client@home.service", "SIGTERM received", now);
  systemd.addJournal("openvpn-client@work.service", "Initialization Sequence Completed", now);
  // The cut-off lies between the two times used above: an hour ago is dropped, now is kept.
  // Rounding down to whole seconds can only move it slightly earlier.
  const std::string since =
      "@" + std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>((now - 1min).time_since_epoch()).count());

  auto journal = [](std::vector<std::string> args) {
    args.insert(args.begin(), "journalctl");
    return trim(mustRun(args));
  };
  EXPECT_EQ(journal({"-u", "openvpn-client@home.service", "--since", since, "-n", "200", "--no-pager", "-o",
                     "cat"}),
            "AUTH_FAILED\nSIGTERM received");
  // The last two entries of this unit have the same time, so this also checks that they keep the
  // order in which they were added.
  EXPECT_EQ(journal({"-u", "openvpn-client@home", "-n", "1", "-o", "cat"}), "SIGTERM received");
  EXPECT_EQ(journal({"-u", "openvpn-client@home", "-o", "cat"}),
            "TLS handshake failed\nAUTH_FAILED\nSIGTERM received");
  EXPECT_EQ(journal({"-u", "brenix-l2tp-client@x.service", "--since", since, "-n", "200", "--no-pager", "-o",
                     "cat"}),
            "-- No entries --");
  // Without "-o cat" a prefix comes before the message, and it names openvpn-client without the
  // instance "work".
  EXPECT_THAT(journal({"-u", "openvpn-client@work", "--no-pager"}),
              testing::MatchesRegex(".* openvpn-client: Initialization Sequence Completed"));
  EXPECT_FALSE(run({"journalctl", "--bogus"}).ok());
}

TEST(Harness, BackgroundProcessesStopWithTheirGroup) {
  testsupport::TempDir tmp;
  // exec replaces the shell with sleep, so the signal ends the process that is being watched.
  testsupport::BackgroundProcess polite({"sh", "-c", "echo \"up $ZUND_PROBE\"; exec sleep 60"},
                                        tmp.path() / "polite.log", {"ZUND_PROBE=yes"});
  // Waiting for the exact line makes sure the shell has started and has seen the extra environment
  // variable before it is stopped.
  ASSERT_TRUE(testsupport::waitUntil([&] { return polite.output() == "up yes\n"; }));
  EXPECT_TRUE(polite.running());
  // The result is a wait status, not an exit code, so it has to be taken apart with the W macros.
  int status = polite.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(polite.running());

  // One that ignores SIGTERM is killed after the grace time, children included.
  testsupport::BackgroundProcess stubborn(
      {"sh", "-c",
       "trap '' TERM; sleep 60 & echo $! >" + (tmp.path() / "child").string() +
           "; while :; do sleep 0.05; done"},
      tmp.path() / "stubborn.log");
  std::string childPid;
  // The shell creates the file before echo fills it, so it can exist while still empty. The final
  // newline marks the process id as complete. The ignored SIGTERM is inherited by the background
  // sleep, so that child does not end on SIGTERM either.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::error_code ec;
    if (!fs::exists(tmp.path() / "child", ec)) return false;
    std::string text = testsupport::readFile(tmp.path() / "child");
    if (text.empty() || text.back() != '\n') return false;
    childPid = trim(text);
    return true;
  }));
  status = stubborn.stop(200ms);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string child = "/proc/" + childPid;
  // A killed child keeps its /proc entry until it is reaped, which can happen a little after stop
  // returns, so this waits instead of checking once.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !fs::exists(child); }));
}
