// The daemon's backup actions with the real restore tool behind the
// restore unit: the daemon runs as the stand-in's zund-vpn-runtimed.service,
// so the tool really stops and starts it around the swap.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http.h"
#include "common/json.h"
#include "common/tree.h"
#include "common/unique_fd.h"
#include "restore_scene.h"
#include "support/ns.h"
#include "support/runtimed.h"

namespace restoretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr const char* kSocket = "/run/zund-vpn-runtime/api.sock";

common::json::Value call(const std::string& mutation) {
  common::HttpClientOptions options;
  options.unixSocket = kSocket;
  common::HttpRequest r;
  r.method = "POST";
  r.target = "/operation";
  r.headers.set("Content-Type", "application/json");
  r.body = R"({"actor":"admin","access":{"capabilities":["admin.full"],"scope":{"mode":"all"}},"mutation":)" +
           mutation + "}";
  return common::json::parseFirst(
      common::httpRequest(common::Context::background().withTimeout(30s), options, r).body);
}

// What the stand-in recorded: its calls and the units' output.
std::string unitLog() {
  std::string out;
  const fs::path dir = ::getenv("ZUND_FAKE_SYSTEMD_DIR");
  out += testsupport::readFile(dir / "calls.log");
  if (fs::exists(dir / "journal"))
    for (const auto& e : fs::directory_iterator(dir / "journal"))
      out += e.path().filename().string() + ":\n" + testsupport::readFile(e.path());
  return out;
}

std::string encoded(const common::json::Value& v) { return common::json::encodeValue(v); }

class RestoreThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = std::make_unique<RestoreScene>();
    // A state the daemon itself starts from.
    fs::remove_all(fs::path(kRuntime) / "vpn");
    fs::remove(fs::path(kWeb) / "policy.json");
    scene->systemd->setDaemon(kDaemonUnit, "#!/bin/sh\nexec " + testsupport::daemonPath() + "\n");
    scene->systemd->setExec("zund-vpn-restore.service", "#!/bin/sh\nexec " + toolPath() + "\n");
    scene->systemd->setState(kWebUnit, "active");
    startDaemon();
  }
  void TearDown() override { testsupport::run({"systemctl", "stop", kDaemonUnit}); }

  void startDaemon() {
    testsupport::mustRun({"systemctl", "start", kDaemonUnit});
    ASSERT_TRUE(testsupport::waitUntil([] { return testsupport::connects(kSocket); },
                                       testsupport::kDaemonStartLimit));
  }

  std::unique_ptr<RestoreScene> scene;
};

