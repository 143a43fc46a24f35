// L2TP/IPsec and PPTP server files: the strongSwan, xl2tpd, pppd and pptpd
// configuration of one server in its provider directory, the client
// address range those programs hand out, and the per-client passwords.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpn/server/server.h"

namespace vpn {

// What issuing one client produces: the profile text for the device, the
// certificate expiry (empty for kinds without certificates) and the new
// entry of the client list.
struct IssuedServerClient {
  std::string profile;
  std::string certExpiry;
  ServerClientRecord record;
};

// The hosts of an IPv4 network of prefix length 24 to 30 in ascending
// order, without the network and broadcast addresses; empty for IPv6.
// VPN_SERVER_NETWORK_INVALID for another IPv4 prefix length; a text that
// is no address/prefix gives the parser's error.
std::vector<std::string> mappableHosts(std::string_view network);
// The lowest and highest host of the client network that is not the
// server's address (VPN_SERVER_NETWORK_INVALID when too few are left).
std::pair<std::string, std::string> clientPoolRange(const ServerRecord& rec);
// "first-<last octet of last>" (VPN_SERVER_NETWORK_INVALID unless both are
// IPv4 addresses of the same /24).
std::string pptpPoolRange(std::string_view first, std::string_view last);

// The file texts, from values already checked and printed canonically.
struct PppServerValues {
  std::string name;
  std::string transport;
  std::string providerDir;
  std::string serverAddress;
  std::string listenAddress;
  int listenPort = 0;
  std::vector<std::string> dns;
  std::string firstClient;
  std::string lastClient;
};
struct ChapSecret {
  std::string name;
  std::string password;
  std::string address;  // "*" when unknown
};
std::string pppChapSecrets(const std::vector<ChapSecret>& clients);
std::string pppOptions(const PppServerValues& v);
std::string pptpdConf(const PppServerValues& v, std::string_view pptpRange);
std::string l2tpIPsecConf(const PppServerValues& v);
std::string l2tpIPsecSecrets(std::string_view psk);
std::string l2tpStrongSwanConf(const PppServerValues& v);
std::string l2tpXL2TPDConf(const PppServerValues& v);

}  // namespace vpn
