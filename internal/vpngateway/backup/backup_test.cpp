/*
 * Runs the backup actions on a temporary tree that stands in for the daemon's directories, with a
 * fake systemd behind the real command path. The fixture fills the two state trees and points
 * every path but the system's lock table into the temporary directory; each helper then builds a
 * fresh BackupControl from the current `deps`. Tests prepare files, locks or unit states, call an
 * action, and compare its reply or error code with what is left on disk. The restore tool itself
 * never runs: its lock and status file are set up by hand.
 */
#include "vpngateway/backup/backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "common/error.h"
#include "common/names.h"
#include "common/unique_fd.h"
#include "support/errors.h"
#include "support/fake_systemd.h"
#include "support/tempdir.h"
#include "vpngateway/command.h"
#include "vpngateway/job_unit.h"
#include "zundbackup/backup.h"

namespace vpngateway {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// 14 March 2025, 09:30:05.7 UTC.
common::SysTime fixedNow() {
  // The 0.7 seconds are there to show where fractions survive: "created_at" keeps ".7", while the
  // download name stops at "093005Z".
  return common::SysTime(std::chrono::seconds(1741944605) + std::chrono::milliseconds(700));
}

// The two ids differ so that a swapped user and group would show. Giving files to another user
// needs root on Linux, so the tests that create exports need that right.
constexpr uid_t kExportUID = 4321;
constexpr gid_t kExportGID = 4322;

// Sorted, because a directory iterator gives no fixed order. A missing directory throws rather
// than reading as empty.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The members are public because the case tables reach them through a BackupActionsTest&; from a
// test's derived class, protected members could not be used that way.
class BackupActionsTest : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeSystemd> systemd;
  common::ExecRunner exec;
  BackupControl::Deps deps;
  // Read through `this` at each call, so a test may flip it at any time.
  bool updateRunning = false;

  // Also called by hand in CreateFailuresLeaveNoArchive after the tree was wiped, so each step has
  // to work a second time on the same object.
  void SetUp() override {
    ::setenv("ZUND_FAKE_SYSTEMD_DIR", (dir.path() / "systemd").c_str(), 1);
    systemd = std::make_unique<testsupport::FakeSystemd>();
    deps.paths.webState = (dir.path() / "server/state").string();
    deps.paths.runtimeState = (dir.path() / "runtime").string();
    deps.paths.exportDir = (dir.path() / "server/exports").string();
    deps.paths.incoming = (dir.path() / "server/restore/incoming.tar.gz").string();
    deps.paths.preview = (dir.path() / "restore/preview").string();
    deps.paths.restoreStatus = (dir.path() / "restore/status.json").string();
    deps.paths.restoreLock = (dir.path() / "restore/lock").string();
    deps.version = "0.1.0~zund19";
    deps.source = "0123456789abcdef0123456789abcdef01234567";
    deps.now = fixedNow;
    // Goes through the daemon's own runtimeCommand and a real process runner, so the tests see the
    // exact systemctl arguments.
    deps.command = [this](const common::Context& ctx, const std::string& p,
                          const std::vector<std::string>& a) { runtimeCommand(ctx, exec, p, a); };
    deps.updateRunning = [this](const common::Context&) { return updateRunning; };
    deps.restoreUnitRunning = [this](const common::Context& ctx) {
      return jobUnitRunning(ctx, exec, kRestoreUnit);
    };
    // Replaces the lookup of the system account, which a test machine need not have.
    deps.exportAccount = [] { return AccountIds{kExportUID, kExportGID}; };
    // Three web files here and two runtime files below make the 5 that the manifests report.
    for (const char* f : {"admin.json", "server.crt", "server.key"})
      dir.write(std::string("server/state/") + f, std::string("{\"") + f + "\":1}", 0600);
    dir.write("runtime/runtime.json", R"({"schema":2})", 0600);
    dir.write("runtime/vpn/servers/wireguard--wg0.json", "{}", 0600);
    // The lock and status files live here, and opening a file with O_CREAT does not create its
    // directory.
    fs::create_directories(dir.path() / "restore");
  }

