#include "vpngateway/reconcile/firewall.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/dirs.h"
#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpngateway/codes.h"
#include "vpngateway/reconcile/firewall_health.h"

namespace vpngateway {

using common::Addr;
using common::Error;
using common::Prefix;

namespace {

// Names reach the text only after the name pattern has passed, so the
// escapes are never needed; they keep the quoting sound all the same.
std::string nftString(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string deviceSet(const std::vector<std::string>& devices) {
  std::string out = "{ ";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ", ";
    out += nftString(devices[i]);
  }
  return out + " }";
}

// The values as set elements: "a, b, c".
template <class Value> std::string listOf(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    if (!out.empty()) out += ", ";
    out += v.toString();
  }
  return out;
}

// One value as it stands, several as an anonymous set.
template <class Value> std::string valueSet(const std::vector<Value>& values) {
  if (values.size() == 1) return values[0].toString();
  return "{ " + listOf(values) + " }";
}

// IPv6 entries write nothing: the rules match IPv4 clients only.
std::vector<Prefix> ipv4(const PrefixSet& set) {
  std::vector<Prefix> out;
  for (const Prefix& p : set) {
    if (p.addr().is4()) out.push_back(p);
  }
  return out;
}

// Values keyed by something, in the order the keys were first met. A value
// stays where it is while others are added.
template <class Key, class Value> class FirstMet {
 public:
  Value& operator[](const Key& key) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (added) entries_.push_back({key, Value{}});
    return entries_[it->second].second;
  }
  const std::deque<std::pair<Key, Value>>& entries() const { return entries_; }

 private:
  std::map<Key, size_t> index_;
  std::deque<std::pair<Key, Value>> entries_;
};

// Clients by the list of prefixes they may reach, lists in the order first met.
using Destinations = FirstMet<std::vector<Prefix>, std::vector<Addr>>;

// One server's share of the table. The clients of a server fold into rules
// matching a set of clients, or a set of client . prefix pairs: a rule of a
// client only matches that client's address, and every drop kind comes
// before every accept, as each client's drops came before its accepts.
// Rules of different servers never meet with different verdicts: each
// names its server as in- or out-interface and no egress device is a server.
struct ServerRules {
  FirstMet<std::vector<Prefix>, std::vector<Addr>> deny;   // prefixes -> clients
  FirstMet<std::vector<Prefix>, std::vector<Addr>> peers;  // prefixes -> clients
  FirstMet<std::string, std::vector<Addr>> services;       // rule tail -> clients
  Destinations inputNetworks;
  FirstMet<std::string, Destinations> forward;  // devices -> destinations
  FirstMet<std::string, Destinations> nat;      // devices -> destinations
};

// From this many clients on, a list of clients is a named set, and clients
// sharing one list of prefixes are matched as client set x prefix set rather
// than as client . prefix pairs. nft and the kernel pay for every pair of an
// interval concatenation (about 40k pairs cost seconds per nft run), while a
// rule with two plain sets costs about as much as a few dozen pairs.
constexpr size_t kSharedByClients = 16;

// How a rule matches clients to what they may reach: `out` with the client
// as source, `back` with the client as destination.
struct PairMatch {
  std::string out;
  std::string back;
};

class Renderer {
 public:
  explicit Renderer(const std::vector<std::string>& serverNames) {
    for (const std::string& name : serverNames) {
      if (!common::matchesNamePattern(name) || !servers_.insert(name).second) {
        throw Error(kInvalidServer);
      }
    }
  }

  // Clients of one server mostly share their rules: a client whose rules
  // are those of the one added before it joins the same lists of clients.
  void add(const BoundPolicy& policy) {
    const Addr source = checkPolicy(policy);
    if (last_ == nullptr || !sameRules(*last_, policy)) lastLists_ = clientLists(policy);
    for (std::vector<Addr>* clients : lastLists_) clients->push_back(source);
    last_ = &policy;
  }

