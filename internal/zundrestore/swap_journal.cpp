/*
 * Keeps the phase of each tree's swap in a map and mirrors it to a state file. The constructor
 * loads and checks the file, and every change rewrites it whole through save. An empty map is
 * stored as no file at all, which is also how a missing file is read.
 */
#include "zundrestore/swap_journal.h"

#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "statefile/statefile.h"

namespace zundrestore {

namespace {

struct TreeEntry {
  std::string dir;
  std::string phase;
  template <class V> void visit(V& v) {
    v("dir", dir);
    v("phase", phase);
  }
};

struct JournalFile {
  int schema = 1;
  std::vector<TreeEntry> trees;
  template <class V> void visit(V& v) {
    v("schema", schema);
    v("trees", trees);
  }
};

// These texts are the on-disk format, used in both directions: a journal left by an earlier run
// must still parse. A new phase needs an entry here, or save throws at the lookup.
const std::map<Phase, std::string>& phaseNames() {
  static const std::map<Phase, std::string> names = {{Phase::kAside, "aside"},
                                                     {Phase::kIn, "in"},
                                                     {Phase::kSwapped, "swapped"},
                                                     {Phase::kBack, "back"},
                                                     {Phase::kCommitted, "committed"}};
  return names;
}

std::optional<Phase> parsePhase(const std::string& text) {
  for (const auto& [phase, name] : phaseNames()) {
    if (name == text) return phase;
  }
  return std::nullopt;
}

}  // namespace

SwapJournal::SwapJournal(std::string path) : path_(std::move(path)) {
  JournalFile file;
  // Cleared before reading, so that the default of 1 cannot pass the check below for a file that
  // names no schema.
  file.schema = 0;
  try {
    statefile::Read(path_, file);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) return;
    throw common::Error(kJournalInvalid);
  }
  if (file.schema != 1) throw common::Error(kJournalInvalid);
  for (const TreeEntry& t : file.trees) {
    std::optional<Phase> phase = parsePhase(t.phase);
    // emplace reports false for a directory already present, so a journal listing one tree twice
    // is refused instead of one phase winning.
    if (!phase || t.dir.empty() || !phases_.emplace(t.dir, *phase).second) {
      throw common::Error(kJournalInvalid);
    }
  }
}

std::optional<Phase> SwapJournal::phase(const std::string& dir) const {
  auto it = phases_.find(dir);
  if (it == phases_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SwapJournal::trees() const {
  std::vector<std::string> out;
  for (const auto& entry : phases_) out.push_back(entry.first);
  return out;
}

void SwapJournal::record(const std::string& dir, Phase phase) {
  // The copy is taken before the change, so a failed write leaves the map as it was and the caller
  // does not act on a phase that was not recorded.
  std::map<std::string, Phase> before = phases_;
  phases_[dir] = phase;
  saveOrRestore(std::move(before));
}

void SwapJournal::commitAll() {
  std::map<std::string, Phase> before = phases_;
  for (auto& entry : phases_) entry.second = Phase::kCommitted;
  saveOrRestore(std::move(before));
}

void SwapJournal::saveOrRestore(std::map<std::string, Phase> before) {
  try {
    save();
  } catch (...) {
    phases_ = std::move(before);
    throw;
  }
}

void SwapJournal::forget(const std::string& dir) {
  if (phases_.erase(dir) == 0) return;
  save();
}

void SwapJournal::save() {
  if (phases_.empty()) {
    // A file already gone is the wanted result.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) common::throwSystem("remove", path_);
    return;
  }
  JournalFile file;
  for (const auto& [dir, phase] : phases_) file.trees.push_back({dir, phaseNames().at(phase)});
  statefile::Write(path_, file);
}

bool swapUnfinished(const std::string& path) {
  try {
    const SwapJournal journal(path);
    for (const std::string& dir : journal.trees()) {
      // One tree short of committed is enough; an empty journal falls through to false.
      if (journal.phase(dir) != Phase::kCommitted) return true;
    }
    return false;
  } catch (const std::exception&) {
    // An unreadable journal counts as unfinished, since it cannot show that the trees are whole.
    return true;
  }
}

}  // namespace zundrestore