TEST_F(RestoreThroughTheDaemon, BackupRestoreRunsTheToolThroughItsUnit) {
  // A backup of the daemon's own making, uploaded as the web server would.
  const common::json::Value created = call(R"({"action":"backup-create"})");
  ASSERT_TRUE(created.contains("token")) << encoded(created);
  const fs::path exported =
      fs::path("/var/lib/zund-vpn-server/exports") / (created["token"].get<std::string>() + ".tar.gz");
  fs::copy_file(exported, kUpload, fs::copy_options::overwrite_existing);
  const std::string adminBefore = testsupport::readFile(fs::path(kWeb) / "admin.json");
  // Changes after the backup, which the restore takes back.
  testsupport::writeFile(fs::path(kWeb) / "admin.json", R"({"changed":true})", 0600);
  testsupport::writeFile(fs::path(kWeb) / "after.json", "{}", 0600);
  // A "running" left by a run that died blocks nothing.
  testsupport::writeFile(kStatus, R"({"schema":1,"phase":"running","started_at":"2025-03-14T09:30:05Z"})",
                         0600);
  EXPECT_EQ(
      encoded(call(R"({"action":"backup-status"})")),
      R"({"error":"RESTORE_INTERRUPTED","phase":"failed","schema":1,"started_at":"2025-03-14T09:30:05Z"})");
  EXPECT_EQ(call(R"({"action":"backup-validate"})")["backup"], created["backup"]);

  scene->systemd->clearCalls();
  EXPECT_EQ(encoded(call(R"({"action":"backup-restore","confirm":true})")),
            R"({"ok":true,"phase":"running"})");
  ASSERT_TRUE(testsupport::waitUntil(
      [] {
        try {
          return common::json::parseOne(testsupport::readFile(kStatus))["phase"] != "running";
        } catch (const std::exception&) {
          return false;
        }
      },
      60'000ms))
      << unitLog();
  const common::json::Value final = common::json::parseOne(testsupport::readFile(kStatus));
  EXPECT_EQ(final["phase"], "complete") << encoded(final);
  EXPECT_EQ(final["backup"], created["backup"]);
  EXPECT_EQ(testsupport::readFile(fs::path(kWeb) / "admin.json"), adminBefore);
  EXPECT_FALSE(fs::exists(fs::path(kWeb) / "after.json"));
  EXPECT_FALSE(fs::exists(kUpload));

  // The tool stopped the daemon's unit and started it again; the new daemon answers.
  ASSERT_TRUE(
      testsupport::waitUntil([] { return testsupport::connects(kSocket); }, testsupport::kDaemonStartLimit));
  const std::vector<std::string> calls = scene->systemd->calls("systemctl st");
  EXPECT_THAT(calls, ElementsAre("systemctl start --no-block zund-vpn-restore.service",
                                 "systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                                 "systemctl start zund-vpn-runtimed.service zund-vpn-server.service"));
  EXPECT_EQ(call(R"({"action":"backup-status"})")["phase"], "complete");
}

TEST_F(RestoreThroughTheDaemon, ALiveRestoreHoldingItsLockBlocksRestoreAndUpdate) {
  fs::copy_file(kUpload, fs::path(kUploadDir) / "keep.tar.gz");
  const std::string running = R"({"schema":1,"phase":"running"})";
  testsupport::writeFile(kStatus, running, 0600);
  common::UniqueFd lock(::open((fs::path(kWorkDir) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  scene->systemd->clearCalls();
  EXPECT_EQ(encoded(call(R"({"action":"backup-status"})")), R"({"phase":"running","schema":1})");
  EXPECT_EQ(encoded(call(R"({"action":"backup-restore","confirm":true})")), R"({"error":"RESTORE_RUNNING"})");
  EXPECT_EQ(encoded(call(R"({"action":"update-install","confirm":true})")), R"({"error":"RESTORE_RUNNING"})");
  // Told from the lock alone: the unit was never asked, nothing started.
  EXPECT_THAT(scene->systemd->calls("systemctl start"), ::testing::IsEmpty());
  EXPECT_EQ(testsupport::readFile(kStatus), running);
  // Let go, and the same status reads as a run that died.
  lock.reset();
  EXPECT_EQ(call(R"({"action":"backup-status"})")["error"], "RESTORE_INTERRUPTED");
}

// A restore that died with the daemon's tree moved aside: the daemon, started
// on that empty tree, refuses to run; the restore tool's next run (which the
// watchdog starts) puts the tree back and starts it.
TEST_F(RestoreThroughTheDaemon, TheDaemonDoesNotStartOnAHalfSwappedTree) {
  testsupport::mustRun({"systemctl", "stop", kDaemonUnit});
  const Snapshot before = snapshot(kRuntime);
  const fs::path old = fs::path(kRuntime) / ".restore-old";
  fs::create_directory(old);
  for (const auto& e : fs::directory_iterator(kRuntime))
    if (e.path() != old) fs::rename(e.path(), old / e.path().filename());
  testsupport::writeFile(
      kJournal, std::string(R"({"schema":1,"trees":[{"dir":")") + kRuntime + R"(","phase":"in"}]})", 0600);

  common::CommandResult r = testsupport::run({testsupport::daemonPath()}, 60'000ms);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("RESTORE_INTERRUPTED"));
  EXPECT_FALSE(testsupport::connects(kSocket));

  r = scene->runTool();
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, ::testing::HasSubstr("RESTORE_INTERRUPTED"));
  EXPECT_TRUE(snapshot(kRuntime) == before) << describe(snapshot(kRuntime));
  ASSERT_TRUE(
      testsupport::waitUntil([] { return testsupport::connects(kSocket); }, testsupport::kDaemonStartLimit))
      << unitLog();
}

// An archive as deep as its names allow, validated by a daemon held to the
// usual 1,024 descriptors: it unpacks, and its preview goes again.
TEST_F(RestoreThroughTheDaemon, ADeepArchiveValidatesAndLeavesNoPreview) {
  testsupport::mustRun({"systemctl", "stop", kDaemonUnit});
  scene->systemd->setDaemon(kDaemonUnit,
                            "#!/bin/sh\nexec prlimit --nofile=1024:1024 " + testsupport::daemonPath() + "\n");
  startDaemon();
  std::string deep = "d";
  for (int i = 1; i < 2000; ++i) deep += "/d";
  scene->scratch.write("new/web/x", "x", 0600);
  const fs::path webTree = scene->newWeb();
  // Deeper than a path may be: made one directory at a time.
  common::UniqueFd dir(::open(webTree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 2000 && dir; ++i) {
    ::mkdirat(dir.get(), "d", 0700);
    dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(dir);
  common::UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), "deep", 4), 4);
  file.reset();
  dir.reset();
  scene->upload();

  const common::json::Value reply = call(R"({"action":"backup-validate"})");
  EXPECT_EQ(reply["backup"]["files"], 10) << encoded(reply);
  EXPECT_FALSE(fs::exists("/var/lib/zund-vpn-restore/preview"));
  common::removeAll((webTree / "d").string());
}

}  // namespace
}  // namespace restoretest
