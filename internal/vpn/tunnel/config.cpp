/*
 * Turns an import request into configuration text and a masked preview, and puts stored secrets
 * back into edited text. One table row per transport picks the parser family and the allowed
 * methods, so both entry points dispatch through the same lookup. On import, the request is
 * normalised and checked first, then its source text is obtained, completed with attachments or
 * credentials where the family needs them, and parsed. Whatever is still absent travels in one
 * missing list, which decides at the end whether the tunnel can be enabled. Nothing is kept
 * between calls.
 */
#include "vpn/tunnel/config.h"

#include "vpn/codes.h"

#include <algorithm>
#include <array>

#include "common/error.h"
#include "common/strings.h"
#include "vpn/store.h"
#include "vpn/transports.h"
#include "vpn/tunnel/config_openvpn.h"
#include "vpn/tunnel/config_ppp.h"
#include "vpn/tunnel/config_text.h"
#include "vpn/tunnel/config_wireguard.h"
#include "vpn/tunnel/vpn_link.h"

namespace vpn {

namespace {

enum class Family { kWireGuard, kOpenVPN, kPPP };

struct TransportRow {
  std::string_view transport;
  Family family;
  int variant;                              // the WireGuard parser's variant
  std::array<std::string_view, 2> methods;  // unused entries empty
};

constexpr TransportRow kTransports[] = {
    {kTransportWireGuard, Family::kWireGuard, kVariantWireGuard, {"text"}},
    {kTransportAmneziaWG, Family::kWireGuard, kVariantAmneziaV2, {"vpn_url", "text"}},
    {kTransportAmneziaWGV3, Family::kWireGuard, kVariantAmneziaV3, {"vpn_url", "text"}},
    {kTransportOpenVPN, Family::kOpenVPN, 0, {"text"}},
    {kTransportPPTP, Family::kPPP, 0, {"manual", "text"}},
    {kTransportL2TP, Family::kPPP, 0, {"manual", "text"}},
};

// The comparison is exact, so callers must pass the name already trimmed and lower-cased. The
// pointer refers to the constant table and stays valid; null means an unknown transport.
const TransportRow* transportRow(std::string_view transport) {
  for (const auto& row : kTransports) {
    if (row.transport == transport) return &row;
  }
  return nullptr;
}

void addMissing(std::vector<std::string>& missing, const std::string& item) {
  if (std::find(missing.begin(), missing.end(), item) == missing.end()) missing.push_back(item);
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Relies on ParseInput having checked the method against the row: whatever is neither vpn_url nor
// manual is taken as pasted text.
std::string sourceText(const Input& in) {
  if (in.method == "vpn_url") return decodeVPNURI(in.vpn_uri);
  if (in.method == "manual") return manualConfig(in.transport, in.manual);
  return in.config_text;
}

// Completes the text where the transport needs it and parses it.
ParsedConfig completeAndParse(const Input& in, const TransportRow& row, std::string text,
                              std::vector<std::string>& missing) {
  switch (row.family) {
    case Family::kOpenVPN: {
      auto resolved = resolveOpenVPNFiles(text, in.attachments);
      // Copied rather than moved, because the parser below still needs the list to tell a file
      // reported missing from a path it must refuse.
      missing = resolved.missing;
      return parseOpenVPN(resolved.text, resolved.missing);
    }
    case Family::kPPP: {
      auto resolved = resolvePPPInputs(text, in.transport, in.manual);
      missing = resolved.missing;
      return parsePPP(resolved.text, in.transport);
    }
    case Family::kWireGuard:
      break;
  }
  return parseWG(text, row.variant);
}

}  // namespace

ImportResult ParseInput(Input in) {
  in.name = std::string(common::trimSpace(in.name));
  in.transport = common::toLowerASCII(common::trimSpace(in.transport));
  in.method = common::toLowerASCII(common::trimSpace(in.method));
  if (!validName(in.name)) throw common::Error(kInvalidName);
  const TransportRow* row = transportRow(in.transport);
  // The empty method is refused explicitly: rows with one method have an empty second entry, which
  // the search would otherwise match.
  if (row == nullptr || in.method.empty() ||
      std::find(row->methods.begin(), row->methods.end(), in.method) == row->methods.end()) {
    throw common::Error(kMethodNotAllowed);
  }

  std::vector<std::string> missing;
  ParsedConfig parsed = completeAndParse(in, *row, sourceText(in), missing);

  if (parsed.needsAuth) {
    // A username of blanks counts as missing, while the password is tested untrimmed because
    // spaces may belong to it.
    if (common::trimSpace(in.manual.username).empty()) addMissing(missing, "username");
    if (in.manual.password.empty()) addMissing(missing, "password");
  }
  ImportPreview p;
  p.name = in.name;
  p.transport = in.transport;
  p.method = in.method;
  p.maskedConfig = parsed.maskedConfig;
  p.addresses = parsed.addresses;
  p.endpoint = parsed.endpoint;
  p.allowedIps = parsed.allowedIps;
  p.dns = parsed.dns;
  p.routeAllTraffic = in.route_all_traffic;
  p.needsCredentials = parsed.needsAuth || row->family == Family::kPPP;
  // Missing files do not count here: with only "file:ca.crt" missing, the credentials are
  // complete, yet the tunnel still cannot be enabled.
  p.credentialsComplete =
      !p.needsCredentials || (!contains(missing, "username") && !contains(missing, "password"));
  if (row->family == Family::kWireGuard) {
    p.canEnable = missing.empty();
  } else {
    p.canEnable = false;
    p.enableBlocker = kAdapterUnavailable;
  }
  // Set after the family's blocker so that it wins: an OpenVPN import without its password reports
  // the missing input, not the unavailable adapter.
  if (!missing.empty()) p.enableBlocker = kRequiredInputMissing;
  p.missing = std::move(missing);
  return ImportResult{std::move(parsed.config), std::move(p)};
}

std::string restoreMaskedSecrets(std::string_view transport, std::string_view edited,
                                 std::string_view stored) {
  // The transport is looked up as given, without the trimming and lower-casing that ParseInput
  // does.
  const TransportRow* row = transportRow(transport);
  if (row == nullptr) throw common::Error(kMethodNotAllowed);
  switch (row->family) {
    case Family::kWireGuard:
      return restoreWGMaskedSecrets(edited, stored);
    case Family::kOpenVPN:
      return restoreOpenVPNMaskedSecrets(edited, stored);
    case Family::kPPP:
      break;
  }
  return restorePPPMaskedSecrets(edited, stored, transport);
}

}  // namespace vpn
