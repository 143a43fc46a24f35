// The servers' own nftables table inet brenix_vpn: listening ports on the
// WAN interfaces, what each server's clients may reach, masquerading for
// client networks with internet access, and the GRE of PPTP client tunnels.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "vpn/server/server.h"

namespace vpn {

inline constexpr const char* kServerFirewallFamily = "inet";
inline constexpr const char* kServerFirewallTable = "brenix_vpn";
inline constexpr const char* kServerFirewallScript = "firewall.nft";
inline constexpr const char* kServerFirewallStateFile = "firewall-state.json";

// firewall-state.json: a record for the operator of the last good apply.
struct VpnFirewallState {
  int schema = 1;
  std::string desired_hash;
  std::string readback_hash;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("desired_hash", desired_hash);
    v("readback_hash", readback_hash);
  }
};

// SHA-256 of the text without surrounding white space, in lower-case hex.
std::string vpnFirewallHash(std::string_view bytes);
// An address/prefix text with its host bits cleared ("10.8.0.0/24" for
// "10.8.0.1/24"); empty when the text is no address/prefix.
std::string networkString(std::string_view prefix);
// What the server's clients' packets are matched by: their source network
// for the PPP kinds, the server's interface for the others.
std::string serverNFTSource(const ServerRecord& rec);

}  // namespace vpn
