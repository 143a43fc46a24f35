// The embedded frontend, one file's reply with ranges and conditions, and
// the error table of the account and catalog routes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "web/content.h"
#include "web/frontend.h"
#include "web/handler.h"

namespace web {
namespace {

common::HttpRequest request(std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  common::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(FrontendTest, EmbedsEveryFileOfTheFolderAndServesOnlyValidNames) {
  EXPECT_TRUE(frontendFiles().contains("index.html"));
  EXPECT_TRUE(frontendFiles().contains("style.css"));
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/index.html", 301, ""},
      {"/locales", 404, "text/plain; charset=utf-8"},
      {"/locales/", 404, "text/plain; charset=utf-8"},
      {"/./style.css", 404, "text/plain; charset=utf-8"},
      {"/a/../style.css", 404, "text/plain; charset=utf-8"},
      {"//style.css", 404, "text/plain; charset=utf-8"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    common::HttpResponse w;
    serveFrontend(w, request("GET", c.target), "abc");
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), c.type) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(w.headers.get("Location").value_or(""), "./");
    }
  }
}

TEST(FrontendTest, ThePageCarriesTheRevisionEscapedAndHeadHasItsLength) {
  common::HttpResponse get;
  serveFrontend(get, request("GET", "/"), "rev 1&2");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(get.body.find("BUILD_VERSION"), std::string::npos);
  const std::string page(frontendFiles().at("index.html"));
  if (page.find("BUILD_VERSION") != std::string::npos) {
    EXPECT_NE(get.body.find("rev+1%262"), std::string::npos);
  }
  // The server sends only the length of what HEAD is given.
  common::HttpResponse head;
  serveFrontend(head, request("HEAD", "/"), "rev 1&2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.size(), get.body.size());
}

TEST(ContentTest, RangesAndConditions) {
  const std::string data = "0123456789";
  const std::time_t modified = 1'700'000'000;
  const std::string at = formatHttpDate(modified), before = formatHttpDate(modified - 60);
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"GET", {}, 200, data, ""},
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"GET", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"GET", {{"Range", "bytes=0-1,4-5"}}, 200, data, ""},
      {"GET", {{"Range", "items=1-2"}}, 200, data, ""},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", at}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", before}}, 200, data, ""},
      {"GET", {{"If-Modified-Since", at}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", before}}, 200, data, ""},
      {"GET", {{"If-Unmodified-Since", before}}, 412, "", ""},
      {"HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/10"},
  };
  for (const auto& c : cases) {
    common::HttpResponse w;
    serveContent(w, request(c.method, "/f", c.headers), data, modified);
    const std::string what = c.headers.empty() ? c.method : c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(w.status, c.status) << what;
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << what;
    }
    EXPECT_EQ(w.headers.get("Content-Range").value_or(""), c.contentRange) << what;
    EXPECT_EQ(w.headers.get("Last-Modified").value_or(""), at) << what;
  }
  EXPECT_EQ(parseHttpDate(at), modified);
  EXPECT_FALSE(parseHttpDate("yesterday"));
}

TEST(AccountErrorTest, MapsKnownCodesSplitsLineCodesAndMasksTheRest) {
  struct Case {
    std::string code;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"NETWORK_LINE:12", 400, R"({"error":"NETWORK_LINE","line":"12"})"},
      {"ACL_CIDR_LINE:3", 400, R"({"error":"ACL_CIDR_LINE","line":"3"})"},
      {"GROUP_IN_USE", 400, R"({"error":"GROUP_IN_USE"})"},
      {"UNAUTHORIZED", 401, R"({"error":"UNAUTHORIZED"})"},
      {"PROTECTED_ACCOUNT", 403, R"({"error":"PROTECTED_ACCOUNT"})"},
      {"ACCOUNT_NOT_FOUND", 404, R"({"error":"ACCOUNT_NOT_FOUND"})"},
      {"STALE_REVISION", 409, R"({"error":"STALE_REVISION"})"},
      {"STATE_WRITE_FAILED", 503, R"({"error":"STATE_WRITE_FAILED"})"},
      {"ZUND_MODE_ONLY", 503, R"({"error":"ERROR"})"},
      {"RUNTIME_UNAVAILABLE", 503, R"({"error":"ERROR"})"},
      {"open /x: permission denied", 503, R"({"error":"ERROR"})"},
  };
  for (const auto& c : cases) {
    common::HttpResponse w;
    accountError(w, common::Error(c.code));
    EXPECT_EQ(w.status, c.status) << c.code;
    EXPECT_EQ(w.body, c.body + "\n") << c.code;
  }
}

}  // namespace
}  // namespace web
