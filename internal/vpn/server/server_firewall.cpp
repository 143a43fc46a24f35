/*
 * Renders the enabled servers and PPTP client tunnels into one nftables table and loads it with
 * nft as a whole. applyServerFirewall gathers the stored records, puts pending ones in their
 * place, renders the script and compares it with the last apply; it then either skips the work or
 * writes, checks, loads and reads back the table. firewallApplied_, firewallGeneration_ and
 * forwardApplied_ describe the last good apply and decide what the next call may leave out. Client
 * connections that changed rules no longer cover are dropped at the end, and those that could not
 * be dropped wait in connectionsOwed_ for the next call.
 */
#include "vpn/server/server_firewall.h"

#include "vpn/codes.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/digest.h"
#include "common/error.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/tree.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/transports.h"
#include "vpn/tunnel/routes.h"

namespace vpn {

namespace {

// Sets the lowest bit of the packet mark and keeps the others, so a mark of 0x10 becomes 0x11,
// then counts and accepts the packet.
constexpr const char* kAccept = "meta mark set (meta mark | 0x00000001) counter accept";

[[noreturn]] void fail() { throw common::Error(kServerFirewallFailed); }

// nft reads a quoted string up to the next double quote and knows no escape,
// so a value that could end the string early is refused, not escaped.
std::string quote(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative; the cast makes the range test
    // catch it along with control characters and DEL.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') fail();
  }
  return "\"" + std::string(text) + "\"";
}

// Goes into each rule's comment and names its server, as in "brenix:wireguard/wg0:listen". The
// whole text passes quote, so an unusable name fails the render.
std::string tag(const ServerRecord& rec, std::string_view purpose) {
  return quote("brenix:" + rec.input.transport + "/" + rec.input.name + std::string(purpose));
}

// A canonical network for the script; a value that does not parse fails the render.
std::string network(std::string_view text) {
  std::string net = networkString(text);
  if (net.empty()) fail();
  return net;
}

// An IPv4 prefix as stored, printed back from its parsed form.
std::string ipv4Prefix(std::string_view text) {
  auto p = common::Prefix::parse(common::trimSpace(text));
  if (!p || !p->addr().is4()) fail();
  return p->toString();
}

std::vector<std::string> wanMatches(const ServerRecord& rec) {
  // One empty match, not an empty list: listenRules loops over the result, and with no element a
  // server without WAN interfaces would get no listening rule.
  if (rec.input.wan_interfaces.empty()) return {""};
  std::vector<std::string> out;
  for (const auto& wan : rec.input.wan_interfaces) out.push_back("iifname " + quote(wan) + " ");
  return out;
}

std::string listenRules(const ServerRecord& rec) {
  const std::string& t = rec.input.transport;
  std::string out;
  for (const auto& wan : wanMatches(rec)) {
    if (isPeerTransport(t) || t == kTransportOpenVPN) {
      out += "  " + wan + "udp dport " + std::to_string(rec.input.listen_port) + " " + kAccept + " comment " +
             tag(rec, ":listen") + "\n";
    } else if (t == kTransportL2TP) {
      out += "  " + wan + "udp dport { 500, 4500 } " + kAccept + " comment " + tag(rec, ":ike") + "\n";
      out += "  " + wan + "meta l4proto esp " + kAccept + " comment " + tag(rec, ":esp") + "\n";
      // Port 1701 is matched only for packets that arrived through IPsec, so plain L2TP gets no
      // accept rule here.
      out += "  " + wan + "udp dport 1701 meta ipsec exists " + kAccept + " comment " +
             tag(rec, ":l2tp-ipsec") + "\n";
    } else if (t == kTransportPPTP) {
      out += "  " + wan + "tcp dport 1723 " + kAccept + " comment " + tag(rec, ":control") + "\n";
      out += "  " + wan + "meta l4proto gre " + kAccept + " comment " + tag(rec, ":gre") + "\n";
    }
  }
  return out;
}

std::string forwardRules(const ServerRecord& rec) {
  const std::string source = serverNFTSource(rec);
  std::string out;
  if (rec.input.client_isolation) {
    out += "  " + source + " ip daddr " + network(rec.input.client_network) + " counter drop comment " +
           tag(rec, ":isolation") + "\n";
  }
  for (const auto& dest : rec.input.access_destinations) {
    out += "  " + source + " ip daddr " + ipv4Prefix(dest) + " " + kAccept + " comment " +
           tag(rec, ":access") + "\n";
  }
  if (rec.input.internet_access) {
    out += "  " + source + " " + kAccept + " comment " + tag(rec, ":internet") + "\n";
  } else {
    out += "  " + source + " counter drop comment " + tag(rec, ":deny") + "\n";
  }
  return out;
}

}  // namespace

