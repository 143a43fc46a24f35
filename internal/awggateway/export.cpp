/*
 * Rewrites stored client profiles and packs a profile text into the forms a client can import.
 * exportProfile replaces selected lines and leaves the others as they are. clientExport parses its
 * text into a key/value map and, if the endpoint splits into host and port, nests it step by step:
 * profileObject produces inner JSON text, containerDocument embeds that text as a string, and
 * vpnLink compresses and encodes the result. The QR image is made from the plain profile text, not
 * from the link.
 */
#include "awggateway/export.h"

#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <new>
#include <utility>

#include "awggateway/qr_png.h"
#include "common/encoding.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/unicode.h"

namespace awggateway {

namespace {

namespace json = common::json;
using ProfileValues = std::map<std::string, std::string>;
using Members = std::map<std::string, json::Value>;

// Used both as the entry's own name and as defaultContainer; the two must agree for the default to
// point at an existing entry.
constexpr const char* kContainer = "amnezia-awg";
constexpr const char* kDefaultMTU = "1280";

std::string trimmed(std::string_view s) { return std::string(common::trimUnicodeSpace(s)); }

// key = value lines, section-blind; the last value of a key counts.
ProfileValues profileValues(std::string_view text) {
  ProfileValues values;
  for (auto line : common::splitString(text, "\n")) {
    // Splitting at the first '=' keeps base64 padding in the value: "PublicKey = abc=" gives
    // "abc=". Section headers and blank lines have no '=' and are skipped.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
  }
  return values;
}

// A missing key and a key with an empty value look the same to callers.
std::string valueOf(const ProfileValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

// The decimal value of a port text (an optional sign, then digits), 0 when
// it is none or does not fit.
int64_t portNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!common::isDigits(digits)) return 0;
  // from_chars accepts a leading '-' but not a '+', so only the plus is removed: "+80" gives 80
  // and "-5" gives -5.
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond int64_t sets ec, and the result is then 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// An object whose members keep the map's (sorted) order when encoded.
json::Value sortedObject(const Members& members) {
  json::Value object = json::Value::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

std::string profileObject(std::string_view text, const ProfileValues& values, const std::string& host,
                          const std::string& port) {
  Members profile;
  profile["config"] = std::string(text);
  profile["hostName"] = host;
  profile["port"] = portNumber(port);
  // The order of assignments decides who wins. Profile keys replace the three members set above,
  // so "hostName = other" overrides the endpoint's host, while the members assigned below replace
  // any profile key of the same name.
  for (const auto& [key, value] : values) profile[key] = value;
  static const std::pair<const char*, const char*> kCopies[] = {
      {"PrivateKey", "client_priv_key"},
      {"PublicKey", "server_pub_key"},
      {"PresharedKey", "psk_key"},
      {"Address", "client_ip"},
      {"MTU", "mtu"},
      {"PersistentKeepalive", "persistent_keep_alive"},
  };
  for (const auto& [from, to] : kCopies) {
    // Empty values are not copied, so a profile without PresharedKey gets no psk_key member at
    // all.
    if (auto value = valueOf(values, from); !value.empty()) profile[to] = value;
  }
  json::Value allowed = json::Value::array();
  for (auto& network : splitValues(valueOf(values, "AllowedIPs"))) allowed.push_back(network);
  profile["allowed_ips"] = allowed;
  // For "MTU =" the MTU member stays empty while mtu becomes "1280".
  if (valueOf(values, "MTU").empty()) profile["mtu"] = kDefaultMTU;
  return json::encode(profile);
}

std::string containerDocument(std::string_view text, const ProfileValues& values, const std::string& host,
                              const std::string& port) {
  // last_config is JSON held as a string, so readers must parse twice. The port is kept here as
  // the endpoint's text, whereas the inner object holds it as a number.
  const Members awg = {
      {"last_config", profileObject(text, values, host, port)},
      {"isThirdPartyConfig", true},
      {"port", port},
      {"transport_proto", "udp"},
      {"protocol_version", valueOf(values, "HeaderProtectionKey").empty() ? "2" : "3"},
  };
  json::Value containers = json::Value::array();
  containers.push_back(sortedObject({{"container", kContainer}, {"awg", sortedObject(awg)}}));
  Members document = {
      {"containers", containers},
      {"defaultContainer", kContainer},
      {"description", "Brenix AWG"},
      {"hostName", host},
  };
  // Only the first two servers get members here; further ones remain in the profile text and its
  // DNS value.
  const auto dns = splitValues(valueOf(values, "DNS"));
  if (dns.size() > 0) document["dns1"] = dns[0];
  if (dns.size() > 1) document["dns2"] = dns[1];
  return json::encode(document);
}

// "vpn://", then URL-safe base64 without padding of the JSON's length as a
// big-endian 32-bit number followed by the JSON as one zlib stream.
std::string vpnLink(const std::string& document) {
  // size goes in as the room available and comes back from compress2 as the bytes written, which
  // is why the payload is cut to 4 + size afterwards.
  uLongf size = compressBound(static_cast<uLong>(document.size()));
  std::string payload(4 + size, '\0');
  const auto length = static_cast<uint32_t>(document.size());
  // The length is that of the uncompressed JSON: 300 is stored as the bytes 00 00 01 2c.
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  int rc = compress2(reinterpret_cast<Bytef*>(payload.data() + 4), &size,
                     reinterpret_cast<const Bytef*>(document.data()), static_cast<uLong>(document.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) throw std::bad_alloc();  // with a whole bound only memory can run out
  payload.resize(4 + size);
  return "vpn://" + common::base64RawURLEncode(payload);
}

// Surrounding blanks are ignored, so an indented line is recognised too; when it is rewritten, its
// indentation is lost.
bool startsWith(std::string_view line, std::string_view prefix) {
  return common::trimUnicodeSpace(line).substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::string> splitValues(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : common::splitString(text, ",")) {
    if (auto value = trimmed(piece); !value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::string exportProfile(std::string_view stored, const ExportValues& values) {
  std::vector<std::string> allowed;
  for (const auto& network : values.forward) {
    if (network.addr().is4()) allowed.push_back(network.toString());
  }
  allowed.push_back(values.server_address.substr(0, values.server_address.find('/')) + "/32");

  std::string out;
  bool first = true;
  for (auto line : common::splitString(stored, "\n")) {
    // The separator goes in front of every line but the first, which reproduces the stored text's
    // final line feed, or its absence.
    if (!first) out += "\n";
    first = false;
    if (startsWith(line, "AllowedIPs")) {
      out += "AllowedIPs = " + common::joinStrings(allowed, ", ");
    } else if (startsWith(line, "Endpoint")) {
      out += "Endpoint = " + values.published_endpoint;
    } else if (startsWith(line, "DNS")) {
      out += "DNS = " + common::joinStrings(values.dns, ", ");
    } else {
      out += line;
    }
  }
  return out;
}

std::map<std::string, std::string> clientExport(std::string_view profile) {
  std::map<std::string, std::string> reply = {{"config", std::string(profile)}};
  const ProfileValues values = profileValues(profile);
  std::string host, port;
  if (!common::splitHostPort(valueOf(values, "Endpoint"), host, port)) return reply;

  reply["vpn_uri"] = vpnLink(containerDocument(profile, values, host, port));
  // A profile too large for a QR code loses only the image; the text and the link stay in the
  // reply.
  if (auto png = qrPNG(profile)) {
    reply["qr_png"] = common::base64Encode(*png);
  } else {
    reply["qr_error"] = kQRTooLarge;
  }
  return reply;
}

}  // namespace awggateway