  std::string finish() {
    Buffers out;
    for (const auto& [name, rules] : rules_) writeServer(out, nftString(name), rules);
    if (elements_ > kMaxClientFirewallElements) throw Error(kFirewallTooLarge);
    for (const std::string& name : servers_) {  // bytewise ascending
      out.input += "  iifname " + nftString(name) + " counter drop\n";
      out.forward += "  iifname " + nftString(name) + " counter drop\n";
      out.forward += "  oifname " + nftString(name) + " counter drop\n";
    }
    std::string text = "table inet brenix_corporate {\n";
    text += sets_;
    text += " chain input { ";
    text += kInputChainHeader;
    text += out.input;
    text += " }\n chain forward { type filter hook forward priority -40; policy accept;\n";
    text += out.forward;
    text += " }\n chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n";
    text += out.postrouting;
    text += " }\n}\n";
    return text;
  }

 private:
  // The lists of clients that a client with this policy joins, one per
  // rule; checks what the policy brings beyond its source.
  std::vector<std::vector<Addr>*> clientLists(const BoundPolicy& policy) {
    const bool noEgress = policy.Egress && policy.Egress->empty();
    if (policy.Egress) {
      for (const std::string& device : *policy.Egress) {
        if (!common::matchesNamePattern(device) || servers_.count(device)) {
          throw Error(kInvalidUplink);
        }
      }
    }
    // A system path with no device to leave by: nothing is forwarded.
    const std::vector<Prefix> forward = noEgress ? std::vector<Prefix>{} : ipv4(policy.Plan.forward);
    const std::vector<Prefix> nat = noEgress ? std::vector<Prefix>{} : ipv4(policy.Plan.nat);
    const std::string devices = policy.Egress ? deviceSet(*policy.Egress) : nftString(policy.Uplink);
    ServerRules& rules = rules_[policy.Server];

    std::vector<std::vector<Addr>*> lists = {&rules.deny[ipv4(policy.Plan.deny)]};
    for (const InputService& service : policy.Plan.input_services) {
      if (service.protocol == "tcp" || service.protocol == "udp") {
        lists.push_back(&rules.services[service.protocol + " dport " + std::to_string(service.port)]);
      } else if (service.protocol == "icmp") {
        lists.push_back(&rules.services["ip protocol icmp"]);
      } else if (service.protocol == "icmpv6") {
        // The table matches IPv4 clients only.
      } else if (service.protocol == "networks") {
        lists.push_back(&rules.inputNetworks[forward]);
      } else {
        throw Error(kInvalidPolicy);
      }
    }
    lists.push_back(&rules.peers[ipv4(policy.Plan.peer_networks)]);
    lists.push_back(&rules.forward[devices][forward]);
    if (!noEgress && !policy.Plan.nat.empty() && policy.Plan.uplink != policy.Uplink) {
      throw Error(kInvalidUplink);
    }
    lists.push_back(&rules.nat[devices][nat]);
    return lists;
  }

  // Everything of a policy that its rules are made of, but its source.
  static bool sameRules(const BoundPolicy& a, const BoundPolicy& b) {
    return a.Server == b.Server && a.Uplink == b.Uplink && a.Egress == b.Egress &&
           a.Plan.uplink == b.Plan.uplink && a.Plan.deny == b.Plan.deny &&
           a.Plan.input_services == b.Plan.input_services && a.Plan.peer_networks == b.Plan.peer_networks &&
           a.Plan.forward == b.Plan.forward && a.Plan.nat == b.Plan.nat;
  }

  struct Buffers {
    std::string input;
    std::string forward;
    std::string postrouting;
  };

