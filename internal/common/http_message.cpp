// The parts of the HTTP module that need no I/O library: header fields,
// target parsing and body reading.
#include <openssl/err.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/http.h"
#include "common/http_internal.h"
#include "common/strings.h"

namespace common {

namespace {

// Holds header fields in a plain list, splits and decodes request targets, and hands out body
// bytes. Adding or setting a field first passes the name and value checks, while every lookup
// scans the list with one case-insensitive comparison. Path and query access work on the stored
// target each time they are called and share percentDecode. readAll is built on readSome, which
// draws from the streaming reader if there is one and otherwise advances an offset through the
// stored body, so the two can be mixed.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. A
  // CR or LF in a value could otherwise start a header line of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool sameName(std::string_view a, std::string_view b) {
  // Equal sizes are checked first, which also bounds the comparison, as views need not end in NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The path part of a request target: origin form "/a?b", absolute form
// "http://host/a?b", or "*".
std::string_view rawPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() == '/' || target == "*") return target;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  if (!validName(name) || !validValue(value)) throw Error(kHttpHeaderInvalid);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Checked before the removal, so a rejected value leaves the existing fields untouched. The new
  // field goes to the end of the list, not to the old position.
  if (!validName(name) || !validValue(value)) throw Error(kHttpHeaderInvalid);
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

bool HttpHeaders::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigitValue(text[i + 1]);
      int lo = hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A malformed escape yields the raw path instead of an error. Decoding follows the split at "?",
// so "%3F" stays part of the path, but "%2F" becomes indistinguishable from a real slash.
std::string HttpRequest::path() const {
  auto raw = rawPath(target);
  auto decoded = percentDecode(raw, false);
  return decoded ? *decoded : std::string(raw);
}

std::string HttpRequest::rawQuery() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> HttpRequest::queryValue(std::string_view name) const {
  std::string query = rawQuery();
  std::string_view rest(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair containing a semicolon is ignored whole: "a=1;b=2&c=3" offers only c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A bare name counts as present with an empty value, unlike an absent one. If the value is
    // malformed the search goes on, so "a=%zz&a=1" gives "1" for a.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : percentDecode(pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

size_t HttpRequest::readSome(char* data, size_t n) {
  if (reader) return reader->read(data, n);
  // The inner min keeps the subtraction from wrapping should body have been shortened after an
  // earlier read.
  size_t k = std::min(n, body.size() - std::min(bodyOffset_, body.size()));
  std::memcpy(data, body.data() + bodyOffset_, k);
  bodyOffset_ += k;
  return k;
}

std::string HttpRequest::readAll(size_t limit) {
  std::string out;
  char chunk[16384];
  while (true) {
    // Asks for one byte beyond the limit to tell a full body from an oversize one: with limit 10
    // and 10 bytes held, it requests 1 more; getting 0 returns the body, getting 1 throws.
    size_t want = std::min(sizeof chunk, limit + 1 - out.size());
    size_t got = readSome(chunk, want);
    if (got == 0) return out;
    out.append(chunk, got);
    if (out.size() > limit) throw Error(kHttpBodyTooLarge);
  }
}

}  // namespace common

namespace common::httpdetail {

std::string takeOpensslErrors() {
  std::string out;
  // Takes the oldest error first from the calling thread's queue, so the joined text follows the
  // order in which the errors arose.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace common::httpdetail
