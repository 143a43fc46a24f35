/*
 * Renders the per-client rules of one nftables table as text and keeps the kernel's table equal to
 * that text. Rendering checks every name and policy first and throws on a bad one, so no partial
 * text gets out. Applying writes the text to a file, has nft check it, loads it in one transaction
 * and reads the table back for a fingerprint. That fingerprint and the last text are the state
 * shared between calls: the same text is loaded again only when the kernel's table no longer
 * matches. If a step fails, a guard table holding only drops can take the place of the policies.
 */
#include "vpngateway/runtime_firewall.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "common/dirs.h"
#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "statefile/statefile.h"
#include "vpngateway/runtime_command.h"
#include "vpngateway/runtime_firewall_health.h"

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

// Two devices a and b give { "a", "b" }. An empty list gives braces with nothing between them,
// which add() puts in no rule.
std::string deviceSet(const std::vector<std::string>& devices) {
  std::string out = "{ ";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ", ";
    out += nftString(devices[i]);
  }
  return out + " }";
}

// Rule lines for each chain, in the order they are evaluated. An accept or drop ends the chain for
// a packet, so the order of appending decides which rule wins.
struct Buffers {
  std::string input;
  std::string forward;
  std::string postrouting;
};

// Built with all server names, then add() once per policy, then finish() once. The closing drops
// must come after every policy's accepts, or they would hide them.
class Renderer {
 public:
  // A repeated name is refused just like a malformed one.
  explicit Renderer(const std::vector<std::string>& serverNames) {
    for (const std::string& name : serverNames) {
      if (!common::matchesNamePattern(name) || !servers_.insert(name).second) {
        throw Error("INVALID_SERVER");
      }
    }
  }

  void add(const BoundPolicy& policy) {
    Addr source = checkPolicy(policy);
    // Egress has three states: unset means the single Uplink is used, a filled list means any of
    // its devices, and an empty list means no way out.
    bool noEgress = policy.Egress && policy.Egress->empty();
    if (policy.Egress) {
      // An egress device may not be one of the servers' own interfaces, or the accept rules would
      // open a path from one client interface to another.
      for (const std::string& device : *policy.Egress) {
        if (!common::matchesNamePattern(device) || servers_.count(device)) {
          throw Error("INVALID_UPLINK");
        }
      }
    }
    // A system path with no device to leave by: nothing is forwarded.
    static const PrefixSet kNone;
    // With no egress, the forward and NAT prefixes are replaced by an empty set while the deny
    // rules and input services still apply. The view holds references, so the empty set has to
    // outlive it, hence static.
    const PlanView plan{policy.Plan, noEgress ? kNone : policy.Plan.forward,
                        noEgress ? kNone : policy.Plan.nat};

    // A client is matched by interface and address together, so the same address arriving on
    // another server gets none of these accepts.
    const std::string server = nftString(policy.Server);
    const std::string address = source.toString();
    const std::string clientIn = "iifname " + server + " ip saddr " + address;
    const std::string clientOut = "oifname " + server + " ip daddr " + address;
    const std::string devices =
        policy.Egress ? deviceSet(*policy.Egress) : nftString(policy.Uplink);
    const std::string egressOut = " oifname " + devices;
    const std::string egressIn = " iifname " + devices;

    // Denied prefixes come first, so no later accept can reopen them. They name no outgoing device
    // and so hold whichever way the packet would leave; forwarding is cut in both directions.
    for (const Prefix& p : ipv4(plan.base.deny)) {
      out_.input += "  " + clientIn + " ip daddr " + p.toString() + " counter drop\n";
      out_.forward += "  " + clientIn + " ip daddr " + p.toString() + " counter drop\n";
      out_.forward += "  " + clientOut + " ip saddr " + p.toString() + " counter drop\n";
    }
    // These accepts concern the gateway itself, since the input hook sees only packets addressed
    // to this host. An unknown protocol fails the whole rendering rather than being skipped.
    for (const InputService& service : plan.base.input_services) {
      if (service.protocol == "tcp" || service.protocol == "udp") {
        out_.input += "  " + clientIn + " " + service.protocol + " dport " +
                      std::to_string(service.port) + " counter accept\n";
      } else if (service.protocol == "icmp") {
        out_.input += "  " + clientIn + " ip protocol icmp counter accept\n";
      } else if (service.protocol == "icmpv6") {
        // The table matches IPv4 clients only.
      } else if (service.protocol == "networks") {
        // Opens the gateway's own addresses that lie inside the forwarded prefixes. With an empty
        // egress list there are none, so this writes nothing.
        for (const Prefix& p : ipv4(plan.forward)) {
          out_.input += "  " + clientIn + " ip daddr " + p.toString() + " counter accept\n";
        }
      } else {
        throw Error("INVALID_POLICY");
      }
    }
    // Must stand before the forward accepts: if a /8 is forwarded and a peer network is a /24
    // inside it, packets to the /24 are dropped and the rest of the /8 still passes.
    for (const Prefix& p : ipv4(plan.base.peer_networks)) {
      out_.forward += "  " + clientIn + " ip daddr " + p.toString() + " counter drop\n";
    }
    // Each prefix gets a pair of rules. The client may open connections outwards, but packets
    // coming back pass only as part of a known connection, so the far side cannot start one.
    for (const Prefix& p : ipv4(plan.forward)) {
      out_.forward += "  " + clientIn + egressOut + " ip daddr " + p.toString() + " counter accept\n";
      out_.forward += "  " + clientOut + egressIn + " ip saddr " + p.toString() +
                      " ct state established,related counter accept\n";
    }
    // The plan's NAT was made for a certain uplink, which must be the one the policy is bound to.
    // A plan without NAT, or one emptied by a missing egress, is not held to this.
    if (!plan.nat.empty() && plan.base.uplink != policy.Uplink) throw Error("INVALID_UPLINK");
    for (const Prefix& p : ipv4(plan.nat)) {
      out_.postrouting +=
          "  " + clientIn + egressOut + " ip daddr " + p.toString() + " counter masquerade\n";
    }
  }