  void writeServer(Buffers& out, const std::string& server, const ServerRules& rules) {
    const std::string in = "  iifname " + server;
    const std::string toClient = "  oifname " + server;
    for (const auto& [prefixes, clients] : rules.deny.entries()) {
      if (prefixes.empty()) continue;
      const std::string to = " ip daddr " + valueSet(prefixes);
      const std::string from = " ip saddr " + valueSet(prefixes);
      out.input += in + " ip saddr " + clientSet(clients) + to + " counter drop\n";
      out.forward += in + " ip saddr " + clientSet(clients) + to + " counter drop\n";
      out.forward += toClient + " ip daddr " + clientSet(clients) + from + " counter drop\n";
    }
    for (const auto& [tail, clients] : rules.services.entries()) {
      out.input += in + " ip saddr " + clientSet(clients) + " " + tail + " counter accept\n";
    }
    for (const PairMatch& m : pairMatches(rules.inputNetworks)) {
      out.input += in + " " + m.out + " counter accept\n";
    }
    for (const auto& [prefixes, clients] : rules.peers.entries()) {
      if (prefixes.empty()) continue;
      out.forward +=
          in + " ip saddr " + clientSet(clients) + " ip daddr " + valueSet(prefixes) + " counter drop\n";
    }
    for (const auto& [devices, destinations] : rules.forward.entries()) {
      for (const PairMatch& m : pairMatches(destinations)) {
        out.forward += in + " oifname " + devices + " " + m.out + " counter accept\n";
        out.forward += toClient + " iifname " + devices + " " + m.back +
                       " ct state established,related counter accept\n";
      }
    }
    for (const auto& [devices, destinations] : rules.nat.entries()) {
      for (const PairMatch& m : pairMatches(destinations)) {
        out.postrouting += in + " oifname " + devices + " " + m.out + " counter masquerade\n";
      }
    }
  }

  // The matches for these clients and prefixes: one per list of prefixes
  // shared by many clients, and for the rest one set of client . network
  // pairs per prefix length, matched against the destination masked to that
  // length. Plain pairs, unlike interval pairs, cost nft and the kernel
  // little per element; the same pairs match whichever way they are written.
  std::vector<PairMatch> pairMatches(const Destinations& destinations) {
    std::vector<PairMatch> matches;
    std::map<int, std::string> pairsByLength;  // ascending lengths
    for (const auto& [prefixes, clients] : destinations.entries()) {
      if (prefixes.empty()) continue;
      if (clients.size() >= kSharedByClients) {
        const std::string from = clientSet(clients);
        const std::string to = "@" + declare("nets_", "ipv4_addr; flags interval", listOf(prefixes));
        matches.push_back({"ip saddr " + from + " ip daddr " + to, "ip daddr " + from + " ip saddr " + to});
        continue;
      }
      // The list's networks once each (a list may name one twice), as
      // " . address" texts by length; each client of the list gets them all.
      std::vector<Prefix> networks;
      for (const Prefix& p : prefixes) networks.push_back(p.masked());
      std::sort(networks.begin(), networks.end());
      networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
      std::vector<std::pair<std::string*, std::string>> tails;
      for (const Prefix& n : networks)
        tails.emplace_back(&pairsByLength[n.bits()], " . " + n.addr().toString());
      for (const Addr& client : clients) {
        const std::string address = client.toString();
        for (const auto& [pairs, tail] : tails) {
          if (!pairs->empty()) pairs->append(", ");
          pairs->append(address);
          pairs->append(tail);
        }
      }
    }
    for (const auto& [length, pairs] : pairsByLength) {
      const std::string set = "@" + declare("dst_", "ipv4_addr . ipv4_addr", pairs);
      const std::string mask =
          length == 32 ? ""
                       : " & " + Addr::v4FromUint(length == 0 ? 0 : ~uint32_t{0} << (32 - length)).toString();
      matches.push_back({"ip saddr . ip daddr" + mask + " " + set, "ip daddr . ip saddr" + mask + " " + set});
    }
    return matches;
  }

