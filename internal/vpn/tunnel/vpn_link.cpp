/*
 * Turns a share link into configuration text by stages. decodeVPNURI() removes the scheme and the
 * base64, then offers the bytes to configFromPayload() as length-prefixed zlib, as bare zlib and
 * as they are, until one gives text. Configuration text goes straight to normalizeAWGConfig();
 * JSON goes through configFromAmneziaJSON(), which prefers an embedded text and otherwise builds
 * one from single fields. The stages report failure as an empty string or nullopt, and
 * decodeVPNURI() turns that into the exception.
 */
#include "vpn/tunnel/vpn_link.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>

#include "common/encoding.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/unicode.h"
#include "vpn/tunnel/config_text.h"

namespace vpn {

namespace {

using common::json::Value;

// Being noreturn, it lets decodeVPNURI() dereference its result after the check and end without a
// return.
[[noreturn]] void invalidLink() { throw common::Error(kURIInvalid); }

// A non-object gives null just as a missing key does, so callers need no type check first. The
// pointer leads into obj and is valid only as long as obj is.
const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Only s is lowered, so prefix must be given in lower case.
bool equalFoldPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && common::toLowerASCII(s.substr(0, prefix.size())) == prefix;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and the loop would not end.
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string::npos) break;
    out.append(s, start, pos - start).append(to);
    // Continues after the match in the source text, so inserted text is not searched again even if
    // it contains the pattern.
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A JSON object and nothing after it, or nothing.
std::optional<Value> parseObject(std::string_view text) {
  try {
    std::string_view rest;
    // Values other than objects come back as well, so callers test the kind themselves. "{}
    // trailing" leaves a rest and gives nullopt.
    Value v = common::json::parseFirst(text, &rest);
    if (!common::trimSpace(rest).empty()) return std::nullopt;
    return v;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

std::string joinNonEmpty(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (item.empty()) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// host and port found apart. An IPv6 host gets its brackets so the parser
// sees host:port.
std::string joinEndpoint(const std::string& host, const std::string& port) {
  if (host.empty()) return "";
  if (port.empty()) return host;
  if (auto addr = common::Addr::parse(host); addr && addr->is6()) return "[" + host + "]:" + port;
  if (host.front() == '[' && host.back() == ']') return host + ":" + port;
  // A colon left at this point means that the host brings its own port: "vpn.example.com:51820"
  // with port 1 stays as it is.
  if (host.front() == '[' || host.find(':') != std::string::npos) return host;
  return host + ":" + port;
}

std::string allowedIPsFrom(const Value& m) {
  if (auto* list = member(m, "allowed_ips"); list && list->is_array()) {
    std::vector<std::string> items;
    for (const auto& el : *list) items.push_back(firstJSONText({&el}));
    // A list without usable items falls through to the text forms, so an empty allowed_ips does
    // not hide AllowedIPs.
    if (auto joined = joinNonEmpty(items); !joined.empty()) return joined;
  }
  auto text = firstJSONText({member(m, "allowed_ips"), member(m, "AllowedIPs")});
  // Without any entry the peer gets all IPv4 traffic.
  return text.empty() ? "0.0.0.0/0" : text;
}

}  // namespace

std::optional<std::string> inflate(std::string_view data) {
  // Zeroed allocator fields make zlib use its default allocators.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  // Frees zlib's state on each return below. It is declared after the successful init because
  // inflateEnd needs an initialised stream.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // One byte past the cap tells an over-long stream from one that fits.
  constexpr size_t kTake = kMaxConfigBytes + 1;
  std::string out(kTake, '\0');
  while (true) {
    // total_out is both the write position and the measure of the cap: once the buffer is full and
    // the stream goes on, the output is too long.
    size_t have = kTake - zs.total_out;
    if (have == 0) return std::nullopt;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(have);
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // With no input left zlib can make no progress and returns Z_BUF_ERROR, so a truncated stream
    // leaves the loop here.
    if (rc != Z_OK) return std::nullopt;  // corrupt, bad checksum or truncated
  }
  // A stream of exactly one byte over the cap can end in the same call that fills the buffer,
  // which the check in the loop does not see.
  if (zs.total_out > kMaxConfigBytes) return std::nullopt;
  out.resize(zs.total_out);
  return out;
}

std::string firstJSONText(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    if (v == nullptr) continue;
    if (v->is_string()) {
      auto text = common::trimSpace(v->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    } else if (v->is_number()) {
      double d = v->get<double>();
      if (!std::isfinite(d)) continue;
      // Fixed notation writes up to 309 digits before the point for the largest doubles, and
      // somewhat more after it for tiny ones.
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (res.ec == std::errc()) return std::string(buf, res.ptr);
    }
  }
  return "";
}

std::string normalizeAWGConfig(std::string_view input, std::string_view dns1, std::string_view dns2) {
  std::string text = normalizeLineEnds(input);
  // Escapes are undone only in text without a real line break, so a backslash sequence inside a
  // normal multi-line file is kept.
  if (text.find('\n') == std::string::npos && text.find("\\n") != std::string::npos) {
    // The pair goes first; otherwise its "\\r" would stay behind as text.
    replaceAll(text, "\\r\\n", "\n");
    replaceAll(text, "\\n", "\n");
    replaceAll(text, "\\t", "\t");
  }
  const std::pair<std::string_view, std::string_view> placeholders[] = {
      {"$DNS1", dns1}, {"$PRIMARY_DNS", dns1}, {"$DNS2", dns2}, {"$SECONDARY_DNS", dns2}};
  for (auto [name, value] : placeholders) {
    if (value.empty()) {
      replaceAll(text, std::string(", ").append(name), "");
      replaceAll(text, name, "");
    } else {
      replaceAll(text, name, value);
    }
  }
  std::string out;
  for (auto line : common::splitString(text, "\n")) {
    auto trimmed = common::trimSpace(line);
    auto eq = trimmed.find('=');
    if (eq != std::string_view::npos) {
      auto key = common::trimSpace(trimmed.substr(0, eq));
      // The match is case-sensitive and covers I1 to I5: "I1 =" is dropped, "I1 = x" and "I6 ="
      // are kept.
      bool cps = key.size() == 2 && key[0] == 'I' && key[1] >= '1' && key[1] <= '5';
      if (cps && common::trimSpace(trimmed.substr(eq + 1)).empty()) continue;
    }
    if (!out.empty()) out += "\n";
    out += trimRightBlanks(line);
  }
  // Ends the text with exactly one line break, whatever blank lines surrounded it.
  return std::string(common::trimSpace(out)) + "\n";
}

std::string configFromAmneziaFields(const Value& top, const Value& m) {
  // Keys are tried in the order given, and one with a blank or unusable value gives way to the
  // next.
  auto text = [&](std::initializer_list<std::string_view> keys) {
    std::string found;
    for (auto key : keys) {
      found = firstJSONText({member(m, key)});
      if (!found.empty()) break;
    }
    return found;
  };
  std::vector<std::string> lines = {"[Interface]"};
  auto line = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) lines.push_back(std::string(key) + " = " + value);
  };
  line("PrivateKey", text({"client_priv_key_wg", "client_priv_key", "PrivateKey"}));
  auto address = text({"client_ip", "Address"});
  if (!address.empty() && address.find('/') == std::string::npos) address += "/32";
  line("Address", address);
  auto dns = text({"client_dns", "DNS"});
  // The separate resolvers count only when no combined DNS field is set, and the document's own
  // come before those of the container.
  if (dns.empty()) {
    auto first = firstJSONText({member(top, "dns1"), member(m, "dns1"), member(m, "DNS1")});
    auto second = firstJSONText(
        {member(top, "dns2"), member(m, "dns2"), member(m, "DNS2"), member(m, "secondary_dns")});
    dns = joinNonEmpty({first, second});
  }
  line("DNS", dns);
  line("MTU", text({"mtu", "MTU"}));
  for (auto key :
       {"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4", "I1", "I2", "I3", "I4", "I5"}) {
    line(key, text({key}));
  }
  lines.push_back("");
  lines.push_back("[Peer]");
  line("PublicKey", text({"server_pub_key_wg", "server_pub_key", "PublicKey"}));
  line("PresharedKey", text({"psk_key", "PresharedKey"}));
  line("Endpoint", joinEndpoint(text({"hostName", "Endpoint"}), text({"port", "Port"})));
  line("AllowedIPs", allowedIPsFrom(m));
  line("PersistentKeepalive", text({"persistent_keep_alive", "PersistentKeepalive"}));
  return common::joinStrings(lines, "\n") + "\n";
}

std::string configFromAmneziaJSON(const Value& top) {
  // Without a containers list the document itself serves as both sources.
  const Value* awg = &top;
  const Value* last = &top;
  // These two live outside the block below because last may point to them until the function
  // returns.
  Value empty = Value::object();
  Value decodedLast;
  if (auto* containers = member(top, "containers");
      containers && containers->is_array() && !containers->empty()) {
    std::string wanted;
    if (auto* d = member(top, "defaultContainer"); d && d->is_string()) {
      wanted = d->get<std::string>();
    }
    const Value* chosen = nullptr;
    for (const auto& el : *containers) {
      if (!el.is_object()) continue;
      // The first object is the fallback when defaultContainer is missing or names none of the
      // entries.
      if (chosen == nullptr) chosen = &el;
      auto* kind = member(el, "container");
      if (!wanted.empty() && kind && kind->is_string() && kind->get<std::string>() == wanted) {
        chosen = &el;
        break;
      }
    }
    if (chosen == nullptr) return "";
    awg = member(*chosen, "awg");
    if (awg == nullptr || !awg->is_object()) return "";
    last = &empty;
    if (auto* lc = member(*awg, "last_config")) {
      if (lc->is_object()) {
        last = lc;
      } else if (lc->is_string()) {
        // A string holds a JSON document of its own. A text of "null" counts as no settings, while
        // broken JSON or another kind rejects the link.
        auto parsed = parseObject(lc->get_ref<const std::string&>());
        if (!parsed || !(parsed->is_object() || parsed->is_null())) return "";
        if (parsed->is_object()) {
          decodedLast = std::move(*parsed);
          last = &decodedLast;
        }
      } else {
        return "";
      }
    }
  }
  auto dns1 = firstJSONText({member(top, "dns1"), member(*last, "DNS1"), member(*awg, "DNS1")});
  auto dns2 = firstJSONText({member(top, "dns2"), member(*last, "DNS2"), member(*awg, "DNS2")});
  auto text = firstJSONText({member(*last, "config"), member(*awg, "config")});
  if (!text.empty()) return normalizeAWGConfig(text, dns1, dns2);
  // Gathers pointers instead of copies, with last_config overriding awg for the same key. The
  // values they lead to stay alive until the text is built.
  std::map<std::string, const Value*> members;
  for (const auto& [key, value] : awg->items()) members[key] = &value;
  for (const auto& [key, value] : last->items()) members[key] = &value;  // the last one wins
  return configFromAmneziaFields(top, objectOf(members));
}

std::string configFromPayload(std::string_view payload) {
  // The size is checked before trimming, so surrounding blanks count towards the cap.
  if (payload.empty() || payload.size() > kMaxConfigBytes || !common::validUTF8(payload)) return "";
  if (startsWith(payload, "\xEF\xBB\xBF")) payload.remove_prefix(3);
  auto text = common::trimSpace(payload);
  if (startsWith(text, "{")) {
    auto doc = parseObject(text);
    if (!doc || !doc->is_object()) return "";
    return configFromAmneziaJSON(*doc);
  }
  if (startsWith(text, "[Interface]")) return normalizeAWGConfig(text, "", "");
  return "";
}

std::string decodeVPNURI(std::string_view link) {
  link = common::trimSpace(link);
  std::string_view body;
  bool matched = false;
  for (std::string_view prefix : {"vpn://", "awg://", "amnezia://"}) {
    if (equalFoldPrefix(link, prefix)) {
      body = link.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) invalidLink();
  // Links broken over several lines are joined, and the limit applies to what remains without
  // white space.
  std::string compact;
  for (char c : body) {
    if (!common::isSpaceASCII(c)) compact.push_back(c);
  }
  if (compact.empty() || compact.size() > kMaxLinkBody) invalidLink();
  while (compact.size() % 4 != 0) compact.push_back('=');
  // Both forms are kept: the URL-safe decoder takes the body without padding, the standard one
  // takes it filled up to a multiple of four.
  std::string_view unpadded = compact;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  auto decoded = common::base64RawURLDecode(unpadded);
  if (!decoded) decoded = common::base64Decode(compact);
  if (!decoded) invalidLink();
  const std::string& raw = *decoded;

  if (raw.size() > 4) {
    if (auto inflated = inflate(std::string_view(raw).substr(4))) {
      // The length is big-endian: 00 00 01 2C is 300. The casts to uint8_t come first because a
      // signed char from 0x80 up would spread its sign bit over the higher bytes.
      uint32_t want = (uint32_t(uint8_t(raw[0])) << 24) | (uint32_t(uint8_t(raw[1])) << 16) |
                      (uint32_t(uint8_t(raw[2])) << 8) | uint32_t(uint8_t(raw[3]));
      // A wrong length is final and no other reading is tried, whereas a rest that does not
      // inflate falls through to the forms below.
      if (inflated->size() != want) invalidLink();
      if (auto text = configFromPayload(*inflated); !text.empty()) return text;
    }
  }
  if (auto inflated = inflate(raw)) {
    if (auto text = configFromPayload(*inflated); !text.empty()) return text;
  }
  if (auto text = configFromPayload(raw); !text.empty()) return text;
  invalidLink();
}

}  // namespace vpn
