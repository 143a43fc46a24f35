/*
 * Renders the text of one nftables table that filters and masquerades the traffic of VPN clients,
 * with separate rules for each client and prefix. A single pass over the policies appends to three
 * strings, one per chain, which are joined at the end. Their order decides the verdict, as the
 * first accept or drop that matches ends a chain: denials come first, then what is allowed, then a
 * drop for each server interface.
 */
#include "integration/per_rule_firewall.h"

#include <set>

#include "common/netaddr.h"

namespace testsupport {

using common::Prefix;
using policy::BoundPolicy;
using policy::PrefixSet;

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Without an egress list the uplink is used; a list of lan0 and lab0 gives `{ "lan0", "lab0" }`.
// An empty list gives an empty set, which reaches no rule because the caller then has no allowed
// or NAT prefixes.
std::string devicesOf(const policy::BoundPolicy& policy) {
  if (!policy.egress) return quoted(policy.uplink);
  std::string out = "{ ";
  for (size_t i = 0; i < policy.egress->size(); ++i) out += (i ? ", " : "") + quoted((*policy.egress)[i]);
  return out + " }";
}

// Leaves out IPv6 prefixes, since the rules match with `ip saddr` and `ip daddr`.
std::vector<std::string> ipv4(const policy::PrefixSet& set) {
  std::vector<std::string> out;
  for (const Prefix& p : set) {
    if (p.addr().is4()) out.push_back(p.toString());
  }
  return out;
}

}  // namespace

std::string RenderPerRuleClientFirewall(const std::vector<std::string>& serverNames,
                                        const std::vector<policy::BoundPolicy>& policies) {
  std::string input, forward, postrouting;
  for (const policy::BoundPolicy& policy : policies) {
    // An egress list that is present but empty means no way out, unlike an absent one, which means
    // the uplink. The denials are still written.
    const bool noEgress = policy.egress && policy.egress->empty();
    const policy::PrefixSet none;
    const policy::PrefixSet& allowed = noEgress ? none : policy.plan.forward;
    const policy::PrefixSet& nat = noEgress ? none : policy.plan.nat;
    const std::string server = quoted(policy.server);
    // Needs at least one source; only the first is matched.
    const std::string address = policy.plan.sources[0].toString();
    const std::string in = "  iifname " + server + " ip saddr " + address;
    const std::string out = "  oifname " + server + " ip daddr " + address;
    const std::string devices = devicesOf(policy);
    for (const std::string& p : ipv4(policy.plan.deny)) {
      input += in + " ip daddr " + p + " counter drop\n";
      forward += in + " ip daddr " + p + " counter drop\n";
      forward += out + " ip saddr " + p + " counter drop\n";
    }
    for (const auto& service : policy.plan.input_services) {
      if (service.protocol == "tcp" || service.protocol == "udp") {
        input += in + " " + service.protocol + " dport " + std::to_string(service.port) + " counter accept\n";
      } else if (service.protocol == "icmp") {
        input += in + " ip protocol icmp counter accept\n";
      } else if (service.protocol == "networks") {
        // Opens the router's own addresses within the allowed prefixes, on any protocol.
        for (const std::string& p : ipv4(allowed)) input += in + " ip daddr " + p + " counter accept\n";
      }
    }
    for (const std::string& p : ipv4(policy.plan.peer_networks)) {
      forward += in + " ip daddr " + p + " counter drop\n";
    }
    for (const std::string& p : ipv4(allowed)) {
      forward += in + " oifname " + devices + " ip daddr " + p + " counter accept\n";
      // The way back takes replies only, so hosts in the prefix cannot open connections to the
      // client.
      forward +=
          out + " iifname " + devices + " ip saddr " + p + " ct state established,related counter accept\n";
    }
    for (const std::string& p : ipv4(nat)) {
      postrouting += in + " oifname " + devices + " ip daddr " + p + " counter masquerade\n";
    }
  }
  // Sorted and without duplicates, so the order of the names does not change the text. These drops
  // must follow all accepts; they also close servers that have no policy.
  std::set<std::string> sorted(serverNames.begin(), serverNames.end());
  for (const std::string& name : sorted) {
    input += "  iifname " + quoted(name) + " counter drop\n";
    forward += "  iifname " + quoted(name) + " counter drop\n";
    forward += "  oifname " + quoted(name) + " counter drop\n";
  }
  return "table inet brenix_corporate {\n chain input { type filter hook input priority -40; policy accept;\n" +
         input + " }\n chain forward { type filter hook forward priority -40; policy accept;\n" + forward +
         " }\n chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n" +
         postrouting + " }\n}\n";
}

}  // namespace testsupport