  // A few clients as they stand, many as a named set that every rule with
  // the same clients shares; its elements are written once per render.
  std::string clientSet(const std::vector<Addr>& clients) {
    if (clients.size() < kSharedByClients) return valueSet(clients);
    auto it = clientSets_.find(clients);
    if (it == clientSets_.end()) {
      it = clientSets_.emplace(clients, "@" + declare("clients_", "ipv4_addr", listOf(clients))).first;
    }
    return it->second;
  }

  // The name of the set of this kind with these elements, declared on first
  // use; equal contents share one set.
  std::string declare(const std::string& kind, const std::string& type, const std::string& elements) {
    size_t& count = setCounts_[kind];
    auto [it, added] = setNames_.emplace(std::make_pair(kind, elements), kind + std::to_string(count));
    if (added) {
      ++count;
      elements_ += 1 + static_cast<size_t>(std::count(elements.begin(), elements.end(), ','));
      sets_ += " set " + it->second + " { type " + type + "; elements = { " + elements + " } }\n";
    }
    return it->second;
  }

  Addr checkPolicy(const BoundPolicy& policy) {
    if (!servers_.count(policy.Server) || !isDeviceName(policy.Uplink) ||
        (!policy.Egress && servers_.count(policy.Uplink)) || policy.Plan.sources.size() != 1 ||
        !policy.Plan.sources[0].is4() || !clients_[policy.Server].insert(policy.Plan.sources[0]).second) {
      throw Error(kInvalidPolicy);
    }
    return policy.Plan.sources[0];
  }

  // Thousands of clients name the same few uplinks: each name is matched
  // against the pattern once per render.
  bool isDeviceName(const std::string& name) {
    if (deviceNames_.contains(name)) return true;
    if (!common::matchesNamePattern(name)) return false;
    deviceNames_.insert(name);
    return true;
  }

  std::set<std::string> servers_;
  const BoundPolicy* last_ = nullptr;              // the policy added last
  std::vector<std::vector<Addr>*> lastLists_;      // the lists its client joined
  std::map<std::string, std::set<Addr>> clients_;  // server -> its clients' sources
  std::set<std::string> deviceNames_;              // uplink names that matched the pattern
  std::map<std::string, ServerRules> rules_;
  std::map<std::pair<std::string, std::string>, std::string> setNames_;  // kind, elements -> name
  std::map<std::string, size_t> setCounts_;                              // kind -> sets declared
  std::map<std::vector<Addr>, std::string> clientSets_;                  // clients -> "@name"
  std::string sets_;
  size_t elements_ = 0;  // of every set declared
};

}  // namespace

std::string RenderClientFirewall(const std::vector<std::string>& serverNames,
                                 const std::vector<BoundPolicy>& policies) {
  Renderer renderer(serverNames);
  for (const BoundPolicy& policy : policies) renderer.add(policy);
  return renderer.finish();
}

std::string withListenPortDrops(const std::string& text, const std::vector<ListenPort>& listeners) {
  std::string lines;
  for (const ListenPort& l : listeners) {
    const std::string port = std::to_string(l.port);
    lines += "  meta nfproto ipv6 udp dport " + port + " counter drop\n";
    if (l.address.empty() || l.address == "0.0.0.0") continue;
    std::optional<Addr> addr = Addr::parse(l.address);
    if (!addr || !addr->is4()) throw Error(kInvalidServer);
    lines += "  ip daddr != " + addr->toString() + " udp dport " + port + " counter drop\n";
  }
  size_t at = text.find(kInputChainHeader);
  if (at == std::string::npos) return text;
  std::string out = text;
  out.insert(at + kInputChainHeader.size(), lines);
  return out;
}

ClientFirewall::ClientFirewall(common::CommandRunner& runner, std::string runDir, Log log)
    : runner_(runner),
      runDir_(std::move(runDir)),
      log_(std::move(log)),
      readBack_(
          [](const common::Context& ctx) { return readKernelTableFingerprint(ctx, kClientFirewallTable); }) {}

