// The session audit log: one JSON line per session event and refused
// sign-in in <audit-dir>/<UTC date>.jsonl, on disk before the event's
// operation returns.
#pragma once

#include <string>

#include "common/json.h"
#include "common/timefmt.h"

namespace web {

inline constexpr const char* kEventSessionStart = "session_start";
inline constexpr const char* kEventSessionEnd = "session_end";
// A sign-in refused (reason: its code) or throttled (once a window): the
// name as given, never the password.
inline constexpr const char* kEventLoginRefused = "login_refused";

struct AuditRecord {
  common::SysTime time;
  std::string event;    // one of kEvent...
  std::string session;  // the session key, never the token; none for a refusal
  std::string user;
  std::string remote;
  std::string reason;  // left out when empty

  template <class V> void visit(V& v) {
    v("time", time);
    v("event", event);
    v("session", session, common::json::kOmitEmpty);
    v("user", user);
    v("remote", remote);
    v("reason", reason, common::json::kOmitEmpty);
  }
};

// The line of a record, with its line feed.
std::string auditLine(const AuditRecord& record);
// "<dir>/YYYY-MM-DD.jsonl" of the record's UTC date.
std::string auditPath(const std::string& dir, common::SysTime time);
// Appends the line in one write, syncs and closes; throws the system error.
// Takes no lock: the Store calls it under its own.
void appendAudit(const std::string& dir, const AuditRecord& record);

}  // namespace web
