/*
 * Turns bytes already in memory into an HTTP reply. Conditions on the modification time are
 * decided first, then a Range header selects the whole, one slice or a refusal, and last the body
 * is copied unless the method is HEAD. The helpers only return verdicts and spans; serveContent
 * alone writes to the response. Dates are parsed and printed in the same form, in whole seconds,
 * so a Last-Modified value that a client sends back compares equal.
 */
#include "web/content.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

#include "common/strings.h"

namespace web {

namespace {

// A start and a count, as substr takes them; Content-Range wants the inclusive last byte, which is
// first + length - 1.
struct ByteRange {
  size_t first = 0;
  size_t length = 0;
};

std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "5x". from_chars itself takes no sign or leading
  // space for an unsigned value and reports overflow in ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// kWhole also covers headers that are not understood: they are ignored, while kUnsatisfiable is
// for well-formed ranges that select no byte.
enum class RangeVerdict { kWhole, kPartial, kUnsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a content of `size`
// bytes. A malformed header, or more than one range, serves the whole.
RangeVerdict parseRange(std::string_view header, size_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeVerdict::kWhole;
  std::string_view spec = common::trimSpace(header.substr(kPrefix.size()));
  if (spec.find(',') != std::string_view::npos) return RangeVerdict::kWhole;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::kWhole;
  const std::string_view from = common::trimSpace(spec.substr(0, dash));
  const std::string_view to = common::trimSpace(spec.substr(dash + 1));
  if (from.empty()) {
    auto suffix = decimal(to);
    if (!suffix) return RangeVerdict::kWhole;
    if (*suffix == 0 || size == 0) return RangeVerdict::kUnsatisfiable;
    // For "bytes=-500" of 200 bytes n becomes 200 and the range starts at 0; without the cap size
    // - n would wrap around.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(*suffix, size));
    out = {size - n, n};
    return RangeVerdict::kPartial;
  }
  auto first = decimal(from);
  if (!first) return RangeVerdict::kWhole;
  // Also catches empty content, since 0 >= 0, so size - 1 below cannot wrap.
  if (*first >= size) return RangeVerdict::kUnsatisfiable;
  uint64_t last = size - 1;
  if (!to.empty()) {
    auto end = decimal(to);
    if (!end || *end < *first) return RangeVerdict::kWhole;
    last = std::min<uint64_t>(*end, size - 1);
  }
  // Both ends are inclusive, hence the + 1: "bytes=0-99" of 50 bytes gives last = 49 and length
  // 50.
  out = {static_cast<size_t>(*first), static_cast<size_t>(last - *first + 1)};
  return RangeVerdict::kPartial;
}

// Whether the ranges apply: no If-Range, or one that names the current
// modification time (dates only; there are no entity tags here).
bool rangeStillValid(const common::HttpRequest& r, std::optional<std::time_t> modified) {
  const auto ifRange = r.headers.get("If-Range");
  if (!ifRange) return true;
  const auto when = parseHttpDate(*ifRange);
  // An unreadable date or an unknown modification time counts as no match. The client then gets
  // the whole content and does not join a slice to bytes of another version.
  return when && modified && *when == *modified;
}

// 304 or 412 when a condition on the modification time fails; 0 otherwise.
int failedCondition(const common::HttpRequest& r, std::optional<std::time_t> modified) {
  if (!modified) return 0;
  if (const auto h = r.headers.get("If-Unmodified-Since")) {
    // A date that does not parse leaves the condition out, here and for If-Modified-Since. This
    // test comes first and holds for every method, so 412 wins over 304.
    if (const auto t = parseHttpDate(*h); t && *modified > *t) return 412;
  }
  if (r.method != "GET" && r.method != "HEAD") return 0;
  if (const auto h = r.headers.get("If-Modified-Since")) {
    if (const auto t = parseHttpDate(*h); t && *modified <= *t) return 304;
  }
  return 0;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".gz", "application/gzip"},
  };
  const size_t slash = name.rfind('/');
  // Only the last path component is searched, so the dot in "a.d/readme" is not taken for an
  // extension.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    // The last dot decides, so "x.tar.gz" is looked up as ".gz"; lower-casing lets "A.PNG" match
    // the table.
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

void serveContent(common::HttpResponse& w, const common::HttpRequest& r, std::string_view data,
                  std::optional<std::time_t> modified) {
  // Set before the conditions are tested, so that 304 and 412 replies carry it too.
  if (modified) w.headers.set("Last-Modified", formatHttpDate(*modified));
  if (const int status = failedCondition(r, modified)) {
    w.status = status;
    // The caller may have set these for the full content, and the reply now has no body.
    w.headers.remove("Content-Type");
    w.headers.remove("Content-Length");
    w.body.clear();
    return;
  }
  w.headers.set("Accept-Ranges", "bytes");
  ByteRange range{0, data.size()};
  w.status = 200;
  if (const auto header = r.headers.get("Range"); header && rangeStillValid(r, modified)) {
    switch (parseRange(*header, data.size(), range)) {
      case RangeVerdict::kWhole:
        range = {0, data.size()};
        break;
      case RangeVerdict::kPartial:
        w.status = 206;
        w.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                           std::to_string(range.first + range.length - 1) + "/" +
                                           std::to_string(data.size()));
        break;
      case RangeVerdict::kUnsatisfiable:
        w.status = 416;
        w.headers.set("Content-Range", "bytes */" + std::to_string(data.size()));
        w.headers.set("Content-Type", "text/plain; charset=utf-8");
        w.body = "invalid range: failed to overlap\n";
        return;
    }
  }
  // Set before the HEAD branch, so HEAD reports the length that GET would send.
  w.headers.set("Content-Length", std::to_string(range.length));
  if (r.method == "HEAD") {
    w.body.clear();
  } else {
    w.body.assign(data.substr(range.first, range.length));
  }
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last match, so text left over after "GMT" has to be refused here.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return ::timegm(&tm);
}

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace web
