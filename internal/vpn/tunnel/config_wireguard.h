// The strict parser and canonical renderer of WireGuard-family client
// configurations (plain WireGuard, AmneziaWG v2 and v3).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vpn/tunnel/config_text.h"

namespace vpn {

// The variant numbers the import request passes.
inline constexpr int kVariantWireGuard = 0;
inline constexpr int kVariantAmneziaV2 = 2;
inline constexpr int kVariantAmneziaV3 = 3;

// One [Interface] and one [Peer] section of known keys only. Throws
// VPN_CONFIG_INVALID. Keys outside the variant's list (hooks such as PostUp in
// any spelling among them) are refused, never passed through.
ParsedConfig parseWG(std::string_view text, int variant);

// "N" or "N-M" (M >= N), each 1 (0 when zeroAllowed) to 65535.
bool validUint16Range(std::string_view text, bool zeroAllowed);
// Comma-separated IP prefixes (host bits allowed); the trimmed items.
// Throws VPN_CONFIG_INVALID.
std::vector<std::string> cidrs(std::string_view text);
// host:port with an IPv6 host in brackets; port 1 to 65535. Throws
// VPN_CONFIG_INVALID.
void validEndpoint(std::string_view text);
// Puts the stored PrivateKey, PresharedKey and HeaderProtectionKey back where
// the edited text still shows the mask. Throws VPN_CONFIG_INVALID.
std::string restoreWGMaskedSecrets(std::string_view edited, std::string_view stored);

}  // namespace vpn
