/*
 * Decodes UTF-8 one code point at a time and builds validation, counting and trimming on that one
 * decoder. The loops here call it on non-empty text and advance by the length it reports, which is
 * at least 1 even on failure, so they end and agree on where bad bytes split.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>

namespace common {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune decodeRune(std::string_view s) {
  const Rune invalid{-1, 1};
  if (s.empty()) return invalid;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t cp;
  int32_t min;
  // C0 and C1 could start only overlong forms, and F5 and above only values past U+10FFFF, so none
  // of them is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < len) return invalid;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!continuation(b)) return invalid;
    // Six bits join per continuation byte: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len};
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.cp < 0) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).len);
    ++n;
  }
  return n;
}

bool isUnicodeSpace(int32_t cp) { return cp >= 0 && u_isUWhiteSpace(cp); }

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decodeRune(s.substr(begin));
    if (!isUnicodeSpace(r.cp)) break;
    begin += r.len;
  }
  // Walk forward so that invalid bytes split exactly as they do at the front.
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    Rune r = decodeRune(s.substr(pos));
    pos += r.len;
    if (!isUnicodeSpace(r.cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace common
