#include "vpngateway/reconcile/firewall.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/tree.h"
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
std::vector<Prefix> ipv4(const policy::PrefixSet& set) {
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

// From this many clients on, a list of clients in a rule is a named set.
constexpr size_t kSharedByClients = 16;

// What a rule costs nft and the kernel, in set elements: a rule with two
// plain sets costs about as much as a few dozen client . network pairs.
constexpr size_t kRuleElements = 48;

// A list of c clients sharing p networks costs c * p client . network
// pairs, or c + p elements and a rule as client set x network set; it is
// written in its smaller form and counted at it. Both forms shrink with
// every client that leaves, so removing a client never grows the count.
constexpr size_t pairCost(size_t clients, size_t networks) { return clients * networks; }
constexpr size_t sharedCost(size_t clients, size_t networks) { return clients + networks + kRuleElements; }
constexpr bool sharedIsSmaller(size_t clients, size_t networks) {
  return sharedCost(clients, networks) < pairCost(clients, networks);
}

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
  void add(const policy::BoundPolicy& policy) {
    const Addr source = checkPolicy(policy);
    if (last_ == nullptr || !sameRules(*last_, policy)) lastLists_ = clientLists(policy);
    for (std::vector<Addr>* clients : lastLists_) clients->push_back(source);
    last_ = &policy;
  }

  ClientFirewallRender finish() {
    Buffers out;
    for (const auto& [name, rules] : rules_) writeServer(out, nftString(name), rules);
    for (const std::string& name : servers_) {  // bytewise ascending
      out.input += "  iifname " + nftString(name) + " counter drop\n";
      out.forward += "  iifname " + nftString(name) + " counter drop\n";
      out.forward += "  oifname " + nftString(name) + " counter drop\n";
    }
    std::string text = std::string("table inet ") + kClientFirewallTable + " {\n";
    text += sets_;
    text += " chain input { ";
    text += kInputChainHeader;
    text += out.input;
    text += " }\n chain forward { type filter hook forward priority -40; policy accept;\n";
    text += out.forward;
    text += " }\n chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n";
    text += out.postrouting;
    text += " }\n}\n";
    return {std::move(text), elements_};
  }

 private:
  // The lists of clients that a client with this policy joins, one per
  // rule; checks what the policy brings beyond its source.
  std::vector<std::vector<Addr>*> clientLists(const policy::BoundPolicy& policy) {
    const bool noEgress = policy.egress && policy.egress->empty();
    if (policy.egress) {
      for (const std::string& device : *policy.egress) {
        if (!common::matchesNamePattern(device) || servers_.count(device)) {
          throw Error(kInvalidUplink);
        }
      }
    }
    // A system path with no device to leave by: nothing is forwarded.
    const std::vector<Prefix> forward = noEgress ? std::vector<Prefix>{} : ipv4(policy.plan.forward);
    const std::vector<Prefix> nat = noEgress ? std::vector<Prefix>{} : ipv4(policy.plan.nat);
    const std::string devices = policy.egress ? deviceSet(*policy.egress) : nftString(policy.uplink);
    ServerRules& rules = rules_[policy.server];

    std::vector<std::vector<Addr>*> lists = {&rules.deny[ipv4(policy.plan.deny)]};
    for (const policy::InputService& service : policy.plan.input_services) {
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
    lists.push_back(&rules.peers[ipv4(policy.plan.peer_networks)]);
    lists.push_back(&rules.forward[devices][forward]);
    if (!noEgress && !policy.plan.nat.empty() && policy.plan.uplink != policy.uplink) {
      throw Error(kInvalidUplink);
    }
    lists.push_back(&rules.nat[devices][nat]);
    return lists;
  }

  // Everything of a policy that its rules are made of, but its source.
  static bool sameRules(const policy::BoundPolicy& a, const policy::BoundPolicy& b) {
    return a.server == b.server && a.uplink == b.uplink && a.egress == b.egress &&
           a.plan.uplink == b.plan.uplink && a.plan.deny == b.plan.deny &&
           a.plan.input_services == b.plan.input_services && a.plan.peer_networks == b.plan.peer_networks &&
           a.plan.forward == b.plan.forward && a.plan.nat == b.plan.nat;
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
      out.input += in + " ip saddr " + chargedClientSet(clients) + to + " counter drop\n";
      out.forward += in + " ip saddr " + chargedClientSet(clients) + to + " counter drop\n";
      out.forward += toClient + " ip daddr " + chargedClientSet(clients) + from + " counter drop\n";
    }
    for (const auto& [tail, clients] : rules.services.entries()) {
      out.input += in + " ip saddr " + chargedClientSet(clients) + " " + tail + " counter accept\n";
    }
    for (const PairMatch& m : matchesOf(rules.inputNetworks)) {
      out.input += in + " " + m.out + " counter accept\n";
    }
    for (const auto& [prefixes, clients] : rules.peers.entries()) {
      if (prefixes.empty()) continue;
      out.forward += in + " ip saddr " + chargedClientSet(clients) + " ip daddr " + valueSet(prefixes) +
                     " counter drop\n";
    }
    for (const auto& [devices, destinations] : rules.forward.entries()) {
      for (const PairMatch& m : matchesOf(destinations)) {
        out.forward += in + " oifname " + devices + " " + m.out + " counter accept\n";
        out.forward += toClient + " iifname " + devices + " " + m.back +
                       " ct state established,related counter accept\n";
      }
    }
    for (const auto& [devices, destinations] : rules.nat.entries()) {
      for (const PairMatch& m : matchesOf(destinations)) {
        out.postrouting += in + " oifname " + devices + " " + m.out + " counter masquerade\n";
      }
    }
  }

  // A client's NAT mostly holds what it may forward: equal destinations,
  // whichever rule or server they are for, give equal matches, and a second
  // making of them would neither declare a set nor charge a list anew.
  const std::vector<PairMatch>& matchesOf(const Destinations& destinations) {
    for (const auto& [seen, matches] : matched_) {
      if (seen->entries() == destinations.entries()) return matches;
    }
    return matched_.emplace_back(&destinations, pairMatches(destinations)).second;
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
      // The list's networks once each (a list may name one twice).
      std::vector<Prefix> networks;
      for (const Prefix& p : prefixes) networks.push_back(p.masked());
      std::sort(networks.begin(), networks.end());
      networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
      const bool shared = sharedIsSmaller(clients.size(), networks.size());
      chargeList(clients, networks, shared);
      if (shared) {
        const std::string from = clientSet(clients);
        const std::string to = "@" + declare("nets_", "ipv4_addr; flags interval", listOf(prefixes));
        matches.push_back({"ip saddr " + from + " ip daddr " + to, "ip daddr " + from + " ip saddr " + to});
        continue;
      }
      // As " . address" texts by length; each client of the list gets them all.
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

  // A list of clients and networks counts once, however many rules match
  // it, at the form it is written in.
  void chargeList(const std::vector<Addr>& clients, const std::vector<Prefix>& networks, bool shared) {
    if (!chargedLists_.emplace(clients, networks).second) return;
    elements_ +=
        shared ? sharedCost(clients.size(), networks.size()) : pairCost(clients.size(), networks.size());
  }

  // The clients of a rule of their own (a deny, a service, the peer
  // networks): a named set counts its elements once.
  std::string chargedClientSet(const std::vector<Addr>& clients) {
    if (clients.size() >= kSharedByClients && chargedClientSets_.insert(clients).second) {
      elements_ += clients.size();
    }
    return clientSet(clients);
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
      sets_ += " set " + it->second + " { type " + type + "; elements = { " + elements + " } }\n";
    }
    return it->second;
  }

  Addr checkPolicy(const policy::BoundPolicy& policy) {
    if (!servers_.count(policy.server) || !isDeviceName(policy.uplink) ||
        (!policy.egress && servers_.count(policy.uplink)) || policy.plan.sources.size() != 1 ||
        !policy.plan.sources[0].is4() || !clients_[policy.server].insert(policy.plan.sources[0]).second) {
      throw Error(kInvalidPolicy);
    }
    return policy.plan.sources[0];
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
  const policy::BoundPolicy* last_ = nullptr;      // the policy added last
  std::vector<std::vector<Addr>*> lastLists_;      // the lists its client joined
  std::map<std::string, std::set<Addr>> clients_;  // server -> its clients' sources
  std::set<std::string> deviceNames_;              // uplink names that matched the pattern
  std::map<std::string, ServerRules> rules_;
  std::map<std::pair<std::string, std::string>, std::string> setNames_;  // kind, elements -> name
  std::map<std::string, size_t> setCounts_;                              // kind -> sets declared
  std::map<std::vector<Addr>, std::string> clientSets_;                  // clients -> "@name"
  std::string sets_;
  std::set<std::pair<std::vector<Addr>, std::vector<Prefix>>> chargedLists_;
  std::set<std::vector<Addr>> chargedClientSets_;
  // The matches made so far, by the destinations they were made for.
  std::deque<std::pair<const Destinations*, std::vector<PairMatch>>> matched_;
  size_t elements_ = 0;  // what the table costs, in set elements
};

}  // namespace

