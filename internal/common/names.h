// The name rules of the gateway's API (RE2 patterns).
#pragma once

#include <string_view>

namespace common {

// Actor names and record identifiers: ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,63}$
bool matchesIdPattern(std::string_view s);
// Server, client, uplink and interface names: ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,14}$
bool matchesNamePattern(std::string_view s);
// Full match of an arbitrary RE2 pattern, compiled once per pattern text.
bool fullMatch(std::string_view pattern, std::string_view s);

}  // namespace common
