/*
 * Makes the profile texts for clients of key-based peer servers and keeps them in step with the
 * server record. Issuing picks an address, creates the keys, stores the pre-shared key and renders
 * the text. When a server changes, the plan step recovers each private key from the client's
 * stored profile and renders a new text without writing anything; a separate step then writes the
 * profiles and, last, the client list. Failures of key creation and file writes are turned into
 * fixed error codes.
 */
#include "vpn/server/server_profiles.h"

#include "vpn/codes.h"

#include <unistd.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "statefile/statefile.h"
#include "vpn/server/server_firewall.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

constexpr const char* kProfileUnavailable = kClientProfileUnavailable;

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// A 32-byte key in standard base64, printed back canonically so that no
// stray byte of the text can reach a profile line.
std::optional<std::string> canonicalKey(std::string_view text) {
  auto raw = common::base64Decode(text);
  // The length check also turns away an empty text, which is how a profile without a key is
  // noticed later.
  if (!raw || raw->size() != 32) return std::nullopt;
  std::string key = common::base64Encode(*raw);
  return key;
}

}  // namespace

// The first rule that applies wins: with internet access on, a list of destinations has no effect,
// and the client network is used only when neither is given.
std::string peerClientAllowedIPs(const ServerRecord& rec) {
  if (rec.input.internet_access) return "0.0.0.0/0";
  if (!rec.input.access_destinations.empty()) {
    return common::joinStrings(rec.input.access_destinations, ", ");
  }
  return networkString(rec.input.client_network);
}

// Reads the key out of a stored profile, as the client record holds only the public one. Lines
// outside [Interface] are skipped, so a key of the same name in a [Peer] section is not picked up.
std::string peerClientPrivateKey(std::string_view profile) {
  std::string section;
  std::string key;
  for (auto rawLine : common::splitString(profile, "\n")) {
    auto line = common::trimSpace(rawLine);
    if (line.starts_with("[") && line.ends_with("]")) {
      section = std::string(line);
      continue;
    }
    if (section != "[Interface]") continue;
    // Only the first "=" separates name and value, so the padding sign at the end of a base64 key
    // stays in the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos || common::trimSpace(line.substr(0, eq)) != "PrivateKey") continue;
    // A second key makes the profile ambiguous, so it is refused instead of one being chosen.
    if (!key.empty()) fail(kProfileUnavailable);
    key = std::string(common::trimSpace(line.substr(eq + 1)));
  }
  auto canonical = canonicalKey(key);
  if (!canonical) fail(kProfileUnavailable);
  return *canonical;
}

// Checks both client keys before it loads any server key, and writes their canonical form. The
// address goes in as given, so it must already be in address/prefix form.
std::string VPNServers::renderPeerClientProfile(const std::string& address, const std::string& privateKey,
                                                const std::string& presharedKey,
                                                const ServerRecord& rec) const {
  auto priv = canonicalKey(privateKey);
  auto psk = canonicalKey(presharedKey);
  if (!priv || !psk) fail(kProfileUnavailable);
  const std::string serverPublic = loadPeerServerKeys(rec).second;
  const std::string& transport = rec.input.transport;

  std::string text = "[Interface]\n";
  text += "PrivateKey = " + *priv + "\n";
  text += "Address = " + address + "\n";
  if (!rec.input.dns.empty()) text += "DNS = " + common::joinStrings(rec.input.dns, ", ") + "\n";
  const PeerObfuscation obfuscation = peerObfuscation(transport);
  if (obfuscation == PeerObfuscation::kAmneziaV2) text += awgV2Block();
  if (obfuscation == PeerObfuscation::kAmneziaV3) text += awgV3Block(loadPeerHeaderProtectionKey(rec));
  text += "\n[Peer]\n";
  text += "PublicKey = " + serverPublic + "\n";
  text += "PresharedKey = " + *psk + "\n";
  text += "AllowedIPs = " + peerClientAllowedIPs(rec) + "\n";
  text += "Endpoint = " + rec.input.published_endpoint + "\n";
  // The V3 kind takes a range of seconds here; the other kinds take the single number.
  text += std::string("PersistentKeepalive = ") +
          (obfuscation == PeerObfuscation::kAmneziaV3 ? "25-35" : "25") + "\n";
  return text;
}