ClientFirewallRender renderClientFirewallCounted(const std::vector<std::string>& serverNames,
                                                 const std::vector<policy::BoundPolicy>& policies) {
  Renderer renderer(serverNames);
  for (const policy::BoundPolicy& policy : policies) renderer.add(policy);
  return renderer.finish();
}

std::string RenderClientFirewall(const std::vector<std::string>& serverNames,
                                 const std::vector<policy::BoundPolicy>& policies, size_t limit) {
  ClientFirewallRender rendered = renderClientFirewallCounted(serverNames, policies);
  if (rendered.elements > limit) throw Error(kFirewallTooLarge);
  return std::move(rendered.text);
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
    : runner_(runner), runDir_(std::move(runDir)), log_(std::move(log)) {}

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
  reading_.reset();
  const std::optional<uint32_t> before = generation();
  std::optional<TableReading> reading;
  std::string fingerprint;
  if (!readBack_) {
    reading = readKernelTable(ctx, kClientFirewallTable);
    fingerprint = reading->fingerprint();
  } else {
    fingerprint = readBack_(ctx);
  }
  if (before && generation() == before) {
    readBackGeneration_ = before;
    reading_ = std::move(reading);
  }
  return fingerprint;
}

bool ClientFirewall::stillInForce(const common::Context& ctx) {
  if (readBackGeneration_ && generation() == readBackGeneration_) return true;
  std::string current;
  // Unreadable counts as changed: apply again.
  common::bestEffort([&] { current = readBack(ctx); });
  if (!current.empty() && current == firewallFingerprint_) return true;
  // What was read is not the table in force: it must not stand for it.
  readBackGeneration_.reset();
  reading_.reset();
  log("corporate firewall drift detected; restoring owned rules");
  return false;
}

