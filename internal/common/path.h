// File path texts: Join joins with "/" and cleans,
// Clean removes duplicate slashes, "." elements and resolvable ".."
// elements, and any trailing slash. No file system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

std::string cleanPath(std::string_view path);
// Empty elements are skipped; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elems);
// The part after the last slash ("" for a path ending in one).
std::string_view baseName(std::string_view path);
// Everything before the last slash, cleaned ("." without one).
std::string dirName(std::string_view path);

}  // namespace common
