// The host's interface addresses as the kernel lists them (getifaddrs), in
// the system's order: the one walk behind the daemon's interface view and
// the web server's certificate names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/netaddr.h"

namespace common {

struct InterfaceAddress {
  std::string label;  // the interface name, or an IPv4 label such as "eth0:1"
  bool up = false;    // the administrative up flag
  bool loopback = false;
  // The IPv4 or IPv6 address with its prefix length (host bits kept);
  // nothing for entries of other families.
  std::optional<Prefix> prefix;
};

// Every entry of the listing; throws the system error of getifaddrs.
std::vector<InterfaceAddress> listInterfaceAddresses();

}  // namespace common
