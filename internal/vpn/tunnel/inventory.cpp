/*
 * Lists client tunnels by scanning the source directories for .conf files and joining the result
 * with the stored client records. Tunnels drives it: readTunnel picks a reader by transport, which
 * takes addresses, endpoint and allowed IPs from the file and the running state from the host.
 * Records then add management details to the tunnels found, and a record without a file becomes an
 * entry of its own. WireGuard-style files get a lenient line reader, whereas OpenVPN and PPP files
 * go through the same ParseInput as an import. An unreadable file ends the listing with an error
 * that names the tunnel.
 */
#include "vpn/tunnel/inventory.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "common/error.h"
#include "common/path.h"
#include "common/strings.h"
#include "vpn/files.h"
#include "vpn/transports.h"
#include "vpn/trust.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/tunnel_probe.h"

namespace vpn {

namespace {

// A signed 64-bit decimal: an optional + or -, digits only; nothing when out of range.
std::optional<int64_t> parseInt64(std::string_view s) {
  // The sign is taken off first because the digits are read as an unsigned number. A lone sign
  // leaves an empty text, for which from_chars reports an error, so the result is nothing.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!common::isDigits(s)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further than the positive: 9223372036854775808 is allowed after
  // a minus and refused without one.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  if (magnitude > limit) return std::nullopt;
  // That extreme magnitude does not fit int64_t, so it cannot be cast and then negated; the
  // minimum is returned directly.
  if (negative)
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Unsigned 64-bit decimal, digits only; nothing when out of range.
std::optional<uint64_t> parseUint64(std::string_view s) {
  if (!common::isDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps the first occurrence and the original order, so a, b, a becomes a, b. The set takes its
// own copy of the item, which is why the item may be moved out afterwards.
std::vector<std::string> unique(std::vector<std::string> items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& item : items) {
    if (seen.insert(item).second) out.push_back(std::move(item));
  }
  return out;
}

// The transport is part of the key because the same name may exist under two transports.
std::string keyOf(std::string_view transport, std::string_view name) {
  return std::string(transport) + "/" + std::string(name);
}

// The newest handshake of `<tool> show <name> latest-handshakes`, 0 when none.
int64_t newestHandshake(std::string_view output) {
  // Starting at 0 with a strict comparison means a peer that never had a handshake, reported as 0,
  // does not count, nor does a negative number. Lines that are not a key and a number are skipped.
  int64_t newest = 0;
  for (auto line : common::splitString(common::trimSpace(output), "\n")) {
    auto fields = common::splitFields(line);
    if (fields.size() != 2) continue;
    if (auto t = parseInt64(fields[1]); t && *t > newest) newest = *t;
  }
  return newest;
}

// Adds up the peers, one line each with key, received and sent bytes. Both numbers are parsed
// before either is added, so a malformed line cannot change just one of the two totals.
void addTransfer(std::string_view output, Tunnel& t) {
  for (auto line : common::splitString(output, "\n")) {
    auto fields = common::splitFields(line);
    if (fields.size() != 3) continue;
    auto rx = parseUint64(fields[1]);
    auto tx = parseUint64(fields[2]);
    if (!rx || !tx) continue;
    t.rx_bytes += *rx;
    t.tx_bytes += *tx;
  }
}

// The gateway points auth-user-pass of its own profiles at the credentials
// file, a path the import refuses in a profile; read such a line as the
// bare directive the stored profile has.
std::string withoutOwnCredentialsPath(const std::string& text, const std::string& credentials) {
  const std::string own = "auth-user-pass " + credentials;
  std::string out;
  bool first = true;
  // The break goes in front of each line but the first, so none is added at the end. The whole
  // trimmed line must match, which leaves a directive naming another path as it is for ParseInput
  // to judge.
  for (auto line : common::splitString(text, "\n")) {
    if (!first) out += "\n";
    first = false;
    out.append(common::trimSpace(line) == own ? std::string_view("auth-user-pass") : line);
  }
  return out;
}

// A configuration's text as the import reads it.
Input textInput(const std::string& name, const std::string& transport, std::string text) {
  Input in;
  in.name = name;
  in.transport = transport;
  in.method = "text";
  in.config_text = std::move(text);
  return in;
}

// A tunnel of a source row's file, before what its transport reads.
Tunnel listedTunnel(const std::string& name, const Source& row) {
  Tunnel t;
  t.name = name;
  t.transport = row.transport;
  // A default for tunnels known from a file alone; when a stored record matches, Tunnels replaces
  // it with the record's verdict.
  t.can_enable = true;
  return t;
}

// The same, with its flags from the row's unit alone.
Tunnel listedUnitTunnel(const common::Context& ctx, TunnelHost& host, const std::string& name,
                        const Source& row) {
  Tunnel t = listedTunnel(name, row);
  const std::string unit = tunnelUnit(row.unit, name);
  // Just the exact words count. Other answers, such as activating or static, read as false.
  t.active = host.state(ctx, "is-active", unit) == "active";
  t.autostart = host.state(ctx, "is-enabled", unit) == "enabled";
  return t;
}

}  // namespace

Input recordInput(const Record& rec, bool withCredentials) {
  Input in = textInput(rec.name, rec.transport, rec.config);
  if (withCredentials) {
    in.manual.username = rec.auth_username;
    in.manual.password = rec.auth_password;
  }
  return in;
}

// Takes the list by value so that callers can move theirs in and assign the result back. Calls add
// up, which is how several AllowedIPs lines end in one list.
std::vector<std::string> appendValues(std::vector<std::string> list, std::string_view text) {
  for (auto item : common::splitString(text, ",")) {
    auto trimmed = common::trimSpace(item);
    if (!trimmed.empty()) list.emplace_back(trimmed);
  }
  return list;
}

PublicTunnelConfig publicConfig(const std::string& path) {
  const std::string data = trustedConfig(path);
  PublicTunnelConfig out;
  std::string section;
  for (auto raw : common::splitString(data, "\n")) {
    // A line and its line break must fit the reader's buffer of the size limit.
    if (raw.size() >= kTrustedConfigLimit) throw common::Error("line too long");
    auto line = common::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A lone opening bracket does not also end in a closing one, so a line that passes has at
    // least two characters and size() - 2 cannot wrap below zero.
    if (line.front() == '[' && line.back() == ']') {
      // Section and key names are lowered before comparing, so this reader accepts spellings that
      // parseWG refuses.
      section = common::toLowerASCII(common::trimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    // Splits at the first equals sign, so later ones stay in the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = common::toLowerASCII(common::trimSpace(line.substr(0, eq)));
    const auto value = common::trimSpace(line.substr(eq + 1));
    if (section == "interface" && key == "address") {
      out.addresses = appendValues(std::move(out.addresses), value);
    } else if (section == "peer" && key == "endpoint") {
      // The first non-empty endpoint wins: an empty Endpoint line does not block a later peer's.
      if (out.endpoint.empty()) out.endpoint = std::string(value);
    } else if (section == "peer" && key == "allowedips") {
      out.allowedIPs = appendValues(std::move(out.allowedIPs), value);
    }
  }
  // Duplicates go last, once the lines of all peers are collected, since two peers may list the
  // same prefix.
  out.addresses = unique(std::move(out.addresses));
  out.allowedIPs = unique(std::move(out.allowedIPs));
  return out;
}

Tunnel ClientTunnels::readTunnel(const common::Context& ctx, const std::string& name, const std::string& path,
                                 const Source& row) {
  // Transports other than OpenVPN, PPTP and L2TP fall through to the WireGuard reader, which runs
  // the row's own tool.
  if (row.transport == kTransportOpenVPN) return readOpenVPNTunnel(ctx, name, path, row);
  if (row.transport == kTransportPPTP || row.transport == kTransportL2TP)
    return readPPPTunnel(ctx, name, path, row);
  return readWireGuardTunnel(ctx, name, path, row);
}

Tunnel ClientTunnels::readWireGuardTunnel(const common::Context& ctx, const std::string& name,
                                          const std::string& path, const Source& row) {
  PublicTunnelConfig conf = publicConfig(path);
  Tunnel t = listedUnitTunnel(ctx, host_, name, row);
  t.addresses = std::move(conf.addresses);
  t.endpoint = std::move(conf.endpoint);
  t.allowed_ips = std::move(conf.allowedIPs);
  // The tool is not asked about an inactive tunnel: the endpoint stays the one from the file, the
  // counters stay 0 and no handshake is set.
  if (!t.active) return t;

  // The three queries are independent, and a failed one leaves its fields as they were. Here the
  // live endpoint of the first peer listed replaces the file's, unless the tool prints (none).
  if (auto r = settings_.runner->Run(ctx, row.tool, {"show", name, "endpoints"}); r.ok()) {
    auto fields = common::splitFields(r.output);
    if (fields.size() >= 2 && fields[1] != "(none)") t.endpoint = std::string(fields[1]);
  }
  if (auto r = settings_.runner->Run(ctx, row.tool, {"show", name, "latest-handshakes"}); r.ok()) {
    // SysTime counts nanoseconds in 64 bits: a time past its range (year
    // 2262) is no handshake anyone has seen.
    constexpr int64_t kLastSecond = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // The limit works out at 9223372036 seconds; one more would overflow when converted to
    // nanoseconds. The lower bound drops 0, the value for no handshake.
    if (int64_t newest = newestHandshake(r.output); newest >= 1 && newest <= kLastSecond) {
      const auto at = common::SysTime(std::chrono::seconds(newest));
      t.latest_handshake_at = common::formatRFC3339(at);
      auto age = std::chrono::duration_cast<std::chrono::seconds>(settings_.now() - at).count();
      // If the clock reads earlier than the handshake, the age would be negative; it is reported
      // as 0.
      t.handshake_age_seconds = age < 0 ? 0 : age;
    }
  }
  if (auto r = settings_.runner->Run(ctx, row.tool, {"show", name, "transfer"}); r.ok()) {
    addTransfer(r.output, t);
  }
  return t;
}

Tunnel ClientTunnels::readOpenVPNTunnel(const common::Context& ctx, const std::string& name,
                                        const std::string& path, const Source& row) {
  // A record with just name and transport, built to ask authPath where this profile's credentials
  // file lies. That path must be known before parsing, as the import refuses it in a profile.
  Record own;
  own.name = name;
  own.transport = kTransportOpenVPN;
  ImportResult parsed = ParseInput(
      textInput(name, kTransportOpenVPN, withoutOwnCredentialsPath(trustedConfig(path), authPath(own))));
  Tunnel t = listedUnitTunnel(ctx, host_, name, row);
  t.addresses = parsed.preview.addresses;
  t.endpoint = parsed.preview.endpoint;
  t.allowed_ips = parsed.preview.allowedIps;
  return t;
}

Tunnel ClientTunnels::readPPPTunnel(const common::Context& ctx, const std::string& name,
                                    const std::string& path, const Source& row) {
  ImportResult parsed = ParseInput(textInput(name, row.transport, trustedConfig(path)));
  Record probe;
  probe.name = name;
  probe.transport = row.transport;
  Tunnel t = listedTunnel(name, row);
  // Activity and autostart come from runtime, asked with a minimal record, and not from the row's
  // unit as for the other transports. Addresses are left unset, which the result shows as null,
  // not as an empty list.
  std::tie(t.active, t.autostart) = runtime(ctx, probe);
  t.endpoint = parsed.preview.endpoint;
  t.allowed_ips = parsed.preview.allowedIps;
  return t;
}

TunnelsResult ClientTunnels::Tunnels(const ManagerReadGuard&, const common::Context& ctx) {
  TunnelsResult out;
  // Taken before any file or unit is read, so the time is that of the start and not of the end.
  out.readAt = common::formatRFC3339Nano(settings_.now());

  std::set<std::pair<std::string, std::string>> serverFiles;
  // Without a state root neither server files nor records are consulted, and the listing consists
  // of the configuration files alone.
  if (!settings_.stateRoot.empty()) serverFiles = host_.serverConfigs();

  std::vector<Tunnel> list;
  for (const auto& row : settings_.sources) {
    std::vector<DirEntry> entries;
    try {
      entries = listDir(row.dir);
    } catch (const std::exception& e) {
      // A source directory that does not exist simply has no tunnels; other errors end the
      // listing.
      if (common::isNotExist(e)) continue;
      throw;
    }
    for (const auto& entry : entries) {
      if (entry.isDir || !entry.name.ends_with(".conf")) continue;
      // Five is the length of .conf, so office.conf gives office.
      const std::string name = entry.name.substr(0, entry.name.size() - 5);
      // A file the server side owns is left out by transport and name together, so a client tunnel
      // of the same name under another transport still shows.
      if (!validName(name) || serverFiles.contains({row.transport, name})) continue;
      try {
        list.push_back(readTunnel(ctx, name, common::joinPath({row.dir, entry.name}), row));
      } catch (const std::exception& e) {
        throw common::Error::prefixed(name + ": ", e);
      }
    }
  }

  if (!settings_.stateRoot.empty()) {
    const std::vector<Record> recs = records();
    // What a record says of the tunnel it manages; its preview for the rest.
    auto manage = [this](Tunnel& t, const Record& rec) {
      ImportPreview p = ParseInput(recordInput(rec)).preview;
      // The preview's verdict stands unless a source serves the transport and no input is missing;
      // then the tunnel can be enabled and its blocker text is cleared.
      if (sourceFor(p.transport) != nullptr && p.missing.empty()) {
        p.canEnable = true;
        p.enableBlocker.clear();
      }
      t.managed = true;
      t.route_all_traffic = rec.route_all_traffic;
      t.can_enable = p.canEnable;
      t.enable_blocker = p.enableBlocker;
      t.last_error = rec.last_error;
      t.last_error_at = rec.last_error_at;
      return p;
    };
    std::set<std::string> joined;
    for (auto& t : list) {
      auto it = std::find_if(recs.begin(), recs.end(),
                             [&](const Record& r) { return r.transport == t.transport && r.name == t.name; });
      if (it == recs.end()) continue;
      // The returned preview is dropped here on purpose: addresses, endpoint and allowed IPs stay
      // as read from the file or the running tunnel.
      manage(t, *it);
      joined.insert(keyOf(it->transport, it->name));
    }
    // Records that matched no file follow. Their addresses, endpoint and allowed IPs come from the
    // preview, and active and autostart stay false because no unit is asked.
    for (const auto& rec : recs) {
      if (joined.contains(keyOf(rec.transport, rec.name))) continue;
      Tunnel t;
      t.name = rec.name;
      t.transport = rec.transport;
      const ImportPreview p = manage(t, rec);
      t.addresses = p.addresses;
      t.endpoint = p.endpoint;
      t.allowed_ips = p.allowedIps;
      list.push_back(std::move(t));
    }
  }

  // Sorting by transport and then name makes the order independent of the directory listing and of
  // whether an entry came from a file or a record.
  std::sort(list.begin(), list.end(), [](const Tunnel& a, const Tunnel& b) {
    if (a.transport != b.transport) return a.transport < b.transport;
    return a.name < b.name;
  });
  out.tunnels = std::move(list);
  return out;
}

}  // namespace vpn
