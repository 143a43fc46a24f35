// The updater's status file: the one way the one-shot updater reports to the
// daemon. Both sides link this file, so they share its constants.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/json.h"
#include "common/timefmt.h"

namespace zundupdate {

inline constexpr const char* kStatusInvalid = "UPDATE_STATE_INVALID";

inline constexpr const char* kDefaultStatePath = "/var/lib/zund-vpn-update/status.json";
inline constexpr const char* kDefaultSourcePath = "/etc/apt/sources.list.d/zund-vpn.sources";

// The pinned package repository: written into every status by the updater
// and required by every reader.
inline constexpr const char* repositoryURL = "https://packages.zund-vpn.net/zund/development";
// A package version: 1 to 128 characters beginning with a digit.
inline constexpr std::string_view versionPattern = "^[0-9][0-9A-Za-z.+:~_-]{0,127}$";

// The phases a reader accepts; "idle" is only ever a reader's answer.
inline constexpr const char* kPhaseIdle = "idle";
inline constexpr const char* kPhaseChecking = "checking";
inline constexpr const char* kPhaseCurrent = "current";
inline constexpr const char* kPhaseAvailable = "available";
inline constexpr const char* kPhaseRunning = "running";
inline constexpr const char* kPhaseComplete = "complete";
inline constexpr const char* kPhaseFailed = "failed";

struct Status {
  int64_t schema = 0;
  std::string phase;
  std::string repository;
  std::string installed_version;
  std::string candidate_version;
  std::string started_at;
  std::string finished_at;
  std::string error;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("phase", phase);
    v("repository", repository);
    v("installed_version", installed_version, common::json::kOmitEmpty);
    v("candidate_version", candidate_version, common::json::kOmitEmpty);
    v("started_at", started_at, common::json::kOmitEmpty);
    v("finished_at", finished_at, common::json::kOmitEmpty);
    v("error", error, common::json::kOmitEmpty);
  }
  bool operator==(const Status&) const = default;
};

// Runs a program under a context: its combined output and error.
using Runner = std::function<common::CommandResult(
    const common::Context&, const std::string& program, const std::vector<std::string>& args)>;
using Clock = std::function<common::SysTime()>;

// The updater's files and tools. The daemon fills it only to read StatePath.
struct System {
  std::string StatePath = kDefaultStatePath;
  std::string SourcePath = kDefaultSourcePath;
  zundupdate::Runner Runner;
  zundupdate::Clock Clock;

  // The reader: a trusted state file of this process's user (mode 0600, one
  // link). A missing file reads as schema 1, phase "idle" and the built-in
  // repository; anything unreadable or failing validStatus throws
  // UPDATE_STATE_INVALID.
  zundupdate::Status Status() const;
};

// Whether a reader accepts the record: schema 1, a known phase, versions
// empty or well formed, and the built-in repository exactly.
bool validStatus(const zundupdate::Status& s);

}  // namespace zundupdate
