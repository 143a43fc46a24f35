// base64 (standard and URL-safe, padded and raw) and hex.
//
// The decoders:
// - CR and LF anywhere in base64 text are skipped; every other character
//   outside the alphabet (blanks, tabs, the other alphabet's "+/" or "-_")
//   gives nothing;
// - the padded decoders require "=" padding to a multiple of four characters
//   and nothing but CR/LF after it; the raw decoders refuse "=";
// - non-zero bits left over in the last character are accepted ("YR==" and
//   "YQ==" both give "a"), except by base64StrictDecode;
// - hex takes either letter case and an even number of digits.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

std::string base64Encode(std::string_view data);        // standard, padded
std::string base64RawEncode(std::string_view data);     // standard, no padding
std::string base64URLEncode(std::string_view data);     // URL-safe, padded
std::string base64RawURLEncode(std::string_view data);  // URL-safe, no padding
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64RawDecode(std::string_view text);
std::optional<std::string> base64URLDecode(std::string_view text);
std::optional<std::string> base64RawURLDecode(std::string_view text);
// Standard and padded like base64Decode, but leftover bits must be zero, so the text is the one base64Encode writes for the
// result, CR/LF aside. WireGuard tools refuse keys that are not.
std::optional<std::string> base64StrictDecode(std::string_view text);
// A character of the standard alphabet (not the pad).
bool isBase64Char(char c);

std::string hexEncode(std::string_view data);  // lower case
std::optional<std::string> hexDecode(std::string_view text);
// hexDecode into `out`, which holds exactly half as many bytes as `text`
// has digits: a key decoded where its caller keeps it, on no heap. False
// when the sizes differ or a digit is not one (`out` then holds some bytes).
bool hexDecodeTo(std::string_view text, std::span<unsigned char> out);

}  // namespace common
