// The route table of the web server: for every method and path, the body it
// reads, whom it admits, whether its body streams, and its handler. The
// first entry that answers the request's method on its path takes it.
#include <iterator>
#include <string_view>

#include "web/handler.h"

namespace web {

namespace {

constexpr const char* kRestorePreviewPath = "/api/backup/restore-preview";
constexpr unsigned kAnyMethod = kGet | kHead | kPost;

bool pathMatches(const Handler::Route& route, std::string_view path) {
  return route.match == PathMatch::kExact ? path == route.path : path.starts_with(route.path);
}

unsigned methodBit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "HEAD") return kHead;
  if (method == "POST") return kPost;
  return 0;
}

}  // namespace

std::span<const Handler::Route> Handler::routes() {
  constexpr PathMatch kExact = PathMatch::kExact;
  constexpr PathMatch kPrefix = PathMatch::kPrefix;
  constexpr SessionRule kNone = SessionRule::kNone;
  constexpr SessionRule kSession = SessionRule::kSession;
  constexpr SessionRule kBeforePasswordChange = SessionRule::kBeforePasswordChange;
  constexpr SessionRule kAdministrator = SessionRule::kAdministrator;
  constexpr bool kStream = true;
  constexpr bool kWhole = false;
  static const Route kRoutes[] = {
      {kGet, "/api/health", kExact, 0, kNone, kWhole, &Handler::health},
      {kPost, "/api/login", kExact, kSmallBodyLimit, kNone, kWhole, &Handler::login},

      {kGet, "/api/backup/download", kExact, 0, kAdministrator, kWhole, &Handler::backupDownload},
      {kPost, kRestorePreviewPath, kExact, kUploadReadLimit, kAdministrator, kStream, &Handler::backupUpload},
      {kGet, "/api/runtime", kExact, 0, kSession, kWhole, &Handler::runtimeOperation},
      {kPost, "/api/runtime", kExact, kMutationBodyLimit, kSession, kWhole, &Handler::runtimeOperation},
      {kGet, "/api/network-profiles", kExact, 0, kSession, kWhole, &Handler::policyView},
      {kPost, "/api/network-profiles", kExact, kPolicyBodyLimit, kSession, kWhole, &Handler::policyChange},
      {kGet, "/api/access-catalog", kExact, 0, kSession, kWhole, &Handler::accessCatalogView},
      {kGet, "/api/accounts", kExact, 0, kSession, kWhole, &Handler::accountList},
      {kPost, "/api/accounts", kExact, kSmallBodyLimit, kSession, kWhole, &Handler::accountChange},

      // What a session needs while its password must change first.
      {kPost, "/api/session/activity", kExact, kSmallBodyLimit, kBeforePasswordChange, kWhole,
       &Handler::activity},
      {kGet, "/api/session", kExact, 0, kBeforePasswordChange, kWhole, &Handler::sessionView},
      {kPost, "/api/logout", kExact, 0, kBeforePasswordChange, kWhole, &Handler::logout},
      {kPost, "/api/password", kExact, kSmallBodyLimit, kBeforePasswordChange, kWhole, &Handler::password},
      // Their paths with the other methods are not found, for such a session too.
      {kHead | kPost, "/api/session", kExact, 0, kBeforePasswordChange, kWhole, &Handler::notFound},
      {kGet | kHead, "/api/logout", kExact, 0, kBeforePasswordChange, kWhole, &Handler::notFound},
      {kGet | kHead, "/api/password", kExact, 0, kBeforePasswordChange, kWhole, &Handler::notFound},

      // Any other API request is a session's, and not found.
      {kAnyMethod, "/api/", kPrefix, 0, kSession, kWhole, &Handler::notFound},
      // The rest is the page's.
      {kGet | kHead, "", kPrefix, 0, kNone, kWhole, &Handler::frontend},
      {kPost, "", kPrefix, 0, kNone, kWhole, &Handler::methodNotAllowed},
  };
  return kRoutes;
}

const Handler::Route& Handler::findRoute(std::string_view method, std::string_view path) {
  const std::span<const Route> all = routes();
  const unsigned bit = methodBit(method);
  for (const Route& route : all) {
    if ((route.methods & bit) != 0 && pathMatches(route, path)) return route;
  }
  // Every method that passes the server's first test has a route; any
  // other is refused by the last one.
  return all.back();
}

}  // namespace web
