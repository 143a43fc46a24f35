// The one request handler of the HTTPS listener: security headers, the
// method and Origin rules, the session cookie, the JSON API over the Store,
// the daemon relay and the backup transfer, and the embedded frontend.
#pragma once

#include <atomic>
#include <optional>
#include <span>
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

// Who a route admits.
enum class SessionRule {
  // Anyone: no session is looked up, and the body counts as a stranger's.
  kNone,
  // A session whose password need not change first.
  kSession,
  // Any session, also one that must change its password first.
  kBeforePasswordChange,
  // A session with "admin.full".
  kAdministrator,
};

// The methods a route answers, as a set.
enum RouteMethod : unsigned { kGet = 1, kHead = 2, kPost = 4 };

// How a route's path meets the request's.
enum class PathMatch { kExact, kPrefix };

class Handler {
 public:
  // What a route's handler gets: its body limit, the session cookie's token
  // and, on a session route, the session admitted on the headers.
  struct RouteCall {
    uint64_t bodyLimit = 0;
    std::string token;
    SessionInfo session;
  };
  using RouteHandler = void (Handler::*)(common::HttpResponse& w, common::HttpRequest& r,
                                         const RouteCall& call) const;
  struct Route {
    unsigned methods;
    std::string_view path;
    PathMatch match;
    // The body the route reads; none where 0.
    uint64_t bodyLimit;
    SessionRule session;
    // The handler starts at once and reads the body as it arrives.
    bool stream;
    RouteHandler handler;
  };
  // Every route in the order they are tried; the last ones take what the
  // others leave.
  static std::span<const Route> routes();
  // The first route that answers the method on the path.
  static const Route& findRoute(std::string_view method, std::string_view path);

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
  // The route's call after its session rule; empty when the rule has
  // answered.
  std::optional<RouteCall> admit(common::HttpResponse& w, common::HttpRequest& r, const Route& route) const;

  void health(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void login(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void activity(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void policyView(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void policyChange(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void accessCatalogView(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void accountList(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void accountChange(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void sessionView(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void logout(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void password(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void notFound(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void methodNotAllowed(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void frontend(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;

  // Part of the daemon relay (runtime_relay.cpp).
  void runtimeOperation(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  // The backup transfer (backup_transfer.cpp).
  void backupDownload(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;
  void backupUpload(common::HttpResponse& w, common::HttpRequest& r, const RouteCall& call) const;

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
