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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/unique_fd.h"
#include "restore_scene.h"
#include "support/ns.h"
#include "zundbackup/backup.h"
#include "zundrestore/restore.h"

namespace restoretest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

common::json::Value status() { return common::json::parseOne(testsupport::readFile(kStatus)); }

// The tree as the archive's files would make it for the owner: directories
// 0700, files with their own bits.
Snapshot expectedTree(const fs::path& staged, mode_t rootMode, Ids rootOwner, Ids owner) {
  Snapshot s = snapshot(staged);
  for (auto& [path, n] : s) {
    n.uid = owner.uid;
    n.gid = owner.gid;
    if (n.type == 'd') n.mode = 0700;
  }
  s[""] = Node{'d', rootMode, rootOwner.uid, rootOwner.gid, ""};
  return s;
}

class RestoreTool : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = std::make_unique<RestoreScene>();
    oldWeb = snapshot(kWeb);
    oldRuntime = snapshot(kRuntime);
  }

  void expectTreesAsBefore() {
    EXPECT_EQ(describe(snapshot(kWeb)), describe(oldWeb));
    EXPECT_TRUE(snapshot(kWeb) == oldWeb);
    EXPECT_EQ(describe(snapshot(kRuntime)), describe(oldRuntime));
    EXPECT_TRUE(snapshot(kRuntime) == oldRuntime);
  }

  void expectTreesRestored() {
    const Ids web = scene->web;
    EXPECT_EQ(describe(snapshot(kWeb)), describe(expectedTree(scene->newWeb(), 0700, web, web)));
    EXPECT_TRUE(snapshot(kWeb) == expectedTree(scene->newWeb(), 0700, web, web));
    const Snapshot runtime = expectedTree(scene->newRuntime(), 0750, {0, web.gid}, {0, web.gid});
    EXPECT_EQ(describe(snapshot(kRuntime)), describe(runtime));
    EXPECT_TRUE(snapshot(kRuntime) == runtime);
  }

  std::unique_ptr<RestoreScene> scene;
  Snapshot oldWeb;
  Snapshot oldRuntime;
};

