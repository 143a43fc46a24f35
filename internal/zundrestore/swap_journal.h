// The swap journal: where each tree's swap stands, kept in the tool's work
// directory so that a run killed in the middle of a swap can be undone by
// the next one. Each phase is written before the step that needs it:
//   aside      before the first entry of the tree moves into .restore-old
//   in         after the last one, before the first staged entry moves in
//   swapped    after the last staged entry moved in
//   back       after the new content was removed again, before the old
//              entries move back
//   committed  the transaction succeeded; only .restore-old is left to remove
// A tree without an entry has no swap under way.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtimeapi/codes.h"

namespace zundrestore {

// The journal cannot be read, or does not match what the trees hold.
inline constexpr const char* kJournalInvalid = runtimeapi::kRestoreJournalInvalid;

enum class Phase { kAside, kIn, kSwapped, kBack, kCommitted };

class SwapJournal {
 public:
  // Reads the journal at `path` (none there: no swap under way); throws
  // kJournalInvalid when it cannot be read or names an unknown phase.
  explicit SwapJournal(std::string path);

  std::optional<Phase> phase(const std::string& dir) const;
  // The trees with an entry, in byte order.
  std::vector<std::string> trees() const;
  bool empty() const { return phases_.empty(); }

  // Records the phase of the tree's swap on disk; throws the write's error.
  void record(const std::string& dir, Phase phase);
  // Records every tree as committed, in one write.
  void commitAll();
  // Drops the tree's entry; the file goes with the last one.
  void forget(const std::string& dir);

 private:
  void save();
  // Saves; on failure the phases go back to `before` and the error goes on.
  void saveOrRestore(std::map<std::string, Phase> before);

  std::string path_;
  std::map<std::string, Phase> phases_;
};

// Whether the journal at `path` says a swap has not ended: an entry in a
// phase other than committed, or a journal that cannot be read. The trees
// it names may then be half old and half new, and only the restore tool's
// repair may put them right; nothing may start the services on them.
bool swapUnfinished(const std::string& path);

}  // namespace zundrestore
