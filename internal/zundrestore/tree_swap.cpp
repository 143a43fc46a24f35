#include "zundrestore/tree_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/file_access.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/undo.h"
#include "common/unique_fd.h"
#include "zundbackup/backup.h"

namespace zundrestore {

using common::emptyDirectory;
using common::EntryKind;
using common::entryKind;
using common::Error;
using common::listDirectory;
using common::makeSubdir;
using common::moveEntry;
using common::removeEmptySubdir;
using common::UniqueFd;

namespace {

std::string child(const std::string& dir, const std::string& name) { return common::joinPath({dir, name}); }

bool sideName(const std::string& name) { return name == kNewSide || name == kOldSide; }

// The entries of a tree that count as content.
std::vector<std::string> contentEntries(int dirFd, const std::string& dir) {
  std::vector<std::string> names = listDirectory(dirFd, dir);
  std::erase_if(names, sideName);
  return names;
}

void copyFile(int srcFd, const std::string& name, const std::string& srcShown, int dstFd,
              const std::string& dstShown) {
  UniqueFd source = common::openForReadingAt(srcFd, name);
  if (!source) common::throwSystem("open", srcShown);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) common::throwSystem("stat", srcShown);
  if (!S_ISREG(st.st_mode)) throw Error(zundbackup::kInvalid);
  const std::string content =
      common::readUpTo(source.get(), static_cast<size_t>(zundbackup::kMaxBytes) + 1, srcShown);
  int out =
      ::openat(dstFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) common::throwSystem("open", dstShown);
  UniqueFd target(out);
  common::writeAll(target.get(), content, dstShown);
  if (::close(target.release()) != 0) common::throwSystem("close", dstShown);
}

// Depth first, each directory's entries in byte order, never following a
// link; both trees through cursors, so no depth runs out of descriptors.
void copyEntries(UniqueFd srcFd, const std::string& srcShown, UniqueFd dstFd, const std::string& dstShown) {
  common::TreeCursor src(std::move(srcFd), srcShown);
  common::TreeCursor dst(std::move(dstFd), dstShown);
  common::walkTree(src, {.visit =
                             [&dst](common::TreeCursor& s, const std::string& name, const struct stat& st) {
                               if (S_ISDIR(st.st_mode)) {
                                 makeSubdir(dst.fd(), name, 0700, dst.child(name));
                                 dst.enter(name);
                                 return true;
                               }
                               if (!S_ISREG(st.st_mode)) throw Error(zundbackup::kInvalid);
                               copyFile(s.fd(), name, s.child(name), dst.fd(), dst.child(name));
                               return false;
                             },
                         .left = [&dst](common::TreeCursor&, const std::string&) { dst.leave(); }});
}

void ownDirectory(int fd, const std::string& shown, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) != 0) common::throwSystem("chown", shown);
  if (::fchmod(fd, 0700) != 0) common::throwSystem("chmod", shown);
}