namespace {

constexpr auto kGuardProofLimit = std::chrono::seconds(1);
// What a whole-table load needs at least, and per MB of text beyond: nft
// took up to 22 s for 3.2 MB on a machine at load 45.
constexpr auto kLoadBase = std::chrono::seconds(2);
constexpr auto kLoadPerMB = std::chrono::seconds(10);
// Reading the table back after a load that ended without a word.
constexpr auto kSettleReadBack = std::chrono::seconds(5);

// A whole table gets the time its size needs, or what is left of ctx when
// that is more; a load is never cut short by a pass that was nearly spent.
common::Context loadContext(const common::Context& ctx, size_t textBytes) {
  if (!ctx.deadline()) return common::Context::background();
  const common::Context::Clock::duration need = kLoadBase + kLoadPerMB * textBytes / (1024 * 1024);
  return common::Context::background().withTimeout(std::max(need, ctx.remaining()));
}

// nft names the place of what it refused ("FILE:LINE:COL: Error: ...") and
// exits 1; the transaction is then aborted whole. Anything else (killed at
// the deadline, no start) leaves open whether it committed.
bool refusedByNft(const common::Context& ctx, const common::CommandResult& result) {
  return !ctx.done() && result.exitCode > 0 && result.output.find("Error:") != std::string::npos;
}

bool covers(std::vector<std::string> covered, std::vector<std::string> servers) {
  std::sort(covered.begin(), covered.end());
  std::sort(servers.begin(), servers.end());
  return std::includes(covered.begin(), covered.end(), servers.begin(), servers.end());
}

// One set of a rendered text: " set NAME { type ...; elements = { E, E } }".
struct SetLine {
  std::string_view name;
  std::string_view elements;
};

// The text with every set's elements cut out, and the sets in order;
// nothing when a set line is not in the renderer's form.
std::optional<std::pair<std::string, std::vector<SetLine>>> splitSets(std::string_view text) {
  constexpr std::string_view kSet = " set ", kElements = "elements = { ", kEnd = " } }";
  std::string skeleton;
  std::vector<SetLine> sets;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (line.substr(0, kSet.size()) != kSet) {
      skeleton += line;
      continue;
    }
    const size_t at = line.find(kElements);
    const size_t end = line.rfind(kEnd);
    if (at == std::string_view::npos || end == std::string_view::npos || end < at) return std::nullopt;
    const std::string_view name = line.substr(kSet.size(), line.find(' ', kSet.size()) - kSet.size());
    sets.push_back({name, line.substr(at + kElements.size(), end - at - kElements.size())});
    skeleton += line.substr(0, at + kElements.size());
    skeleton += line.substr(end);
  }
  return std::make_pair(std::move(skeleton), std::move(sets));
}