std::string ClientFirewall::policyFile() const { return common::joinPath({runDir_, "policy.nft"}); }

void ClientFirewall::log(std::string_view message) const {
  if (log_) {
    log_(message);
  } else {
    common::logLine(message);
  }
}

std::optional<uint32_t> ClientFirewall::generation() const {
  return generation_ ? generation_() : std::nullopt;
}

std::string ClientFirewall::readBack(const common::Context& ctx) {
  readBackGeneration_.reset();
  const std::optional<uint32_t> before = generation();
  std::string fingerprint = readBack_(ctx);
  if (before && generation() == before) readBackGeneration_ = before;
  return fingerprint;
}

bool ClientFirewall::stillInForce(const common::Context& ctx) {
  if (readBackGeneration_ && generation() == readBackGeneration_) return true;
  std::string current;
  // Unreadable counts as changed: apply again.
  common::bestEffort([&] { current = readBack(ctx); });
  if (!current.empty() && current == firewallFingerprint_) return true;
  log("corporate firewall drift detected; restoring owned rules");
  return false;
}

void ClientFirewall::firewall(const common::Context& ctx, const std::string& text) {
  if (text == lastFirewall_ && stillInForce(ctx)) return;
  apply(ctx, text);
}

namespace {

constexpr auto kGuardProofLimit = std::chrono::seconds(1);

// nft names the place of what it refused ("FILE:LINE:COL: Error: ...") and
// exits 1; the transaction is then aborted whole. Anything else (killed at
// the deadline, no start) leaves open whether it committed.
bool refusedByNft(const common::Context& ctx, const common::CommandResult& result) {
  return !ctx.done() && result.exitCode > 0 && result.output.find("Error:") != std::string::npos;
}

}  // namespace

void ClientFirewall::apply(const common::Context& ctx, const std::string& text) {
  common::makeDirs(runDir_, 0700);
  const std::string file = policyFile();
  // Creating and deleting the table first makes the one transaction replace
  // whatever table of that name exists, or none.
  statefile::Bytes(file, "add table inet brenix_corporate\ndelete table inet brenix_corporate\n" + text,
                   0600);
  // One run: nft checks the whole file before its one commit, so a check
  // of its own beforehand would only double the cost.
  std::optional<common::CommandResult> loaded;
  // A runner that cannot even spawn: nothing was loaded.
  common::bestEffort([&] { loaded = runner_.Run(ctx, "nft", {"--file", file}); });
  if (!loaded || !loaded->ok()) {
    if (loaded && refusedByNft(ctx, *loaded)) throw Error(kFirewallCheckFailed);
    // What the kernel holds is unknown until the next read-back.
    lastFirewall_.clear();
    readBackGeneration_.reset();
    throw Error(kFirewallApplyFailed);
  }
  std::string fingerprint;
  try {
    fingerprint = readBack(ctx);
  } catch (const std::exception&) {
    lastFirewall_.clear();
    throw Error(kFirewallReadbackFailed);
  }
  firewallFingerprint_ = std::move(fingerprint);
  ++firewallGeneration_;
  lastFirewall_ = text;
}

void ClientFirewall::Guard(const common::Context& ctx, const std::vector<std::string>& serverIds) {
  const std::string text = RenderClientFirewall(serverIds, {});
  // Proving the guard still stands may take a part of the guard's time, never all of it.
  if (text == lastFirewall_ && stillInForce(ctx.withTimeout(kGuardProofLimit))) return;
  apply(ctx, text);
}

void ClientFirewall::guardAfterFailure(const common::Context&, const std::vector<std::string>& serverIds) {
  // The guard must run even when the failed step used up the caller's time.
  common::Context own = common::Context::background().withTimeout(std::chrono::seconds(3));
  try {
    Guard(own, serverIds);
  } catch (const std::exception& e) {
    log(std::string("corporate safety guard failed: ") + e.what());
  }
}

}  // namespace vpngateway