// Every entry below the handle to uid:gid, directories 0700. A directory is
// handed over only after its own entries, so the account never owns a
// directory that root still walks.
void ownEntries(UniqueFd dirFd, const std::string& shown, uid_t uid, gid_t gid) {
  common::TreeCursor cursor(std::move(dirFd), shown);
  common::walkTree(cursor,
                   {.visit =
                        [uid, gid](common::TreeCursor& c, const std::string& name, const struct stat& st) {
                          if (S_ISLNK(st.st_mode)) throw Error(zundbackup::kInvalid);
                          if (S_ISDIR(st.st_mode)) return true;
                          if (::fchownat(c.fd(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                            common::throwSystem("chown", c.child(name));
                          }
                          return false;
                        },
                    .left =
                        [uid, gid](common::TreeCursor& c, const std::string& name) {
                          UniqueFd sub = common::openDirectoryAt(c.fd(), name, c.child(name));
                          ownDirectory(sub.get(), c.child(name), uid, gid);
                        }});
}

// Step 2 of a swap: an empty .restore-old is removed; one holding entries
// may be the only copy of an earlier state and is never removed here.
void clearOldSide(int dirFd, const std::string& dir) {
  const std::string shown = child(dir, kOldSide);
  switch (entryKind(dirFd, kOldSide, shown)) {
    case EntryKind::kMissing:
      return;
    case EntryKind::kOther:
      throw Error(kSideDirectoryInvalid);
    case EntryKind::kDirectory:
      break;
  }
  UniqueFd old = common::openDirectoryAt(dirFd, kOldSide, shown);
  if (!emptyDirectory(old.get(), shown)) throw Error(kJournalInvalid);
  if (::unlinkat(dirFd, kOldSide, AT_REMOVEDIR) != 0) common::throwSystem("remove", shown);
}

// After a failed move aside: the staged copy goes, and .restore-old too once
// it is empty again. Returns whether .restore-old is gone.
bool discardSides(int dirFd, const std::string& dir) {
  common::bestEffort([&] { common::removeAllAt(dirFd, kNewSide, child(dir, kNewSide)); });
  return removeEmptySubdir(dirFd, kOldSide);
}

void forgetQuietly(SwapJournal& journal, const std::string& dir) {
  common::bestEffort([&] { journal.forget(dir); });
}

// Moves every entry of .restore-old back into the tree, ignoring failures,
// then removes .restore-old when that left it empty; the journal entry goes
// with it. Entries that stay keep their journal entry for the next run.
void moveBack(int dirFd, const std::string& dir, SwapJournal& journal) {
  const std::string oldShown = child(dir, kOldSide);
  common::bestEffort([&] {
    UniqueFd old = common::openDirectoryAt(dirFd, kOldSide, oldShown);
    for (const std::string& name : listDirectory(old.get(), oldShown)) {
      ::renameat(old.get(), name.c_str(), dirFd, name.c_str());
    }
  });
  if (removeEmptySubdir(dirFd, kOldSide)) forgetQuietly(journal, dir);
}

void checkStagedNames(const std::string& source) {
  UniqueFd src = common::openTree(source);
  for (const std::string& name : listDirectory(src.get(), source)) {
    if (sideName(name)) throw Error(zundbackup::kInvalid);
  }
}

}  // namespace

void copyTree(const std::string& source, int parentFd, const std::string& name, const std::string& shown) {
  switch (entryKind(parentFd, name, shown)) {
    case EntryKind::kOther:
      throw Error(kSideDirectoryInvalid);
    case EntryKind::kDirectory:
      common::removeAllAt(parentFd, name, shown);
      break;
    case EntryKind::kMissing:
      break;
  }
  makeSubdir(parentFd, name, 0700, shown);
  copyEntries(common::openTree(source), source, common::openDirectoryAt(parentFd, name, shown), shown);
}

void TreeSwap::rollback() const {
  UniqueFd dirFd;
  try {
    dirFd = common::openTree(dir_);
    for (const std::string& name : listDirectory(dirFd.get(), dir_)) {
      if (name == kOldSide) continue;
      common::bestEffort([&] { common::removeAllAt(dirFd.get(), name, child(dir_, name)); });
    }
  } catch (const std::exception&) {
    if (!dirFd) return;
  }
  // From here on the tree holds only old entries: a run killed now must not
  // remove them again.
  common::bestEffort([&] { journal_->record(dir_, Phase::kBack); });
  moveBack(dirFd.get(), dir_, *journal_);
}

TreeSwap swapTree(const std::string& source, const std::string& dir, uid_t uid, gid_t gid,
                  SwapJournal& journal, const MoveHook& hook) {
  const std::string newShown = child(dir, kNewSide);
  const std::string oldShown = child(dir, kOldSide);
  checkStagedNames(source);
  UniqueFd dirFd = common::openTree(dir);
  clearOldSide(dirFd.get(), dir);
  copyTree(source, dirFd.get(), kNewSide, newShown);
  ownEntries(common::openDirectoryAt(dirFd.get(), kNewSide, newShown), newShown, uid, gid);
  UniqueFd newFd = common::openDirectoryAt(dirFd.get(), kNewSide, newShown);
  ownDirectory(newFd.get(), newShown, uid, gid);
  makeSubdir(dirFd.get(), kOldSide, 0700, oldShown);
  UniqueFd oldFd = common::openDirectoryAt(dirFd.get(), kOldSide, oldShown);
  const std::vector<std::string> entries = contentEntries(dirFd.get(), dir);

  // Move aside; a failure puts back what moved, newest first, passing over
  // an entry that will not move back, and leaves no side directory.
  common::UndoStack undo;
  undo.push([&] {
    if (discardSides(dirFd.get(), dir)) forgetQuietly(journal, dir);
  });
  undo.run([&] {
    journal.record(dir, Phase::kAside);
    for (const std::string& name : entries) {
      moveEntry(dirFd.get(), oldFd.get(), name, child(dir, name));
      undo.push([&] { moveEntry(oldFd.get(), dirFd.get(), name, child(dir, name)); });
      if (hook) hook(dir, Phase::kAside, name);
    }
    journal.record(dir, Phase::kIn);
  });
  undo.commit();

  // Move in; a failure is undone by a rollback.
  std::optional<Error> failure;
  try {
    for (const std::string& name : listDirectory(newFd.get(), newShown)) {
      moveEntry(newFd.get(), dirFd.get(), name, child(dir, name));
      if (hook) hook(dir, Phase::kIn, name);
    }
  } catch (const std::exception& e) {
    failure = Error::from(e);
  }
  ::unlinkat(dirFd.get(), kNewSide, AT_REMOVEDIR);
  TreeSwap swap(dir, journal);
  if (failure) {
    swap.rollback();
    throw *failure;
  }
  // "in" is undone the same way.
  common::bestEffort([&] { journal.record(dir, Phase::kSwapped); });
  return swap;
}

void checkSideDirectories(const std::string& dir, const SwapJournal& journal) {
  UniqueFd dirFd = common::openTree(dir);
  for (const char* side : {kNewSide, kOldSide}) {
    if (entryKind(dirFd.get(), side, child(dir, side)) == EntryKind::kOther) {
      throw Error(kSideDirectoryInvalid);
    }
  }
  if (journal.phase(dir)) return;
  const std::string oldShown = child(dir, kOldSide);
  if (entryKind(dirFd.get(), kOldSide, oldShown) != EntryKind::kDirectory) return;
  UniqueFd old = common::openDirectoryAt(dirFd.get(), kOldSide, oldShown);
  if (!emptyDirectory(old.get(), oldShown)) throw Error(kJournalInvalid);
}

void removeLeftovers(const std::string& dir) {
  UniqueFd dirFd = common::openTree(dir);
  if (entryKind(dirFd.get(), kNewSide, child(dir, kNewSide)) == EntryKind::kDirectory) {
    common::removeAllAt(dirFd.get(), kNewSide, child(dir, kNewSide));
  }
  clearOldSide(dirFd.get(), dir);
}

void checkRepair(const std::string& dir, const SwapJournal& journal) {
  const std::optional<Phase> phase = journal.phase(dir);
  if (!phase) return;
  UniqueFd dirFd = common::openTree(dir);
  const std::string oldShown = child(dir, kOldSide);
  const EntryKind oldKind = entryKind(dirFd.get(), kOldSide, oldShown);
  if (oldKind == EntryKind::kOther) throw Error(kSideDirectoryInvalid);
  switch (*phase) {
    case Phase::kCommitted:
      return;
    case Phase::kAside:
    case Phase::kBack: {
      // Each old entry is either still in the tree or in .restore-old.
      if (oldKind == EntryKind::kMissing) return;
      UniqueFd old = common::openDirectoryAt(dirFd.get(), kOldSide, oldShown);
      for (const std::string& name : listDirectory(old.get(), oldShown)) {
        if (entryKind(dirFd.get(), name, child(dir, name)) != EntryKind::kMissing) {
          throw Error(kJournalInvalid);
        }
      }
      return;
    }
    case Phase::kIn:
    case Phase::kSwapped: {
      // The tree holds new entries only; without the old ones nothing can
      // be put back.
      if (oldKind != EntryKind::kDirectory) throw Error(kJournalInvalid);
      UniqueFd old = common::openDirectoryAt(dirFd.get(), kOldSide, oldShown);
      if (emptyDirectory(old.get(), oldShown)) throw Error(kJournalInvalid);
      return;
    }
  }
}

void repairTree(const std::string& dir, SwapJournal& journal) {
  checkRepair(dir, journal);
  const std::optional<Phase> phase = journal.phase(dir);
  if (!phase) return;
  UniqueFd dirFd = common::openTree(dir);
  const std::string newShown = child(dir, kNewSide);
  const std::string oldShown = child(dir, kOldSide);
  switch (*phase) {
    case Phase::kCommitted:
      common::removeAllAt(dirFd.get(), kNewSide, newShown);
      common::removeAllAt(dirFd.get(), kOldSide, oldShown);
      journal.forget(dir);
      return;
    case Phase::kAside:
    case Phase::kBack:
      common::removeAllAt(dirFd.get(), kNewSide, newShown);
      moveBack(dirFd.get(), dir, journal);
      break;
    case Phase::kIn:
    case Phase::kSwapped:
      TreeSwap(dir, journal).rollback();
      break;
  }
  if (journal.phase(dir)) throw Error::system("restore", oldShown, ENOTEMPTY);
}

}  // namespace zundrestore