std::vector<std::string_view> sortedElements(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t comma = list.find(", ");
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void appendCommand(std::string& out, std::string_view verb, std::string_view set,
                   const std::vector<std::string>& elements) {
  if (elements.empty()) return;
  out += verb;
  out += " element inet ";
  out += kClientFirewallTable;
  out += ' ';
  out += set;
  out += " { ";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += elements[i];
  }
  out += " }\n";
}

// The changes as nft commands: every delete, then every add.
std::string elementCommands(const std::vector<SetElementChange>& changes) {
  std::string deletes, adds;
  for (const SetElementChange& change : changes) {
    appendCommand(deletes, "delete", change.set, change.removed);
    appendCommand(adds, "add", change.set, change.added);
  }
  return deletes + adds;
}

}  // namespace

std::optional<std::vector<SetElementChange>> elementChangeSets(std::string_view from, std::string_view to) {
  auto before = splitSets(from);
  auto after = splitSets(to);
  if (!before || !after || before->first != after->first || before->second.size() != after->second.size()) {
    return std::nullopt;
  }
  std::vector<SetElementChange> changes;
  for (size_t i = 0; i < before->second.size(); ++i) {
    const SetLine& old = before->second[i];
    const SetLine& now = after->second[i];
    if (old.name != now.name) return std::nullopt;
    if (old.elements == now.elements) continue;
    const std::vector<std::string_view> was = sortedElements(old.elements), is = sortedElements(now.elements);
    std::vector<std::string_view> gone, added;
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(gone));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(added));
    SetElementChange change;
    change.set = std::string(now.name);
    change.removed.assign(gone.begin(), gone.end());
    change.added.assign(added.begin(), added.end());
    if (!change.removed.empty() || !change.added.empty()) changes.push_back(std::move(change));
  }
  return changes;
}

std::optional<std::string> elementChanges(std::string_view from, std::string_view to) {
  std::optional<std::vector<SetElementChange>> changes = elementChangeSets(from, to);
  if (!changes) return std::nullopt;
  return elementCommands(*changes);
}

void ClientFirewall::firewall(const common::Context& ctx, const std::string& text,
                              std::vector<std::string> servers) {
  if (text == lastFirewall_) {
    if (stillInForce(ctx)) return;
  } else if (!lastFirewall_.empty()) {
    // Worth it only while it is well below the whole table.
    std::optional<std::vector<SetElementChange>> changes = elementChangeSets(lastFirewall_, text);
    const std::string change = changes ? elementCommands(*changes) : std::string();
    if (changes && change.size() < text.size() / 2 && stillInForce(ctx) &&
        applyChange(ctx, text, change, std::move(*changes), servers)) {
      return;
    }
  }
  apply(ctx, text, std::move(servers));
}

void ClientFirewall::keepOrGuard(const common::Context& ctx, const std::vector<std::string>& serverIds) {
  if (!lastFirewall_.empty() && covers(lastServers_, serverIds) && stillInForce(ctx)) return;
  Guard(ctx, serverIds);
}

std::string ClientFirewall::changeFile() const { return common::joinPath({runDir_, "policy-change.nft"}); }

void ClientFirewall::applied(std::string fingerprint, const std::string& text,
                             std::vector<std::string>& servers) {
  firewallFingerprint_ = std::move(fingerprint);
  ++firewallGeneration_;
  lastFirewall_ = text;
  lastServers_ = std::move(servers);
}

void ClientFirewall::writePolicyFile(const std::string& text) {
  common::makeDirs(runDir_, 0700);
  // Creating and deleting the table first makes the one transaction replace
  // whatever table of that name exists, or none.
  statefile::Bytes(policyFile(),
                   std::string("add table inet ") + kClientFirewallTable + "\ndelete table inet " +
                       kClientFirewallTable + "\n" + text,
                   0600);
}

std::optional<ElementChangeProof> ClientFirewall::proofBeforeLoad(const common::Context& ctx,
                                                                  std::vector<SetElementChange> changes) {
  if (!reading_ || !readBackGeneration_ || generation() != readBackGeneration_ ||
      reading_->fingerprint() != firewallFingerprint_) {
    return std::nullopt;
  }
  std::optional<ElementChangeProof> proof;
  common::bestEffort(
      [&] { proof = ElementChangeProof::prepare(ctx, kClientFirewallTable, *reading_, std::move(changes)); });
  // The elements read are those of the reading only while nothing committed.
  if (generation() != readBackGeneration_) return std::nullopt;
  return proof;
}

