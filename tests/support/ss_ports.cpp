/*
 * Collects local ports from socket listings into an ordered set, so a port bound on both IPv4 and
 * IPv6 appears once.
 */
#include "support/ss_ports.h"

#include "common/strings.h"

namespace testsupport {

std::set<int> socketPorts(std::string_view output) {
  std::set<int> ports;
  for (auto line : common::splitString(output, "\n")) {
    auto fields = common::splitFields(line);
    if (fields.size() < 4) continue;
    auto local = fields[3];
    // The last colon, because [::]:51820 holds several.
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = common::parseUint16(common::trimSpace(local.substr(colon + 1)));
    if (port && *port >= 1) ports.insert(*port);
  }
  return ports;
}

}  // namespace testsupport
