/*
 * Judges and builds entry names by string tests alone, without touching the file system. The
 * checks are independent: a name can be safe and still be too long or reserved.
 */
#include "zundbackup/names.h"

#include "common/path.h"
#include "zundbackup/backup.h"

namespace zundbackup {

bool safeName(std::string_view name) {
  if (name == kManifestName) return true;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  if (common::cleanPath(name) != name) return false;
  // The slash belongs to the prefix, so "webx/a" does not pass as "web".
  return name.starts_with(std::string(kWebPrefix) + "/") ||
         name.starts_with(std::string(kRuntimePrefix) + "/");
}

bool nameFits(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  while (!name.empty()) {
    size_t slash = name.find('/');
    // For the last element slash is npos, and min falls back to the remaining length.
    if (std::min(slash, name.size()) > kMaxElementBytes) return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

bool reservedName(std::string_view element) {
  return element == kRestoreNewName || element == kRestoreOldName;
}

bool reservedEntry(std::string_view name) {
  const size_t first = name.find('/');
  if (first == std::string_view::npos) return false;
  name.remove_prefix(first + 1);
  // "web/x/y" was cut to "x/y" above and is judged by "x".
  return reservedName(name.substr(0, name.find('/')));
}

std::string entryName(std::string_view prefix, std::string_view relative) {
  std::string name(prefix);
  name += '/';
  name += relative;
  return name;
}

}  // namespace zundbackup