// Trimming keeps a trailing newline from counting as a change of the table.
std::string vpnFirewallHash(std::string_view bytes) { return common::sha256Hex(common::trimSpace(bytes)); }

std::string networkString(std::string_view prefix) {
  auto p = common::Prefix::parse(prefix);
  if (!p) return "";
  return p->masked().toString();
}

std::string serverNFTSource(const ServerRecord& rec) {
  const std::string& t = rec.input.transport;
  if (isPPPTransport(t)) return "ip saddr " + network(rec.input.client_network);
  return "iifname " + quote(rec.input.name);
}

std::string VPNServers::serverFirewallDir() const {
  if (!settings_.serverRunDir.empty()) return settings_.serverRunDir;
  return common::joinPath({settings_.stateRoot, "runtime"});
}

std::string VPNServers::pptpClientRule(const Record& tunnel) const {
  RouteState route;
  try {
    statefile::Read(host_.routePath(tunnel), route);
  } catch (const std::exception&) {
    fail();
  }
  const auto& ep = route.endpoint;
  if (route.schema != 1 || ep.family != "-4" || ep.device.empty() || !ep.prefix.ends_with("/32")) {
    fail();
  }
  auto addr = common::Addr::parse(std::string_view(ep.prefix).substr(0, ep.prefix.size() - 3));
  if (!addr) fail();
  return "  iifname " + quote(ep.device) + " ip saddr " + addr->toString() + "/32 meta l4proto gre " +
         kAccept + " comment " + quote("brenix:pptp/" + tunnel.name + ":client-gre") + "\n";
}

// The text must depend only on the records, their order and the tunnels' route states, because
// applyServerFirewall takes an equal hash to mean that nothing changed.
std::string VPNServers::serverNFTScript(const std::vector<ServerRecord>& servers,
                                        const std::vector<Record>& tunnels) const {
  std::string s = "table inet brenix_vpn {\n chain input {\n";
  s += "  type filter hook input priority -30; policy accept;\n";
  for (const auto& rec : servers) {
    if (rec.enabled) s += listenRules(rec);
  }
  for (const auto& tunnel : tunnels) {
    if (tunnel.enabled && tunnel.transport == kTransportPPTP) s += pptpClientRule(tunnel);
  }
  s += " }\n chain forward {\n";
  s += "  type filter hook forward priority -30; policy accept;\n";
  // Stands before the per-server rules, so a connection once established never reaches them. That
  // is why a changed server needs its clients' connections dropped.
  s += "  ct state { established, related } " + std::string(kAccept) + " comment \"brenix vpn stateful\"\n";
  for (const auto& rec : servers) {
    if (rec.enabled) s += forwardRules(rec);
  }
  s += " }\n chain nat_postrouting {\n";
  s += "  type nat hook postrouting priority 80; policy accept;\n";
  for (const auto& rec : servers) {
    if (rec.enabled && rec.input.internet_access) {
      s += "  ip saddr " + network(rec.input.client_network) + " counter masquerade comment " +
           tag(rec, ":nat") + "\n";
    }
  }
  s += " }\n}\n";
  return s;
}

