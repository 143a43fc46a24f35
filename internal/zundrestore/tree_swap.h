// Replacing the content of a live state directory with a staged tree,
// never leaving it half old and half new: the slow work happens in the
// side directory .restore-new inside the target, then only top-level
// entries are renamed, the old ones into .restore-old. The target directory
// itself, with its owner and mode, stays.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "runtimeapi/codes.h"
#include "zundbackup/backup.h"
#include "zundrestore/swap_journal.h"

namespace zundrestore {

inline constexpr const char* kNewSide = zundbackup::kRestoreNewName;
inline constexpr const char* kOldSide = zundbackup::kRestoreOldName;
// A side directory is a link or anything else but a real directory.
inline constexpr const char* kSideDirectoryInvalid = runtimeapi::kRestoreSideDirectoryInvalid;

// Replaces the entry `name` of the directory open at `parentFd` with a copy
// of the tree at `source` (regular files keep their permission bits,
// directories get 0700). A link or special file in the source gives
// BACKUP_INVALID; what was copied so far stays. A destination that is not a
// real directory is refused with kSideDirectoryInvalid.
void copyTree(const std::string& source, int parentFd, const std::string& name, const std::string& shown);

// One completed swap: `dir` holds the staged content, its .restore-old the
// previous one.
class TreeSwap {
 public:
  TreeSwap(std::string dir, SwapJournal& journal) : dir_(std::move(dir)), journal_(&journal) {}
  const std::string& dir() const { return dir_; }
  // Puts the previous content back and removes .restore-old, ignoring
  // errors. An entry that could not be moved back stays in .restore-old,
  // and so does the tree's journal entry, for the next run to finish.
  void rollback() const;

 private:
  std::string dir_;
  SwapJournal* journal_;
};

// Called after each top-level rename of the swap of `dir`: kAside for an
// entry moved into .restore-old, kIn for one moved into the tree. Tests use
// it to interrupt a swap at an exact point.
using MoveHook = std::function<void(const std::string& dir, Phase, const std::string& name)>;

// Replaces the content of `dir` with a copy of `source` owned by uid:gid,
// recording its phases in the journal. A staged tree whose top level uses a
// side directory's name gives BACKUP_INVALID. On failure `dir` holds its
// previous entries again, without side directories, and the error is thrown.
TreeSwap swapTree(const std::string& source, const std::string& dir, uid_t uid, gid_t gid,
                  SwapJournal& journal, const MoveHook& hook = {});

// A side directory of `dir` that holds entries the journal says nothing
// about (kJournalInvalid), or one that is not a real directory
// (kSideDirectoryInvalid), is refused before anything is touched.
void checkSideDirectories(const std::string& dir, const SwapJournal& journal);

// Removes a leftover .restore-new and an empty .restore-old of a tree with
// no swap under way: neither is content, and neither may reach the
// rollback archive.
void removeLeftovers(const std::string& dir);

// Throws what repairTree would refuse with, touching nothing.
void checkRepair(const std::string& dir, const SwapJournal& journal);

// Finishes what the journal says about `dir`: the undo of a swap that did
// not complete its transaction, or the clean-up of a committed one; then
// drops the tree's entry. Throws kJournalInvalid, touching nothing, when the
// tree does not hold what the phase says it must.
void repairTree(const std::string& dir, SwapJournal& journal);

}  // namespace zundrestore
