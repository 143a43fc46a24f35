// The set form of the client firewall against the per-rule form it
// replaced: both loaded into a real kernel in turn, the same grid of
// packets sent from clients of three servers, and what arrives, where and
// under which source address, must be the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/netaddr.h"
#include "integration/per_rule_firewall.h"
#include "support/ns.h"
#include "vpngateway/reconcile/firewall.h"

namespace {

using common::Addr;
using common::Prefix;
using testsupport::mustRun;
using testsupport::Netns;
using namespace vpngateway;

Prefix P(const char* text) { return *Prefix::parse(text); }

// Records what arrives: TCP and UDP by addresses, protocol and ports (the
// source port names the sender), ICMP echoes by addresses and type.
constexpr const char* kWatch = R"(table inet watch {
 set seen { typeof ip saddr . ip daddr . meta l4proto . th sport . th dport; flags dynamic; size 65535; }
 set echoes { typeof ip saddr . ip daddr . icmp type; flags dynamic; size 65535; }
 chain input { type filter hook input priority 10; policy accept;
  meta l4proto { tcp, udp } add @seen { ip saddr . ip daddr . meta l4proto . th sport . th dport }
  icmp type { echo-request, echo-reply } add @echoes { ip saddr . ip daddr . icmp type }
 }
}
)";

struct Source {
  std::string netns;
  std::string address;
};

uint16_t checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

sockaddr_in endpoint(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// From inside the source's namespace, bound to its address and to
// `sourcePort`: to every destination a UDP datagram and a TCP SYN to each
// port, and an echo request.
void sendGrid(const Source& source, int sourcePort, const std::vector<std::string>& destinations,
              const std::vector<int>& ports) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int nsFd = ::open(("/run/netns/" + source.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(2);
    const sockaddr_in local = endpoint(source.address, sourcePort);
    const sockaddr_in localAnyPort = endpoint(source.address, 0);
    for (const std::string& to : destinations) {
      for (int port : ports) {
        const sockaddr_in remote = endpoint(to, port);
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
          int s = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          int one = 1;
          ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) ::_exit(3);
          if (type == SOCK_DGRAM) {
            ::sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
          } else {
            ::connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
          }
          ::close(s);
        }
      }
      int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      ::bind(raw, reinterpret_cast<const sockaddr*>(&localAnyPort), sizeof localAnyPort);
      uint8_t echo[8] = {ICMP_ECHO, 0, 0, 0, 0, uint8_t(sourcePort & 0xff), 0, 1};
      uint16_t sum = checksum(echo, sizeof echo);
      std::memcpy(echo + 2, &sum, 2);
      const sockaddr_in remote = endpoint(to, 0);
      ::sendto(raw, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
      ::close(raw);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << source.address;
}

std::set<std::string> elementsOf(const std::string& where, const std::string& listing) {
  std::set<std::string> out;
  const nlohmann::json doc = nlohmann::json::parse(listing);
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const auto& e : item["set"]["elem"])
      out.insert(where + " " + item["set"]["name"].get<std::string>() + " " + e.dump());
  }
  return out;
}

