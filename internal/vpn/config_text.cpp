/*
 * Tests configuration text and host names, folds line ends and builds JSON objects from named
 * parts. The UTF-8 and control-character tests share one code point walk, which a callback can end
 * early. requireAcceptableText turns the plain answer of acceptableText into a thrown error.
 */
#include "vpn/config_text.h"

#include <unicode/utf8.h>

#include "common/error.h"
#include "common/netaddr.h"

namespace vpn {

namespace {

// Walks the text code point by code point; false at the first ill-formed one.
template <class F>
bool eachCodePoint(std::string_view text, F&& f) {
  // U8_NEXT needs unsigned bytes; as signed char, bytes from 0x80 up would be negative.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    // A callback that stops early still gives true: the rest is then unread and not vouched for.
    if (!f(c)) return true;
  }
  return true;
}

}  // namespace

bool validUTF8(std::string_view text) {
  return eachCodePoint(text, [](UChar32) { return true; });
}

bool acceptableText(std::string_view text) {
  if (text.empty() || text.size() > kMaxConfigBytes) return false;
  // NUL is valid UTF-8, so validUTF8 alone would let it pass.
  if (text.find('\0') != std::string_view::npos) return false;
  return validUTF8(text);
}

void requireAcceptableText(std::string_view text) {
  if (!acceptableText(text)) throw common::Error(kConfigInvalid);
}

// Tests code points, not bytes: U+0085 counts, but the byte 0x85 inside another character does
// not. The text should already be valid UTF-8, as the walk ends at the first ill-formed byte.
bool hasControlChar(std::string_view text, bool tabAllowed) {
  bool found = false;
  eachCodePoint(text, [&](UChar32 c) {
    found = (c < 0x20 && !(tabAllowed && c == '\t')) || (c >= 0x7f && c <= 0x9f);
    return !found;
  });
  return found;
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the second half of a CRLF pair: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool validHostText(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Addresses go first because the colons of IPv6 would fail the character test below.
  if (common::Addr::parse(host)) return true;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // A leading '-' would read as an option to the programs that get the host.
  return host.front() != '-';
}

common::json::Value objectOf(const std::map<std::string, const common::json::Value*>& members) {
  common::json::Value out = common::json::Value::object();
  auto& obj = out.get_ref<common::json::Value::object_t&>();
  // Appends without looking for duplicates; the map's keys are already unique and sorted. No
  // pointer may be null.
  for (const auto& [key, value] : members) obj.emplace_back(key, *value);
  return out;
}

}  // namespace vpn
