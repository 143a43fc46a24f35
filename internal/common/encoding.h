// base64 (standard and URL-safe, padded and raw) and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string base64Encode(std::string_view data);        // standard, padded
std::string base64RawEncode(std::string_view data);     // standard, no padding
std::string base64URLEncode(std::string_view data);     // URL-safe, padded
std::string base64RawURLEncode(std::string_view data);  // URL-safe, no padding
// Strict decoders: wrong alphabet, bad padding, non-zero trailing bits or
// white space give nothing.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64RawDecode(std::string_view text);
std::optional<std::string> base64URLDecode(std::string_view text);
std::optional<std::string> base64RawURLDecode(std::string_view text);

std::string hexEncode(std::string_view data);  // lower case
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace common
