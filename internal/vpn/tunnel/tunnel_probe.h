// The runtime probe of client tunnels: whether a tunnel is up (unit active
// and an address on its interface) and whether its unit starts at boot.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vpn {

inline constexpr std::chrono::seconds kTunnelWait{15};
inline constexpr std::chrono::milliseconds kTunnelProbeInterval{200};

// The transports whose interface must carry an address to count as up.
bool addressedTransport(std::string_view transport);

// An `ip -j address show` report with an address whose scope is not "link".
bool tunnelHasAddress(std::string_view report);

// <unit prefix><name>.service
std::string tunnelUnit(std::string_view unitPrefix, std::string_view name);

}  // namespace vpn
