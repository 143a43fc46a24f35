// The restore tool as root in the test's namespaces: the real program over
// tmpfs copies of its fixed paths, the stand-in systemctl for the units.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/unique_fd.h"
#include "restore_scene.h"
#include "support/ns.h"
#include "zundbackup/archive_testing.h"
#include "zundbackup/backup.h"
#include "zundrestore/restore.h"

namespace restoretest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tests put the restore tool over a freshly built RestoreScene and judge it by what it leaves
// behind: the two state trees, the status file, the recorded systemctl calls and the rollback
// archive. Snapshots of the live trees taken before a run are compared afterwards, either with
// themselves when the run has to fail or with the staged trees when it has to succeed.
// Table-driven tests rebuild the scene for each case, and a case that changes a live tree first
// needs its snapshot taken after that change. The kill test calls the restore library in a forked
// child, because it needs a hook inside the swap.
common::json::Value status() { return common::json::parseOne(testsupport::readFile(kStatus)); }

// The tree as the archive's files would make it for the owner: directories
// 0700, files with their own bits.
Snapshot expectedTree(const fs::path& staged, mode_t rootMode, Ids rootOwner, Ids owner) {
  // The staged files belong to whoever staged them, so only type, permission bits of files and
  // content are taken from the snapshot; owner and directory mode are replaced by what the restore
  // has to set.
  Snapshot s = snapshot(staged);
  for (auto& [path, n] : s) {
    n.uid = owner.uid;
    n.gid = owner.gid;
    if (n.type == 'd') n.mode = 0700;
  }
  // The root is overwritten after the loop, which has just given it 0700 and the inner owner. The
  // runtime tree needs this: its root is 0750.
  s[""] = Node{'d', rootMode, rootOwner.uid, rootOwner.gid, ""};
  return s;
}

class RestoreTool : public ::testing::Test {
 protected:
  // The scene's constructor writes the live trees, so the snapshots can only be taken after it.
  void SetUp() override {
    scene = std::make_unique<RestoreScene>();
    oldWeb = snapshot(kWeb);
    oldRuntime = snapshot(kRuntime);
  }

  // Each tree is compared twice: the text comparison gives a readable difference on failure, the
  // map comparison covers every field of Node whatever the text shows. A leftover side directory
  // fails both trees' checks too, as an extra entry.
  void expectTreesAsBefore() {
    EXPECT_EQ(describe(snapshot(kWeb)), describe(oldWeb));
    EXPECT_TRUE(snapshot(kWeb) == oldWeb);
    EXPECT_EQ(describe(snapshot(kRuntime)), describe(oldRuntime));
    EXPECT_TRUE(snapshot(kRuntime) == oldRuntime);
  }

  // The two trees differ in ownership: the web tree belongs entirely to the web account with a
  // 0700 root, the runtime tree belongs to root with the web account's group and a 0750 root, so
  // that group can enter the root but not the 0700 directories below it.
  void expectTreesRestored() {
    const Ids web = scene->web;
    EXPECT_EQ(describe(snapshot(kWeb)), describe(expectedTree(scene->newWeb(), 0700, web, web)));
    EXPECT_TRUE(snapshot(kWeb) == expectedTree(scene->newWeb(), 0700, web, web));
    const Snapshot runtime = expectedTree(scene->newRuntime(), 0750, {0, web.gid}, {0, web.gid});
    EXPECT_EQ(describe(snapshot(kRuntime)), describe(runtime));
    EXPECT_TRUE(snapshot(kRuntime) == runtime);
  }

  // Held by pointer so that a test can drop the scene and build another for its next case.
  std::unique_ptr<RestoreScene> scene;
  // What expectTreesAsBefore compares with. A test that replaces the scene or edits a live tree
  // has to assign these again before it runs the tool.
  Snapshot oldWeb;
  Snapshot oldRuntime;
};

