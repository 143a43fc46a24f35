// Per-server source routing: every server's client network is sent, by one
// IPv4 rule, to a routing table of its own whose number is derived from the
// server's name. Routes we install carry protocol 243; the rule carries none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "awggateway/ip_listing.h"
#include "common/command.h"
#include "common/context.h"

#include "runtimeapi/codes.h"

namespace awggateway {

// Marks every route of the per-server tables.
inline constexpr int kRouteProtocol = 243;
// The metric of the unreachable default that stops a server's clients from
// falling through to the main table.
inline constexpr int kUnreachableMetric = 32767;

// The codes the source routing code throws.
inline constexpr const char* kRouteFailed = "AWG_GATEWAY_ROUTE_FAILED";
inline constexpr const char* kServerNetworkInvalid = runtimeapi::kVpnServerNetworkInvalid;
inline constexpr const char* kInvalidServer = runtimeapi::kInvalidServer;
inline constexpr const char* kEgressUnavailable = "AWG_GATEWAY_EGRESS_UNAVAILABLE";
inline constexpr const char* kEgressInvalid = "AWG_GATEWAY_EGRESS_INVALID";

// 20000 plus the first two bytes of SHA-256(name), big-endian, modulo 10000.
uint32_t ClientRouteTable(std::string_view serverName);
// The rule's priority, which is the table number.
uint32_t routePriority(std::string_view serverName);

// The masked IPv4 network of a CIDR text (white space around it allowed; an
// IPv4-mapped IPv6 form counts as IPv4), as "10.8.0.0/24". Throws
// VPN_SERVER_NETWORK_INVALID.
std::string networkPrefix(std::string_view text);

// What reconcileRoute builds for one server.
struct ServerRoute {
  bool allow_unavailable = false;           // a missing egress interface is no error
  std::string input_interface;              // when set, the rule also matches iif
  std::string gateway;                      // next hop of the default route, or empty
  std::string server_name;                  // gives the table number
  std::string transport;                    // not used here
  std::string client_network;               // CIDR
  std::string preferred_egress_interface;   // not used here
  std::string egress_interface;             // device of the default route
  std::string access_mode;                  // not used here
  std::vector<std::string> local_networks;  // kept on the main table by throw routes
  std::vector<std::string> push_routes;     // not used here
};

// Removes the server's rule and table, then, when active, builds the table
// (default through the egress, unreachable default, throw routes) and the
// rule. Throws VPN_SERVER_NETWORK_INVALID, AWG_GATEWAY_EGRESS_UNAVAILABLE,
// AWG_GATEWAY_EGRESS_INVALID, INVALID_SERVER (an input interface that is no
// interface name) or "AWG_GATEWAY_ROUTE_FAILED: <runner's error>". After a
// failure once the old rule is gone, no rule leads to the table.
void reconcileRoute(const common::Context& ctx, common::CommandRunner& runner, bool active,
                    const ServerRoute& route);

// True when the server's table (in the listings) holds the unreachable
// default and, when the egress exists, the default through it, and the
// rules hold the server's rule (iif = server name). Never throws.
bool ClientRouteHealthy(const RoutingListings& listings, const std::string& serverName,
                        const std::string& clientNetwork, const std::string& egressInterface,
                        bool egressExists, const std::string& gateway);
// The same on the server's table and the rules as they are now.
bool ClientRouteHealthy(const common::Context& ctx, common::CommandRunner& runner,
                        const std::string& serverName, const std::string& clientNetwork,
                        const std::string& egressInterface, bool egressExists, const std::string& gateway);

}  // namespace awggateway
