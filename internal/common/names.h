// The name rules of the gateway's API (RE2 patterns, matched against the
// whole text: a trailing newline fails).
#pragma once

#include <string_view>

namespace common {

// Actor names, account names, record identifiers, uplink names.
inline constexpr std::string_view kIdPattern = "^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,63}$";
// Server, client, uplink and interface names (fits a Linux interface name).
inline constexpr std::string_view kNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,14}$";
// Backup export tokens: 32 characters of the URL-safe base64 alphabet.
inline constexpr std::string_view kTokenPattern = "^[A-Za-z0-9_-]{32}$";

bool matchesIdPattern(std::string_view s);
bool matchesNamePattern(std::string_view s);
bool matchesTokenPattern(std::string_view s);
// Full match of an arbitrary RE2 pattern, compiled once per pattern text and
// kept for the life of the program; safe from any thread. A pattern that does
// not compile throws Error("INVALID_PATTERN: <RE2's message>").
inline constexpr const char* kInvalidPattern = "INVALID_PATTERN";
bool fullMatch(std::string_view pattern, std::string_view s);

}  // namespace common
