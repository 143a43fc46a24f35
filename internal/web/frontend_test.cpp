// The embedded frontend, one file's reply with ranges and conditions, and
// the error table of the account and catalog routes.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/error.h"
#include "common/json.h"
#include "web/content.h"
#include "web/frontend.h"
#include "web/handler.h"

namespace web {
namespace {

// Headers are added, not set, so a name given twice arrives as two header lines, as the "br" and
// "x-gzip" case below needs.
common::HttpRequest request(std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  common::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// The refused targets fail for different reasons. "/locales" is a valid name but a folder, so the
// table has no such key; "/locales/" and "//style.css" have an empty element; "." and ".." are
// refused as elements even where the path would lead to a real file; "/missing.js" is simply
// absent.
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
    // The redirect sets no Content-Type, so its expected type is the empty string.
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), c.type) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(w.headers.get("Location").value_or(""), "./");
    }
  }
}

// The revision here holds a space and an ampersand, one for each way of escaping: the space
// becomes "+" and the ampersand "%26", so "rev 1&2" appears as "rev+1%262".
TEST(FrontendTest, ThePageCarriesTheRevisionEscapedAndHeadHasItsLength) {
  common::HttpResponse get;
  serveFrontend(get, request("GET", "/"), "rev 1&2");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(get.body.find("BUILD_VERSION"), std::string::npos);
  const std::string page(frontendFiles().at("index.html"));
  // A page without the mark has nothing to replace, so the escaped text is looked for only when
  // the embedded page contains it.
  if (page.find("BUILD_VERSION") != std::string::npos) {
    EXPECT_NE(get.body.find("rev+1%262"), std::string::npos);
  }
  // HEAD gets the length of what GET sends, and no body.
  common::HttpResponse head;
  serveFrontend(head, request("HEAD", "/"), "rev 1&2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length").value_or(""), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
}

std::string gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip header and trailer instead
  // of its own format.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One MiB is the limit of this helper: a file that unpacks to more would not reach Z_STREAM_END
  // and the expectation below would fail.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, without which the comparison with the original text would
  // fail.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Letters and digits only, so escaping leaves it unchanged and the tests can search for it as it
// stands.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// The cases cover letter case, the q value, the wildcard, a second header line and the old name
// "x-gzip". A q of 0 is a refusal, and one given to gzip by name holds against a "*" beside it.
// The Range case accepts gzip and must still get plain bytes.
TEST(FrontendTest, TextGoesGzippedToBrowsersThatTakeItAndARangeOrARefusalGetsTheBytes) {
  const std::string script(frontendFiles().at("app.js"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {{{"Accept-Encoding", "gzip, deflate, br, zstd"}}, true},
      {{{"Accept-Encoding", "GZIP;q=0.5"}}, true},
      {{{"Accept-Encoding", "*"}}, true},
      {{{"Accept-Encoding", "br"}, {"Accept-Encoding", "x-gzip"}}, true},
      {{}, false},
      {{{"Accept-Encoding", "identity"}}, false},
      {{{"Accept-Encoding", "gzip;q=0"}}, false},
      {{{"Accept-Encoding", "gzip;q=0, *"}}, false},
      {{{"Accept-Encoding", "*;q=0"}}, false},
      {{{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}}, false},
  };
  for (const auto& c : cases) {
    common::HttpResponse w;
    serveFrontend(w, request("GET", "/app.js", c.headers), kCommit);
    // Only a label for failure messages; it shows the first header, so the two-line case reads
    // "br" and the Range case "gzip".
    const std::string what = c.headers.empty() ? "none" : c.headers.front().second;
    EXPECT_EQ(w.headers.get("Content-Encoding").value_or(""), c.gzipped ? "gzip" : "") << what;
    // Expected in every case, plain replies included, since app.js has a gzipped form that another
    // request would get.
    EXPECT_EQ(w.headers.get("Vary").value_or(""), "Accept-Encoding") << what;
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "text/javascript; charset=utf-8") << what;
    if (c.gzipped) {
      // A size bound as well as a round trip: a gzip that hardly compresses would fail here.
      EXPECT_LT(w.body.size(), script.size() / 2) << what;
      EXPECT_EQ(gunzip(w.body), script) << what;
    } else if (w.status == 200) {
      // The status check leaves out the Range case, whose 206 body is only a part of the script.
      EXPECT_EQ(w.body, script) << what;
    }
  }
  // The page, rewritten at run time, is gzipped too.
  common::HttpResponse page;
  serveFrontend(page, request("GET", "/", {{"Accept-Encoding", "gzip"}}), kCommit);
  EXPECT_EQ(page.headers.get("Content-Encoding").value_or(""), "gzip");
  const std::string text = gunzip(page.body);
  EXPECT_EQ(text.find("BUILD_VERSION"), std::string::npos);
  EXPECT_NE(text.find(std::string("style.css?v=") + kCommit), std::string::npos);
}

