#include "vpn/tunnel/config_values.h"

#include "vpn/codes.h"

#include "common/error.h"
#include "common/strings.h"

namespace vpn {

namespace {

[[noreturn]] void invalid() { throw common::Error(kStateInvalid); }

}  // namespace

std::string configIPv4(std::string_view text) {
  auto addr = common::Addr::parse(text);
  if (!addr || !addr->unmap().is4()) invalid();
  return addr->unmap().toString();
}

common::Prefix configIPv4Prefix(std::string_view text) {
  auto prefix = common::Prefix::parse(text);
  if (!prefix || !prefix->addr().is4()) invalid();
  return *prefix;
}

std::string configAddress(std::string_view text) {
  auto addr = common::Addr::parse(common::trimSpace(text));
  if (!addr) invalid();
  return addr->toString();
}

const std::string& configPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || common::hasControl(path)) invalid();
  for (char c : path) {
    if (common::isSpaceASCII(c) || c == '"' || c == '\'' || c == '\\' || c == '#' || c == ';') {
      invalid();
    }
  }
  return path;
}

}  // namespace vpn
