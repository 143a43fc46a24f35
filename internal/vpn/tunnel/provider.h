// Provider files: the configuration file each client tunnel's program reads,
// written from the stored record, and the rewriting that makes an OpenVPN
// profile fit the gateway (its own interface name, metric 250, no pushed
// redirect of the default route).
#pragma once

#include <string>
#include <string_view>

namespace vpn {

// The profile with dev, dev-type, route-metric, route-nopull and
// redirect-gateway lines (and pull-filters about redirect-gateway) dropped
// outside inline blocks, auth-user-pass pointed at the credentials file when
// one is given, and the gateway's four lines appended.
std::string openVPNProviderConfig(std::string_view name, std::string_view profile,
                                  std::string_view credentialsPath);

// What of a configuration would take over the router's own resolver or
// default route, left out unless the tunnel is to carry all traffic: the
// DNS line of the WireGuard family (wg-quick hands it to resolvconf), the
// dns list of a PPP document, and OpenVPN route directives for the default
// route or either half of it.
std::string routerSafeConfig(std::string_view transport, std::string_view config, bool routeAllTraffic);

}  // namespace vpn
