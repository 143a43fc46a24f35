#include "zundrestore/restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "common/account.h"
#include "common/error.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/undo.h"
#include "common/unique_fd.h"
#include "common/version.h"
#include "zundbackup/backup.h"
#include "zundrestore/server_units.h"
#include "zundrestore/status.h"
#include "zundrestore/systemctl.h"

namespace zundrestore {

using common::Error;
using common::UniqueFd;

namespace {

common::SysTime now() { return common::systemNow(); }

// The lock of one run, held until the tool ends.
UniqueFd takeLock() {
  if (::mkdir(kWorkDir, 0700) != 0 && errno != EEXIST) common::throwSystem("mkdir", kWorkDir);
  UniqueFd lock(::open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) common::throwSystem("open", kLockPath);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw Error(kRestoreRunning);
    common::throwSystem("flock", kLockPath);
  }
  return lock;
}

void stopServices() { command({"stop", kWebUnit, kDaemonUnit}); }
void startServices() { command({"start", kDaemonUnit, kWebUnit}); }
bool servicesActive() { return active(kDaemonUnit) && active(kWebUnit); }

class Transaction {
 public:
  explicit Transaction(const RestoreOptions& options)
      : options_(options), err_(options.err != nullptr ? *options.err : std::cerr) {}

  void run() {
    status_.started_at = now();
    status_.phase = kPhaseRunning;
    writeQuietly();
    openJournal();
    repairInterruptedSwaps();
    unpack();
    checkComplete();
    // The servers of the live state that the restored one does not hold.
    retired_ = recordedWireGuardServers(kRuntimeState);
    for (const std::string& name : recordedWireGuardServers(common::joinPath({kStageDir, "runtime"}))) {
      retired_.erase(name);
    }
    writeRollbackArchive();
    const common::AccountIds account = serviceAccount();
    try {
      stopServices();
    } catch (const std::exception&) {
      fail(kStopFailed);
    }
    apply(account);
  }

 private:
  // Writes the failed status with `code` and throws `thrown` (the code itself by default).
  [[noreturn]] void fail(const std::string& code, std::optional<Error> thrown = std::nullopt) {
    status_.phase = kPhaseFailed;
    status_.finished_at = now();
    status_.error = code;
    writeQuietly();
    throw thrown ? *thrown : Error(code);
  }

  void writeQuietly() {
    common::bestEffort([&] { writeStatus(kStatusPath, status_); });
  }