TEST_F(RestoreTool, RestoresTheUploadIntoBothTreesAndKeepsARollbackArchive) {
  common::CommandResult r = scene->runTool({"-action", "restore"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  expectTreesRestored();

  // The order matters as much as the calls: the web server stops before the daemon and starts
  // after it, and the old server is taken down only once both services have been seen active, when
  // the restore can no longer be undone for their sake.
  EXPECT_THAT(scene->systemd->calls("systemctl"),
              ElementsAre("systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                          "systemctl start zund-vpn-runtimed.service zund-vpn-server.service",
                          "systemctl is-active --quiet zund-vpn-runtimed.service",
                          "systemctl is-active --quiet zund-vpn-server.service",
                          // The old state's server, which the restored one lacks.
                          "systemctl stop wg-quick@old.service", "systemctl disable wg-quick@old.service",
                          "systemctl is-active --quiet wg-quick@old.service", "systemctl daemon-reload"));
  const common::json::Value s = status();
  EXPECT_EQ(s["phase"], "complete");
  EXPECT_FALSE(s.contains("error"));
  // The summary is compared as encoded text, so an additional field would fail as well. Its
  // "files" is a count, 8 here, while the manifest itself holds the list.
  EXPECT_EQ(common::json::encodeValue(s["backup"]),
            R"({"created_at":"2025-03-14T09:30:05.5Z","files":8,"product":"zund-vpn-server","schema":1,)"
            R"("source":"abc","version":"0.1.0~zund18"})");
  const auto started = common::parseRFC3339(s["started_at"].get<std::string>());
  const auto finished = common::parseRFC3339(s["finished_at"].get<std::string>());
  ASSERT_TRUE(started && finished);
  EXPECT_LE(*started, *finished);
  // Keys are collected in the order the value yields them, which is not alphabetical, and the list
  // is closed: a further key fails here.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("schema", "phase", "started_at", "finished_at", "backup"));
  struct stat st {};
  ASSERT_EQ(::stat(kStatus, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A completed restore uses up the upload and removes its stage, journal and temporary status
  // file. The lock file stays; it is the path ASecondRunWhileTheLockIsHeldChangesNothing locks.
  EXPECT_FALSE(fs::exists(kUpload));
  EXPECT_FALSE(fs::exists(kStage));
  EXPECT_FALSE(fs::exists(kJournal));
  EXPECT_FALSE(fs::exists(fs::path(kWorkDir) / "status.json.new"));
  EXPECT_TRUE(fs::exists(fs::path(kWorkDir) / "lock"));
  // The rollback archive holds the state before the restore.
  testsupport::TempDir out;
  zundbackup::Manifest m = zundbackup::Extract(kRollback, (out.path() / "x").string());
  // The upload's version ends in zund18, so zund19 shows that this archive was made from the live
  // state and is not a copy of the upload.
  EXPECT_EQ(m.version, "0.1.0~zund19");
  EXPECT_EQ(testsupport::readFile(out.path() / "x/web/admin.json"), R"({"old":"admin"})");
  EXPECT_EQ(testsupport::readFile(out.path() / "x/runtime/vpn/servers/wireguard--old.json"), "{}");
}

// A server of the state being replaced that the backup does not hold runs
// from a unit systemd would start at every boot, with nothing to confine
// its clients: the restore stops and disables it and removes what the
// daemon made for it. The backup's own server keeps its files, and
// nothing of the old server goes when the restore fails.
TEST_F(RestoreTool, AServerTheRestoredStateLacksIsTakenDown) {
  const fs::path units = "/etc/systemd/system";
  const std::string dropIn = "[Unit]\nWants=zund-vpn-runtimed.service\n";
  // Both servers get the same drop-in, so the checks below show that the choice is made by server:
  // "old" has to lose it and wg0 has to keep it.
  for (const std::string name : {"old", "wg0"}) {
    fs::create_directories(units / ("wg-quick@" + name + ".service.d"));
    testsupport::writeFile(units / ("wg-quick@" + name + ".service.d/brenix-corporate.conf"), dropIn, 0644);
  }
  // A second file in the same drop-in directory, which a removal of the whole directory would take
  // along.
  testsupport::writeFile(units / "wg-quick@old.service.d/admin.conf", "[Service]\n", 0644);
  fs::create_directories("/etc/wireguard");
  const std::string key = testsupport::mustRun({"wg", "genkey"});
  // No line break is added after the key: the text relies on the one wg genkey prints to separate
  // it from ListenPort.
  testsupport::writeFile("/etc/wireguard/old.conf", "[Interface]\nPrivateKey = " + key + "ListenPort = 51899\n", 0600);
  testsupport::writeFile("/etc/wireguard/wg0.conf", "[Interface]\n", 0600);
  testsupport::mustRun({"systemctl", "enable", "--now", "wg-quick@old.service"});
  // Without a running server here, the later check that the link is gone would prove nothing.
  ASSERT_TRUE(testsupport::linkExists("", "old"));

  // A failed restore leaves the old server as it is.
  scene->systemd->neverActive(kWebUnit);
  common::CommandResult failed = scene->runTool();
  ASSERT_NE(failed.exitCode, 0) << failed.output;
  EXPECT_TRUE(testsupport::linkExists("", "old"));
  EXPECT_TRUE(scene->systemd->enabled("wg-quick@old.service"));
  EXPECT_TRUE(fs::exists("/etc/wireguard/old.conf"));

  // Lifts neverActive by removing its marker, so the same upload, which the failed run left in
  // place, can now be restored.
  fs::remove(fs::path(scene->systemd->dir()) / "never-active" / kWebUnit);
  common::CommandResult r = scene->runTool();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(testsupport::linkExists("", "old"));
  EXPECT_EQ(scene->systemd->storedState("wg-quick@old.service"), "inactive");
  EXPECT_FALSE(scene->systemd->enabled("wg-quick@old.service"));
  EXPECT_FALSE(fs::exists("/etc/wireguard/old.conf"));
  EXPECT_FALSE(fs::exists(units / "wg-quick@old.service.d/brenix-corporate.conf"));
  EXPECT_TRUE(fs::exists(units / "wg-quick@old.service.d/admin.conf")) << "an administrator's drop-in stays";
  EXPECT_TRUE(fs::exists("/etc/wireguard/wg0.conf"));
  EXPECT_EQ(testsupport::readFile(units / "wg-quick@wg0.service.d/brenix-corporate.conf"), dropIn);
  EXPECT_THAT(r.output, HasSubstr("taking down server old"));
  // The calls were not cleared between the two runs, so a single reload also shows that the failed
  // run made none.
  EXPECT_THAT(scene->systemd->calls("systemctl daemon-reload"), ElementsAre("systemctl daemon-reload"));
}

// The files of the scene's new trees as archive entries, for archives that
// Create would not write.
std::vector<zundbackup::testing::TarEntry> newTreeEntries(const RestoreScene& scene) {
  std::vector<zundbackup::testing::TarEntry> files;
  for (const auto& [prefix, tree] : {std::pair{"web", scene.newWeb()}, {"runtime", scene.newRuntime()}}) {
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      // Directories are left out: an archive entry is made for regular files only, and the restore
      // has to create the directories from their paths.
      if (!e.is_regular_file()) continue;
      const auto perms = static_cast<unsigned>(fs::status(e.path()).permissions()) & 0777;
      // The name is the tree's prefix plus the path below the tree, for example "web/" and
      // "admin.json" give "web/admin.json". '0' is tar's type flag for a regular file, and the
      // permissions keep only their nine rwx bits.
      files.push_back({std::string(prefix) + "/" + e.path().lexically_relative(tree).string(),
                       testsupport::readFile(e.path()), '0', perms});
    }
  }
  return files;
}

void uploadEntries(const RestoreScene& scene, const std::vector<zundbackup::testing::TarEntry>& files) {
  namespace t = zundbackup::testing;
  // Replaces the upload the scene has made. The manifest is added here, so callers pass only the
  // files of the trees.
  t::writeBytes(kUpload, t::gzip(t::tarStream(t::withManifest(files))));
  // The test runs as root and would leave a root-owned file, while the upload belongs to the web
  // account. A failure throws, since going on would test a different situation.
  if (::chown(kUpload, scene.web.uid, scene.web.gid) != 0) throw std::runtime_error("chown upload");
}

// The content of a file reached through handles, one directory at a time:
// its path may be longer than the kernel takes in one piece.
std::string readDeep(const fs::path& root, const std::string& relative) {
  common::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string rest = relative;
  // Each round opens the first component and cuts it off: "d/d/f" opens d, then d, and leaves "f"
  // for the file. A directory that fails to open ends the loop through the `dir` condition.
  for (size_t slash; dir && (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
    // The argument is evaluated before reset runs, so openat still works from the previous
    // directory's descriptor.
    dir.reset(::openat(dir.get(), rest.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return "";
  common::UniqueFd file(::openat(dir.get(), rest.c_str(), O_RDONLY | O_CLOEXEC));
  // One read of at most 256 bytes is enough for the four-byte file used here; a longer file would
  // come back cut. A failure and an empty file both give an empty string.
  char buf[256];
  const ssize_t n = file ? ::read(file.get(), buf, sizeof buf) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// An archive as deep as its names allow (web/ + d/ x 2,000 + f, 4,005
// bytes of name) under the usual limit of 1,024 descriptors: restored, and
// the next restore, whose rollback archive and clean-up walk that deep
// tree, completes as well.
TEST_F(RestoreTool, ADeepArchiveRestoresUnderTheUsualDescriptorLimit) {
  // The loop adds 1,999 times "/d" to the first "d": 2,000 letters and 1,999 slashes make 3,999
  // bytes, "/f" makes 4,001 and the "web/" prefix 4,005.
  std::string deep = "d";
  for (int i = 1; i < 2000; ++i) deep += "/d";
  deep += "/f";
  std::vector<zundbackup::testing::TarEntry> files = newTreeEntries(*scene);
  files.push_back({"web/" + deep, "deep", '0', 0600});
  uploadEntries(*scene, files);
  // The limit applies to the tool's process and not to the test. With 2,000 levels, a walk that
  // kept one descriptor open per level would run out of the 1,024.
  auto runLimited = [] { return testsupport::run({"prlimit", "--nofile=1024:1024", toolPath()}, 120'000ms); };

  common::CommandResult r = runLimited();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(status()["phase"], "complete");
  EXPECT_EQ(readDeep(kWeb, deep), "deep");
  EXPECT_FALSE(fs::exists(kStage));

  // The first restore has used up its upload. This one lacks the deep path, so the second run has
  // to save the deep live tree in the rollback archive and then remove it.
  scene->upload();
  r = runLimited();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(status()["phase"], "complete");
  expectTreesRestored();
  testsupport::TempDir out;
  const zundbackup::Manifest rollback = zundbackup::Extract(kRollback, (out.path() / "x").string());
  EXPECT_EQ(readDeep(out.path() / "x/web", deep), "deep");
  // After the first restore the live state was exactly the uploaded files, so the rollback archive
  // has to list as many, the deep one included.
  EXPECT_EQ(rollback.files.size(), files.size());
}

TEST_F(RestoreTool, CommandLineAndRootRefusalsChangeNothing) {
  // A status from an earlier run, which a refused call must not overwrite.
  testsupport::writeFile(kStatus, R"({"phase":"complete"})", 0600);
  struct Case {
    std::vector<std::string> args;
    bool asUser;
    int exit;
    std::string text;
  };
  // Bad arguments exit with 2, a missing root with 1. The last case passes no arguments because
  // that is a valid restore call for root, which leaves the user as the only reason to refuse.
  const Case cases[] = {
      {{"-action", "backup"}, false, 2, "invalid arguments\n"},
      {{"restore"}, false, 2, "invalid arguments\n"},
      {{"-unknown"}, false, 2, "flag provided but not defined: -unknown"},
      {{}, true, 1, "root required\n"},
  };
  for (const Case& c : cases) {
    common::CommandResult r = scene->runTool(c.args, c.asUser);
    EXPECT_EQ(r.exitCode, c.exit) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.text));
  }
  EXPECT_EQ(testsupport::readFile(kStatus), R"({"phase":"complete"})");
  EXPECT_THAT(scene->systemd->calls(), IsEmpty());
  expectTreesAsBefore();
}

// Each failure before the swap: its code in the status and on standard
// error, exit status 1, both trees and the upload untouched.
TEST_F(RestoreTool, FailuresBeforeTheSwapLeaveEverythingInPlace) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // The code on the output. It differs from the status when the rollback archive fails: the
    // output has the detailed BACKUP_UNSUPPORTED_FILE, the status BACKUP_ROLLBACK_FAILED.
    std::string printed;
    std::string statusError;
    // Whether the status describes the backup: true for failures that come after the archive was
    // accepted as such, so a missing server.key has a summary and a reserved name has none.
    bool summary;
    // Whether a stop was attempted. Only the last case gets that far, and there the stop itself
    // fails.
    bool stopped;
  };
  const Case cases[] = {
      {"no upload", [] { fs::remove(kUpload); }, "BACKUP_INVALID", "BACKUP_INVALID", false, false},
      {"not an archive", [] { testsupport::writeFile(kUpload, "junk", 0600); }, "BACKUP_INVALID",
       "BACKUP_INVALID", false, false},
      {"a side directory name of the restore in the archive",
       [&] {
         // The rest of the archive is a complete state, so the reserved name is the only ground
         // for refusing it.
         std::vector<zundbackup::testing::TarEntry> files = newTreeEntries(*scene);
         files.push_back({"web/.restore-old/x", "x"});
         uploadEntries(*scene, files);
       },
       "BACKUP_RESERVED_NAME", "BACKUP_RESERVED_NAME", false, false},
      {"no server.key",
       [&] {
         // Edits the staged tree and packs it again. The next case has the file back, because its
         // scene stages new trees in a new scratch directory.
         fs::remove(scene->newWeb() / "server.key");
         scene->upload();
       },
       "BACKUP_INCOMPLETE", "BACKUP_INCOMPLETE", true, false},
      {"a live tree the rollback archive refuses",
       [] { fs::create_symlink("/etc/passwd", fs::path(kRuntime) / "link"); }, "BACKUP_UNSUPPORTED_FILE",
       "BACKUP_ROLLBACK_FAILED", true, false},
      {"no service account",
       [] {
         // The following case is not affected: building its scene creates the account again when
         // it is missing.
         testsupport::mustRun({"userdel", "zund-vpn"});
       },
       "RESTORE_ACCOUNT_FAILED", "RESTORE_ACCOUNT_FAILED", true, false},
      {"the stop fails", [&] { scene->systemd->failVerb("stop", "", 1, "Unit busy."); },
       "RESTORE_STOP_FAILED", "RESTORE_STOP_FAILED", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old scene goes first. Assigning directly would build the new one while the old one is
    // alive and run the old one's destructors after it.
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    oldWeb = snapshot(kWeb);
    c.prepare();
    // Taken after prepare, unlike the web snapshot, because one case plants a link in the runtime
    // tree and that link has to be there afterwards too.
    oldRuntime = snapshot(kRuntime);
    // Read after prepare as well, since several cases remove or replace the upload; the last check
    // of the loop compares with this.
    const std::string upload = fs::exists(kUpload) ? testsupport::readFile(kUpload) : "";
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.printed + "\n"));
    const common::json::Value s = status();
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["error"], c.statusError);
    EXPECT_EQ(s.contains("backup"), c.summary);
    // A failed run has to record when it ended, not leave the time at its zero value.
    EXPECT_NE(s["finished_at"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(scene->systemd->calls("systemctl stop").size(), c.stopped ? 1u : 0u);
    // None of these runs may start a service, not even after the failed stop.
    EXPECT_THAT(scene->systemd->calls("systemctl start"), IsEmpty());
    expectTreesAsBefore();
    EXPECT_EQ(fs::exists(kUpload) ? testsupport::readFile(kUpload) : "", upload);
  }
}

// Services that do not come back: both trees back byte for byte and the
// services started again, or RESTORE_ROLLBACK_FAILED when they stay down.
TEST_F(RestoreTool, ServicesThatDoNotComeBackUndoTheSwap) {
  struct Case {
    const char* name;
    std::function<void(testsupport::FakeSystemd&)> prepare;
    // The cause is only printed, behind "restore apply failed: "; the code below is printed and
    // also stored in the status.
    std::string cause;
    std::string code;
  };
  // The first two failures happen once, so the services start again during the undo and the result
  // is RESTORE_FAILED. The third persists through the undo and gives RESTORE_ROLLBACK_FAILED,
  // although the trees are back in that case too.
  const Case cases[] = {
      {"the daemon is not active once",
       [](testsupport::FakeSystemd& s) { s.failVerb("is-active", kDaemonUnit, 3, "", 1); },
       "RESTORE_SERVICE_FAILED", "RESTORE_FAILED"},
      {"the first start fails",
       [](testsupport::FakeSystemd& s) { s.failVerb("start", kWebUnit, 1, "Job failed.", 1); },
       "exit status 1", "RESTORE_FAILED"},
      {"the web server never runs again", [](testsupport::FakeSystemd& s) { s.neverActive(kWebUnit); },
       "RESTORE_SERVICE_FAILED", "RESTORE_ROLLBACK_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    c.prepare(*scene->systemd);
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.output, HasSubstr("restore apply failed: " + c.cause + "\n"));
    EXPECT_THAT(r.output, HasSubstr(c.code + "\n"));
    const common::json::Value s = status();
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["error"], c.code);
    EXPECT_TRUE(s.contains("backup"));
    expectTreesAsBefore();
    // Upload and stage survive a failed restore, while the journal has to go: with the trees back
    // there is no swap left for a next run to undo.
    EXPECT_TRUE(fs::exists(kUpload));
    EXPECT_TRUE(fs::exists(fs::path(kStage) / "web/admin.json"));
    EXPECT_FALSE(fs::exists(kJournal));
    // The prefix "systemctl st" selects stop and start calls together and leaves out is-active.
    // The closed list also shows that no server of the old state was stopped.
    const std::vector<std::string> starts = scene->systemd->calls("systemctl st");
    EXPECT_THAT(starts, ElementsAre("systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                                    "systemctl start zund-vpn-runtimed.service zund-vpn-server.service",
                                    "systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                                    "systemctl start zund-vpn-runtimed.service zund-vpn-server.service"));
  }
}

// The undo after the swap, seen from systemctl: the services that came up
// on the new state are stopped while it is still in place, the swapped
// trees go back, and only then do the services start on the old state.
TEST_F(RestoreTool, TheUndoStopsOnTheNewStateAndStartsOnTheOld) {
  struct Case {
    const char* name;
    std::function<void(RestoreScene&)> prepare;
    std::vector<std::string> calls;  // each with the trees it saw: web, runtime
  };
  const std::string stop = "stop zund-vpn-server.service zund-vpn-runtimed.service";
  const std::string start = "start zund-vpn-runtimed.service zund-vpn-server.service";
  const std::string daemonActive = "is-active --quiet zund-vpn-runtimed.service";
  const std::string webActive = "is-active --quiet zund-vpn-server.service";
  // A mount point in the runtime tree, which makes renaming that entry fail.
  const fs::path pinned = fs::path(kRuntime) / "m-pinned";
  // In the second case the web tree is already new and the runtime tree still old when the undo
  // stops the services, hence "new old". There is no start on the new state, because the swap
  // never finished.
  const Case cases[] = {
      {"the start after the swap fails",
       [](RestoreScene& s) { s.systemd->failVerb("start", kWebUnit, 1, "Job failed.", 1); },
       {stop + ": old old", start + ": new new", stop + ": new new", start + ": old old",
        daemonActive + ": old old", webActive + ": old old"}},
      {"the runtime tree fails its swap after the web tree's",
       [&](RestoreScene&) {
         fs::create_directory(pinned);
         testsupport::mountTmpfs(pinned.string(), 0700);
       },
       {stop + ": old old", stop + ": new old", start + ": old old", daemonActive + ": old old",
        webActive + ": old old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    c.prepare(*scene);
    // Taken after prepare, so that the pinned directory counts as part of the earlier state.
    oldWeb = snapshot(kWeb);
    oldRuntime = snapshot(kRuntime);
    const fs::path log = scene->scratch.path() / "seen.log";
    // Builds a shell expression that prints "new" when a file found only in the restored tree
    // exists, and "old" otherwise: accounts.json tells for the web tree, routes.json for the
    // runtime tree.
    const auto side = [](const char* dir, const char* newOnly) {
      return std::string("$([ -e ") + dir + "/" + newOnly + " ] && echo new || echo old)";
    };
    scene->scratch.write("wrap/systemctl",
                         "#!/bin/sh\n"
                         "echo \"$*: " +
                             side(kWeb, "accounts.json") + " " + side(kRuntime, "routes.json") + "\" >>" +
                             log.string() +
                             "\n"
                             "exec " +
                             testsupport::fakesDir() + "/systemctl \"$@\"\n",
                         0755);
    const std::string path = "PATH=" + (scene->scratch.path() / "wrap").string() + ":" + std::getenv("PATH");
    common::CommandResult r = testsupport::run({"env", path, toolPath()}, std::chrono::milliseconds(60'000));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("RESTORE_FAILED\n"));
    EXPECT_EQ(status()["error"], "RESTORE_FAILED");
    std::vector<std::string> seen;
    std::istringstream lines(testsupport::readFile(log));
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    EXPECT_THAT(seen, ::testing::ElementsAreArray(c.calls));
    expectTreesAsBefore();
    // The case's own mount is taken off before the next scene is built over the same paths.
    if (fs::exists(pinned)) ::umount(pinned.c_str());
  }
}

// A top-level entry that cannot be renamed (a mount point) fails the move
// aside halfway: the tree is back as it was, without side directories.
TEST_F(RestoreTool, ARenameFailingHalfwayLeavesTheTreeAsItWas) {
  const fs::path pinned = fs::path(kWeb) / "m-pinned";
  fs::create_directory(pinned);
  testsupport::mountTmpfs(pinned.string(), 0700);
  // Done after the mount, so that it reaches the root of the tmpfs and not the directory covered
  // by it.
  ASSERT_EQ(::chown(pinned.c_str(), scene->web.uid, scene->web.gid), 0);
  oldWeb = snapshot(kWeb);
  common::CommandResult r = scene->runTool();
  EXPECT_EQ(r.exitCode, 1);
  // The message names the entry, which ties the failure to this rename and not to some earlier
  // step.
  EXPECT_THAT(r.output, HasSubstr("restore apply failed: rename " + pinned.string()));
  EXPECT_EQ(status()["error"], "RESTORE_FAILED");
  expectTreesAsBefore();
  EXPECT_FALSE(fs::exists(fs::path(kWeb) / ".restore-new"));
  EXPECT_FALSE(fs::exists(fs::path(kWeb) / ".restore-old"));
  ::umount(pinned.c_str());
}

TEST_F(RestoreTool, ASecondRunWhileTheLockIsHeldChangesNothing) {
  const std::string running = R"({"schema":1,"phase":"running"})";
  testsupport::writeFile(kStatus, running, 0600);
  // The lock belongs to this open descriptor and is held until the test ends. O_CREAT is needed
  // because no run has made the file yet, and O_CLOEXEC keeps the descriptor from being passed on
  // to the tool.
  common::UniqueFd lock(::open((fs::path(kWorkDir) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  common::CommandResult r = scene->runTool();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "RESTORE_RUNNING\n");
  // The status describes the run that holds the lock; the refused one must not replace it.
  EXPECT_EQ(testsupport::readFile(kStatus), running);
  EXPECT_THAT(scene->systemd->calls(), IsEmpty());
  expectTreesAsBefore();
}

// Links the web account can plant in its own tree, its side directories
// and the upload path never make root touch anything outside the tree.
TEST_F(RestoreTool, LinksPlantedByTheWebAccountReachNothingOutside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& outside)> plant;
    std::string statusError;  // empty: the restore completes
  };
  const Case cases[] = {
      {".restore-new is a link",
       [](const fs::path& o) { fs::create_directory_symlink(o, fs::path(kWeb) / ".restore-new"); },
       "RESTORE_SIDE_DIRECTORY_INVALID"},
      {".restore-old is a link",
       [](const fs::path& o) { fs::create_directory_symlink(o, fs::path(kWeb) / ".restore-old"); },
       "RESTORE_SIDE_DIRECTORY_INVALID"},
      {".restore-new holds links",
       [](const fs::path& o) {
         // The side directory is real and only its content is planted, so the run clears it and
         // completes. Following "dir" while clearing, or writing through admin.json, a name the
         // archive also holds, would change the outside directory.
         fs::create_directory(fs::path(kWeb) / ".restore-new");
         fs::create_directory_symlink(o, fs::path(kWeb) / ".restore-new/dir");
         fs::create_symlink(o / "secret", fs::path(kWeb) / ".restore-new/admin.json");
       },
       ""},
      {".restore-old holds a link",
       [](const fs::path& o) {
         // Entries in .restore-old without a journal could be the only copy of an earlier state,
         // so this run is refused where the same content in .restore-new is not.
         fs::create_directory(fs::path(kWeb) / ".restore-old");
         fs::create_directory_symlink(o, fs::path(kWeb) / ".restore-old/dir");
       },
       "RESTORE_JOURNAL_INVALID"},
      {"the upload directory is a link",
       [](const fs::path& o) {
         // The copy behind the link is a valid archive, so the refusal comes from the link and not
         // from the content.
         fs::copy_file(kUpload, o / "incoming.tar.gz");
         fs::remove_all(kUploadDir);
         fs::create_directory_symlink(o, kUploadDir);
       },
       "BACKUP_INVALID"},
      {"the upload is a link",
       [](const fs::path& o) {
         fs::copy_file(kUpload, o / "incoming.tar.gz");
         fs::remove(kUpload);
         fs::create_symlink(o / "incoming.tar.gz", kUpload);
       },
       "BACKUP_INVALID"},
      {"a link in the tree itself",
       [](const fs::path& o) { fs::create_symlink(o / "secret", fs::path(kWeb) / "zz-link"); },
       "BACKUP_ROLLBACK_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    testsupport::TempDir outsideDir;
    const fs::path outside = outsideDir.path() / "outside";
    fs::create_directory(outside);
    testsupport::writeFile(outside / "secret", "root only", 0600);
    c.plant(outside);
    // Planted as the web account would: its own entries.
    testsupport::mustRun({"chown", "-hR", "zund-vpn:zund-vpn", kWeb, kUploadDir});
    // Taken after planting and chown, so any difference is the tool's doing. A snapshot holds mode
    // and owner besides content, so a chmod or chown through a link would show too.
    const Snapshot before = snapshot(outside);
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, c.statusError.empty() ? 0 : 1) << r.output;
    const common::json::Value s = status();
    // A completed restore has no "error" key; the default then matches the empty expectation.
    EXPECT_EQ(s.value("error", ""), c.statusError);
    EXPECT_EQ(s["phase"], c.statusError.empty() ? "complete" : "failed");
    EXPECT_TRUE(snapshot(outside) == before) << describe(snapshot(outside));
  }
}

// The journal: a run killed in the middle of a swap is undone by the next,
// which saves the trees' content in the rollback archive before it removes
// anything, starts the services on the earlier state and ends there; the
// run after it restores. A change made to a live tree between the killed
// run and its repair ends in the tree or in the rollback archive.
TEST_F(RestoreTool, AKilledSwapIsRepairedByTheNextRunWithoutLosingAChange) {
  struct Case {
    const char* name;
    const char* tree;
    // Together with the tree and the entry name this picks one rename: the hook compares all
    // three.
    zundrestore::Phase phase;
    const char* entry;  // the rename after which the run dies
  };
  const Case cases[] = {
      {"web tree, after the first move aside", kWeb, zundrestore::Phase::kAside, "admin.json"},
      {"web tree, halfway through the moves in", kWeb, zundrestore::Phase::kIn, "deep"},
      {"web tree, after the last move in", kWeb, zundrestore::Phase::kIn, "server.key"},
      {"runtime tree, after the first move aside", kRuntime, zundrestore::Phase::kAside, "runtime.json"},
      {"runtime tree, after the last move in", kRuntime, zundrestore::Phase::kIn, "vpn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    oldWeb = snapshot(kWeb);
    oldRuntime = snapshot(kRuntime);
    // The hook can only be set through RestoreOptions, so the library runs in a child of the test
    // instead of the tool.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      zundrestore::RestoreOptions o;
      o.moveHook = [&](const std::string& dir, zundrestore::Phase phase, const std::string& name) {
        // SIGKILL cannot be caught, so no handler, destructor or undo runs and the journal stays
        // as the swap left it.
        if (dir == c.tree && phase == c.phase && name == c.entry) ::raise(SIGKILL);
      };
      try {
        zundrestore::restore(o);
      } catch (...) {
      }
      ::_exit(3);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    // Nobody was left to write an end, so the status still says "running"; the next run has to
    // rely on the journal.
    EXPECT_EQ(status()["phase"], "running");
    ASSERT_TRUE(fs::exists(kJournal));
    // Someone changes the half-swapped tree before the repair.
    testsupport::writeFile(fs::path(c.tree) / "changed.json", R"({"changed":true})", 0600);
    // Drops the killed run's calls, so that the list below holds the repair's alone.
    scene->systemd->clearCalls();

    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("undoing the swap of an interrupted restore"));
    EXPECT_THAT(r.output, HasSubstr("RESTORE_INTERRUPTED\n"));
    EXPECT_EQ(status()["phase"], "failed");
    EXPECT_EQ(status()["error"], "RESTORE_INTERRUPTED");
    EXPECT_FALSE(fs::exists(kJournal));
    EXPECT_TRUE(fs::exists(kUpload));
    EXPECT_THAT(scene->systemd->calls("systemctl st"),
                ElementsAre("systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                            "systemctl start zund-vpn-runtimed.service zund-vpn-server.service"));
    // The earlier state is back, apart from the change where it was kept.
    const fs::path changed = fs::path(c.tree) / "changed.json";
    // Where the change ends up depends on how far the swap had come. It is removed here if
    // present, because the snapshots from before the killed run do not have it.
    const bool kept = fs::exists(changed);
    if (kept) fs::remove(changed);
    expectTreesAsBefore();
    // What the repair removed is in the rollback archive.
    testsupport::TempDir out;
    zundbackup::Extract(kRollback, (out.path() / "x").string());
    const fs::path saved =
        out.path() / "x" / (std::string(c.tree) == kWeb ? "web" : "runtime") / "changed.json";
    // Required in both situations: the archive is written before the repair removes anything, so
    // it has the change even when the tree kept it.
    ASSERT_TRUE(fs::exists(saved)) << (kept ? "kept in the tree too" : "removed from the tree");
    EXPECT_EQ(testsupport::readFile(saved), R"({"changed":true})");

    // The next run restores.
    r = scene->runTool();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(status()["phase"], "complete");
    expectTreesRestored();
  }
}

TEST_F(RestoreTool, AJournalThatCannotTellStopsTheRunUntouched) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"a journal that is no JSON", [] { testsupport::writeFile(kJournal, "{", 0600); }},
      {"an unknown phase",
       [] {
         // The directory is a real state tree, so the phase alone makes the journal unusable.
         testsupport::writeFile(
             kJournal, R"({"schema":1,"trees":[{"dir":"/var/lib/zund-vpn-runtime","phase":"x"}]})", 0600);
       }},
      {"a tree swapped in with no old entries kept",
       [] {
         // "swapped" says the old entries were moved aside, but there is no .restore-old to bring
         // them back from, so an undo would have nothing to restore.
         testsupport::writeFile(
             kJournal, R"({"schema":1,"trees":[{"dir":"/var/lib/zund-vpn-runtime","phase":"swapped"}]})",
             0600);
       }},
      {"a .restore-old with entries and no journal",
       [] {
         fs::create_directory(fs::path(kRuntime) / ".restore-old");
         testsupport::writeFile(fs::path(kRuntime) / ".restore-old/runtime.json", "{}", 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    c.prepare();
    // Both snapshots follow prepare, so a planted .restore-old has to survive with its content.
    oldWeb = snapshot(kWeb);
    oldRuntime = snapshot(kRuntime);
    const bool journal = fs::exists(kJournal);
    const std::string journalText = journal ? testsupport::readFile(kJournal) : "";
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, 1);
    // The whole output is compared: the run ends at the journal, without a message about an undo.
    EXPECT_EQ(r.output, "RESTORE_JOURNAL_INVALID\n");
    EXPECT_EQ(status()["error"], "RESTORE_JOURNAL_INVALID");
    // Not even a stop is issued, so the services keep running on the state as it is.
    EXPECT_THAT(scene->systemd->calls(), IsEmpty());
    expectTreesAsBefore();
    // The journal is neither removed nor rewritten, so a further run meets the same situation and
    // is refused again.
    EXPECT_EQ(fs::exists(kJournal) ? testsupport::readFile(kJournal) : "", journalText);
    EXPECT_TRUE(fs::exists(kUpload));
  }
}

}  // namespace
}  // namespace restoretest
