/*
 * Keeps the updater's status record in one file at statePath. The write side stamps schema and
 * repository before storing, and the read side hands out only records that validStatus passes.
 * Callers see one code for a failed store and another for a refused read.
 */
#include "zundupdate/status.h"

#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/path.h"
#include "statefile/statefile.h"

namespace zundupdate {

std::string System::LockPath() const { return common::joinPath({common::dirName(statePath), "job.lock"}); }

std::string System::now() const { return common::formatRFC3339(clock ? clock() : common::systemNow()); }

void System::write(zundupdate::Status& status) const {
  // Set before the store is tried, so the caller's record carries both values even when the write
  // throws.
  status.schema = 1;
  status.repository = kRepositoryUrl;
  try {
    statefile::Write(statePath, status);
  } catch (const std::exception& e) {
    common::logLine(std::string("ZUND update status write failed: ") + e.what());
    throw common::Error(kStateWriteFailed);
  }
}

void System::fail(const std::string& code, zundupdate::Status& status) const {
  status.phase = kPhaseFailed;
  status.error = code;
  status.finished_at = now();
  write(status);
  throw common::Error(code);
}

bool validStatus(const zundupdate::Status& s) {
  static const char* const kPhases[] = {kPhaseIdle,    kPhaseChecking, kPhaseCurrent, kPhaseAvailable,
                                        kPhaseRunning, kPhaseComplete, kPhaseFailed};
  bool knownPhase = false;
  for (const char* p : kPhases) knownPhase = knownPhase || s.phase == p;
  // Empty passes because the first record of a job is written before any version is known.
  auto versionOK = [](const std::string& v) { return v.empty() || common::fullMatch(kVersionPattern, v); };
  return knownPhase && versionOK(s.installed_version) && versionOK(s.candidate_version) && s.schema == 1 &&
         s.repository == kRepositoryUrl;
}

zundupdate::Status System::Status() const {
  zundupdate::Status s;
  try {
    statefile::Read(statePath, s);
  } catch (const std::exception& e) {
    // Only a file that does not exist reads as idle; one that exists but cannot be read must not
    // pass for it.
    if (common::isNotExist(e)) {
      zundupdate::Status idle;
      idle.schema = 1;
      idle.phase = kPhaseIdle;
      idle.repository = kRepositoryUrl;
      return idle;
    }
    throw common::Error(kStatusInvalid);
  }
  if (!validStatus(s)) throw common::Error(kStatusInvalid);
  return s;
}

}  // namespace zundupdate
