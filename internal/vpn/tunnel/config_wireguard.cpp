#include "vpn/tunnel/config_wireguard.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/error.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "vpn/server/server_peers.h"

namespace vpn {

namespace {

using Section = std::map<std::string, std::string, std::less<>>;

// The [Interface] keys in rendering order; every variant renders in this order.
constexpr std::string_view kInterfaceOrder[] = {"PrivateKey",
                                                "Address",
                                                "DNS",
                                                "MTU",
                                                "Table",
                                                "Jc",
                                                "Jmin",
                                                "Jmax",
                                                "S1",
                                                "S2",
                                                "S3",
                                                "S4",
                                                "H1",
                                                "H2",
                                                "H3",
                                                "H4",
                                                "I1",
                                                "I2",
                                                "I3",
                                                "I4",
                                                "I5",
                                                "HeaderProtectionKey",
                                                "RekeyAfterTime",
                                                "RekeyTimeout",
                                                "RejectAfterTime",
                                                "KeepaliveTimeout",
                                                "MaxHandshakeAttempts",
                                                "RandomTrailers",
                                                "DisableCookies"};
constexpr size_t kPlainKeys = 5;       // PrivateKey .. Table
constexpr size_t kAmneziaV2Keys = 21;  // .. I5
constexpr std::string_view kPeerOrder[] = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint",
                                           "PersistentKeepalive"};
constexpr std::string_view kV3Timers[] = {"RekeyAfterTime", "RekeyTimeout", "RejectAfterTime",
                                          "KeepaliveTimeout", "MaxHandshakeAttempts"};

[[noreturn]] void invalid() { throw common::Error(kConfigInvalid); }

bool allowedInterfaceKey(std::string_view key, int variant) {
  size_t count = variant == kVariantAmneziaV3   ? std::size(kInterfaceOrder)
                 : variant == kVariantAmneziaV2 ? kAmneziaV2Keys
                                                : kPlainKeys;
  return std::find(kInterfaceOrder, kInterfaceOrder + count, key) != kInterfaceOrder + count;
}

bool allowedPeerKey(std::string_view key) {
  return std::find(std::begin(kPeerOrder), std::end(kPeerOrder), key) != std::end(kPeerOrder);
}

const std::string* find(const Section& s, std::string_view key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

bool parsePort(std::string_view text, int min) {
  auto v = common::parseUint16(text);
  return v && *v >= min;
}

// DNS items are servers or search domains; wg-quick word-splits and globs the
// value, so nothing but addresses and plain names may stand there.
std::vector<std::string> dnsItems(const std::string* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  std::string item;
  auto flush = [&] {
    if (item.empty()) return;
    if (!validHostText(item)) invalid();
    out.push_back(item);
    item.clear();
  };
  for (char c : *value) {
    if (c == ',' || c == ' ') {
      flush();
    } else {
      item.push_back(c);
    }
  }
  flush();
  return out;
}

std::string render(const Section& iface, const Section& peer, bool masked) {
  auto secret = [&](std::string_view key, const std::string& value) -> std::string_view {
    if (masked && (key == "PrivateKey" || key == "HeaderProtectionKey" || key == "PresharedKey")) {
      return kSecretMask;
    }
    return value;
  };
  std::string out = "[Interface]\n";
  for (auto key : kInterfaceOrder) {
    if (auto* v = find(iface, key)) {
      out.append(key).append(" = ").append(secret(key, *v)).append("\n");
    }
  }
  out += "\n[Peer]\n";
  for (auto key : kPeerOrder) {
    if (auto* v = find(peer, key)) {
      out.append(key).append(" = ").append(secret(key, *v)).append("\n");
    }
  }
  return out;
}

// Reads the sections; refuses every line outside the grammar.
void readSections(std::string_view text, int variant, Section& iface, Section& peer) {
  std::vector<std::string> order;  // section names as opened
  Section* current = nullptr;
  std::string normalized = normalizeLineEnds(text);
  for (auto raw : common::splitString(normalized, "\n")) {
    auto line = common::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      auto name = std::string(common::trimSpace(line.substr(1, line.size() - 2)));
      if (name != "Interface" && name != "Peer") invalid();
      if (std::find(order.begin(), order.end(), name) != order.end()) invalid();
      order.push_back(name);
      current = name == "Interface" ? &iface : &peer;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) invalid();
    auto key = common::trimSpace(line.substr(0, eq));
    auto value = common::trimSpace(line.substr(eq + 1));
    bool allowed = current == &iface ? allowedInterfaceKey(key, variant) : allowedPeerKey(key);
    if (!allowed || value.empty() || hasControlChar(value)) invalid();
    if (!current->emplace(std::string(key), std::string(value)).second) invalid();
  }
  if (order.size() != 2 || order[0] != "Interface" || order[1] != "Peer") invalid();
}

void checkAmneziaV3(const Section& iface) {
  auto* hpk = find(iface, "HeaderProtectionKey");
  if (hpk == nullptr || !isKeyText(*hpk)) invalid();
  for (auto key : kV3Timers) {
    auto* v = find(iface, key);
    if (v == nullptr || !validUint16Range(*v, false)) invalid();
  }
  for (auto key : {"RandomTrailers", "DisableCookies"}) {
    auto* v = find(iface, key);
    if (v == nullptr || (*v != "on" && *v != "off")) invalid();
  }
}

}  // namespace

