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
    ASSERT_TRUE(testsupport::waitUntil([] { return testsupport::connects(kSocket); }, testsupport::kDaemonStartLimit));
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
  testsupport::writeFile(kStatus, R"({"schema":1,"phase":"running","started_at":"2025-03-14T09:30:05Z"})", 0600);
  EXPECT_EQ(encoded(call(R"({"action":"backup-status"})")),
            R"({"error":"RESTORE_INTERRUPTED","phase":"failed","schema":1,"started_at":"2025-03-14T09:30:05Z"})");
  EXPECT_EQ(call(R"({"action":"backup-validate"})")["backup"], created["backup"]);

  scene->systemd->clearCalls();
  EXPECT_EQ(encoded(call(R"({"action":"backup-restore","confirm":true})")), R"({"ok":true,"phase":"running"})");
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
  ASSERT_TRUE(testsupport::waitUntil([] { return testsupport::connects(kSocket); }, testsupport::kDaemonStartLimit));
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

}  // namespace
}  // namespace restoretest