bool ClientFirewall::provedByElements(const common::Context& ctx, const ElementChangeProof& proof,
                                      std::optional<uint32_t> before, const std::string& text,
                                      std::vector<std::string>& servers) {
  const std::optional<uint32_t> after = generation();
  // Exactly one commit since the reading, and it was the load's: every
  // other part of the table is as the reading found it.
  if (!before || before != readBackGeneration_ || !after || *after != *before + 1) return false;
  std::optional<TableReading> reading;
  common::bestEffort([&] { reading = proof.finish(ctx); });
  if (!reading || generation() != after) return false;
  applied(reading->fingerprint(), text, servers);
  reading_ = std::move(reading);
  readBackGeneration_ = after;
  ++provedChanges_;
  return true;
}

bool ClientFirewall::applyChange(const common::Context& ctx, const std::string& text,
                                 const std::string& change, std::vector<SetElementChange> changes,
                                 std::vector<std::string>& servers) {
  writePolicyFile(text);
  if (!change.empty()) {
    const std::optional<ElementChangeProof> proof = proofBeforeLoad(ctx, std::move(changes));
    const std::optional<uint32_t> before = generation();
    statefile::Bytes(changeFile(), change, 0600);
    std::optional<common::CommandResult> loaded;
    common::bestEffort([&] { loaded = runner_.Run(ctx, "nft", {"--file", changeFile()}); });
    // Refused or cut short: the whole table goes in over whatever it left.
    if (!loaded || !loaded->ok()) return false;
    if (proof && provedByElements(ctx, *proof, before, text, servers)) return true;
  }
  std::string fingerprint;
  try {
    fingerprint = readBack(ctx);
  } catch (const std::exception&) {
    lastFirewall_.clear();
    throw Error(kFirewallReadbackFailed);
  }
  applied(std::move(fingerprint), text, servers);
  return true;
}

void ClientFirewall::settleUnknownOutcome(const std::string& text, std::optional<uint32_t> before,
                                          std::vector<std::string>& servers) {
  std::string current;
  const bool read = common::succeeds(
      [&] { current = readBack(common::Context::background().withTimeout(kSettleReadBack)); });
  const std::optional<uint32_t> after = generation();
  // The table in force before the run is still there: nothing committed.
  if (read && !lastFirewall_.empty() && current == firewallFingerprint_) throw Error(kFirewallApplyFailed);
  // One commit since the run began, and the table changed with it: nft
  // commits a file whole or not at all, so what stands is this text.
  if (read && !firewallFingerprint_.empty() && before && after && *after == *before + 1) {
    log("corporate firewall load ended without a word; the table read back as loaded");
    applied(std::move(current), text, servers);
    return;
  }
  // What the kernel holds is unknown until the next read-back.
  lastFirewall_.clear();
  readBackGeneration_.reset();
  throw Error(kFirewallApplyFailed);
}

void ClientFirewall::apply(const common::Context& ctx, const std::string& text,
                           std::vector<std::string> servers) {
  writePolicyFile(text);
  // One run: nft checks the whole file before its one commit, so a check
  // of its own beforehand would only double the cost.
  const common::Context load = loadContext(ctx, text.size());
  const std::optional<uint32_t> before = generation();
  std::optional<common::CommandResult> loaded;
  // A runner that cannot even spawn: nothing was loaded.
  common::bestEffort([&] { loaded = runner_.Run(load, "nft", {"--file", policyFile()}); });
  if (loaded && !loaded->ok() && refusedByNft(load, *loaded)) throw Error(kFirewallCheckFailed);
  if (!loaded) {
    lastFirewall_.clear();
    readBackGeneration_.reset();
    throw Error(kFirewallApplyFailed);
  }
  if (!loaded->ok()) {
    settleUnknownOutcome(text, before, servers);
    return;
  }
  std::string fingerprint;
  try {
    fingerprint = readBack(load);
  } catch (const std::exception&) {
    lastFirewall_.clear();
    throw Error(kFirewallReadbackFailed);
  }
  applied(std::move(fingerprint), text, servers);
}

void ClientFirewall::Guard(const common::Context& ctx, const std::vector<std::string>& serverIds) {
  const std::string text = RenderClientFirewall(serverIds, {});
  // Proving the guard still stands may take a part of the guard's time, never all of it.
  if (text == lastFirewall_ && stillInForce(ctx.withTimeout(kGuardProofLimit))) {
    lastServers_ = serverIds;
    return;
  }
  apply(ctx, text, serverIds);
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