// client ns c0 (10.8.0.2-4, 10.8.0.9) --wg0--+
// client ns c1 (10.9.0.2-3)          --wg1--+-- router --eth1-- internal (192.168.10.2, .20.2, .30.2, 172.16.5.2)
// client ns c2 (10.10.0.2)           --wg2--+          \-eth0-- outside (198.51.100.2, no route back)
// internal also holds 10.11.0.2, in the pool of a server elsewhere.
class SetEquivalence : public testing::Test {
 protected:
  SetEquivalence() : c0("c0"), c1("c1"), c2("c2"), internal("internal"), outside("outside") {
    testsupport::vethPair({"", "wg0", "10.8.0.1/24"}, {"c0", "v0", "10.8.0.2/24"});
    testsupport::vethPair({"", "wg1", "10.9.0.1/24"}, {"c1", "v1", "10.9.0.2/24"});
    testsupport::vethPair({"", "wg2", "10.10.0.1/24"}, {"c2", "v2", "10.10.0.2/24"});
    testsupport::vethPair({"", "eth1", "192.168.10.1/24"}, {"internal", "i0", "192.168.10.2/24"});
    testsupport::vethPair({"", "eth0", "198.51.100.1/24"}, {"outside", "o0", "198.51.100.2/24"});
    for (const char* a : {"10.8.0.3/24", "10.8.0.4/24", "10.8.0.9/24"})
      c0.mustRun({"ip", "address", "add", a, "dev", "v0"});
    c1.mustRun({"ip", "address", "add", "10.9.0.3/24", "dev", "v1"});
    for (const char* a : {"192.168.20.1/24", "192.168.30.1/24", "172.16.5.1/24", "10.11.0.1/24"}) {
      mustRun({"ip", "address", "add", a, "dev", "eth1"});
    }
    for (const char* a : {"192.168.20.2/24", "192.168.30.2/24", "172.16.5.2/24", "10.11.0.2/24"}) {
      internal.mustRun({"ip", "address", "add", a, "dev", "i0"});
    }
    c0.mustRun({"ip", "route", "add", "default", "via", "10.8.0.1"});
    c1.mustRun({"ip", "route", "add", "default", "via", "10.9.0.1"});
    c2.mustRun({"ip", "route", "add", "default", "via", "10.10.0.1"});
    internal.mustRun({"ip", "route", "add", "10.0.0.0/8", "via", "192.168.10.1"});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
    std::ofstream("/run/watch.nft") << kWatch;
    mustRun({"nft", "--file", "/run/watch.nft"});
    for (const Netns* ns : recorders()) ns->mustRun({"nft", "--file", "/run/watch.nft"});
  }

  std::vector<const Netns*> recorders() const { return {&c0, &c1, &c2, &internal, &outside}; }

  // Every server's clients but wg2's; the same address on two servers is two clients.
  static std::vector<policy::BoundPolicy> policies() {
    // 10.11.0.0/24: the pool of a server behind eth1, where forwards lead.
    const policy::PrefixSet pools = {P("10.8.0.0/24"), P("10.9.0.0/24"), P("10.10.0.0/24"),
                                     P("10.11.0.0/24")};
    auto client = [&](const char* server, const char* address) {
      policy::BoundPolicy b;
      b.server = server;
      b.uplink = "system";
      b.egress = std::vector<std::string>{"eth1", "eth0"};
      b.plan.sources = {*Addr::parse(address)};
      b.plan.peer_networks = pools;  // isolation: no client reaches another
      b.plan.uplink = "system";
      return b;
    };
    policy::BoundPolicy a = client("wg0", "10.8.0.2");
    a.plan.forward = {P("192.168.0.0/16"), P("198.51.100.0/24")};
    a.plan.nat = {P("198.51.100.0/24")};
    a.plan.deny = {P("192.168.20.0/24")};
    a.plan.input_services = {{"udp", 53}, {"tcp", 53}, {"icmp", 0}, {"networks", 0}};
    policy::BoundPolicy b = client("wg0", "10.8.0.3");
    b.plan.forward = {P("172.16.0.0/12"), P("192.168.10.0/24"), P("198.51.100.0/24")};
    b.plan.nat = b.plan.forward;
    b.plan.deny = {P("192.168.20.0/24")};
    b.plan.input_services = {{"udp", 53}};
    policy::BoundPolicy c = client("wg0", "10.8.0.4");  // a system path without devices
    c.egress = std::vector<std::string>{};
    c.plan.forward = {P("192.168.0.0/16")};
    c.plan.input_services = {{"networks", 0}};
    policy::BoundPolicy d = client("wg1", "10.9.0.2");  // its own uplink; overlaps the pools
    d.egress.reset();
    d.uplink = "eth1";
    d.plan.uplink = "eth1";
    d.plan.forward = {P("10.8.0.0/24"), P("192.168.30.0/24")};
    d.plan.nat = {P("192.168.30.0/24")};
    d.plan.input_services = {{"tcp", 53}, {"networks", 0}};
    policy::BoundPolicy e = client("wg1", "10.9.0.3");  // everything but what it is denied
    e.plan.forward = {P("0.0.0.0/0")};
    e.plan.nat = {P("0.0.0.0/0")};
    e.plan.deny = {P("172.16.0.0/12"), P("192.168.20.0/24")};
    e.plan.input_services = {{"icmp", 0}};
    policy::BoundPolicy f = client("wg0", "10.9.0.3");  // the same address behind another server
    f.plan.forward = {P("192.168.30.0/24")};
    return {a, b, c, d, e, f};
  }

