/*
 * Turns server settings into a checked, normalised form, derives the paths under the state root,
 * and reads stored server and client records back. The transport string ties these together: it is
 * looked up in the table of kinds and joined with the server name to form file and directory
 * names. Settings are trimmed and the transport lower-cased on the way in, and loadServer does the
 * same to its arguments, so stored values can be compared exactly. Bad input and bad state both
 * end in a thrown common::Error carrying a code. Stored records are checked again on reading,
 * because their fields go on to become paths and configuration text.
 */
#include "vpn/server/server.h"

#include "vpn/codes.h"

#include <algorithm>

#include "common/error.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/vpn_servers.h"

namespace vpn {

namespace {

// A transport outside the table belongs to no family, so this answers false for it instead of
// failing.
bool inFamily(std::string_view transport, ServerFamily family) {
  const ServerKind* kind = findServerKind(transport);
  return kind != nullptr && kind->family == family;
}

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

std::string trimmed(std::string_view s) { return std::string(common::trimSpace(s)); }

// A port of 1 to 5 ASCII digits with a value in 1..65535.
std::optional<int> parsePort(std::string_view s) {
  auto v = common::parseUint16(s);
  // Zero fits in 16 bits, so the numeric parse alone does not exclude it.
  if (!v || *v == 0) return std::nullopt;
  return *v;
}

// Compares against explicit ASCII ranges, so underscores and bytes above 127 fail whatever the
// locale. "a-b" passes; "-a", "a-" and an empty label do not.
bool ldhLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Letters, digits and inner hyphens in dot-separated labels of 1 to 63
// bytes, 253 bytes in all. An all-numeric last label is no host name (it
// would be a malformed IPv4 address such as 10.0.0.01).
bool ldhHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  auto labels = common::splitString(host, ".");
  for (auto label : labels) {
    if (!ldhLabel(label)) return false;
  }
  // Only the last label decides: "7.example" passes, "example.7" does not.
  return !common::isDigits(labels.back());
}

// Takes the parse result directly, so text that did not parse and an IPv6 prefix both give false.
// After a true result the caller may dereference the prefix.
bool isIPv4Prefix(const std::optional<common::Prefix>& p) { return p && p->addr().is4(); }

// An IPv4 host prefix written canonically ("10.8.0.2/32").
bool isHostAddress32(std::string_view text) {
  // Comparing the text with its own rendering is what enforces the canonical form; the length
  // check alone would admit other spellings of the same /32.
  auto p = common::Prefix::parse(text);
  return p && p->addr().is4() && p->bits() == 32 && p->toString() == text;
}

// Checks one stored client entry. Which fields must be present depends on the transport, but a
// field that is present has its format checked for every transport. Failures are kStateInvalid
// because the values come from the state file, not from a request.
void validateClientEntry(const ServerClientRecord& c, std::string_view transport) {
  if (!validName(c.name) || c.created_at.empty()) fail(kStateInvalid);
  // The serial is needed later: withdrawing an OpenVPN client records it in the revocations.
  if (inFamily(transport, ServerFamily::kOpenVPN) && (c.serial.empty() || c.expires_at.empty())) {
    fail(kStateInvalid);
  }
  if (isPeerTransport(transport) && (c.address.empty() || c.public_key.empty())) {
    fail(kStateInvalid);
  }
  if (isPPPTransport(transport) && c.address.empty()) fail(kStateInvalid);
  // These values are written into server configurations and profiles.
  if (!c.address.empty() && !isHostAddress32(c.address)) fail(kStateInvalid);
  if (!c.public_key.empty() && !isKeyText(c.public_key)) fail(kStateInvalid);
}

}  // namespace

std::optional<std::string> canonicalEndpoint(std::string_view text) {
  if (text.empty() || common::hasControl(text)) return std::nullopt;
  std::string hostText, portText;
  if (!common::splitHostPort(text, hostText, portText)) return std::nullopt;
  std::string host;
  // The bracket is looked for in the whole text because hostText arrives without it. Brackets
  // commit the host to IPv6: a bracketed IPv4 address or name gives nothing.
  if (text.front() == '[') {
    auto addr = common::Addr::parse(hostText);
    if (!addr || !addr->is6()) return std::nullopt;
    host = "[" + addr->toString() + "]";
  } else if (auto addr = common::Addr::parse(hostText); addr && addr->is4()) {
    host = addr->toString();
  } else if (ldhHostName(hostText)) {
    host = hostText;
  } else {
    // IPv6 without brackets ends here: it is not IPv4, and its colons fail the label check.
    return std::nullopt;
  }
  auto port = parsePort(portText);
  if (!port) return std::nullopt;
  // The port is printed from its number, so "vpn.example:0443" becomes "vpn.example:443". A host
  // name keeps its letter case.
  return host + ":" + std::to_string(*port);
}