void VPNServers::applyServerFirewall(const common::Context& ctx, const ServerRecord* pending,
                                     const Record* pendingTunnel) {
  if (!settings_.serverFirewallEnabled) return;

  // A record that does not read gets no rules: its port stays closed.
  std::vector<BrokenServerRecord> unreadable;
  std::vector<ServerRecord> servers = serverRecords(&unreadable);
  if (pending != nullptr) {
    for (auto& rec : servers) {
      if (rec.input.transport == pending->input.transport && rec.input.name == pending->input.name) {
        rec = *pending;
      }
    }
  }
  std::vector<Record> tunnels = host_.records();
  if (pendingTunnel != nullptr) {
    bool replaced = false;
    for (auto& t : tunnels) {
      if (t.transport == pendingTunnel->transport && t.name == pendingTunnel->name) {
        t = *pendingTunnel;
        replaced = true;
      }
    }
    // A pending tunnel missing from the stored records is added, whereas a pending server without
    // a stored twin is ignored.
    if (!replaced) tunnels.push_back(*pendingTunnel);
  }

  const std::string script = serverNFTScript(servers, tunnels);
  const std::string desiredHash = vpnFirewallHash(script);

  const bool sameRender = firewallApplied_ && firewallApplied_->desired_hash == desiredHash;
  // No table of the namespace changed since the read-back of that render.
  if (sameRender && firewallGeneration_ && generation() == firewallGeneration_) {
    // An empty set still matters: it retries the connections owed from an earlier call.
    dropClientConnections({});
    return;
  }

  std::string file = script;
  // The forward rules the kernel holds, when its table is the last one applied.
  std::optional<std::map<std::string, std::string>> before;
  // Read before the listing and again after it. Only equal values tie the listed text to a
  // generation; 7 before and 8 after leave none, so the next call lists again.
  const std::optional<uint32_t> listedAt = generation();
  auto listed = settings_.runner->Run(
      ctx, "nft", {"--stateless", "list", "table", kServerFirewallFamily, kServerFirewallTable});
  if (listed.ok()) {
    if (firewallApplied_ && firewallApplied_->readback_hash == vpnFirewallHash(listed.output)) {
      // The same render as last time and the kernel still holds what it read
      // back then: nothing to apply, and the legacy layout was cleared then.
      if (sameRender) {
        firewallGeneration_ = listedAt && generation() == listedAt ? listedAt : std::nullopt;
        dropClientConnections({});
        return;
      }
      // The kernel still holds the last apply, so forwardApplied_ describes it. Otherwise before
      // stays empty and every listed server counts as changed.
      before = forwardApplied_;
    }
    // Deletion and new table share one file, which nft applies as one transaction, so there is no
    // moment without the table.
    file = "delete table inet brenix_vpn\n" + script;
  } else {
    const std::string why = common::toLowerASCII(listed.output + " " + listed.error->text());
    // Only a missing table may be treated as a first apply. Another error, such as missing
    // permission, ends the call before anything is written.
    if (why.find("no such file") == std::string::npos) fail();
  }

  // Only a whole apply, read back and recorded, may be skipped next time.
  firewallApplied_.reset();
  firewallGeneration_.reset();
  const std::string dir = serverFirewallDir();
  const std::string path = common::joinPath({dir, kServerFirewallScript});
  try {
    common::makeDirs(dir, 0700);
    statefile::Bytes(path, file, 0600);
  } catch (const std::exception&) {
    fail();
  }
  if (!settings_.runner->Run(ctx, "nft", {"--check", "--file", path}).ok()) fail();
  if (!settings_.runner->Run(ctx, "nft", {"--file", path}).ok()) fail();

  // Sampled on both sides of the read-back, for the same reason as around the first listing.
  const std::optional<uint32_t> applied = generation();
  auto readback = settings_.runner->Run(
      ctx, "nft", {"--stateless", "list", "table", kServerFirewallFamily, kServerFirewallTable});
  if (!readback.ok() || readback.output.find("table inet brenix_vpn") == std::string::npos) fail();
  const std::optional<uint32_t> readAt = applied && generation() == applied ? applied : std::nullopt;

  VpnFirewallState state;
  state.desired_hash = desiredHash;
  state.readback_hash = vpnFirewallHash(readback.output);
  try {
    statefile::Write(common::joinPath({dir, kServerFirewallStateFile}), state);
  } catch (const std::exception&) {
    fail();
  }
  // The old iptables chains go only once the new table is loaded and verified, so the two layouts
  // overlap instead of leaving a gap.
  removeLegacyVPNFirewall(ctx);
  firewallApplied_ = state;
  firewallGeneration_ = readAt;
  dropChangedServersConnections(servers, before);
}

