// Entry names of the archive.
#pragma once

#include <string>
#include <string_view>

namespace zundbackup {

// "manifest.json", or a clean relative name under "web/" or "runtime/"
// without a backslash.
bool safeName(std::string_view name);
// Short enough to be created on any Linux file system: no element longer
// than kMaxElementBytes, kMaxNameBytes in all.
bool nameFits(std::string_view name);
// A name of the restore's side directories (a tree's top-level element).
bool reservedName(std::string_view element);
// An entry name whose first element below "web/" or "runtime/" is reserved.
bool reservedEntry(std::string_view name);
// "prefix/relative".
std::string entryName(std::string_view prefix, std::string_view relative);

}  // namespace zundbackup