TEST_F(RestoreTool, RestoresTheUploadIntoBothTreesAndKeepsARollbackArchive) {
  common::CommandResult r = scene->runTool({"-action", "restore"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  expectTreesRestored();

  EXPECT_THAT(scene->systemd->calls("systemctl"),
              ElementsAre("systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                          "systemctl start zund-vpn-runtimed.service zund-vpn-server.service",
                          "systemctl is-active --quiet zund-vpn-runtimed.service",
                          "systemctl is-active --quiet zund-vpn-server.service"));
  const common::json::Value s = status();
  EXPECT_EQ(s["phase"], "complete");
  EXPECT_FALSE(s.contains("error"));
  EXPECT_EQ(common::json::encodeValue(s["backup"]),
            R"({"created_at":"2025-03-14T09:30:05.5Z","files":8,"product":"zund-vpn-server","schema":1,)"
            R"("source":"abc","version":"0.1.0~zund18"})");
  const auto started = common::parseRFC3339(s["started_at"].get<std::string>());
  const auto finished = common::parseRFC3339(s["finished_at"].get<std::string>());
  ASSERT_TRUE(started && finished);
  EXPECT_LE(*started, *finished);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("schema", "phase", "started_at", "finished_at", "backup"));
  struct stat st{};
  ASSERT_EQ(::stat(kStatus, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(fs::exists(kUpload));
  EXPECT_FALSE(fs::exists(kStage));
  EXPECT_FALSE(fs::exists(kJournal));
  EXPECT_FALSE(fs::exists(fs::path(kWorkDir) / "status.json.new"));
  EXPECT_TRUE(fs::exists(fs::path(kWorkDir) / "lock"));
  // The rollback archive holds the state before the restore.
  testsupport::TempDir out;
  zundbackup::Manifest m = zundbackup::Extract(kRollback, (out.path() / "x").string());
  EXPECT_EQ(m.version, "0.1.0~zund19");
  EXPECT_EQ(testsupport::readFile(out.path() / "x/web/admin.json"), R"({"old":"admin"})");
  EXPECT_EQ(testsupport::readFile(out.path() / "x/runtime/vpn/servers/wireguard--old.json"), "{}");
}

TEST_F(RestoreTool, CommandLineAndRootRefusalsChangeNothing) {
  testsupport::writeFile(kStatus, R"({"phase":"complete"})", 0600);
  struct Case {
    std::vector<std::string> args;
    bool asUser;
    int exit;
    std::string text;
  };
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
    std::string printed;
    std::string statusError;
    bool summary;
    bool stopped;
  };
  const Case cases[] = {
      {"no upload", [] { fs::remove(kUpload); }, "BACKUP_INVALID", "BACKUP_INVALID", false, false},
      {"not an archive", [] { testsupport::writeFile(kUpload, "junk", 0600); }, "BACKUP_INVALID",
       "BACKUP_INVALID", false, false},
      {"no server.key",
       [&] {
         fs::remove(scene->newWeb() / "server.key");
         scene->upload();
       },
       "BACKUP_INCOMPLETE", "BACKUP_INCOMPLETE", true, false},
      {"a live tree the rollback archive refuses",
       [] { fs::create_symlink("/etc/passwd", fs::path(kRuntime) / "link"); },
       "BACKUP_UNSUPPORTED_FILE", "BACKUP_ROLLBACK_FAILED", true, false},
      {"no service account", [] { testsupport::mustRun({"userdel", "zund-vpn"}); },
       "RESTORE_ACCOUNT_FAILED", "RESTORE_ACCOUNT_FAILED", true, false},
      {"the stop fails", [&] { scene->systemd->failVerb("stop", "", 1, "Unit busy."); },
       "RESTORE_STOP_FAILED", "RESTORE_STOP_FAILED", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.reset();
    scene = std::make_unique<RestoreScene>();
    oldWeb = snapshot(kWeb);
    c.prepare();
    oldRuntime = snapshot(kRuntime);
    const std::string upload = fs::exists(kUpload) ? testsupport::readFile(kUpload) : "";
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.printed + "\n"));
    const common::json::Value s = status();
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["error"], c.statusError);
    EXPECT_EQ(s.contains("backup"), c.summary);
    EXPECT_NE(s["finished_at"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(scene->systemd->calls("systemctl stop").size(), c.stopped ? 1u : 0u);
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
    std::string cause;
    std::string code;
  };
  const Case cases[] = {
      {"the daemon is not active once",
       [](testsupport::FakeSystemd& s) { s.failVerb("is-active", kDaemonUnit, 3, "", 1); },
       "RESTORE_SERVICE_FAILED", "RESTORE_FAILED"},
      {"the first start fails",
       [](testsupport::FakeSystemd& s) { s.failVerb("start", kWebUnit, 1, "Job failed.", 1); },
       "exit status 1", "RESTORE_FAILED"},
      {"the web server never runs again",
       [](testsupport::FakeSystemd& s) { s.neverActive(kWebUnit); }, "RESTORE_SERVICE_FAILED",
       "RESTORE_ROLLBACK_FAILED"},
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
    EXPECT_TRUE(fs::exists(kUpload));
    EXPECT_TRUE(fs::exists(fs::path(kStage) / "web/admin.json"));
    EXPECT_FALSE(fs::exists(kJournal));
    const std::vector<std::string> starts = scene->systemd->calls("systemctl st");
    EXPECT_THAT(starts, ElementsAre("systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                                    "systemctl start zund-vpn-runtimed.service zund-vpn-server.service",
                                    "systemctl stop zund-vpn-server.service zund-vpn-runtimed.service",
                                    "systemctl start zund-vpn-runtimed.service zund-vpn-server.service"));
  }
}

// A top-level entry that cannot be renamed (a mount point) fails the move
// aside halfway: the tree is back as it was, without side directories.
TEST_F(RestoreTool, ARenameFailingHalfwayLeavesTheTreeAsItWas) {
  const fs::path pinned = fs::path(kWeb) / "m-pinned";
  fs::create_directory(pinned);
  testsupport::mountTmpfs(pinned.string(), 0700);
  ASSERT_EQ(::chown(pinned.c_str(), scene->web.uid, scene->web.gid), 0);
  oldWeb = snapshot(kWeb);
  common::CommandResult r = scene->runTool();
  EXPECT_EQ(r.exitCode, 1);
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
  common::UniqueFd lock(::open((fs::path(kWorkDir) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  common::CommandResult r = scene->runTool();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "RESTORE_RUNNING\n");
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
         fs::create_directory(fs::path(kWeb) / ".restore-new");
         fs::create_directory_symlink(o, fs::path(kWeb) / ".restore-new/dir");
         fs::create_symlink(o / "secret", fs::path(kWeb) / ".restore-new/admin.json");
       },
       ""},
      {".restore-old holds a link",
       [](const fs::path& o) {
         fs::create_directory(fs::path(kWeb) / ".restore-old");
         fs::create_directory_symlink(o, fs::path(kWeb) / ".restore-old/dir");
       },
       "RESTORE_JOURNAL_INVALID"},
      {"the upload directory is a link",
       [](const fs::path& o) {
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
    const Snapshot before = snapshot(outside);
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, c.statusError.empty() ? 0 : 1) << r.output;
    const common::json::Value s = status();
    EXPECT_EQ(s.value("error", ""), c.statusError);
    EXPECT_EQ(s["phase"], c.statusError.empty() ? "complete" : "failed");
    EXPECT_TRUE(snapshot(outside) == before) << describe(snapshot(outside));
  }
}

// The journal: a run killed in the middle of a swap is undone by the next,
// which then completes; a journal that cannot tell stops the run untouched.
TEST_F(RestoreTool, AKilledSwapIsUndoneByTheNextRun) {
  struct Case {
    const char* name;
    const char* tree;
    zundrestore::Phase phase;
    const char* entry;  // the rename after which the run dies
  };
  const Case cases[] = {
      {"web tree, after the first move aside", kWeb, zundrestore::Phase::kAside, "admin.json"},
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
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      zundrestore::RestoreOptions o;
      o.moveHook = [&](const std::string& dir, zundrestore::Phase phase, const std::string& name) {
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
    EXPECT_EQ(status()["phase"], "running");
    ASSERT_TRUE(fs::exists(kJournal));

    common::CommandResult r = scene->runTool();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("undoing the swap of an interrupted restore"));
    EXPECT_EQ(status()["phase"], "complete");
    expectTreesRestored();
    // Nothing was lost: the rollback archive, made after the undo, holds the
    // state from before the killed run.
    testsupport::TempDir out;
    zundbackup::Extract(kRollback, (out.path() / "x").string());
    Snapshot web = snapshot(out.path() / "x/web");
    Snapshot before = oldWeb;
    for (auto* s : {&web, &before})
      for (auto& [p, n] : *s) n = Node{n.type, n.type == 'd' ? 0u : n.mode, 0, 0, n.content};
    EXPECT_EQ(describe(web), describe(before));
    EXPECT_TRUE(web == before);
    EXPECT_EQ(testsupport::readFile(out.path() / "x/runtime/runtime.json"), R"({"schema":2,"revision":7})");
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
         testsupport::writeFile(kJournal, R"({"schema":1,"trees":[{"dir":"/var/lib/zund-vpn-runtime","phase":"x"}]})",
                                0600);
       }},
      {"a tree swapped in with no old entries kept",
       [] {
         testsupport::writeFile(kJournal,
                                R"({"schema":1,"trees":[{"dir":"/var/lib/zund-vpn-runtime","phase":"swapped"}]})",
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
    oldWeb = snapshot(kWeb);
    oldRuntime = snapshot(kRuntime);
    const bool journal = fs::exists(kJournal);
    const std::string journalText = journal ? testsupport::readFile(kJournal) : "";
    common::CommandResult r = scene->runTool();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "RESTORE_JOURNAL_INVALID\n");
    EXPECT_EQ(status()["error"], "RESTORE_JOURNAL_INVALID");
    EXPECT_THAT(scene->systemd->calls(), IsEmpty());
    expectTreesAsBefore();
    EXPECT_EQ(fs::exists(kJournal) ? testsupport::readFile(kJournal) : "", journalText);
    EXPECT_TRUE(fs::exists(kUpload));
  }
}

}  // namespace
}  // namespace restoretest