  // Closes every server with drops on its interface, so whatever no policy accepted is refused.
  // With no policies added, these drops are the only rules.
  std::string finish() {
    std::vector<std::string> sorted(servers_.begin(), servers_.end());  // bytewise ascending
    for (const std::string& name : sorted) {
      out_.input += "  iifname " + nftString(name) + " counter drop\n";
      out_.forward += "  iifname " + nftString(name) + " counter drop\n";
      out_.forward += "  oifname " + nftString(name) + " counter drop\n";
    }
    std::string text = "table inet brenix_corporate {\n chain input { ";
    // withListenPortDrops finds its place by searching for this same header, so the two have to
    // use the one constant.
    text += kInputChainHeader;
    text += out_.input;
    text += " }\n chain forward { type filter hook forward priority -40; policy accept;\n";
    text += out_.forward;
    text += " }\n chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n";
    text += out_.postrouting;
    text += " }\n}\n";
    return text;
  }

 private:
  struct PlanView {
    const PolicyPlan& base;
    const PrefixSet& forward;
    const PrefixSet& nat;
  };

  // IPv6 entries write nothing: the rules match IPv4 clients only.
  static std::vector<Prefix> ipv4(const PrefixSet& set) {
    std::vector<Prefix> out;
    for (const Prefix& p : set) {
      if (p.addr().is4()) out.push_back(p);
    }
    return out;
  }

  // A policy needs a known server, a well-formed uplink and exactly one IPv4 source. The uplink
  // may be a server's name only when an egress list replaces it. The emplace stands last because
  // it also records the client: the same address twice on one server is refused, while on two
  // servers it is allowed.
  Addr checkPolicy(const BoundPolicy& policy) {
    if (!servers_.count(policy.Server) || !common::matchesNamePattern(policy.Uplink) ||
        (!policy.Egress && servers_.count(policy.Uplink)) || policy.Plan.sources.size() != 1 ||
        !policy.Plan.sources[0].is4() ||
        !clients_.emplace(policy.Server, policy.Plan.sources[0]).second) {
      throw Error("INVALID_POLICY");
    }
    return policy.Plan.sources[0];
  }

  std::set<std::string> servers_;
  std::set<std::pair<std::string, Addr>> clients_;
  Buffers out_;
};

}  // namespace

// Policies are written in the order given, so the same ones in another order give a different
// text, which firewall() loads as a change.
std::string RenderClientFirewall(const std::vector<std::string>& serverNames,
                                 const std::vector<BoundPolicy>& policies) {
  Renderer renderer(serverNames);
  for (const BoundPolicy& policy : policies) renderer.add(policy);
  return renderer.finish();
}

