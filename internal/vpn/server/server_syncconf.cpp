/*
 * Reduces a wg-quick configuration to what `wg syncconf` takes, in one pass that remembers whether
 * the current section is [Interface]. Each line has two views: the trimmed line, which is copied
 * out, and a barer one, which only decides whether the line is a header or a key to drop.
 */
#include "vpn/server/server_syncconf.h"

#include "vpn/codes.h"

#include <array>

#include "common/error.h"
#include "common/strings.h"

namespace vpn {

namespace {

// Kept in lower case, because keys are lowered before they are compared.
constexpr std::array<std::string_view, 9> kQuickOnlyKeys = {
    "address", "mtu", "dns", "table", "preup", "predown", "postup", "postdown", "saveconfig"};

// read(1) with the default field separators trims these...
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// ...while the script's own matching trims every C-locale space.
std::string_view trimAllSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool quickOnlyKey(std::string_view key) {
  const std::string lower = common::toLowerASCII(key);
  for (auto k : kQuickOnlyKeys) {
    if (lower == k) return true;
  }
  return false;
}

}  // namespace

std::string syncConfText(std::string_view quickConfig) {
  if (quickConfig.find('\0') != std::string_view::npos) {
    throw common::Error(kServerSyncFailed);
  }
  std::string out;
  out.reserve(quickConfig.size() + 1);
  // Lines before the first header belong to no section and are kept.
  bool inInterface = false;
  size_t pos = 0;
  while (pos < quickConfig.size()) {
    const size_t end = quickConfig.find('\n', pos);
    const bool terminated = end != std::string_view::npos;
    const std::string_view line =
        trimBlanks(quickConfig.substr(pos, terminated ? end - pos : std::string_view::npos));
    pos = terminated ? end + 1 : quickConfig.size();
    // A last line without its newline counts only when something is left.
    if (!terminated && line.empty()) break;

    // The comment is cut off only for the decision. "[Interface] # home" still opens the section,
    // and "#MTU = 1" has an empty meaning and is copied whole.
    const std::string_view meaning = trimAllSpace(line.substr(0, line.find('#')));
    if (meaning.starts_with('[')) {
      inInterface = common::toLowerASCII(meaning) == "[interface]";
    } else if (inInterface && quickOnlyKey(trimAllSpace(meaning.substr(0, meaning.find('='))))) {
      continue;
    }
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace vpn
