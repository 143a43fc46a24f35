// The restore status file, which the daemon relays to the browser: one
// compact JSON object, replaced whole through a temporary file beside it.
#pragma once

#include <optional>
#include <string>

#include "common/timefmt.h"
#include "zundbackup/backup.h"

namespace zundrestore {

inline constexpr const char* kPhaseRunning = "running";
inline constexpr const char* kPhaseFailed = "failed";
inline constexpr const char* kPhaseComplete = "complete";

struct Status {
  int schema = 1;
  std::string phase;
  common::SysTime started_at{};
  // Unset while the phase is "running": written as the zero time.
  std::optional<common::SysTime> finished_at;
  std::string error;
  // Set once the archive has been unpacked.
  std::optional<zundbackup::BackupSummary> backup;
};

// The compact JSON of the status: schema, phase, started_at, finished_at
// (year 1 when unset), error and backup, the last two left out when empty.
std::string encodeStatus(const Status& status);
// Writes `path`.new with mode 0600 and renames it over `path`, without sync.
void writeStatus(const std::string& path, const Status& status);

}  // namespace zundrestore
