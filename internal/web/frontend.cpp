#include "web/frontend.h"

#include <cctype>
#include <string>

#include "web/content.h"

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

void serveIndex(common::HttpResponse& w, std::string_view source) {
  const auto& files = frontendFiles();
  const auto it = files.find(kIndex);
  if (it == files.end()) return notFound(w);
  w.status = 200;
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  // HEAD gets the page too: the server sends only its length.
  const std::string revision = queryEscape(source);
  std::string page(it->second);
  for (size_t at = page.find(kVersionMark); at != std::string::npos;
       at = page.find(kVersionMark, at + revision.size()))
    page.replace(at, kVersionMark.size(), revision);
  w.body = std::move(page);
}

}  // namespace

void serveFrontend(common::HttpResponse& w, const common::HttpRequest& r, std::string_view source) {
  const std::string path = r.path();
  if (path == "/") return serveIndex(w, source);
  if (path == "/index.html") {
    w.status = 301;
    w.headers.set("Location", "./");
    return;
  }
  const std::string_view name = std::string_view(path).substr(path.starts_with('/') ? 1 : 0);
  if (!validName(name)) return notFound(w);
  const auto& files = frontendFiles();
  const auto it = files.find(name);
  if (it == files.end()) return notFound(w);
  w.headers.set("Content-Type", std::string(contentTypeFor(name)));
  serveContent(w, r, it->second);
}

}  // namespace web