// The address comes first, so a full pool fails before a key exists. The private key goes only
// into the returned profile and the public one into the record; the caller has to store both.
IssuedServerClient VPNServers::issuePeerClient(const std::string& client,
                                               const std::vector<ServerClientRecord>& existing,
                                               const ServerRecord& rec) const {
  const std::string address = allocateClientIPv4(existing, rec);
  std::pair<std::string, std::string> pair;
  std::string psk;
  try {
    pair = generateWGKeypair();
    psk = generatePSK();
  } catch (const std::exception&) {
    fail(kServerKeyFailed);
  }
  const std::string pskPath = peerClientPSKPath(client, rec);
  try {
    statefile::Bytes(pskPath, psk + "\n", 0600);
  } catch (const std::exception&) {
    fail(kStateWriteFailed);
  }

  IssuedServerClient out;
  try {
    // Rendering can still fail, for instance on the server's keys. The pre-shared key file is then
    // removed, so no file remains for a client that was not issued, and the original error goes on
    // to the caller.
    out.profile = renderPeerClientProfile(address, pair.first, psk, rec);
  } catch (...) {
    ::unlink(pskPath.c_str());
    throw;
  }
  out.record.name = client;
  out.record.address = address;
  out.record.public_key = pair.second;
  out.record.created_at = common::formatRFC3339Nano(settings_.now());
  return out;
}

// Old profiles and keys are read under the stored record, while the new texts are rendered for the
// next one. One unreadable profile ends the whole plan.
PeerClientPlan VPNServers::planPeerClientProfiles(const std::vector<ServerClientRecord>& clients,
                                                  bool readdress, const ServerRecord& stored,
                                                  const ServerRecord& next) const {
  PeerClientPlan plan;
  for (const auto& c : clients) {
    std::string profile;
    std::string psk;
    try {
      profile = trustedConfig(serverClientProfilePath(stored, c.name));
    } catch (const std::exception&) {
      fail(kProfileUnavailable);
    }
    const std::string privateKey = peerClientPrivateKey(profile);
    psk = loadPeerClientPSK(c.name, stored, kProfileUnavailable);
    ServerClientRecord copy = c;
    if (readdress) copy.address = allocateClientIPv4(plan.clients, next);
    plan.newProfiles[c.name] = renderPeerClientProfile(copy.address, privateKey, psk, next);
    // The old text is moved only now, after the private key has been read from it.
    plan.storedProfiles[c.name] = std::move(profile);
    plan.clients.push_back(std::move(copy));
  }
  return plan;
}

// The list is written last, so a failure among the profiles leaves it unchanged, though profiles
// written before the failure stay. A client without an entry in the map counts as a write failure.
void VPNServers::writePeerClientState(const std::vector<ServerClientRecord>& clients,
                                      const std::map<std::string, std::string>& profiles,
                                      const ServerRecord& rec) const {
  for (const auto& c : clients) {
    auto it = profiles.find(c.name);
    if (it == profiles.end()) fail(kStateWriteFailed);
    try {
      statefile::Bytes(serverClientProfilePath(rec, c.name), it->second, 0600);
    } catch (const std::exception&) {
      fail(kStateWriteFailed);
    }
  }
  writeServerClientList(rec, clients);
}

// Replaces the whole list, so the caller must pass every client that is to remain.
void VPNServers::writeServerClientList(const ServerRecord& rec,
                                       const std::vector<ServerClientRecord>& clients) const {
  try {
    statefile::Write(serverClientsPath(rec.input.transport, rec.input.name), clients);
  } catch (const std::exception&) {
    fail(kStateWriteFailed);
  }
}

}  // namespace vpn
