/*
 * Cleans one line of a network list and turns it into a masked prefix.
 */
#include "common/listtext.h"

#include "common/unicode.h"

namespace common {

std::string_view stripListComment(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  if (auto slashes = line.find("//"); slashes != std::string_view::npos) {
    line = line.substr(0, slashes);
  }
  return trimUnicodeSpace(line);
}

std::optional<Prefix> parseListNetwork(std::string_view line) {
  // The address parser refuses zones, so "fe80::1%eth0" fails here too.
  std::optional<Prefix> prefix = Prefix::parsePrefixOrAddr(line);
  if (!prefix || prefix->addr().is4In6()) return std::nullopt;
  return prefix->masked();
}

}  // namespace common