  // The deadline keeps a hanging command from blocking the test run.
  static common::Context ctx() { return common::Context().withTimeout(std::chrono::seconds(20)); }
  // The four actions as the dispatcher calls them once "admin.full" held.
  common::json::Value create() const { return BackupControl(deps).backupCreate(); }
  // Takes no context and no path: the upload is found through `deps` alone.
  common::json::Value validate() const { return BackupControl(deps).backupValidate(); }
  common::json::Value restore(bool confirm) const {
    return BackupControl(deps).backupRestore(ctx(), confirm);
  }
  common::json::Value status() const { return BackupControl(deps).restoreStatus(ctx()); }
  // Gives the thrown error's code, or an empty string when the action succeeds.
  static std::string failure(const std::function<void()>& action) { return testsupport::codeOf(action); }
  // The restore tool's lock, held as a running tool holds it.
  common::UniqueFd holdRestoreLock() {
    common::UniqueFd fd(::open(deps.paths.restoreLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    // A flock belongs to the open file, so a second open of the same path conflicts with it even
    // within this process. LOCK_NB turns a lock already taken into a failure instead of a hang,
    // and closing the returned handle releases it.
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  // An archive of the fixture's trees as the upload.
  void upload() {
    // Version zund18 differs from the zund19 in `deps`, so a reply shows whether it describes the
    // archive or the running build.
    zundbackup::Create(deps.paths.incoming, deps.paths.webState, deps.paths.runtimeState, "0.1.0~zund18",
                       "abc", fixedNow());
  }
};

TEST_F(BackupActionsTest, CreateWritesOneArchiveOwnedByTheFetchingAccount) {
  common::json::Value reply = create();
  // The token names the archive on disk, while "filename" is the dated name offered for the
  // download.
  const std::string token = reply["token"];
  EXPECT_TRUE(common::matchesTokenPattern(token)) << token;
  EXPECT_EQ(reply["filename"], "zund-vpn-backup-20250314T093005Z.tar.gz");
  EXPECT_EQ(common::json::encodeValue(reply["backup"]),
            R"({"created_at":"2025-03-14T09:30:05.7Z","files":5,"product":"zund-vpn-server","schema":1,)"
            R"("source":"0123456789abcdef0123456789abcdef01234567","version":"0.1.0~zund19"})");
  // The whole listing, so a leftover temporary file would fail here too.
  EXPECT_THAT(names(deps.paths.exportDir), ElementsAre(token + ".tar.gz"));

  const fs::path archive = fs::path(deps.paths.exportDir) / (token + ".tar.gz");
  struct stat st {};
  // lstat, so that a link in the archive's place would show as a link and not as its target.
  ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so those must
  // be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kExportUID);
  EXPECT_EQ(st.st_gid, kExportGID);
  ASSERT_EQ(::lstat(deps.paths.exportDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kExportUID);
  EXPECT_EQ(st.st_gid, kExportGID);

  // It is a backup the restore side accepts.
  zundbackup::Manifest m = zundbackup::Extract(archive.string(), (dir.path() / "check").string());
  EXPECT_EQ(m.created_at, fixedNow());
  // The web state's files sit under "web/" in the archive, with their content unchanged.
  EXPECT_EQ(testsupport::readFile(dir.path() / "check/web/admin.json"), "{\"admin.json\":1}");
}

TEST_F(BackupActionsTest, CreateKeepsOnlyTheNewestExportAndRemovesLinksNotTargets) {
  const std::string first = create()["token"];
  const fs::path outside = dir.path() / "outside.tar.gz";
  testsupport::writeFile(outside, "keep me");
  // The name ends in ".tar.gz" and so counts as an earlier export: the link must go, and the file
  // it points to must stay.
  fs::create_symlink(outside, fs::path(deps.paths.exportDir) / "link.tar.gz");
  // Without the archive suffix, so the clean-up leaves it alone.
  testsupport::writeFile(fs::path(deps.paths.exportDir) / "notes.txt", "other");
  // Each create clears earlier archives before it writes its own, so the first token's file is
  // gone after this.
  const std::string second = create()["token"];
  EXPECT_NE(first, second);
  EXPECT_THAT(names(deps.paths.exportDir), UnorderedElementsAre(second + ".tar.gz", "notes.txt"));
  EXPECT_EQ(testsupport::readFile(outside), "keep me");
}

// Whatever goes wrong, the caller sees the same code. The cases fail at different depths, so each
// has its own check of what may remain on disk.
TEST_F(BackupActionsTest, CreateFailuresLeaveNoArchive) {
  struct Case {
    const char* name;
    std::function<void(BackupActionsTest&)> prepare;
    std::function<void(BackupActionsTest&)> check;
  };
  const Case cases[] = {
      {"export directory is a link",
       [](BackupActionsTest& t) {
         fs::create_directories(t.dir.path() / "elsewhere");
         // The directory is opened without following links, so nothing may be written to the
         // link's target.
         fs::create_symlink(t.dir.path() / "elsewhere", t.deps.paths.exportDir);
       },
       [](BackupActionsTest& t) { EXPECT_THAT(names(t.dir.path() / "elsewhere"), IsEmpty()); }},
      {"web state missing", [](BackupActionsTest& t) { fs::remove_all(t.deps.paths.webState); },
       [](BackupActionsTest& t) { EXPECT_THAT(names(t.deps.paths.exportDir), IsEmpty()); }},
      {"a link in a tree",
       [](BackupActionsTest& t) {
         // The export directory already exists when the trees are read, so here it must remain but
         // hold no archive.
         fs::create_symlink("/etc/passwd", fs::path(t.deps.paths.runtimeState) / "passwd");
       },
       [](BackupActionsTest& t) { EXPECT_THAT(names(t.deps.paths.exportDir), IsEmpty()); }},
      {"account lookup fails",
       [](BackupActionsTest& t) {
         // The account is looked up before the directory is made, so this failure must not leave
         // even an empty export directory.
         t.deps.exportAccount = []() -> AccountIds { throw common::Error("user: unknown user zund-vpn"); };
       },
       [](BackupActionsTest& t) { EXPECT_FALSE(fs::exists(t.deps.paths.exportDir)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new tree, since the previous one left links or missing directories
    // behind.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    c.prepare(*this);
    EXPECT_EQ(failure([&] { create(); }), "BACKUP_CREATE_FAILED");
    c.check(*this);
  }
}

TEST_F(BackupActionsTest, ValidateUnpacksOnceAndLeavesNoPreview) {
  upload();
  common::json::Value reply = validate();
  EXPECT_EQ(reply["backup"]["version"], "0.1.0~zund18");
  // The same three web and two runtime files that SetUp wrote.
  EXPECT_EQ(reply["backup"]["files"], 5);
  EXPECT_FALSE(fs::exists(deps.paths.preview));

  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* code;
  };
  // The order matters little, because each case brings the upload into the condition it needs.
  const Case cases[] = {
      {"garbage", [&] { testsupport::writeFile(deps.paths.incoming, "not an archive"); }, "BACKUP_INVALID"},
      {"nothing uploaded", [&] { fs::remove(deps.paths.incoming); }, "BACKUP_INVALID"},
      {"an upload that is a link",
       [&] {
         fs::remove(deps.paths.incoming);
         upload();
         fs::rename(deps.paths.incoming, dir.path() / "real.tar.gz");
         // The link leads to a valid archive, so only its being a link can be the reason for the
         // refusal.
         fs::create_symlink(dir.path() / "real.tar.gz", deps.paths.incoming);
       },
       "BACKUP_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A preview left by an earlier run must be gone afterwards as well, even when the unpacking
    // fails.
    fs::create_directories(fs::path(deps.paths.preview) / "left-over");
    c.prepare();
    EXPECT_EQ(failure([&] { validate(); }), c.code);
    EXPECT_FALSE(fs::exists(deps.paths.preview));
  }
}

// Several reasons to refuse hold at once, and each step removes the one reported last, so the next
// in line shows. The order is confirmation, running update, missing upload, running restore, and
// finally the start itself.
TEST_F(BackupActionsTest, RestoreRefusalsComeInTheirOrder) {
  updateRunning = true;
  // Already "running", yet not reported while one of the earlier reasons holds.
  testsupport::writeFile(deps.paths.restoreStatus, R"({"phase":"running"})");
  EXPECT_EQ(failure([&] { restore(false); }), "CONFIRM_REQUIRED");
  EXPECT_EQ(failure([&] { restore(true); }), "UPDATE_IN_PROGRESS");
  updateRunning = false;
  EXPECT_EQ(failure([&] { restore(true); }), "BACKUP_NOT_UPLOADED");
  upload();
  {
    // The inner block ends the lock's life, so the next attempt gets past this check.
    common::UniqueFd lock = holdRestoreLock();
    EXPECT_EQ(failure([&] { restore(true); }), "RESTORE_RUNNING");
  }
  systemd->failVerb("start", kRestoreUnit, 1, "Job failed.");
  // The phase is matched by its exact spelling, and no lock is held any more, so the attempt
  // reaches systemctl.
  testsupport::writeFile(deps.paths.restoreStatus, R"({"phase":"Running"})");
  EXPECT_EQ(failure([&] { restore(true); }), "RESTORE_START_FAILED");
  // A single start in the whole test: none of the earlier refusals got as far as systemctl.
  EXPECT_THAT(systemd->calls("systemctl start"),
              ElementsAre("systemctl start --no-block zund-vpn-restore.service"));
}

TEST_F(BackupActionsTest, RestoreStartsTheUnitWithoutWaiting) {
  upload();
  testsupport::writeFile(deps.paths.restoreStatus, R"(["running"])");  // a list blocks nothing
  // A unit that works for 30 seconds, so the reply can come early only if the start does not wait
  // for it.
  systemd->setExec(kRestoreUnit, "#!/bin/sh\nsleep 30\n");
  EXPECT_EQ(common::json::encodeValue(restore(true)), R"({"ok":true,"phase":"running"})");
  // The start is the only call on record, so a status that is not "running" costs no query of the
  // unit.
  EXPECT_THAT(systemd->calls(), ElementsAre("systemctl start --no-block zund-vpn-restore.service"));
  // Still under way after the reply was given.
  EXPECT_EQ(systemd->storedState(kRestoreUnit), "activating");
  // Ends the sleeping unit so that it does not outlive the test.
  exec.Run(common::Context(), "systemctl", {"stop", kRestoreUnit});
  // The daemon writes no status of its own.
  EXPECT_EQ(testsupport::readFile(deps.paths.restoreStatus), R"(["running"])");
}

// Who may run them, and names of the family no action has, are the
// dispatcher's: runtime_service_test.cpp.
TEST_F(BackupActionsTest, StatusWithoutAnyRestoreIsIdle) {
  // SetUp writes no status file, and a missing one reads as idle rather than as an error.
  EXPECT_EQ(common::json::encodeValue(status()), R"({"phase":"idle","schema":1})");
}

// 24 bytes are 192 bits, and base64 carries 6 bits per character, hence 32 characters without
// padding.
TEST(BackupToken, ThirtyTwoUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string t = backupToken();
    EXPECT_TRUE(common::matchesTokenPattern(t)) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so 64 entries mean that no token came twice. With 192 random bits a
  // chance repeat is out of the question in practice.
  EXPECT_EQ(seen.size(), 64u);
}

// A "running" status counts only while a live restore backs it: the tool
// holding its lock, or the restore unit's job under way, which systemd shows
// as activating (deactivating while it is stopped), never as active. A run
// that died reads as interrupted and holds nothing back.
TEST_F(BackupActionsTest, RunningStatusCountsOnlyWhileARestoreLives) {
  const std::string running =
      R"({"schema":1,"phase":"running","started_at":"2025-03-14T09:30:05.7Z","finished_at":"0001-01-01T00:00:00Z"})";
  // The same fields as in `running`, but in alphabetical order, since the reply is encoded anew
  // and not passed on as text.
  const std::string live =
      R"({"finished_at":"0001-01-01T00:00:00Z","phase":"running","schema":1,"started_at":"2025-03-14T09:30:05.7Z"})";
  const std::string interrupted =
      R"({"error":"RESTORE_INTERRUPTED","finished_at":"0001-01-01T00:00:00Z","phase":"failed","schema":1,)"
      R"("started_at":"2025-03-14T09:30:05.7Z"})";
  // A restore asks for the upload before it looks for a running one; without it, every case would
  // end in BACKUP_NOT_UPLOADED.
  upload();
  struct Case {
    const char* name;
    bool lockHeld;
    bool lockFileThere;
    std::string unitState;
    std::string status;
  };
  const Case cases[] = {
      {"lock held", true, true, "inactive", live},
      {"unit activating, lock not taken yet", false, true, "activating", live},
      {"unit deactivating, lock already let go", false, true, "deactivating", live},
      {"lock free, unit inactive: a run that died", false, true, "inactive", interrupted},
      {"lock free, unit failed: a run that was killed", false, true, "failed", interrupted},
      {"no lock file at all", false, false, "inactive", interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round's lock file must not linger, or the case without one would not be tested.
    fs::remove(deps.paths.restoreLock);
    testsupport::writeFile(deps.paths.restoreStatus, running, 0600);
    if (c.lockFileThere) testsupport::writeFile(deps.paths.restoreLock, "", 0600);
    // Declared inside the loop, so a held lock is released before the next round starts.
    common::UniqueFd lock;
    if (c.lockHeld) lock = holdRestoreLock();
    // Set anew in each round, because the restore attempted below can change the unit's state.
    systemd->setState(kRestoreUnit, c.unitState);
    systemd->clearCalls();
    EXPECT_EQ(common::json::encodeValue(status()), c.status);
    // The status and the refusal must agree: a run reported as live blocks a new restore, and one
    // reported as interrupted lets it start.
    const bool blocked = c.status == live;
    EXPECT_EQ(failure([&] { restore(true); }), blocked ? "RESTORE_RUNNING" : "");
    // The probe never takes the lock, so a restore starting now is not refused.
    if (!c.lockHeld && c.lockFileThere) {
      // Opened without O_CREAT, so a lock file that had been removed would show up as a failure
      // too.
      common::UniqueFd probe(::open(deps.paths.restoreLock.c_str(), O_RDWR | O_CLOEXEC));
      EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
    }
    // The file itself is the tool's: the daemon never rewrites it.
    EXPECT_EQ(testsupport::readFile(deps.paths.restoreStatus), running);
  }
}

}  // namespace
}  // namespace vpngateway
