// The line format shared by network lists and deny lists: LF-separated lines,
// "#" and "//" comments, white space trimmed, empty lines skipped but counted.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/netaddr.h"

namespace common {

// One line without its comment: cut at the first "#", the rest at the first
// "//", then trimmed of white space.
std::string_view stripListComment(std::string_view line);

// Calls fn(lineNumber, line) with the 1-based number and the cleaned text of
// every line that is not empty once its comment is gone.
template <class Fn> void forEachListLine(std::string_view text, Fn&& fn) {
  size_t number = 0;
  for (;;) {
    ++number;
    size_t lf = text.find('\n');
    std::string_view line = stripListComment(text.substr(0, lf));
    if (!line.empty()) fn(number, line);
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// A network line: a prefix, or a bare address standing for its full-length
// prefix; not IPv4-mapped IPv6. Host bits are cleared. Nothing for anything else.
std::optional<Prefix> parseListNetwork(std::string_view line);

}  // namespace common