  void openJournal() {
    try {
      journal_.emplace(kJournalPath);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  // A run killed in the middle of its swaps left the journal. This run
  // then only repairs: it saves the trees' content (everything the undo
  // will remove) in the rollback archive first, undoes the swaps with both
  // services stopped, starts them again on the earlier state and ends with
  // RESTORE_INTERRUPTED; the upload stays for the administrator to try
  // again. A journal of committed swaps only has .restore-old left to
  // remove, whose content that run's rollback archive holds.
  void repairInterruptedSwaps() {
    bool undo = false;
    try {
      for (const std::string& dir : journal_->trees()) {
        if (dir != kWebState && dir != kRuntimeState) throw Error(kJournalInvalid);
        undo = undo || journal_->phase(dir) != Phase::kCommitted;
      }
      for (const char* dir : {kWebState, kRuntimeState}) {
        checkSideDirectories(dir, *journal_);
        checkRepair(dir, *journal_);
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
    if (journal_->empty()) {
      removeAllLeftovers();
      return;
    }
    if (undo) {
      err_ << "restore: undoing the swap of an interrupted restore\n";
      writeRollbackArchive();
      try {
        stopServices();
      } catch (const std::exception&) {
        fail(kStopFailed);
      }
    }
    std::optional<Error> failure;
    for (const char* dir : {kRuntimeState, kWebState}) {
      try {
        repairTree(dir, *journal_);
      } catch (const std::exception& e) {
        if (!failure) failure = Error::from(e);
      }
    }
    if (undo) {
      try {
        startServices();
      } catch (const std::exception& e) {
        err_ << "restore: services not started after the undo: " << e.what() << "\n";
      }
    }
    if (failure) fail(failure->text());
    removeAllLeftovers();
    if (undo) {
      err_ << "restore: interrupted restore undone\n";
      fail(kRestoreInterrupted);
    }
  }

  void removeAllLeftovers() {
    try {
      for (const char* dir : {kWebState, kRuntimeState}) removeLeftovers(dir);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  void unpack() {
    try {
      UniqueFd upload;
      try {
        upload = common::openTree(kUploadDir);
      } catch (const std::exception&) {
        throw Error(zundbackup::kInvalid);  // no upload there, or not ours to read
      }
      status_.backup = zundbackup::Summarize(zundbackup::ExtractAt(upload.get(), kUploadName, kStageDir));
    } catch (const std::exception& e) {
      fail(e.what(), Error::from(e));
    }
  }

  void checkComplete() {
    for (const char* file : {"web/admin.json", "web/server.crt", "web/server.key", "runtime/runtime.json"}) {
      struct stat st {};
      const std::string path = common::joinPath({kStageDir, file});
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(kBackupIncomplete);
    }
  }

  void writeRollbackArchive() {
    try {
      zundbackup::Create(kRollbackPath, kWebState, kRuntimeState, common::kVersion, common::kRevision, now());
    } catch (const std::exception& e) {
      fail(kRollbackArchiveFailed, Error::from(e));
    }
  }

  common::AccountIds serviceAccount() {
    std::optional<common::AccountIds> ids;
    common::bestEffort([&] { ids = common::lookupAccount(kServiceAccount); });
    if (ids && ids->uid >= 1 && ids->gid >= 1) return *ids;
    fail(kAccountFailed);
  }

  // Services that do not come back undo the swaps, newest first, and then
  // the stop in run(); systemctl runs without a time-out, as everywhere here.
  void apply(const common::AccountIds& account) {
    common::UndoStack undos;
    bool back = false;
    undos.push([&] { back = common::succeeds([] { startServices(); }) && servicesActive(); });
    std::optional<TreeSwap> web;
    std::optional<TreeSwap> runtime;
    try {
      web = swapTree(common::joinPath({kStageDir, "web"}), kWebState, account.uid, account.gid, *journal_,
                     options_.moveHook);
      undos.push([&] { web->rollback(); });
      runtime = swapTree(common::joinPath({kStageDir, "runtime"}), kRuntimeState, 0, account.gid, *journal_,
                         options_.moveHook);
      undos.push([&] { runtime->rollback(); });
      startServices();
      std::this_thread::sleep_for(options_.settle);
      if (!servicesActive()) throw Error(kServiceFailed);
    } catch (const std::exception& e) {
      err_ << "restore apply failed: " << e.what() << "\n";
      common::bestEffort([&] { stopServices(); });  // whatever came up on the new state
      undos.rollback();
      fail(back ? kRestoreFailed : kRollbackFailed);
    }
    undos.commit();
    succeed();
  }

  void succeed() {
    commit();
    retireServers(retired_, err_);
    common::bestEffort([&] {
      UniqueFd upload = common::openTree(kUploadDir);
      ::unlinkat(upload.get(), kUploadName, 0);
    });
    common::bestEffort([&] { common::removeAll(kStageDir); });
    status_.phase = kPhaseComplete;
    status_.finished_at = now();
    writeStatus(kStatusPath, status_);
  }

  // From the commit on, .restore-old is no longer needed to undo anything.
  void commit() {
    bool journaled = true;
    try {
      journal_->commitAll();
    } catch (const std::exception&) {
      // Without a journal a leftover .restore-old is refused, never undone.
      if (::unlink(kJournalPath) != 0 && errno != ENOENT) return;
      journaled = false;
    }
    for (const char* dir : {kWebState, kRuntimeState}) {
      common::bestEffort([&] {
        UniqueFd tree = common::openTree(dir);
        common::removeAllAt(tree.get(), kOldSide, common::joinPath({dir, kOldSide}));
        if (journaled) journal_->forget(dir);
      });
    }
  }

  const RestoreOptions& options_;
  std::ostream& err_;
  std::optional<SwapJournal> journal_;
  Status status_;
  std::set<std::string> retired_;
};

}  // namespace

void restore(const RestoreOptions& options) {
  if (::geteuid() != 0) throw Error("root required");
  UniqueFd lock = takeLock();
  Transaction(options).run();
}

}  // namespace zundrestore