bool validUint16Range(std::string_view text, bool zeroAllowed) {
  auto parts = common::splitString(text, "-");
  if (parts.size() > 2) return false;
  int min = zeroAllowed ? 0 : 1;
  for (auto p : parts) {
    if (!parsePort(p, min)) return false;
  }
  return parts.size() == 1 || *common::parseUint16(parts[1]) >= *common::parseUint16(parts[0]);
}

std::vector<std::string> cidrs(std::string_view text) {
  std::vector<std::string> out;
  for (auto item : common::splitString(text, ",")) {
    auto trimmed = common::trimSpace(item);
    if (!common::Prefix::parse(trimmed)) invalid();
    out.emplace_back(trimmed);
  }
  return out;
}

void validEndpoint(std::string_view text) {
  std::string host, port;
  if (!common::splitHostPort(text, host, port)) invalid();
  if (!validHostText(host) || !parsePort(port, 1)) invalid();
}

ParsedConfig parseWG(std::string_view text, int variant) {
  requireAcceptableText(text);
  Section iface, peer;
  readSections(text, variant, iface, peer);
  iface["Table"] = "off";  // routes are the gateway's business, never wg-quick's

  auto* privateKey = find(iface, "PrivateKey");
  auto* address = find(iface, "Address");
  auto* publicKey = find(peer, "PublicKey");
  auto* allowedIPs = find(peer, "AllowedIPs");
  auto* endpoint = find(peer, "Endpoint");
  if (!privateKey || !address || !publicKey || !allowedIPs || !endpoint) invalid();
  if (!isKeyText(*privateKey) || !isKeyText(*publicKey)) invalid();
  if (auto* psk = find(peer, "PresharedKey"); psk && !isKeyText(*psk)) invalid();
  if (variant == kVariantAmneziaV3) checkAmneziaV3(iface);

  ParsedConfig out;
  out.addresses = cidrs(*address);
  out.allowedIps = cidrs(*allowedIPs);
  validEndpoint(*endpoint);
  if (auto* keepalive = find(peer, "PersistentKeepalive")) {
    if (!validUint16Range(*keepalive, true)) invalid();
    if (variant != kVariantAmneziaV3 && keepalive->find('-') != std::string::npos) invalid();
  }
  out.dns = dnsItems(find(iface, "DNS"));
  out.endpoint = *endpoint;
  out.config = render(iface, peer, false);
  out.maskedConfig = render(iface, peer, true);
  return out;
}

std::string restoreWGMaskedSecrets(std::string_view edited, std::string_view stored) {
  static const std::set<std::string, std::less<>> kSecrets = {"privatekey", "presharedkey",
                                                              "headerprotectionkey"};
  std::map<std::string, std::string, std::less<>> secrets;
  for (auto line : common::splitString(stored, "\n")) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = common::toLowerASCII(common::trimSpace(line.substr(0, eq)));
    if (kSecrets.count(key)) secrets[key] = std::string(common::trimSpace(line.substr(eq + 1)));
  }
  std::string out;
  bool first = true;
  for (auto line : common::splitString(edited, "\n")) {
    if (!first) out += "\n";
    first = false;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || common::trimSpace(line.substr(eq + 1)) != kSecretMask) {
      out += line;
      continue;
    }
    auto key = common::toLowerASCII(common::trimSpace(line.substr(0, eq)));
    auto it = secrets.find(key);
    if (!kSecrets.count(key) || it == secrets.end() || it->second.empty()) invalid();
    out.append(line.substr(0, eq + 1)).append(" ").append(it->second);
  }
  return out;
}

}  // namespace vpn
