/*
 * Takes web requests through common checks to a member function, which answers in JSON or, for the
 * frontend, with a file. PlanBody runs the checks before the body is read and yields either a
 * finished refusal or the reading limits; ServeHTTP runs them again and then calls the route's
 * handler. For routes that need a session, admission turns the cookie into a RouteCall, whose
 * token the handlers pass on to the store. Accounts, sessions and policy live in that store, and
 * its exceptions are turned into status codes here. A change to the order of checks must be made
 * in both passes.
 */
#include "web/handler.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "runtimeapi/access.h"
#include "runtimeapi/reply.h"
#include "runtimeapi/status.h"
#include "web/accounts.h"
#include "web/catalog_store.h"
#include "web/frontend.h"

namespace web {

namespace {

using common::HttpRequest;
using common::HttpResponse;
using runtimeapi::ErrorReply;
using runtimeapi::readJSONLimit;
using runtimeapi::reply;
using namespace std::chrono_literals;

// The longest idle time one activity report may give, one minute; the bound itself is allowed.
constexpr int64_t kMaxIdleMs = 60000;

// The strings in visit are the JSON field names, so changing one changes what the browser must
// send. The same holds for the structs below.
struct LoginRequest {
  std::string username;
  std::string password;
  template <class V> void visit(V& v) {
    v("username", username);
    v("password", password);
  }
};

struct ActivityRequest {
  int64_t idle_ms = 0;
  template <class V> void visit(V& v) { v("idle_ms", idle_ms); }
};

struct PasswordRequest {
  std::string current;
  std::string next;
  template <class V> void visit(V& v) {
    v("current", current);
    v("next", next);
  }
};

// The line number is sent as a string, cut from the error text without being parsed.
struct LineErrorReply {
  std::string error;
  std::string line;
  template <class V> void visit(V& v) {
    v("error", error);
    v("line", line);
  }
};

void fail(HttpResponse& w, int status, std::string code) { reply(w, status, ErrorReply{std::move(code)}); }

void ok(HttpResponse& w) { reply(w, 200, common::json::Value{{"ok", true}}); }

// Called on a fresh response before any check, so refusals carry these headers as well as
// successes. Later code may add headers but has to leave these alone.
void setSecurityHeaders(HttpResponse& w) {
  w.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
  w.headers.set("Pragma", "no-cache");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.headers.set("Referrer-Policy", "no-referrer");
  // Scripts and styles are allowed only from this server's own files: inline ones are blocked, so
  // the frontend must keep its code in files of its own.
  w.headers.set("Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self'; "
                "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A POST must come from a page of this very server: an https Origin whose
// host and port equal the request's Host, without user information.
bool originAllowed(const HttpRequest& r) {
  const auto origin = r.headers.get("Origin");
  if (!origin) return false;
  const std::string_view text = *origin;
  const size_t colon = text.find(':');
  // The origin "null", which browsers send for opaque pages, has no colon and ends here.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  if (lower(scheme) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // Everything up to the first "/", "?" or "#", or the whole rest without one: "host:8443/x" gives
  // "host:8443".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.find_first_of(" \t\\") != std::string_view::npos) return false;
  const auto host = r.headers.get("Host");
  // Compared byte for byte, so the port and the letter case must agree too. A request without Host
  // is refused.
  return host && !authority.empty() && authority == *host;
}

// The first value of the session cookie; empty without one.
std::string sessionToken(const HttpRequest& r) {
  for (const std::string& header : r.headers.values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = common::trimSpace(rest.substr(0, semi));
      // Moved on before the checks below, because their `continue` would otherwise examine the
      // same pair for ever. After the last pair it becomes empty and ends the loop.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
      std::string_view value = pair.substr(eq + 1);
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

void setSessionCookie(HttpResponse& w, std::string_view token, int64_t maxAge) {
  // A Max-Age of 0 makes the browser drop the cookie, which is how logout uses it; negative ages
  // are raised to 0.
  w.headers.set("Set-Cookie", std::string(kSessionCookie) + "=" + std::string(token) +
                                  "; Path=/; Max-Age=" + std::to_string(maxAge < 0 ? 0 : maxAge) +
                                  "; HttpOnly; Secure; SameSite=Strict");
}

void setRemaining(HttpResponse& w, std::chrono::nanoseconds left) {
  // Fractions of a millisecond are cut off, so the browser is not told of more time than is left.
  w.headers.set("X-Session-Remaining-Ms",
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// The host part of the TCP peer, empty when the address does not split.
std::string peerHost(const HttpRequest& r) {
  std::string host, port;
  if (!common::splitHostPort(r.remoteAddr, host, port)) return {};
  return host;
}

// What the route's handler reads of its body.
int64_t bodyLimit(const Handler::RouteCall& call) { return static_cast<int64_t>(call.bodyLimit); }

// The capabilities the account editor offers: the uplink ones are not
// managed through the web server.
std::vector<std::string> withoutUplinks(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names)
    if (!name.starts_with("uplinks.")) out.push_back(name);
  return out;
}

common::json::Value accessCatalog() {
  std::vector<std::string> all(runtimeapi::kCapabilityNames.begin(), runtimeapi::kCapabilityNames.end());
  common::json::Value presets = common::json::Value::object();
  for (const AccessPreset& preset : accessPresets())
    presets[preset.name] = withoutUplinks(preset.capabilities);
  common::json::Value dependencies = common::json::Value::object();
  // The dependencies go out whole: the uplink filter applies to the capability list and the
  // presets only.
  for (const auto& [name, implied] : runtimeapi::capabilityImplications()) dependencies[name] = implied;
  return {{"capabilities", withoutUplinks(all)}, {"presets", presets}, {"dependencies", dependencies}};
}

}  // namespace

// Tries the line codes first, then the codes with a status of their own. Any other text is
// replaced by one general code with 503, so internal messages stay on the server.
void accountError(HttpResponse& w, const std::exception& e) {
  const std::string_view text = e.what();
  for (const std::string_view prefix : runtimeapi::kLineCodePrefixes) {
    if (text.starts_with(prefix)) {
      // The prefix ends in its separator, which is dropped from the code: "NETWORK_LINE:12" gives
      // "NETWORK_LINE" and "12".
      reply(w, 400,
            LineErrorReply{std::string(prefix.substr(0, prefix.size() - 1)),
                           std::string(text.substr(prefix.size()))});
      return;
    }
  }
  if (const auto status = runtimeapi::errorStatus(text)) return fail(w, *status, std::string(text));
  fail(w, 503, kUnknownError);
}

// Builds a complete reply outside ServeHTTP, so it has to set the security headers itself;
// serverError does the same.
HttpResponse refusal(std::string code) {
  HttpResponse w;
  setSecurityHeaders(w);
  fail(w, 503, std::move(code));
  return w;
}

HttpResponse serverError(int status) {
  HttpResponse w;
  setSecurityHeaders(w);
  w.status = status;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  // A status other than 431, 400 and 503 keeps its own number but gets the words of a 500.
  w.body = std::to_string(status) + (status == 431   ? " Request Header Fields Too Large"
                                     : status == 400 ? " Bad Request"
                                     : status == 503 ? " Service Unavailable"
                                                     : " Internal Server Error");
  return w;
}

Handler::Handler(Store& store, std::string version, std::string source)
    : store_(store), version_(std::move(version)), source_(std::move(source)) {
  // Read once here. An empty socket means there is no runtime, which runtimeStage and health
  // report.
  runtime.socket = store_.RuntimeSocket();
}

std::string Handler::runtimeStage() const { return runtime.socket.empty() ? "foundation" : "wireguard"; }

HttpResponse Handler::ServeHTTP(HttpRequest& r) const {
  HttpResponse w;
  setSecurityHeaders(w);
  route(w, r);
  return w;
}

common::HttpBodyPlan Handler::PlanBody(HttpRequest& r) const {
  common::HttpBodyPlan plan;
  HttpResponse w;
  setSecurityHeaders(w);
  // The response is kept only when the request is already decided. Otherwise it is dropped, along
  // with the headers admit put on it, and ServeHTTP starts a new one.
  if (answeredBeforeBody(w, r, plan)) plan.answer = std::move(w);
  return plan;
}

// The steps of route() that come before a route reads its body.
bool Handler::answeredBeforeBody(HttpResponse& w, HttpRequest& r, common::HttpBodyPlan& plan) const {
  // The same checks in the same order as in route(), so both passes come to the same refusal for
  // the same request.
  if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
    fail(w, 405, kMethodNotAllowed);
    return true;
  }
  if (r.method == "POST" && !originAllowed(r)) {
    fail(w, 403, kOriginDenied);
    return true;
  }
  const Route& route = findRoute(r.method, r.path());
  // Set before admission, so the plan has the route's limit whether or not the session is
  // accepted.
  plan.limit = route.bodyLimit;
  if (route.session == SessionRule::kNone) {
    plan.anonymous = true;
    return false;
  }
  if (!admit(w, r, route)) return true;
  // Reached only after admission, so a refused request does not get the route's streaming setting.
  plan.stream = route.stream;
  return false;
}

void Handler::route(HttpResponse& w, HttpRequest& r) const {
  if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") return fail(w, 405, kMethodNotAllowed);
  if (r.method == "POST" && !originAllowed(r)) return fail(w, 403, kOriginDenied);
  // The result is a reference, so an unknown path or a wrong method must have a route too, not a
  // null.
  const Route& route = findRoute(r.method, r.path());
  if (route.session == SessionRule::kNone)
    return (this->*route.handler)(w, r, RouteCall{route.bodyLimit, {}, {}});
  // The session is looked up afresh, not taken over from PlanBody: it may have ended while the
  // body was arriving.
  const std::optional<RouteCall> call = admit(w, r, route);
  if (call) (this->*route.handler)(w, r, *call);
}

// Returns the call for the handler, or nothing once a refusal has been written to w; the caller
// must then add no more. The order decides which refusal is seen: no session gives 401, then a
// pending password change 403, and only then the missing administrator right.
std::optional<Handler::RouteCall> Handler::admit(HttpResponse& w, HttpRequest& r, const Route& route) const {
  RouteCall call{route.bodyLimit, sessionToken(r), {}};
  try {
    // Without a cookie the token is empty and still goes to the store. Whatever exception comes
    // back is answered as 401, with no detail.
    call.session = store_.SessionAccess(call.token);
  } catch (const std::exception&) {
    fail(w, 401, kUnauthorized);
    return std::nullopt;
  }
  // A signed-in browser's connection is never closed to make room.
  r.senderKnown = true;
  // Set before the two checks below, so their 403 replies also tell how much time is left.
  setRemaining(w, call.session.left);
  // Until the password is changed, only routes marked kBeforePasswordChange remain open to this
  // session.
  if (call.session.must_change && route.session != SessionRule::kBeforePasswordChange) {
    fail(w, 403, kPasswordChangeRequired);
    return std::nullopt;
  }
  if (route.session == SessionRule::kAdministrator &&
      !fullAdmin(call.session.username, call.session.access)) {
    fail(w, 403, kForbidden);
    return std::nullopt;
  }
  return call;
}

void Handler::health(HttpResponse& w, HttpRequest&, const RouteCall&) const {
  reply(w, 200,
        common::json::Value{{"ready", true},
                            {"version", version_},
                            {"source", source_},
                            {"stage", runtimeStage()},
                            {"vpn_runtime", !runtime.socket.empty()}});
}

void Handler::login(HttpResponse& w, HttpRequest& r, const RouteCall& call) const {
  LoginRequest body;
  // On false the reply is left as readJSONLimit made it, and nothing more may be written; the
  // other handlers with a body do the same.
  if (!readJSONLimit(w, r, body, bodyLimit(call))) return;
  std::string token;
  try {
    token = store_.Login(body.username, body.password, peerHost(r));
  } catch (const std::exception& e) {
    // The status and code come from a mapping of the error text, so the text itself is not sent.
    const runtimeapi::CodeStatus answer = runtimeapi::loginAnswer(e.what());
    return fail(w, answer.status, answer.code);
  }
  // Set only after the store has issued a token; a failed login leaves the browser's cookie as it
  // was.
  setSessionCookie(w, token, std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count());
  ok(w);
}

void Handler::activity(HttpResponse& w, HttpRequest& r, const RouteCall& call) const {
  ActivityRequest body;
  if (!readJSONLimit(w, r, body, bodyLimit(call))) return;
  // Checked before the store is called, so a bad value does not touch the session: 60000 passes,
  // while 60001 and -1 get 400.
  if (body.idle_ms < 0 || body.idle_ms > kMaxIdleMs) return fail(w, 400, kInvalidActivity);
  std::chrono::nanoseconds left{};
  try {
    left = store_.sessionTiming(call.token, true, std::chrono::milliseconds(body.idle_ms));
  } catch (const std::exception&) {
    return fail(w, 401, kUnauthorized);
  }
  setRemaining(w, left);
  // The cookie is renewed with the same token and the time left, rounded down to seconds so that
  // it does not outlast the session: 90.5 seconds give a Max-Age of 90.
  setSessionCookie(w, call.token, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  ok(w);
}

void Handler::policyView(HttpResponse& w, HttpRequest&, const RouteCall& call) const {
  try {
    policy::PolicyCatalog catalog = store_.Policy(call.token);
    // Profiles are held back from the browser. The catalog is a local object, so emptying it here
    // leaves the store's own data alone.
    catalog.profiles = std::map<std::string, policy::PolicyProfile>{};
    return reply(w, 200, common::json::Value{{"catalog", common::json::toValue(catalog)}});
  } catch (const std::exception& e) {
    return accountError(w, e);
  }
}

void Handler::policyChange(HttpResponse& w, HttpRequest& r, const RouteCall& call) const {
  PolicyChange change;
  if (!readJSONLimit(w, r, change, bodyLimit(call))) return;
  try {
    // Throws on a change it does not accept, before the store is asked to apply anything; both
    // kinds of error are answered by accountError.
    validateZUNDGroupChange(change);
    store_.ChangePolicy(call.token, change);
  } catch (const std::exception& e) {
    return accountError(w, e);
  }
  ok(w);
}

void Handler::accessCatalogView(HttpResponse& w, HttpRequest&, const RouteCall&) const {
  reply(w, 200, accessCatalog());
}

void Handler::accountList(HttpResponse& w, HttpRequest&, const RouteCall& call) const {
  try {
    const AccountList list = store_.Accounts(call.token);
    return reply(
        w, 200,
        common::json::Value{{"revision", list.revision}, {"accounts", common::json::toValue(list.accounts)}});
  } catch (const std::exception& e) {
    return accountError(w, e);
  }
}

void Handler::accountChange(HttpResponse& w, HttpRequest& r, const RouteCall& call) const {
  AccountChange change;
  if (!readJSONLimit(w, r, change, bodyLimit(call))) return;
  try {
    // The caller's token goes along with the change, and a failure leaves through accountError
    // before ok() is reached.
    store_.ChangeAccount(call.token, change);
  } catch (const std::exception& e) {
    return accountError(w, e);
  }
  ok(w);
}

void Handler::sessionView(HttpResponse& w, HttpRequest&, const RouteCall& call) const {
  // The session admit has just read, so no second lookup is needed.
  const SessionInfo& session = call.session;
  reply(w, 200,
        common::json::Value{{"username", session.username},
                            {"capabilities", session.access.capabilities},
                            {"scope", common::json::toValue(session.access.scope)},
                            {"must_change", session.must_change},
                            {"version", version_},
                            {"source", source_},
                            {"stage", runtimeStage()}});
}

void Handler::logout(HttpResponse& w, HttpRequest&, const RouteCall& call) const {
  try {
    // Comes before the cookie is cleared: if it fails, the browser gets 503 and keeps its cookie,
    // so the logout can be tried again.
    store_.Logout(call.token);
  } catch (const std::exception&) {
    return fail(w, 503, kAuditUnavailable);
  }
  setSessionCookie(w, "", 0);
  ok(w);
}

void Handler::password(HttpResponse& w, HttpRequest& r, const RouteCall& call) const {
  PasswordRequest body;
  if (!readJSONLimit(w, r, body, bodyLimit(call))) return;
  try {
    // The session cookie is not set anew here, whether the change succeeds or fails.
    store_.ChangePassword(call.token, body.current, body.next, peerHost(r));
  } catch (const std::exception& e) {
    const runtimeapi::CodeStatus answer = runtimeapi::passwordChangeAnswer(e.what());
    return fail(w, answer.status, answer.code);
  }
  ok(w);
}

// A JSON error, unlike the plain-text 404 the frontend gives for an unknown file.
void Handler::notFound(HttpResponse& w, HttpRequest&, const RouteCall&) const { fail(w, 404, kNotFound); }

void Handler::methodNotAllowed(HttpResponse& w, HttpRequest&, const RouteCall&) const {
  fail(w, 405, kMethodNotAllowed);
}

void Handler::frontend(HttpResponse& w, HttpRequest& r, const RouteCall&) const {
  // The source revision is what replaces the mark in the index page; for other files it has no
  // effect.
  serveFrontend(w, r, source_);
}

}  // namespace web