// Puts its drops directly after the input chain's header, ahead of all client rules. A listener
// bound to one IPv4 address on port 5000 gets two lines: one drops IPv6 to that port, the other
// drops IPv4 to any other address. One without a fixed address gets the IPv6 line alone. Text
// without the header comes back unchanged.
std::string withListenPortDrops(const std::string& text, const std::vector<ListenPort>& listeners) {
  std::string lines;
  for (const ListenPort& l : listeners) {
    const std::string port = std::to_string(l.port);
    lines += "  meta nfproto ipv6 udp dport " + port + " counter drop\n";
    if (l.address.empty() || l.address == "0.0.0.0") continue;
    std::optional<Addr> addr = Addr::parse(l.address);
    if (!addr || !addr->is4()) throw Error("INVALID_SERVER");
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

// Does nothing when the text is the last one applied and the kernel's table still has the
// fingerprint taken then. Otherwise it loads the text, even an unchanged one.
void ClientFirewall::firewall(const common::Context& ctx, const std::string& text) {
  if (text == lastFirewall_) {
    std::string current;
    try {
      current = readFirewallFingerprint(ctx, runner_);
    } catch (const std::exception&) {
      // Unreadable counts as changed: apply again.
    }
    if (!current.empty() && current == firewallFingerprint_) return;
    log("corporate firewall drift detected; restoring owned rules");
  }
  common::makeDirs(runDir_, 0700);
  const std::string file = policyFile();
  // Creating and deleting the table first makes the one transaction replace
  // whatever table of that name exists, or none.
  statefile::Bytes(file,
                   "add table inet brenix_corporate\ndelete table inet brenix_corporate\n" + text,
                   0600);
  // A dry run first, so a text nft refuses has its own error code and the kernel's table is not
  // touched.
  try {
    runtimeCommand(ctx, runner_, "nft", {"--check", "--file", file});
  } catch (const Error&) {
    throw Error("FIREWALL_CHECK_FAILED");
  }
  try {
    runtimeCommand(ctx, runner_, "nft", {"--file", file});
  } catch (const Error&) {
    // nft loads the file as one transaction, so after a failure the earlier table still stands.
    // The remembered text and fingerprint describe that table and are left as they are.
    throw Error("FIREWALL_APPLY_FAILED");
  }
  std::string fingerprint;
  try {
    fingerprint = readFirewallFingerprint(ctx, runner_);
  } catch (const std::exception&) {
    // The new rules are loaded by now but cannot be confirmed. Forgetting the text makes the next
    // call load again, whichever text it brings.
    lastFirewall_.clear();
    throw Error("FIREWALL_READBACK_FAILED");
  }
  // Taken from the kernel's listing and not from the text, so nft's own way of writing the rules
  // is not mistaken for drift. The generation counts each confirmed load, repairs of the same text
  // included.
  firewallFingerprint_ = std::move(fingerprint);
  ++firewallGeneration_;
  lastFirewall_ = text;
}

// Rendering without policies leaves only the per-server drops, and loading that replaces the whole
// table, earlier accepts included.
void ClientFirewall::Guard(const common::Context& ctx, const std::vector<std::string>& serverIds) {
  firewall(ctx, RenderClientFirewall(serverIds, {}));
}

void ClientFirewall::guardAfterFailure(const common::Context&,
                                       const std::vector<std::string>& serverIds) {
  // The guard must run even when the failed step used up the caller's time.
  common::Context own = common::Context::background().withTimeout(std::chrono::seconds(3));
  // A failed guard is logged and not thrown, so the caller can still report the error that led
  // here.
  try {
    Guard(own, serverIds);
  } catch (const std::exception& e) {
    log(std::string("corporate safety guard failed: ") + e.what());
  }
}

// Connections tracked before a change would go on matching the established,related accepts, so
// each client's entries are deleted by source address. A failure for one client does not stop the
// others.
void dropClientConnections(const common::Context& ctx, common::CommandRunner& runner,
                           const std::vector<BoundPolicy>& policies) {
  for (const BoundPolicy& policy : policies) {
    if (policy.Plan.sources.empty()) continue;
    try {
      runtimeCommand(ctx, runner, "conntrack", {"-D", "-s", policy.Plan.sources[0].toString()});
    } catch (const Error&) {
      // Exit 1 only means there was nothing to drop.
    }
  }
}

}  // namespace vpngateway
