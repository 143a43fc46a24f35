// The settings document of L2TP/IPsec and PPTP client tunnels: endpoint,
// credentials, the L2TP pre-shared key, routes and DNS servers, stored as
// indented JSON with sorted keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtimeapi/tunnel_records.h"
#include "vpn/tunnel/config_text.h"

namespace vpn {

using Manual = runtimeapi::TunnelManual;

// Stands for a credential the user has still to supply.
inline constexpr std::string_view kPendingPlaceholder = "__BRENIX_PENDING__";

// The manual form as compact JSON. Throws VPN_METHOD_NOT_ALLOWED for a
// transport other than "pptp" and "l2tp".
std::string manualConfig(std::string_view transport, const Manual& form);

struct ResolvedPPP {
  std::string text;
  std::vector<std::string> missing;  // "username", "password", "preshared_key"
};

// Merges the form's credentials into the document; what is still missing
// becomes the placeholder. Throws VPN_CONFIG_INVALID.
ResolvedPPP resolvePPPInputs(std::string_view text, std::string_view transport, const Manual& form);

// Validates and renders the document. Throws VPN_CONFIG_INVALID.
ParsedConfig parsePPP(std::string_view text, std::string_view transport);

// Puts the stored password (and L2TP pre-shared key) back where the edited
// document shows the mask. Throws VPN_CONFIG_INVALID.
std::string restorePPPMaskedSecrets(std::string_view edited, std::string_view stored,
                                    std::string_view transport);

}  // namespace vpn
