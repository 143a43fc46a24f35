// The reader of vpn:// (awg://, amnezia://) links: base64 of an optionally
// length-prefixed zlib stream holding a JSON document or configuration text.
// It only finds the text; the WireGuard-family parser judges it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vpn {

// Upper bound of the link body (base64 characters after the prefix).
inline constexpr size_t kMaxLinkBody = 524288;

// The configuration text of a link. Throws VPN_URI_INVALID.
std::string decodeVPNURI(std::string_view link);

// One zlib stream (checksum verified) inflated to at most kMaxConfigBytes;
// nothing when the stream is bad, truncated or inflates to more.
std::optional<std::string> inflate(std::string_view data);

// The configuration text a decoded payload carries, or empty.
std::string configFromPayload(std::string_view payload);
std::string configFromAmneziaJSON(const common::json::Value& top);
// Line ends, escaped line breaks, DNS placeholders and blank I1..I5 lines.
std::string normalizeAWGConfig(std::string_view text, std::string_view dns1, std::string_view dns2);
// The first member that is non-blank text (trimmed) or a number (plain
// decimal); empty when none is.
std::string firstJSONText(std::initializer_list<const common::json::Value*> values);
std::string configFromAmneziaFields(const common::json::Value& top, const common::json::Value& members);

}  // namespace vpn
