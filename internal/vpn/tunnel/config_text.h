// What every client configuration parser shares: the parsed result, the
// secret mask, the size and character rules of imported text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "vpn/codes.h"

namespace vpn {

// Shown in place of every secret.
inline constexpr std::string_view kSecretMask = "********";
// Upper bound of a configuration text and of each attachment.
inline constexpr size_t kMaxConfigBytes = 262144;

// The result of one transport's parser. A list may be absent (nullopt) or
// empty; callers that serialise it write null or [] accordingly.
struct ParsedConfig {
  std::string config;        // canonical text, secrets included
  std::string maskedConfig;  // the same with every secret as kSecretMask
  std::optional<std::vector<std::string>> addresses;
  std::optional<std::vector<std::string>> allowedIps;
  std::optional<std::vector<std::string>> dns;
  std::string endpoint;  // host:port
  bool needsAuth = false;
};

// 1 to kMaxConfigBytes bytes, valid UTF-8, no NUL byte.
bool acceptableText(std::string_view text);
// Throws VPN_CONFIG_INVALID unless acceptableText.
void requireAcceptableText(std::string_view text);
// A control character of Unicode (C0, DEL, C1) in the text; a tab passes
// when tabAllowed.
bool hasControlChar(std::string_view text, bool tabAllowed = false);
// "\r\n" and then every lone "\r" become "\n".
std::string normalizeLineEnds(std::string_view text);
bool startsWith(std::string_view s, std::string_view prefix);
// A host that may be written into a configuration file: an IP address, or a
// DNS name of letters, digits, '-', '_' and '.'.
bool validHostText(std::string_view host);
// A JSON object of these members, keys in byte order. Built directly, so a
// document of many keys costs linear time.
common::json::Value objectOf(const std::map<std::string, const common::json::Value*>& members);

}  // namespace vpn
