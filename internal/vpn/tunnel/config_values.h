// Values of stored server records as they go into configuration files for
// outside programs: each is parsed and printed back in canonical form, so a
// stored text never reaches a file as written. A value that does not parse
// is VPN_STATE_INVALID.
#pragma once

#include <string>
#include <string_view>

#include "common/netaddr.h"

namespace vpn {

// An IPv4 address (an IPv4-mapped IPv6 text counts) in dotted form.
std::string configIPv4(std::string_view text);
// An IPv4 address/prefix, host bits as written.
common::Prefix configIPv4Prefix(std::string_view text);
// An IPv4 or IPv6 address, surrounding white space removed.
std::string configAddress(std::string_view text);
// A file path that stands as one word of a configuration line: absolute,
// without white space, quotes, backslashes, comment signs or control
// characters.
const std::string& configPath(const std::string& path);

}  // namespace vpn