// An explicit port is returned as it is, even out of range; normalizeServerInput does the range
// check. The result is 0 only when no port is given and the kind is unknown or has no default.
int effectiveListenPort(const ServerInput& in) {
  if (in.listen_port != 0) return in.listen_port;
  const ServerKind* kind = findServerKind(in.transport);
  return kind == nullptr ? 0 : kind->defaultPort;
}

ServerPreview normalizeServerInput(const ServerInput& in) {
  ServerPreview out;
  // s is the ServerInput part of out, so every change made through it below lands in the returned
  // preview while the caller's input stays untouched.
  ServerInput& s = out;
  s = in;
  s.name = trimmed(s.name);
  s.transport = common::toLowerASCII(common::trimSpace(s.transport));
  s.listen_address = trimmed(s.listen_address);
  s.server_address = trimmed(s.server_address);
  s.client_network = trimmed(s.client_network);
  s.published_endpoint = trimmed(s.published_endpoint);

  if (!validName(s.name)) fail(kInvalidName);
  const ServerKind* kind = findServerKind(s.transport);
  if (kind == nullptr) fail(kMethodNotAllowed);
  // Filled in before the checks, so the preview carries the real port and never 0.
  s.listen_port = effectiveListenPort(s);
  // A kind with a fixed port refuses a different one instead of silently replacing it.
  if (kind->fixedPort && s.listen_port != kind->defaultPort) fail(kServerListenInvalid);
  if (s.listen_port < 1 || s.listen_port > 65535) fail(kServerListenInvalid);

  if (s.listen_address.empty()) s.listen_address = "0.0.0.0";
  auto listen = common::Addr::parse(s.listen_address);
  if (!listen || !listen->unmap().is4()) fail(kServerListenInvalid);

  auto serverAddr = common::Prefix::parse(s.server_address);
  if (!isIPv4Prefix(serverAddr) || serverAddr->addr().isUnspecified()) {
    fail(kServerNetworkInvalid);
  }
  auto clientNet = common::Prefix::parse(s.client_network);
  if (!isIPv4Prefix(clientNet) || clientNet->masked().toString() != serverAddr->masked().toString()) {
    fail(kServerNetworkInvalid);
  }

  // DNS servers reach client profiles: parsed and stored canonically.
  for (auto& entry : s.dns) {
    auto addr = common::Addr::parse(common::trimSpace(entry));
    if (!addr) fail(kConfigInvalid);
    entry = addr->toString();
  }
  for (auto& wan : s.wan_interfaces) {
    wan = trimmed(wan);
    if (!validName(wan)) fail(kConfigInvalid);
  }
  // An empty endpoint is accepted here; IssueServerClient is where it becomes mandatory.
  if (!s.published_endpoint.empty()) {
    auto endpoint = canonicalEndpoint(s.published_endpoint);
    if (!endpoint) fail(kServerEndpointRequired);
    s.published_endpoint = *endpoint;
  }
  for (auto& dest : s.access_destinations) {
    dest = trimmed(dest);
    if (!isIPv4Prefix(common::Prefix::parse(dest))) fail(kConfigInvalid);
  }

  out.can_enable = false;
  out.enable_blocker = kServerAdapterUnavailable;
  out.ca_expires_at.clear();
  out.certificate_expires_at.clear();
  return out;
}

VPNServers::VPNServers(const ManagerSettings& settings, ServerHost& host)
    : settings_(settings), host_(host) {}

std::string VPNServers::serverRecordsDir() const {
  return common::joinPath({settings_.stateRoot, "servers"});
}
std::string VPNServers::serverSecretsDir() const {
  return common::joinPath({settings_.stateRoot, "server-secrets"});
}

// Only the presence of the transport's key counts; the value stored under it is not looked at.
bool VPNServers::serverAdapterAvailable(std::string_view transport) const {
  return settings_.serverAdapters.find(std::string(transport)) != settings_.serverAdapters.end();
}

// Gives for example "wireguard--office.json". The parts are not checked here, so loadServer
// validates both before calling.
std::string VPNServers::serverRecordPath(std::string_view transport, std::string_view name) const {
  std::string file = std::string(transport) + "--" + std::string(name) + ".json";
  return common::joinPath({serverRecordsDir(), file});
}

std::string VPNServers::serverSecretPath(std::string_view transport, std::string_view name) const {
  std::string dir = std::string(transport) + "--" + std::string(name);
  return common::joinPath({serverSecretsDir(), dir});
}

std::string VPNServers::serverClientsPath(std::string_view transport, std::string_view name) const {
  return common::joinPath({serverSecretPath(transport, name), "clients.json"});
}

std::string VPNServers::serverRevocationsPath(std::string_view transport, std::string_view name) const {
  return common::joinPath({serverSecretPath(transport, name), "revocations.json"});
}

