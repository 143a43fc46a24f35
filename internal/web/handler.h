// The one request handler of the HTTPS listener: security headers, the
// method and Origin rules, the session cookie, the JSON API over the Store,
// the daemon relay and the backup transfer, and the embedded frontend.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "common/host_paths.h"
#include "common/http.h"
#include "runtimeapi/access.h"
#include "runtimeapi/codes.h"
#include "web/relay_gate.h"
#include "web/runtime_client.h"
#include "web/store.h"

namespace web {

using namespace runtimeapi::codes;

inline constexpr const char* kSessionCookie = "brenix_vpn_session";

// Codes of the handler's own replies.
inline constexpr const char* kMethodNotAllowed = "METHOD_NOT_ALLOWED";
inline constexpr const char* kOriginDenied = "ORIGIN_DENIED";
inline constexpr const char* kNotFound = "NOT_FOUND";
inline constexpr const char* kUnknownError = "ERROR";
inline constexpr const char* kBackupNotFound = "BACKUP_NOT_FOUND";
inline constexpr const char* kBackupFileRequired = "BACKUP_FILE_REQUIRED";
inline constexpr const char* kBackupUploadFailed = "BACKUP_UPLOAD_FAILED";

// Where the daemon leaves backups for download, and where an uploaded
// archive waits for its restore.
inline constexpr const char* kExportsDir = common::host::kWebExportsDir;
inline constexpr const char* kRestoreDir = common::host::kWebRestoreDir;
inline constexpr const char* kRestoreArchive = "incoming.tar.gz";

// The largest restore archive: 64 MiB; the server must let the upload read
// one byte more to see that a body is too long.
inline constexpr uint64_t kMaxUploadBytes = 64ull << 20;
inline constexpr uint64_t kUploadReadLimit = kMaxUploadBytes + 1;
// The JSON bodies the routes read: a sign-in and the other small forms, a
// network-group change, a daemon mutation.
inline constexpr int64_t kSmallBodyLimit = 8192;
inline constexpr int64_t kPolicyBodyLimit = 32768;
inline constexpr int64_t kMutationBodyLimit = 400000;
// Restore uploads written at once; a third is refused with kUploadsBusy.
inline constexpr int kUploadsAtOnce = 2;

// Requests refused for want of room: past the server's connection cap, and
// restore uploads past kUploadsAtOnce.
inline constexpr const char* kTooManyConnections = "TOO_MANY_CONNECTIONS";
inline constexpr const char* kUploadsBusy = "UPLOADS_BUSY";

// The reply to such a request: 503 with the code, with the headers of every
// other reply.
common::HttpResponse refusal(std::string code);

// What the server answers itself (bad framing, oversize headers, a failed
// handler): the status line as text, with the headers of every other reply.
common::HttpResponse serverError(int status);

// Whether the session's access is the administrator's (the backup routes).
bool fullAdmin(const std::string& user, const runtimeapi::Access& access);

// The reply of the account and network-group routes for a Store error:
// line codes as `error` and `line`, the known codes with their status, any
// other as 503 "ERROR".
void accountError(common::HttpResponse& w, const std::exception& e);

class Handler {
 public:
  Handler(Store& store, std::string version, std::string source);

  common::HttpResponse ServeHTTP(common::HttpRequest& r) const;
  // How the server reads a request's body, judged on its line and headers:
  // the route's own limit; a session's rights before a byte of its body is
  // read (what fails them is answered at once); a sign-in's body counted as
  // one without a session; the restore upload streamed to its file.
  common::HttpBodyPlan PlanBody(common::HttpRequest& r) const;

  // The daemon link; its socket comes from the Store, its time limits may
  // be changed before serving starts.
  RuntimeClient runtime;
  std::string exportsDir = kExportsDir;
  std::string restoreDir = kRestoreDir;

 private:
  void route(common::HttpResponse& w, common::HttpRequest& r) const;
  bool answeredBeforeBody(common::HttpResponse& w, common::HttpRequest& r, common::HttpBodyPlan& plan) const;
  // The session of an API request, after the session and must-change
  // rules; empty when they have answered.
  std::optional<SessionInfo> admitSession(common::HttpResponse& w, common::HttpRequest& r,
                                          const std::string& path, const std::string& token) const;
  void health(common::HttpResponse& w) const;
  void login(common::HttpResponse& w, common::HttpRequest& r) const;
  void api(common::HttpResponse& w, common::HttpRequest& r, const std::string& path,
           const std::string& token) const;
  void sessionRoutes(common::HttpResponse& w, common::HttpRequest& r, const std::string& path,
                     const std::string& token, const SessionInfo& session) const;
  void activity(common::HttpResponse& w, common::HttpRequest& r, const std::string& token) const;
  void policyRoutes(common::HttpResponse& w, common::HttpRequest& r, const std::string& token) const;
  void accountRoutes(common::HttpResponse& w, common::HttpRequest& r, const std::string& token) const;
  void sessionView(common::HttpResponse& w, const SessionInfo& session) const;
  void logout(common::HttpResponse& w, const std::string& token) const;
  void password(common::HttpResponse& w, common::HttpRequest& r, const std::string& token) const;

  // Part of the daemon relay (runtime_relay.cpp).
  void runtimeOperation(common::HttpResponse& w, common::HttpRequest& r, const std::string& token) const;
  // The backup transfer (backup_transfer.cpp).
  void backupDownload(common::HttpResponse& w, common::HttpRequest& r, const std::string& user,
                      const runtimeapi::Access& access) const;
  void backupUpload(common::HttpResponse& w, common::HttpRequest& r, const std::string& user,
                    const runtimeapi::Access& access) const;

  std::string runtimeStage() const;

  Store& store_;
  std::string version_;
  std::string source_;
  // Restore uploads being written.
  mutable std::atomic<int> uploads_{0};
  // Relays holding a worker, and the status reads being made.
  mutable RelayGate relays_;
  mutable SharedReads statusReads_;
};

}  // namespace web
