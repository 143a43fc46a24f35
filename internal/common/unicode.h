// UTF-8 text helpers with the rules used by every list and name check:
// white space is Unicode's White_Space property, and a byte that is not part
// of a valid UTF-8 sequence counts as one code point of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

// One decoded code point and the number of bytes it took. An invalid byte
// gives cp -1 and length 1.
struct Rune {
  int32_t cp;
  size_t len;
};

// Decodes the code point at the start of a non-empty text.
Rune decodeRune(std::string_view s);
bool validUTF8(std::string_view s);
// Code points in the text, each invalid byte counting as one.
size_t codePointCount(std::string_view s);
bool isUnicodeSpace(int32_t cp);
// The text without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace common
