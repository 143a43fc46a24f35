// The updater's status file: the one way the one-shot updater reports to the
// daemon. Both sides link this file, so they share its constants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/host_paths.h"
#include "common/json.h"
#include "common/timefmt.h"

namespace zundupdate {

inline constexpr const char* kStatusInvalid = "UPDATE_STATE_INVALID";
inline constexpr const char* kStateWriteFailed = "UPDATE_STATE_WRITE_FAILED";
inline constexpr const char* kSourceInvalid = "UPDATE_SOURCE_INVALID";
inline constexpr const char* kRepositoryUnavailable = "UPDATE_REPOSITORY_UNAVAILABLE";
inline constexpr const char* kPackageManagerBusy = "UPDATE_PACKAGE_MANAGER_BUSY";
inline constexpr const char* kCandidateInvalid = "UPDATE_CANDIDATE_INVALID";
inline constexpr const char* kInstallFailed = "UPDATE_INSTALL_FAILED";
inline constexpr const char* kReadbackFailed = "UPDATE_READBACK_FAILED";
// The package manager holds the package in a state other than installed
// (an upgrade failed or was killed halfway); an install repairs it first.
inline constexpr const char* kPackageIncomplete = "UPDATE_PACKAGE_INCOMPLETE";
// A reader's answer for a "running" record that no live job backs.
inline constexpr const char* kInterrupted = "UPDATE_INTERRUPTED";

inline constexpr const char* kDefaultStatePath = common::host::kUpdateStatusPath;
inline constexpr const char* kDefaultSourcePath = common::host::kUpdateSourcePath;

// The pinned package repository: written into every status by the updater
// and required by every reader.
inline constexpr const char* kRepositoryUrl = "https://packages.zund-vpn.net/zund/development";
// A package version: 1 to 128 characters beginning with a digit.
inline constexpr std::string_view kVersionPattern = "^[0-9][0-9A-Za-z.+:~_-]{0,127}$";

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
using Runner = std::function<common::CommandResult(const common::Context&, const std::string& program,
                                                   const std::vector<std::string>& args)>;
using Clock = std::function<common::SysTime()>;

// How long an install lets APT wait for the package manager's lock.
inline constexpr std::chrono::seconds kDefaultLockTimeout{300};

// The updater's files and tools. The daemon fills it only to read statePath.
struct System {
  std::string statePath = kDefaultStatePath;
  std::string sourcePath = kDefaultSourcePath;
  // Unset: command (updater.h).
  zundupdate::Runner runner;
  // Unset: the wall clock.
  zundupdate::Clock clock;
  std::chrono::seconds lockTimeout = kDefaultLockTimeout;

  // The file a job holds a shared lock on while it runs, beside statePath:
  // a reader tells a live job from a stale record by the kernel's lock
  // table, without taking the lock.
  std::string LockPath() const;

  // The clock's time as RFC 3339 in UTC, to the second.
  std::string now() const;
  // Stores the whole record with schema 1 and the built-in repository (also
  // set in the caller's record). A failure is logged and throws
  // UPDATE_STATE_WRITE_FAILED.
  void write(zundupdate::Status& status) const;
  // Marks the job's record failed with `code` and the finish time, keeping
  // everything else, and stores it. Throws `code` once stored, or the
  // write's error.
  [[noreturn]] void fail(const std::string& code, zundupdate::Status& status) const;

  // The two jobs (updater.cpp). `status` ends as the last record written;
  // a failure throws its code.
  void Check(const common::Context& ctx, zundupdate::Status& status) const;
  void Apply(const common::Context& ctx, zundupdate::Status& status) const;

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
