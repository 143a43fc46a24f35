/*
 * Answers requests for the browser frontend out of byte strings compiled into the program. A path
 * becomes a name, the name is looked up in a table built on first use, and one shared routine
 * picks plain or gzipped bytes, sets the matching entity tag and ends in a 304 or in serveContent.
 * The index page takes a side path: its text is rewritten with the source revision and kept under
 * a mutex until another revision is asked for. Representations hold views, so the bytes behind
 * them must stay alive while a reply is made.
 */
#include "web/frontend.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/digest.h"
#include "common/strings.h"
#include "web/content.h"
#include "web/gzip.h"

namespace web {

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kVersionMark = "BUILD_VERSION";

// As a URL query component: unreserved bytes stay, a space is "+".
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "&" is 0x26, so it becomes "%26".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Slash-separated elements, none empty, "." or "..".
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    // At the last element slash is npos, and substr cuts the oversized length to what is left. In
    // "locales/" the last start equals the size, which substr still allows, and the empty element
    // is refused.
    const std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void notFound(common::HttpResponse& w) {
  w.status = 404;
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

// One file as it can be sent: as it is and, for text, gzipped; each with
// the entity tag of its own bytes.
struct Representations {
  std::string_view plain;
  std::string plainTag;
  std::string_view gzip;  // empty: sent only as it is
  std::string gzipTag;
};

Representations representations(std::string_view plain, std::string_view gzip) {
  Representations out{plain, entityTag(plain), {}, {}};
  // A gzip that saves nothing is not worth the browser's work.
  if (!gzip.empty() && gzip.size() < plain.size()) {
    out.gzip = gzip;
    out.gzipTag = entityTag(gzip);
  }
  return out;
}

// The embedded files' representations, worked out once.
const std::unordered_map<std::string_view, Representations>& embedded() {
  // A function-local static: the first caller builds it while others wait, and later calls only
  // read, so no lock is needed. Keys and contents are views into the embedded data.
  static const auto table = [] {
    std::unordered_map<std::string_view, Representations> out;
    const auto& gzipped = frontendGzipFiles();
    for (const auto& [name, data] : frontendFiles()) {
      const auto gz = gzipped.find(name);
      out.emplace(name, representations(data, gz == gzipped.end() ? std::string_view{} : gz->second));
    }
    return out;
  }();
  return table;
}

// The page with the revision filled in, and its gzip; kept for the last
// revision asked for (one per program).
struct IndexPage {
  std::string source;
  std::string page;
  std::string gzip;
  Representations sent;
};

std::shared_ptr<const IndexPage> indexPage(std::string_view page, std::string_view source) {
  // The lock is also held while a page is built, so requests arriving together compress it once.
  static std::mutex mu;
  static std::shared_ptr<const IndexPage> last;
  std::lock_guard lock(mu);
  if (last && last->source == source) return last;
  // Filled in place on the heap and not copied afterwards, because `sent` holds views into this
  // object's own page and gzip strings.
  auto made = std::make_shared<IndexPage>();
  made->source = source;
  const std::string revision = queryEscape(source);
  made->page = page;
  // The search resumes behind the inserted text, so a revision that itself contained the mark
  // would not be replaced again and again.
  for (size_t at = made->page.find(kVersionMark); at != std::string::npos;
       at = made->page.find(kVersionMark, at + revision.size()))
    made->page.replace(at, kVersionMark.size(), revision);
  // A failed compression becomes an empty string, which leaves the page with its plain form only.
  made->gzip = gzipBytes(made->page).value_or("");
  made->sent = representations(made->page, made->gzip);
  last = std::move(made);
  return last;
}

// The handler's caching headers stay as they are: no reply is stored.
void serveRepresentation(common::HttpResponse& w, const common::HttpRequest& r, const Representations& file,
                         std::string_view contentType) {
  // A range is of the bytes as they are.
  const bool gzipped = !file.gzip.empty() && acceptsGzip(r) && !r.headers.has("Range");
  const std::string& tag = gzipped ? file.gzipTag : file.plainTag;
  // Set on plain replies too: a cache must know that another Accept-Encoding could have got other
  // bytes.
  if (!file.gzip.empty()) w.headers.set("Vary", "Accept-Encoding");
  w.headers.set("ETag", tag);
  // Decided before Content-Type and Content-Encoding are set, so a 304 carries only the tag and
  // Vary from here.
  if ((r.method == "GET" || r.method == "HEAD") && etagMatches(r, tag)) {
    w.status = 304;
    w.body.clear();
    return;
  }
  w.headers.set("Content-Type", std::string(contentType));
  if (gzipped) w.headers.set("Content-Encoding", "gzip");
  serveContent(w, r, gzipped ? file.gzip : file.plain);
}

void serveIndex(common::HttpResponse& w, const common::HttpRequest& r, std::string_view source) {
  const auto& files = frontendFiles();
  const auto it = files.find(kIndex);
  if (it == files.end()) return notFound(w);
  // This pointer keeps the page alive while its views are sent, even if another thread replaces
  // the kept one meanwhile.
  const auto page = indexPage(it->second, source);
  serveRepresentation(w, r, page->sent, "text/html; charset=utf-8");
}

// The q value of one Accept-Encoding element ("gzip;q=0.5"): 1 without one.
double qualityOf(std::string_view params) {
  for (std::string_view param : common::splitString(params, ";")) {
    param = common::trimSpace(param);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string value(common::trimSpace(param.substr(2)));
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    // The whole value must be a number: "0.5" gives 0.5, while "0.5x" or nothing after "q=" gives
    // 0, a refusal.
    return end == value.c_str() + value.size() && !value.empty() ? q : 0;
  }
  return 1;
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view weakless(std::string_view tag) {
  tag = common::trimSpace(tag);
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

}  // namespace

bool acceptsGzip(const common::HttpRequest& r) {
  // Kept apart because a coding named outright beats "*" in whatever order they come: "gzip;q=0,
  // *" leaves named at 0 and gzip is refused. Without the header both stay empty and the answer is
  // no.
  std::optional<double> named, any;
  for (const std::string& header : r.headers.values("Accept-Encoding")) {
    for (std::string_view element : common::splitString(header, ",")) {
      const size_t semicolon = element.find(';');
      const std::string coding = lowerText(common::trimSpace(element.substr(0, semicolon)));
      const double q = semicolon == std::string_view::npos ? 1 : qualityOf(element.substr(semicolon + 1));
      if (coding == "gzip" || coding == "x-gzip") named = q;
      if (coding == "*") any = q;
    }
  }
  return named ? *named > 0 : any && *any > 0;
}

bool etagMatches(const common::HttpRequest& r, std::string_view etag) {
  for (const std::string& header : r.headers.values("If-None-Match")) {
    for (std::string_view candidate : common::splitString(header, ",")) {
      candidate = common::trimSpace(candidate);
      if (candidate == "*" || weakless(candidate) == weakless(etag)) return true;
    }
  }
  return false;
}

// The first 32 hex digits of the hash between quotes, 34 characters in all.
std::string entityTag(std::string_view bytes) { return "\"" + common::sha256Hex(bytes).substr(0, 32) + "\""; }

void serveFrontend(common::HttpResponse& w, const common::HttpRequest& r, std::string_view source) {
  const std::string path = r.path();
  if (path == "/") return serveIndex(w, r, source);
  if (path == "/index.html") {
    // The relative target resolves against the URL the browser asked for, so the redirect also
    // works below a path prefix.
    w.status = 301;
    w.headers.set("Location", "./");
    return;
  }
  // Only one slash is dropped: "//style.css" leaves "/style.css", whose first element is empty and
  // fails validName.
  const std::string_view name = std::string_view(path).substr(path.starts_with('/') ? 1 : 0);
  if (!validName(name)) return notFound(w);
  const auto& files = embedded();
  const auto it = files.find(name);
  if (it == files.end()) return notFound(w);
  serveRepresentation(w, r, it->second, contentTypeFor(name));
}

}  // namespace web