std::string serverClientProfileFile(std::string_view client) {
  std::string file;
  serverClientProfileFile(client, file);
  return file;
}

void serverClientProfileFile(std::string_view client, std::string& file) {
  file.assign("client-").append(client).append(".profile");
}

std::string VPNServers::serverClientProfilePath(const ServerRecord& rec, std::string_view client) const {
  return common::joinPath(
      {serverSecretPath(rec.input.transport, rec.input.name), serverClientProfileFile(client)});
}

// kind.configDir is a pointer to a member of ManagerSettings, so each kind names the setting that
// holds its directory. An empty setting falls back to the kind's default; an empty result means
// the kind has no such directory.
std::string VPNServers::serverConfigDir(const ServerKind& kind) const {
  if (kind.configDir == nullptr) return "";
  const std::string& field = settings_.*kind.configDir;
  return field.empty() ? std::string(kind.defaultConfigDir) : field;
}

std::string VPNServers::peerServerDir(std::string_view transport) const {
  const ServerKind* kind = findServerKind(transport);
  if (kind == nullptr || kind->family != ServerFamily::kPeer) return "";
  return serverConfigDir(*kind);
}

std::string VPNServers::openVPNServerDir() const { return serverConfigDir(kOpenVPNServer); }

std::string VPNServers::serverProviderPath(const ServerRecord& rec) const {
  const ServerKind* kind = findServerKind(rec.input.transport);
  if (kind == nullptr || kind->configDir == nullptr) return "";
  return common::joinPath({serverConfigDir(*kind), rec.input.name + ".conf"});
}

// Hands over to the kind's own writer. Through `read` a caller can supply the client list it
// already holds.
void VPNServers::writeServerProvider(const ServerRecord& rec, PeerServerFiles* read) {
  const ServerKind* kind = findServerKind(rec.input.transport);
  if (kind == nullptr) fail(kServerAdapterUnavailable);
  kind->writeFiles(*this, rec, read);
}

// Without `broken` the first bad record fails the whole call; with it, bad records are collected
// there and the good ones are still returned.
std::vector<ServerRecord> VPNServers::serverRecords(std::vector<BrokenServerRecord>* broken) const {
  const std::string dir = serverRecordsDir();
  std::vector<ServerRecord> out;
  for (const auto& entry : listDir(dir)) {
    if (entry.isDir || !entry.name.ends_with(".json")) continue;
    ServerRecord rec;
    bool readable = true;
    try {
      statefile::Read(common::joinPath({dir, entry.name}), rec);
    } catch (const std::exception&) {
      readable = false;
    }
    // The file name must match the one built from the contents, so a renamed or copied record is
    // not taken for a second server.
    const auto& in = rec.input;
    // Name and kind are checked too: they become paths, unit names and
    // interface names wherever the record is used.
    if (!readable || rec.schema != 1 || entry.name != in.transport + "--" + in.name + ".json" ||
        findServerKind(in.transport) == nullptr || !validName(in.name)) {
      if (broken == nullptr) fail(kStateInvalid);
      broken->push_back({entry.name, kStateInvalid, serverRecordRef(entry.name)});
      continue;
    }
    out.push_back(std::move(rec));
  }
  // Servers that share a name under different transports keep their directory order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ServerRecord& a, const ServerRecord& b) { return a.input.name < b.input.name; });
  return out;
}

ServerRecord VPNServers::loadServer(std::string_view transportIn, std::string_view nameIn) const {
  const std::string transport = common::toLowerASCII(common::trimSpace(transportIn));
  const std::string name = trimmed(nameIn);
  if (!validName(name)) fail(kInvalidName);
  // No server of another kind can exist, and its key could leave the
  // servers directory.
  if (findServerKind(transport) == nullptr) fail(kServerNotFound);

  ServerRecord rec;
  try {
    statefile::Read(serverRecordPath(transport, name), rec);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) fail(kServerNotFound);
    fail(kStateInvalid);
  }
  // Later paths are built from rec.input, so contents that disagree with the key would lead to
  // another server's files.
  if (rec.schema != 1 || rec.input.name != name || rec.input.transport != transport) {
    fail(kStateInvalid);
  }
  return rec;
}

// A missing list means no clients yet. One invalid entry fails the whole read, so callers that
// write the list back never drop an entry unnoticed.
std::vector<ServerClientRecord> VPNServers::serverClients(const ServerRecord& rec) const {
  std::vector<ServerClientRecord> list;
  try {
    statefile::Read(serverClientsPath(rec.input.transport, rec.input.name), list);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) return {};
    fail(kStateInvalid);
  }
  for (const auto& c : list) validateClientEntry(c, rec.input.transport);
  return list;
}

}  // namespace vpn