// Compares each server's forward rules with those in before and collects the client addresses of
// the servers that differ. Turning internet_access off on wg0 swaps its last rule from accept to
// drop, so wg0's clients are collected. A disabled server has empty rules, which makes switching
// it off a change too.
void VPNServers::dropChangedServersConnections(
    const std::vector<ServerRecord>& servers,
    const std::optional<std::map<std::string, std::string>>& before) {
  std::map<std::string, std::string> applied;
  std::set<common::Addr> sources;
  for (const auto& rec : servers) {
    const std::string key = rec.input.transport + "/" + rec.input.name;
    const std::string& rules = applied[key] = rec.enabled ? forwardRules(rec) : "";
    if (before) {
      auto was = before->find(key);
      if (was != before->end() && was->second == rules) continue;
    }
    // The rules were already noted in applied above, so forwardApplied_ is complete even when no
    // drop function is set.
    if (!settings_.dropConnections) continue;
    std::vector<ServerClientRecord> clients;
    // A client list that cannot be read names nobody to drop; the gateway
    // denies that server's clients meanwhile.
    common::bestEffort([&] { clients = serverClients(rec); });
    for (const auto& client : clients) {
      if (auto p = common::Prefix::parsePrefixOrAddr(client.address)) sources.insert(p->addr());
    }
  }
  forwardApplied_ = std::move(applied);
  dropClientConnections(std::move(sources));
}

void VPNServers::dropClientConnections(std::set<common::Addr> sources) {
  sources.merge(connectionsOwed_);
  // merge leaves behind the addresses that sources already had, so the set is cleared explicitly.
  // If the drop throws, the merged set is owed again.
  connectionsOwed_.clear();
  if (sources.empty() || !settings_.dropConnections) return;
  try {
    settings_.dropConnections(sources);
  } catch (const std::exception&) {
    connectionsOwed_ = std::move(sources);
  }
}

std::optional<uint32_t> VPNServers::generation() const {
  // No value means that the generation is unknown, and the caller then lists the table.
  return settings_.rulesetGeneration ? settings_.rulesetGeneration() : std::nullopt;
}

void VPNServers::removeLegacyVPNFirewall(const common::Context& ctx) {
  struct LegacyChain {
    std::vector<std::string> prefix;
    const char* parent;
    const char* chain;
  };
  static const LegacyChain kChains[] = {
      {{}, "INPUT", "BRENIX_VPN_IN"},
      {{}, "FORWARD", "BRENIX_VPN_FWD"},
      {{"-t", "nat"}, "POSTROUTING", "BRENIX_VPN_NAT"},
  };
  auto with = [](const std::vector<std::string>& prefix, std::initializer_list<std::string> rest) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), rest);
    return args;
  };
  // iptables deletes a chain only when no jump leads to it and it is empty, hence jumps, flush,
  // delete. Failures are ignored: an absent chain costs one failed command of each sort.
  for (const auto& c : kChains) {
    // One jump goes per deletion; a bound keeps a misbehaving tool from looping.
    for (int i = 0; i < 64; ++i) {
      if (!settings_.runner->Run(ctx, "iptables-legacy", with(c.prefix, {"-D", c.parent, "-j", c.chain}))
               .ok()) {
        break;
      }
    }
    settings_.runner->Run(ctx, "iptables-legacy", with(c.prefix, {"-F", c.chain}));
    settings_.runner->Run(ctx, "iptables-legacy", with(c.prefix, {"-X", c.chain}));
  }
}

std::string VPNServers::serverFirewallNotice() const {
  if (settings_.serverFirewallEnabled) return "";
  std::string why =
      settings_.serverFirewallOffReason.empty() ? "it is switched off" : settings_.serverFirewallOffReason;
  return "vpn server firewall disabled: " + why + "; the brenix_vpn table is neither rendered nor applied";
}

void VPNServers::LogServerFirewallSwitch(const ManagerGuard&) {
  if (firewallLogged_) return;
  // Set even when there is no notice, so a later call stays silent whatever the switch says by
  // then.
  firewallLogged_ = true;
  std::string note = serverFirewallNotice();
  if (!note.empty()) common::logLine(note);
}

}  // namespace vpn