// For each target and encoding, a first request learns the tag, and further ones send it back. The
// versioned and unversioned names of a file must behave alike, because the query plays no part in
// the lookup.
TEST(FrontendTest, AKnownEntityTagIsAnswered304AndTheHandlersCachingHeadersStay) {
  const std::string versioned = std::string("/style.css?v=") + kCommit;
  struct Case {
    std::string target;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"/", kCommit},
      {versioned, kCommit},
      {"/style.css", kCommit},
      {"/style.css?v=unknown", "unknown"},
      {"/locales/ru.json?v=" + std::string(kCommit), kCommit},
  };
  for (const auto& c : cases) {
    for (const char* encoding : {"gzip", "identity"}) {
      const std::string what = c.target + " " + encoding;
      common::HttpResponse first;
      serveFrontend(first, request("GET", c.target, {{"Accept-Encoding", encoding}}), c.source);
      EXPECT_EQ(first.status, 200) << what;
      // The handler's "no-store" stands for the files too.
      EXPECT_FALSE(first.headers.has("Cache-Control")) << what;
      const std::string tag = first.headers.get("ETag").value_or("");
      // Two quotes around 32 hex digits. It is an ASSERT because the lines below rely on the tag:
      // front() on an empty string is undefined.
      ASSERT_EQ(tag.size(), 34u) << what;
      EXPECT_EQ(tag.front(), '"') << what;

      // Three ways to match: the tag alone, the tag in weak form as the second of a list, and the
      // wildcard.
      for (const std::string& known : {tag, "\"other\", W/" + tag, std::string("*")}) {
        common::HttpResponse again;
        serveFrontend(again,
                      request("GET", c.target, {{"Accept-Encoding", encoding}, {"If-None-Match", known}}),
                      c.source);
        EXPECT_EQ(again.status, 304) << what << " " << known;
        EXPECT_EQ(again.body, "") << what;
        EXPECT_EQ(again.headers.get("ETag").value_or(""), tag) << what;
        EXPECT_FALSE(again.headers.has("Content-Type")) << what;
      }
      common::HttpResponse changed;
      // A foreign tag must bring the full reply again, with the same bytes as the first one.
      serveFrontend(changed,
                    request("GET", c.target, {{"Accept-Encoding", encoding}, {"If-None-Match", "\"x\""}}),
                    c.source);
      EXPECT_EQ(changed.status, 200) << what;
      EXPECT_EQ(changed.body, first.body) << what;
    }
  }
  // Each representation has a tag of its own.
  common::HttpResponse packed, plain;
  serveFrontend(packed, request("GET", "/app.js", {{"Accept-Encoding", "gzip"}}), kCommit);
  serveFrontend(plain, request("GET", "/app.js"), kCommit);
  // Were the tags equal, a cache holding the gzip could be told 304 when it asks for the plain
  // bytes. Two missing tags would compare equal and fail as well.
  EXPECT_NE(packed.headers.get("ETag"), plain.headers.get("ETag"));
  // A page of another revision is another page.
  common::HttpResponse other;
  // This request replaces the one page kept in memory, so the request for kCommit after it has to
  // build its page anew.
  serveFrontend(other, request("GET", "/"), "1111111111111111111111111111111111111111");
  common::HttpResponse ours;
  serveFrontend(ours, request("GET", "/"), kCommit);
  EXPECT_NE(other.headers.get("ETag"), ours.headers.get("ETag"));
}

TEST(ContentTest, RangesAndConditions) {
  // Each byte is the digit of its own offset, so an expected body reads as the range asked for:
  // "bytes=2-4" includes both ends and gives "234".
  const std::string data = "0123456789";
  // The zero milliseconds of a time_t matter: HTTP dates count whole seconds, so formatting and
  // parsing lose nothing.
  const std::time_t modified = 1'700'000'000;
  const std::string at = formatHttpDate(modified), before = formatHttpDate(modified - 60);
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // An end past the data is cut to the last byte, 9, while a start at 10, the size itself, gives
  // 416. Several ranges or an unknown unit are ignored and answered whole with 200. An If-Range
  // date that differs from the modification time also turns the range off.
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
    const std::string what =
        c.headers.empty() ? c.method : c.headers.front().first + ": " + c.headers.front().second;
    EXPECT_EQ(w.status, c.status) << what;
    // The body of a 416 is left open here; the empty string in its row is not compared.
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << what;
    }
    EXPECT_EQ(w.headers.get("Content-Range").value_or(""), c.contentRange) << what;
    // Expected whatever the outcome, the 304, 412 and 416 replies included.
    EXPECT_EQ(w.headers.get("Last-Modified").value_or(""), at) << what;
  }
  EXPECT_EQ(parseHttpDate(at), modified);
  EXPECT_FALSE(parseHttpDate("yesterday"));
}

// Line codes are split at the colon and the number stays text. Codes with a known status keep
// their name. The last three rows are masked as "ERROR" with 503, so a system message with a file
// path does not reach the browser.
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
    // The JSON reply ends in a newline, which the table leaves out.
    EXPECT_EQ(w.body, c.body + "\n") << c.code;
  }
}

}  // namespace
}  // namespace web
