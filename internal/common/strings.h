// Small text helpers for ASCII input: trimming and splitting at white space
// (space, \t, \n, \v, \f, \r), ASCII case folding, control-character tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// ' ', '\t', '\n', '\v', '\f', '\r'.
bool isSpaceASCII(char c);
// White space removed from both ends.
std::string_view trimSpace(std::string_view s);
// A-Z folded to a-z; other bytes unchanged.
std::string toLowerASCII(std::string_view s);
// Split at runs of white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);
// Split at every occurrence of sep (empty pieces kept).
std::vector<std::string_view> splitString(std::string_view s, std::string_view sep);
// The items with sep between each two; none gives "".
std::string joinStrings(const std::vector<std::string>& items, std::string_view sep);
// Any byte below 0x20 or 0x7f (DEL).
bool hasControl(std::string_view s);
// Only the digits 0-9, at least one.
bool isDigits(std::string_view s);
// 1 to 5 digits 0-9 with a value of at most 65535 (ports, uint16 ranges).
std::optional<uint16_t> parseUint16(std::string_view s);
// The value of one hexadecimal digit of either case, or -1. Inline: the
// keys in a device's answer pass here a character at a time.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace common