  // Loads the text, sends the grid, and returns what arrived everywhere.
  std::set<std::string> verdicts(const std::string& text) {
    std::ofstream("/run/client.nft")
        << "add table inet brenix_corporate\ndelete table inet brenix_corporate\n"
        << text;
    mustRun({"nft", "--file", "/run/client.nft"});
    testsupport::run({"conntrack", "-F"});
    const std::vector<std::string> destinations = {
        "192.168.10.2", "192.168.20.2", "192.168.30.2", "172.16.5.2",   "198.51.100.2", "10.8.0.3",
        "10.9.0.2",     "10.10.0.2",    "10.8.0.1",     "192.168.10.1", "10.11.0.2"};
    const std::vector<Source> sources = {{"c0", "10.8.0.2"}, {"c0", "10.8.0.3"}, {"c0", "10.8.0.4"},
                                         {"c0", "10.8.0.9"}, {"c1", "10.9.0.2"}, {"c1", "10.9.0.3"},
                                         {"c2", "10.10.0.2"}};
    for (size_t i = 0; i < sources.size(); ++i)
      sendGrid(sources[i], 20000 + int(i), destinations, {53, 9999});
    // What the router sends after the grid arrives after it: once each
    // recorder has its marker, the grid has been delivered.
    const std::vector<std::pair<const Netns*, std::string>> markers = {{&c0, "10.8.0.2"},
                                                                       {&c1, "10.9.0.2"},
                                                                       {&c2, "10.10.0.2"},
                                                                       {&internal, "192.168.10.2"},
                                                                       {&outside, "198.51.100.2"}};
    std::set<std::string> seen;
    for (const auto& [ns, address] : markers) {
      mustRun({"bash", "-c", "echo marker > /dev/udp/" + address + "/1"});
      std::string listing;
      EXPECT_TRUE(testsupport::waitUntil(
          [&, ns = ns] {
            listing = ns->mustRun({"nft", "-j", "list", "table", "inet", "watch"});
            return listing.find(", 1]}") != std::string::npos;
          },
          testsupport::Duration(60'000), testsupport::Duration(20)))
          << ns->name();
      for (const std::string& e : elementsOf(ns->name(), listing)) {
        if (e.find(",1]}") == std::string::npos) seen.insert(e);  // not the marker
      }
      ns->mustRun({"nft", "flush", "set", "inet", "watch", "seen"});
      ns->mustRun({"nft", "flush", "set", "inet", "watch", "echoes"});
    }
    for (const std::string& e :
         elementsOf("router", mustRun({"nft", "-j", "list", "table", "inet", "watch"}))) {
      seen.insert(e);
    }
    mustRun({"nft", "flush", "set", "inet", "watch", "seen"});
    mustRun({"nft", "flush", "set", "inet", "watch", "echoes"});
    return seen;
  }

  Netns c0, c1, c2, internal, outside;
};

TEST_F(SetEquivalence, SameVerdictsAsOneRulePerPrefix) {
  const std::vector<std::string> servers = {"wg0", "wg1", "wg2"};
  const std::string sets =
      withListenPortDrops(RenderClientFirewall(servers, policies()), {{51820, "10.8.0.1"}});
  const std::string rules = withListenPortDrops(testsupport::RenderPerRuleClientFirewall(servers, policies()),
                                                {{51820, "10.8.0.1"}});
  ASSERT_NE(sets, rules);
  const std::set<std::string> bySets = verdicts(sets);
  const std::set<std::string> byRules = verdicts(rules);
  EXPECT_EQ(bySets, byRules);

  // Not an empty match: allowed paths arrived, denied ones did not.
  auto arrived = [&](const std::string& needle) {
    for (const std::string& e : bySets) {
      if (e.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(arrived(R"(internal seen {"concat":["10.8.0.2","192.168.10.2","udp",20000,9999]})"));
  EXPECT_TRUE(
      arrived(R"(outside seen {"concat":["198.51.100.1","198.51.100.2","udp",20001,9999]})"));  // masqueraded
  EXPECT_TRUE(arrived(R"(router seen {"concat":["10.8.0.2","10.8.0.1","tcp",20000,53]})"));
  EXPECT_TRUE(
      arrived(R"(c1 echoes {"concat":["192.168.30.2","10.9.0.3","echo-reply"]})"));  // the answer came back
  EXPECT_FALSE(arrived(R"("10.8.0.2","192.168.20.2")"));           // denied inside its networks
  EXPECT_FALSE(arrived(R"("10.9.0.3","10.11.0.2")"));              // isolation wins over an allowed prefix
  EXPECT_FALSE(arrived(R"(router seen {"concat":["10.10.0.2")"));  // wg2 has no clients: all dropped
  EXPECT_FALSE(arrived(R"(internal seen {"concat":["10.10.0.2")"));
  EXPECT_FALSE(arrived(R"(router seen {"concat":["10.8.0.9")"));  // an unknown client of wg0
  EXPECT_FALSE(arrived(R"(internal seen {"concat":["10.8.0.9")"));
}

// Many clients sharing a list are matched as client set x prefix set. The
// padding clients have no address in the namespaces; they only make the
// lists of a (wg0, by devices) and d (wg1, its own uplink) shared by sixteen.
// Sixteen clients take the shared form only beside five prefixes of a mask
// (fewer cost less as pairs): a and d get unprobed ones beside theirs.
TEST_F(SetEquivalence, SharedListsGiveTheSameVerdicts) {
  std::vector<policy::BoundPolicy> fleet = policies();
  for (const char* unprobed : {"10.100.0.0/16", "10.101.0.0/16", "10.102.0.0/16", "10.103.0.0/16"})
    fleet[0].plan.forward.push_back(P(unprobed));
  for (const char* unprobed : {"192.168.31.0/24", "192.168.32.0/24", "192.168.33.0/24"})
    fleet[3].plan.forward.push_back(P(unprobed));
  const policy::BoundPolicy a = fleet[0];
  const policy::BoundPolicy d = fleet[3];
  for (int host = 100; host < 115; ++host) {
    for (policy::BoundPolicy padding : {a, d}) {
      const std::string pool = padding.server == "wg0" ? "10.8.0." : "10.9.0.";
      padding.plan.sources = {*Addr::parse(pool + std::to_string(host))};
      fleet.push_back(padding);
    }
  }
  const std::vector<std::string> servers = {"wg0", "wg1", "wg2"};
  const std::string sets = withListenPortDrops(RenderClientFirewall(servers, fleet), {{51820, "10.8.0.1"}});
  const std::string rules =
      withListenPortDrops(testsupport::RenderPerRuleClientFirewall(servers, fleet), {{51820, "10.8.0.1"}});
  ASSERT_THAT(sets, testing::HasSubstr(R"(iifname "wg0" oifname { "eth1", "eth0" } ip saddr @clients_)"));
  ASSERT_THAT(sets, testing::HasSubstr(R"(iifname "wg1" oifname "eth1" ip saddr @clients_)"));
  const std::set<std::string> bySets = verdicts(sets);
  EXPECT_EQ(bySets, verdicts(rules));
  EXPECT_TRUE(bySets.count(R"(internal seen {"concat":["10.8.0.2","192.168.10.2","udp",20000,9999]})"));
  // d's own uplink, masqueraded.
  EXPECT_TRUE(bySets.count(R"(internal seen {"concat":["192.168.30.1","192.168.30.2","udp",20004,9999]})"));
}

}  // namespace
