/*
 * Checks the route table as data, without a server or a Handler object. Some tests walk the
 * entries themselves, to hold rules that a new entry must keep too; the last one goes through
 * findRoute with concrete requests. Both are needed, since entries are tried in order and one that
 * looks right may never be reached.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/handler.h"

namespace web {
namespace {

using Route = Handler::Route;

// A path the route answers and no longer route of its kind could take.
std::string probePath(const Route& route) {
  // For the "/api/" prefix this gives "/api/no-such-route", which none of the exact paths equals,
  // so only a prefix entry can take it.
  return route.match == PathMatch::kExact ? std::string(route.path)
                                          : std::string(route.path) + "no-such-route";
}

TEST(Routes, EveryRouteAnswersEachOfItsMethodsOnItsOwnPath) {
  for (const Route& route : Handler::routes()) {
    for (const auto& [bit, method] : {std::pair{kGet, "GET"}, {kHead, "HEAD"}, {kPost, "POST"}}) {
      if ((route.methods & bit) == 0) continue;
      // Compares addresses, as findRoute returns a reference into the same static table; an
      // earlier entry with equal fields would still be caught.
      EXPECT_EQ(&Handler::findRoute(method, probePath(route)), &route)
          << method << " " << route.path << " is taken by an earlier route";
    }
  }
}

TEST(Routes, OnlyAPostReadsABodyAndOnlyAnUploadStreams) {
  for (const Route& route : Handler::routes()) {
    // Looks at the whole set of methods, so an entry that takes POST along with HEAD must have a
    // zero limit as well.
    if (route.methods != kPost) {
      EXPECT_EQ(route.bodyLimit, 0u) << route.path;
    }
    // A streaming handler starts before its body is complete, so the entry itself has to demand
    // the administrator.
    if (route.stream) {
      EXPECT_EQ(route.session, SessionRule::kAdministrator) << route.path;
    }
  }
}

TEST(Routes, NoApiRouteAdmitsAStrangerButHealthAndSignIn) {
  for (const Route& route : Handler::routes()) {
    // The page's entries have an empty path and are skipped here, though they admit anyone.
    if (route.session != SessionRule::kNone || !route.path.starts_with("/api")) continue;
    const bool health = route.methods == kGet && route.path == "/api/health";
    const bool login = route.methods == kPost && route.path == "/api/login";
    EXPECT_TRUE(health || login) << route.path;
  }
}

TEST(Routes, GiveEachRequestItsBodyLimitSessionRuleAndStream) {
  constexpr SessionRule kNone = SessionRule::kNone;
  constexpr SessionRule kSession = SessionRule::kSession;
  constexpr SessionRule kBefore = SessionRule::kBeforePasswordChange;
  constexpr SessionRule kAdmin = SessionRule::kAdministrator;
  struct Case {
    const char* method;
    const char* path;
    uint64_t bodyLimit;
    SessionRule session;
    bool stream = false;
  };
  // Many cases show where a near miss lands. HEAD on "/api/health" passes the GET entry and falls
  // to the "/api/" prefix, so it needs a session. "/api/session/" misses the exact "/api/session"
  // and does the same, while "/api" lacks the slash and goes to the page.
  const Case cases[] = {
      {"GET", "/api/health", 0, kNone},
      {"HEAD", "/api/health", 0, kSession},
      {"POST", "/api/login", kSmallBodyLimit, kNone},
      {"GET", "/api/login", 0, kSession},
      {"GET", "/api/runtime", 0, kSession},
      {"POST", "/api/runtime", kMutationBodyLimit, kSession},
      {"HEAD", "/api/runtime", 0, kSession},
      {"GET", "/api/network-profiles", 0, kSession},
      {"POST", "/api/network-profiles", kPolicyBodyLimit, kSession},
      {"GET", "/api/access-catalog", 0, kSession},
      {"POST", "/api/access-catalog", 0, kSession},
      {"GET", "/api/accounts", 0, kSession},
      {"POST", "/api/accounts", kSmallBodyLimit, kSession},
      {"GET", "/api/backup/download", 0, kAdmin},
      {"POST", "/api/backup/download", 0, kSession},
      {"POST", "/api/backup/restore-preview", kUploadReadLimit, kAdmin, true},
      {"GET", "/api/backup/restore-preview", 0, kSession},
      // What a password still to change leaves open, whatever the method;
      // the activity report only as a POST.
      {"POST", "/api/session/activity", kSmallBodyLimit, kBefore},
      {"GET", "/api/session/activity", 0, kSession},
      {"GET", "/api/session", 0, kBefore},
      {"POST", "/api/session", 0, kBefore},
      {"HEAD", "/api/session", 0, kBefore},
      {"POST", "/api/logout", 0, kBefore},
      {"GET", "/api/logout", 0, kBefore},
      {"POST", "/api/password", kSmallBodyLimit, kBefore},
      {"GET", "/api/password", 0, kBefore},
      {"GET", "/api/session/", 0, kSession},
      {"POST", "/api/", 0, kSession},
      {"GET", "/api/unknown", 0, kSession},
      {"GET", "/", 0, kNone},
      {"HEAD", "/index.html", 0, kNone},
      {"GET", "/api", 0, kNone},
      {"POST", "/", 0, kNone},
  };
  // The fields are compared rather than the handler, so a case does not tell apart two entries
  // with the same limit, rule and stream flag.
  for (const Case& c : cases) {
    const Route& route = Handler::findRoute(c.method, c.path);
    EXPECT_EQ(route.bodyLimit, c.bodyLimit) << c.method << " " << c.path;
    EXPECT_EQ(route.session, c.session) << c.method << " " << c.path;
    EXPECT_EQ(route.stream, c.stream) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace web
