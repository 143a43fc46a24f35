/*
 * Checks the client firewall from its rendered text to the proof that it was loaded, without a
 * kernel. The rendering tests compare chains and sets line by line, the fingerprint tests feed
 * hand-written nft JSON listings, and the apply tests script the nft runs and their answers before
 * the call that uses them. Those apply tests share a fixture whose listing is the same small
 * sample whatever text is loaded, so they prove the order of runs and the state kept afterwards,
 * not that a text and a kernel table agree. Where a ruleset generation matters, a test holds it in
 * a local variable and moves it by hand to play a commit.
 */
#include "vpngateway/reconcile/firewall.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "support/errors.h"
#include "support/fake_runner.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "vpngateway/reconcile/firewall_health.h"

namespace {

using common::Addr;
using common::Prefix;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeRunner;
using namespace vpngateway;

// The parse result is dereferenced unchecked here and in the address helper below, so both take
// well-formed literals, not text whose validity is in question.
Prefix P(const char* text) { return *Prefix::parse(text); }
Addr A(const char* text) { return *Addr::parse(text); }

// The comparison with these files is byte for byte, so a change in the rendered spacing or rule
// order has to be made in testdata as well.
std::string golden(const std::string& name) {
  return testsupport::readFile(testsupport::sourceDir() + "/internal/vpngateway/testdata/" + name);
}

using testsupport::codeOf;

// A client of wg0 on the system path (eth1, then eth0) with one peer network,
// one service and one forwarded, masqueraded LAN.
policy::BoundPolicy exampleClient() {
  policy::BoundPolicy b;
  b.server = "wg0";
  b.uplink = "system";
  // The devices are out of alphabetical order on purpose of the expectations: rules must list them
  // as { "eth1", "eth0" }, in the order given here, while server names are sorted.
  b.egress = std::vector<std::string>{"eth1", "eth0"};
  b.plan.sources = {A("10.8.0.2")};
  b.plan.peer_networks = {P("10.9.0.0/24")};
  b.plan.input_services = {{"networks", 0}};
  b.plan.forward = {P("192.168.10.0/24")};
  b.plan.nat = {P("192.168.10.0/24")};
  // This must equal the uplink set above, as the plan's NAT belongs to one uplink; tests below
  // change one of the two and expect INVALID_UPLINK.
  b.plan.uplink = "system";
  return b;
}

// The lines of one chain, without the header and the closing brace.
std::vector<std::string> chainLines(const std::string& text, const std::string& chain) {
  // The space before "chain" and the brace after the name make the name match whole. Lines are
  // then taken from after the header's newline up to the first " }" that ends a line. Rule lines
  // end in a verdict, so that is the chain's closing brace; in an empty chain it sits right at the
  // start and the result is empty.
  size_t at = text.find(" chain " + chain + " {");
  EXPECT_NE(at, std::string::npos);
  size_t begin = text.find('\n', at) + 1;
  size_t end = text.find(" }\n", begin);
  std::vector<std::string> lines;
  for (size_t pos = begin; pos < end;) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The set declarations of a text.
std::vector<std::string> setLines(const std::string& text) {
  std::vector<std::string> lines;
  // The newline in the search text ties the match to the start of a line, so a reference such as
  // @dst_0 inside a rule is not taken for a declaration. With that newline at 28 and the next one
  // at 60, the line kept is 31 characters from 29 on, its leading space included.
  for (size_t pos = text.find("\n set "); pos != std::string::npos; pos = text.find("\n set ", pos + 1)) {
    lines.push_back(text.substr(pos + 1, text.find('\n', pos + 1) - pos - 1));
  }
  return lines;
}

// Without servers there is nothing to drop, and the accept policy leaves other traffic to later
// tables. The postrouting chain is of type nat even when empty, since masquerade is allowed in no
// other chain type.
TEST(RenderClientFirewall, NothingGivesThreeEmptyChains) {
  EXPECT_EQ(RenderClientFirewall({}, {}),
            "table inet brenix_corporate {\n"
            " chain input { type filter hook input priority -40; policy accept;\n"
            " }\n"
            " chain forward { type filter hook forward priority -40; policy accept;\n"
            " }\n"
            " chain postrouting { type nat hook postrouting priority srcnat; policy accept;\n"
            " }\n"
            "}\n");
}

TEST(RenderClientFirewall, GuardDropsEveryServerInByteOrder) {
  // Byte order turns this into office, wg0, wg1, so the text does not depend on the order in which
  // the caller collected its servers.
  std::vector<std::string> servers = {"wg1", "office", "wg0"};
  EXPECT_EQ(RenderClientFirewall(servers, {}), golden("client_firewall_guard.nft"));
  EXPECT_THAT(servers, ElementsAre("wg1", "office", "wg0"));  // the caller's list untouched
}

TEST(RenderClientFirewall, OneClientOnTheSystemPath) {
  std::string text = RenderClientFirewall({"wg0"}, {exampleClient()});
  EXPECT_EQ(text, golden("client_firewall_example.nft"));
  EXPECT_THAT(
      chainLines(text, "forward"),
      ElementsAre(
          R"(  iifname "wg0" ip saddr 10.8.0.2 ip daddr 10.9.0.0/24 counter drop)",
          R"(  iifname "wg0" oifname { "eth1", "eth0" } ip saddr . ip daddr & 255.255.255.0 @dst_0 counter accept)",
          R"(  oifname "wg0" iifname { "eth1", "eth0" } ip daddr . ip saddr & 255.255.255.0 @dst_0 ct state established,related counter accept)",
          R"(  iifname "wg0" counter drop)", R"(  oifname "wg0" counter drop)"));
}

TEST(RenderClientFirewall, EveryRuleKindInOrder) {
  // Every list here mixes IPv4 and IPv6, and the client has an IPv4 source, so the IPv6 entries
  // and the icmpv6 service must leave no trace in the text. No egress list is set, which makes the
  // uplink's own name, eth9, the outgoing device.
  policy::BoundPolicy b;
  b.server = "wg0";
  b.uplink = "eth9";  // an uplink with an interface of its own
  b.plan.sources = {A("10.8.0.3")};
  b.plan.deny = {P("10.66.0.0/16"), P("fd66::/64")};
  b.plan.input_services = {{"tcp", 53}, {"udp", 0}, {"icmp", 0}, {"icmpv6", 0}, {"networks", 0}};
  b.plan.peer_networks = {P("10.9.0.0/24"), P("fd09::/64")};
  b.plan.forward = {P("192.168.10.0/24"), P("fd10::/64")};
  b.plan.nat = {P("192.168.10.0/24"), P("fd10::/64")};
  b.plan.uplink = "eth9";
  std::string text = RenderClientFirewall({"wg0"}, {b});
  const std::string in = R"(  iifname "wg0" ip saddr 10.8.0.3)";
  const std::string out = R"(  oifname "wg0" ip daddr 10.8.0.3)";
  // Denied networks come before the services, so an allowed port does not open a denied
  // destination. Port 0 is written as it stands, "udp dport 0", and does not mean any port.
  EXPECT_THAT(chainLines(text, "input"),
              ElementsAre(in + " ip daddr 10.66.0.0/16 counter drop", in + " tcp dport 53 counter accept",
                          in + " udp dport 0 counter accept", in + " ip protocol icmp counter accept",
                          R"(  iifname "wg0" ip saddr . ip daddr & 255.255.255.0 @dst_0 counter accept)",
                          R"(  iifname "wg0" counter drop)"));
  // A denied network is dropped in both directions, as source and as destination, while a peer
  // network is dropped only as the destination of the client's packets.
  EXPECT_THAT(
      chainLines(text, "forward"),
      ElementsAre(
          in + " ip daddr 10.66.0.0/16 counter drop", out + " ip saddr 10.66.0.0/16 counter drop",
          in + " ip daddr 10.9.0.0/24 counter drop",
          R"(  iifname "wg0" oifname "eth9" ip saddr . ip daddr & 255.255.255.0 @dst_0 counter accept)",
          R"(  oifname "wg0" iifname "eth9" ip daddr . ip saddr & 255.255.255.0 @dst_0 ct state established,related counter accept)",
          R"(  iifname "wg0" counter drop)", R"(  oifname "wg0" counter drop)"));
  EXPECT_THAT(
      chainLines(text, "postrouting"),
      ElementsAre(
          R"(  iifname "wg0" oifname "eth9" ip saddr . ip daddr & 255.255.255.0 @dst_0 counter masquerade)"));
  // Only the IPv4 pairs, in one set shared by the three rules.
  EXPECT_THAT(setLines(text), ElementsAre(" set dst_0 { type ipv4_addr . ipv4_addr; "
                                          "elements = { 10.8.0.3 . 192.168.10.0 } }"));
}

// Clients of a server fold into one rule per kind: clients sharing a list
// share a rule, pairs go into one set per egress, equal sets are one set.
TEST(RenderClientFirewall, ClientsFoldIntoSets) {
  // Four clients: a, b and c on wg0 and d on wg1. They agree in some lists and differ in others,
  // so the expected text shows which lists are folded together and which part them.
  policy::BoundPolicy a = exampleClient();
  a.plan.deny = {P("10.66.0.0/16")};
  a.plan.input_services = {{"udp", 53}, {"networks", 0}};
  policy::BoundPolicy b = a;
  b.plan.sources = {A("10.8.0.3")};
  b.plan.forward = {P("192.168.10.0/24"), P("172.16.0.0/12")};
  b.plan.nat = {P("172.16.0.0/12")};
  b.plan.input_services = {{"udp", 53}, {"tcp", 53}};
  policy::BoundPolicy c = a;  // another egress, its own peers
  c.plan.sources = {A("10.8.0.4")};
  // With no egress list the uplink's name is the device, so c gets accepts of its own towards ppp0
  // although its networks are those of a.
  c.egress.reset();
  c.uplink = "ppp0";
  c.plan.uplink = "ppp0";
  c.plan.peer_networks = {P("10.9.0.0/24"), P("10.10.0.0/24")};
  policy::BoundPolicy d = a;  // another server
  d.server = "wg1";
  std::string text = RenderClientFirewall({"wg0", "wg1"}, {a, b, c, d});
  // Pairs by prefix length: the /12 and the /24 networks of one egress
  // are two sets, matched with the destination masked to each length.
  EXPECT_THAT(
      setLines(text),
      ElementsAre(" set dst_0 { type ipv4_addr . ipv4_addr; elements = { "
                  "10.8.0.2 . 192.168.10.0, 10.8.0.4 . 192.168.10.0 } }",
                  " set dst_1 { type ipv4_addr . ipv4_addr; elements = { 10.8.0.3 . 172.16.0.0 } }",
                  " set dst_2 { type ipv4_addr . ipv4_addr; elements = { "
                  "10.8.0.2 . 192.168.10.0, 10.8.0.3 . 192.168.10.0 } }",
                  " set dst_3 { type ipv4_addr . ipv4_addr; elements = { 10.8.0.4 . 192.168.10.0 } }",
                  " set dst_4 { type ipv4_addr . ipv4_addr; elements = { 10.8.0.2 . 192.168.10.0 } }"));
  const std::string eth = R"({ "eth1", "eth0" })";
  const std::string m12 = " & 255.240.0.0", m24 = " & 255.255.255.0";
  // Clients .2, .3 and .4 share the deny list and udp 53 even though c leaves by another device,
  // since egress plays no part in those rules. The drops of both servers close the chain after the
  // last accept of either.
  EXPECT_THAT(
      chainLines(text, "input"),
      ElementsAre(
          R"(  iifname "wg0" ip saddr { 10.8.0.2, 10.8.0.3, 10.8.0.4 } ip daddr 10.66.0.0/16 counter drop)",
          R"(  iifname "wg0" ip saddr { 10.8.0.2, 10.8.0.3, 10.8.0.4 } udp dport 53 counter accept)",
          R"(  iifname "wg0" ip saddr 10.8.0.3 tcp dport 53 counter accept)",
          R"(  iifname "wg0" ip saddr . ip daddr & 255.255.255.0 @dst_0 counter accept)",
          R"(  iifname "wg1" ip saddr 10.8.0.2 ip daddr 10.66.0.0/16 counter drop)",
          R"(  iifname "wg1" ip saddr 10.8.0.2 udp dport 53 counter accept)",
          R"(  iifname "wg1" ip saddr . ip daddr & 255.255.255.0 @dst_4 counter accept)",
          R"(  iifname "wg0" counter drop)", R"(  iifname "wg1" counter drop)"));
  const std::vector<std::string> forward = chainLines(text, "forward");
  // These ten lines are the whole of wg0's share; wg1's rules and the closing drops come after
  // them and are not compared here. Within one egress the shorter prefix length comes first, /12
  // before /24.
  EXPECT_THAT(
      std::vector<std::string>(forward.begin(), forward.begin() + 10),
      ElementsAre(
          R"(  iifname "wg0" ip saddr { 10.8.0.2, 10.8.0.3, 10.8.0.4 } ip daddr 10.66.0.0/16 counter drop)",
          R"(  oifname "wg0" ip daddr { 10.8.0.2, 10.8.0.3, 10.8.0.4 } ip saddr 10.66.0.0/16 counter drop)",
          R"(  iifname "wg0" ip saddr { 10.8.0.2, 10.8.0.3 } ip daddr 10.9.0.0/24 counter drop)",
          R"(  iifname "wg0" ip saddr 10.8.0.4 ip daddr { 10.9.0.0/24, 10.10.0.0/24 } counter drop)",
          "  iifname \"wg0\" oifname " + eth + " ip saddr . ip daddr" + m12 + " @dst_1 counter accept",
          "  oifname \"wg0\" iifname " + eth + " ip daddr . ip saddr" + m12 +
              " @dst_1 ct state established,related counter accept",
          "  iifname \"wg0\" oifname " + eth + " ip saddr . ip daddr" + m24 + " @dst_2 counter accept",
          "  oifname \"wg0\" iifname " + eth + " ip daddr . ip saddr" + m24 +
              " @dst_2 ct state established,related counter accept",
          R"(  iifname "wg0" oifname "ppp0" ip saddr . ip daddr & 255.255.255.0 @dst_3 counter accept)",
          R"(  oifname "wg0" iifname "ppp0" ip daddr . ip saddr & 255.255.255.0 @dst_3 ct state established,related counter accept)"));
  EXPECT_THAT(
      chainLines(text, "postrouting"),
      ElementsAre(
          "  iifname \"wg0\" oifname " + eth + " ip saddr . ip daddr" + m12 + " @dst_1 counter masquerade",
          "  iifname \"wg0\" oifname " + eth + " ip saddr . ip daddr" + m24 + " @dst_4 counter masquerade",
          R"(  iifname "wg0" oifname "ppp0" ip saddr . ip daddr & 255.255.255.0 @dst_3 counter masquerade)",
          "  iifname \"wg1\" oifname " + eth + " ip saddr . ip daddr" + m24 + " @dst_4 counter masquerade"));
}

// Clients mostly share their rules with the client before them. One that
// differs from it in a single thing still gets rules of its own, and the
// next one, like the first, joins the first one's rules, not the second's.
TEST(RenderClientFirewall, AClientUnlikeTheOneBeforeItGetsItsOwnRules) {
  struct Case {
    const char* name;
    std::function<void(policy::BoundPolicy&)> change;  // of the second client, 10.8.0.3
    std::string own;  // what only rules of its own give (the third client joining none of them), or the code
  };
  // The first case changes nothing and is the control: all three clients must then share one rule.
  // Each later case alters one field of the middle client, so a comparison that overlooked that
  // field would fold it in with its neighbours.
  const Case cases[] = {
      {"nothing", [](policy::BoundPolicy&) {},
       R"(ip saddr { 10.8.0.2, 10.8.0.3, 10.8.0.4 } ip daddr 10.9.0.0/24 counter drop)"},
      {"its server", [](policy::BoundPolicy& b) { b.server = "wg1"; },
       R"(iifname "wg1" ip saddr 10.8.0.3 ip daddr 10.9.0.0/24 counter drop)"},
      {"its deny list", [](policy::BoundPolicy& b) { b.plan.deny = {P("10.66.0.0/16")}; },
       R"(iifname "wg0" ip saddr 10.8.0.3 ip daddr 10.66.0.0/16 counter drop)"},
      {"its services",
       [](policy::BoundPolicy& b) {
         b.plan.input_services = {{"tcp", 22}};
       },
       R"(iifname "wg0" ip saddr 10.8.0.3 tcp dport 22 counter accept)"},
      {"its peer networks", [](policy::BoundPolicy& b) { b.plan.peer_networks = {P("10.10.0.0/24")}; },
       R"(iifname "wg0" ip saddr 10.8.0.3 ip daddr 10.10.0.0/24 counter drop)"},
      {"its forwarded networks", [](policy::BoundPolicy& b) { b.plan.forward = {P("172.16.0.0/12")}; },
       "elements = { 10.8.0.3 . 172.16.0.0 } }"},
      {"its masqueraded networks", [](policy::BoundPolicy& b) { b.plan.nat = {P("172.16.0.0/12")}; },
       "elements = { 10.8.0.3 . 172.16.0.0 } }"},
      {"its egress", [](policy::BoundPolicy& b) { b.egress = std::vector<std::string>{"eth2"}; },
       "elements = { 10.8.0.3 . 192.168.10.0 } }"},
      {"its uplink", [](policy::BoundPolicy& b) { b.uplink = "eth9"; }, "INVALID_UPLINK"},
      {"the uplink its NAT was compiled for", [](policy::BoundPolicy& b) { b.plan.uplink = "eth1"; },
       "INVALID_UPLINK"},
      {"an unknown service",
       [](policy::BoundPolicy& b) {
         b.plan.input_services = {{"sctp", 1}};
       },
       "INVALID_POLICY"},
      {"an egress device that is a server",
       [](policy::BoundPolicy& b) { b.egress = std::vector<std::string>{"wg1"}; }, "INVALID_UPLINK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy::BoundPolicy first = exampleClient(), second = exampleClient(), third = exampleClient();
    // The changed client sits between two equal ones, so the third has to find the first one's
    // rules again past a neighbour that does not match.
    second.plan.sources = {A("10.8.0.3")};
    third.plan.sources = {A("10.8.0.4")};
    c.change(second);
    std::string text;
    const std::string code = codeOf([&] {
      text = RenderClientFirewall({"wg0", "wg1"}, {first, second, third});
    });
    // Codes such as INVALID_UPLINK hold no space, and this is how the two kinds of expectation are
    // told apart. For them nothing was rendered, so the text is not looked at.
    if (c.own.find(' ') == std::string::npos) {
      EXPECT_EQ(code, c.own);
      continue;
    }
    ASSERT_EQ(code, "");
    EXPECT_THAT(text, HasSubstr(c.own));
  }
}

// A list of prefixes shared by several clients is matched as client set x
// prefix set when that costs fewer elements than its client . prefix pairs.
TEST(RenderClientFirewall, ClientsSharingAListMatchAsSetTimesSetWhenThatIsSmaller) {
  // Sixteen clients with eight networks would be 16 x 8 = 128 pairs, against 16 + 8 = 24 elements
  // as two sets, so the two-set form wins clearly. The cases after it shrink the group until the
  // pairs win.
  std::vector<Prefix> networks;
  std::string nets;
  for (int n = 10; n < 18; ++n) {  // eight networks
    networks.push_back(*Prefix::parse("192.168." + std::to_string(n) + ".0/24"));
    nets += (nets.empty() ? "" : ", ") + networks.back().toString();
  }
  std::vector<policy::BoundPolicy> fleet;
  std::string addresses;
  for (int host = 2; host < 18; ++host) {  // sixteen clients, one list
    policy::BoundPolicy b = exampleClient();
    b.plan.sources = {*Addr::parse("10.8.0." + std::to_string(host))};
    b.plan.forward = b.plan.nat = networks;
    addresses += (addresses.empty() ? "" : ", ") + b.plan.sources[0].toString();
    fleet.push_back(b);
  }
  policy::BoundPolicy own = exampleClient();  // a list of its own
  own.plan.sources = {A("10.8.0.100")};
  own.plan.forward = own.plan.nat = {P("172.16.0.0/12")};
  // Without the "networks" service this client is absent from the input chain. It still has the
  // others' peer network, so the peer drop needs a second client set, clients_1, with seventeen
  // addresses beside the sixteen of clients_0.
  own.plan.input_services = {};
  fleet.push_back(own);
  std::string text = RenderClientFirewall({"wg0"}, fleet);
  // A nets set holds the prefixes themselves, hence its interval flag and rules without a mask. A
  // dst set holds pairs of plain addresses, so its rules mask the destination to the one prefix
  // length that the set stands for.
  EXPECT_THAT(setLines(text),
              ElementsAre(" set clients_0 { type ipv4_addr; elements = { " + addresses + " } }",
                          " set nets_0 { type ipv4_addr; flags interval; elements = { " + nets + " } }",
                          " set clients_1 { type ipv4_addr; elements = { " + addresses + ", 10.8.0.100 } }",
                          " set dst_0 { type ipv4_addr . ipv4_addr; elements = { "
                          "10.8.0.100 . 172.16.0.0 } }"));
  const std::string eth = R"(oifname "wg0" iifname { "eth1", "eth0" })";
  EXPECT_THAT(chainLines(text, "input"),
              ElementsAre(R"(  iifname "wg0" ip saddr @clients_0 ip daddr @nets_0 counter accept)",
                          R"(  iifname "wg0" counter drop)"));
  EXPECT_THAT(
      chainLines(text, "forward"),
      ElementsAre(
          R"(  iifname "wg0" ip saddr @clients_1 ip daddr 10.9.0.0/24 counter drop)",
          R"(  iifname "wg0" oifname { "eth1", "eth0" } ip saddr @clients_0 ip daddr @nets_0 counter accept)",
          "  " + eth + " ip daddr @clients_0 ip saddr @nets_0 ct state established,related counter accept",
          R"(  iifname "wg0" oifname { "eth1", "eth0" } ip saddr . ip daddr & 255.240.0.0 @dst_0 counter accept)",
          "  " + eth +
              " ip daddr . ip saddr & 255.240.0.0 @dst_0 ct state established,related counter accept",
          R"(  iifname "wg0" counter drop)", R"(  oifname "wg0" counter drop)"));
  EXPECT_THAT(
      chainLines(text, "postrouting"),
      ElementsAre(
          R"(  iifname "wg0" oifname { "eth1", "eth0" } ip saddr @clients_0 ip daddr @nets_0 counter masquerade)",
          R"(  iifname "wg0" oifname { "eth1", "eth0" } ip saddr . ip daddr & 255.240.0.0 @dst_0 counter masquerade)"));

  // Fourteen clients: the same form, their addresses inline.
  fleet.erase(fleet.begin(), fleet.begin() + 2);
  text = RenderClientFirewall({"wg0"}, fleet);
  // Fourteen clients still favour two sets, 14 + 8 = 22 against 112 pairs. What changes is the
  // spelling: sixteen addresses were a named set, fourteen are written into the rule, while the
  // networks stay in nets_0.
  EXPECT_THAT(chainLines(text, "input")[0], testing::StartsWith(R"(  iifname "wg0" ip saddr { 10.8.0.4, )"));
  EXPECT_THAT(chainLines(text, "input")[0], testing::EndsWith(R"( } ip daddr @nets_0 counter accept)"));

  // Two clients: sixteen pairs cost less than two clients, eight networks
  // and a rule.
  fleet.erase(fleet.begin(), fleet.begin() + 12);
  text = RenderClientFirewall({"wg0"}, fleet);
  const std::vector<std::string> sets = setLines(text);
  // One set for the pairs of the two remaining clients and one for the /12 of the client with its
  // own list. Both clients_ and nets_ sets must be gone.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_THAT(sets[0], testing::StartsWith(" set dst_0 { type ipv4_addr . ipv4_addr; elements = { "
                                           "10.8.0.16 . 192.168.10.0, 10.8.0.16 . 192.168.11.0,"));
  EXPECT_THAT(sets[1], testing::StartsWith(" set dst_1 "));
}

// The limit's count of 16 clients sharing 500 networks beside a client of
// 115,000 of its own, then of fewer and fewer of them: each is within it
// (as 15 x 500 pairs it would not be).
TEST(RenderClientFirewall, AClientFewerNeverCostsMore) {
  policy::BoundPolicy big = exampleClient();
  big.server = "wg1";
  big.plan.forward.clear();
  for (uint32_t i = 0; i < 115000; ++i)
    big.plan.forward.push_back(*Prefix::make(Addr::v4FromUint(0x0a000000u + i), 32));
  big.plan.nat = big.plan.forward;
  std::vector<Prefix> group;
  for (uint32_t i = 0; i < 500; ++i)
    group.push_back(*Prefix::make(Addr::v4FromUint(0xac100000u + 16 * i), 28));
  std::vector<policy::BoundPolicy> fleet = {big};
  for (int host = 2; host < 18; ++host) {
    policy::BoundPolicy b = exampleClient();
    b.plan.sources = {*Addr::parse("10.8.0." + std::to_string(host))};
    b.plan.forward = b.plan.nat = group;
    fleet.push_back(b);
  }
  // As pairs, fifteen clients would cost 115,000 + 7,500 = 122,500, past the limit of 120,000; as
  // two sets the group adds little more than its 500 networks. Were the form chosen some other way
  // than by cost, removing a client could tip an accepted table over the limit.
  size_t before = renderClientFirewallCounted({"wg0", "wg1"}, fleet).elements;
  ASSERT_LE(before, kMaxClientFirewallElements);
  // Clients are taken from the end, so the large one at the front stays to the last round. Each
  // count is compared with the one just before it, which also catches a rise that stays under the
  // first count.
  while (fleet.size() > 1) {
    fleet.pop_back();
    SCOPED_TRACE(fleet.size() - 1);
    const size_t now = renderClientFirewallCounted({"wg0", "wg1"}, fleet).elements;
    EXPECT_LE(now, before);
    EXPECT_NO_THROW(RenderClientFirewall({"wg0", "wg1"}, fleet));
    before = now;
  }
}

// Fleets of clients drawn from a few lists of every kind, on two servers:
// taking any one client away never raises the count.
TEST(RenderClientFirewall, TakingAnyClientAwayNeverRaisesTheCount) {
  // The seed is fixed and values are drawn with a remainder instead of a standard distribution,
  // whose results may differ between libraries. The same fleets therefore come up on every
  // platform, and a failing round can be repeated.
  std::mt19937 random(50);
  auto networks = [&](uint32_t base, size_t count) {
    std::vector<Prefix> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(*Prefix::make(Addr::v4FromUint(base + 256 * i), 24));
    return out;
  };
  // One, three, twenty and sixty networks, and none at all: lengths at which pairs or two sets may
  // be the smaller form depending on how many clients happen to share a list.
  const std::vector<std::vector<Prefix>> lists = {networks(0xc0a80000u, 1),
                                                  networks(0xc0a90000u, 3),
                                                  networks(0xac100000u, 20),
                                                  networks(0x0a400000u, 60),
                                                  {}};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<policy::BoundPolicy> fleet;
    const int clients = 1 + int(random() % 40);
    for (int i = 0; i < clients; ++i) {
      policy::BoundPolicy b = exampleClient();
      b.server = random() % 3 == 0 ? "wg1" : "wg0";
      b.plan.sources = {Addr::v4FromUint(0x0a080002u + uint32_t(i))};
      b.plan.forward = lists[random() % lists.size()];
      // Half of the clients masquerade what they forward, which lets rules share a set; the others
      // draw a second list, so the count also covers rules that cannot share.
      b.plan.nat = random() % 2 ? b.plan.forward : lists[random() % lists.size()];
      b.plan.deny = random() % 4 == 0 ? lists[1] : std::vector<Prefix>{};
      if (random() % 3 == 0) b.plan.input_services = {{"tcp", 22}, {"networks", 0}};
      fleet.push_back(b);
    }
    const size_t all = renderClientFirewallCounted({"wg0", "wg1"}, fleet).elements;
    for (size_t gone = 0; gone < fleet.size(); ++gone) {
      // A fresh copy each time, so each comparison is between the full fleet and that fleet less
      // one client, wherever in the order that client stood.
      std::vector<policy::BoundPolicy> fewer = fleet;
      fewer.erase(fewer.begin() + long(gone));
      EXPECT_LE(renderClientFirewallCounted({"wg0", "wg1"}, fewer).elements, all) << gone;
    }
  }
}

TEST(RenderClientFirewall, EmptyEgressForwardsNothing) {
  policy::BoundPolicy b = exampleClient();
  // A list that is present but empty differs from no list: without one the uplink is the device,
  // with an empty one there is no device at all. The forward and NAT rules vanish, and so does the
  // "networks" accept in the input chain, while udp 53 and every drop remain.
  b.egress = std::vector<std::string>{};
  b.plan.deny = {P("10.66.0.0/16")};
  b.plan.input_services = {{"networks", 0}, {"udp", 53}};
  std::string text = RenderClientFirewall({"wg0"}, {b});
  const std::string in = R"(  iifname "wg0" ip saddr 10.8.0.2)";
  EXPECT_THAT(chainLines(text, "input"),
              ElementsAre(in + " ip daddr 10.66.0.0/16 counter drop", in + " udp dport 53 counter accept",
                          R"(  iifname "wg0" counter drop)"));
  EXPECT_THAT(chainLines(text, "forward"),
              ElementsAre(in + " ip daddr 10.66.0.0/16 counter drop",
                          R"(  oifname "wg0" ip daddr 10.8.0.2 ip saddr 10.66.0.0/16 counter drop)",
                          in + " ip daddr 10.9.0.0/24 counter drop", R"(  iifname "wg0" counter drop)",
                          R"(  oifname "wg0" counter drop)"));
  EXPECT_THAT(chainLines(text, "postrouting"), ElementsAre());
  // Without devices the plan's uplink no longer matters: there is no NAT.
  b.plan.uplink = "eth5";
  EXPECT_NO_THROW(RenderClientFirewall({"wg0"}, {b}));
}

// The listener drops are inserted right after this header, so it has to mark one place in the
// text. The forward chain's header differs from it in the hook name.
TEST(RenderClientFirewall, HeaderOccursOnce) {
  std::string text = RenderClientFirewall({"wg0", "wg1"}, {exampleClient()});
  size_t first = text.find(kInputChainHeader);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(kInputChainHeader, first + 1), std::string::npos);
}

// A table past what one pass can load is refused whole, at the last element.
TEST(RenderClientFirewall, MoreSetElementsThanAPassCanLoadAreRefused) {
  // One size at the limit and one just past it. Forward, NAT and the "networks" service use the
  // same pairs, so the count equals the number of networks: 120,000 renders and 120,001 is
  // refused.
  for (const size_t networks : {kMaxClientFirewallElements, kMaxClientFirewallElements + 1}) {
    SCOPED_TRACE(networks);
    policy::BoundPolicy b = exampleClient();
    b.plan.forward.clear();
    for (size_t i = 0; i < networks; ++i) {
      b.plan.forward.push_back(*common::Prefix::make(Addr::v4FromUint(0x0a000000u + uint32_t(i)), 32));
    }
    b.plan.nat = b.plan.forward;  // the same pairs: one set
    const std::string code = codeOf([&] { RenderClientFirewall({"wg0"}, {b}); });
    EXPECT_EQ(code, networks > kMaxClientFirewallElements ? "FIREWALL_TOO_LARGE" : "");
  }
}

TEST(RenderClientFirewall, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::function<void(std::vector<policy::BoundPolicy>&)> change;
    const char* code;
  };
  auto second = [](std::vector<policy::BoundPolicy>& ps) { ps.push_back(ps[0]); };
  // Every case starts from one valid client on wg0 and spoils one thing, so the code can be traced
  // to it. The sixteen-letter name is one longer than a Linux interface name may be. Names with a
  // quote matter because names are written between quotes in the rules: such a name would end its
  // string early and turn its rest into rule words.
  const Case cases[] = {
      {"server name fails the pattern", {"wg0", "-bad"}, nullptr, "INVALID_SERVER"},
      {"server name too long", {"wg0", "abcdefghijklmnop"}, nullptr, "INVALID_SERVER"},
      {"server name repeats", {"wg0", "wg0"}, nullptr, "INVALID_SERVER"},
      {"server name with a quote", {"wg0", "a\"b"}, nullptr, "INVALID_SERVER"},
      {"policy of an unknown server", {"wg0"}, [](auto& ps) { ps[0].server = "wg9"; }, "INVALID_POLICY"},
      {"bad uplink name", {"wg0"}, [](auto& ps) { ps[0].uplink = "a b"; }, "INVALID_POLICY"},
      {"uplink is a server without egress",
       {"wg0", "wg1"},
       [](auto& ps) {
         // The plan still names "system", so this uplink also disagrees with the NAT, which alone
         // would give INVALID_UPLINK. Expecting INVALID_POLICY fixes the order: the uplink itself
         // is judged first.
         ps[0].uplink = "wg1";
         ps[0].egress.reset();
       },
       "INVALID_POLICY"},
      {"no source", {"wg0"}, [](auto& ps) { ps[0].plan.sources.clear(); }, "INVALID_POLICY"},
      {"two sources",
       {"wg0"},
       [](auto& ps) { ps[0].plan.sources.push_back(A("10.8.0.3")); },
       "INVALID_POLICY"},
      {"IPv6 source", {"wg0"}, [](auto& ps) { ps[0].plan.sources = {A("fd00::2")}; }, "INVALID_POLICY"},
      {"IPv4-mapped source",
       {"wg0"},
       [](auto& ps) { ps[0].plan.sources = {A("::ffff:10.8.0.2")}; },
       "INVALID_POLICY"},
      {"same client twice", {"wg0"}, second, "INVALID_POLICY"},
      {"unknown service",
       {"wg0"},
       [](auto& ps) {
         ps[0].plan.input_services.push_back({"sctp", 1});
       },
       "INVALID_POLICY"},
      {"egress device is a server",
       {"wg0", "wg1"},
       [](auto& ps) {
         ps[0].egress = std::vector<std::string>{"eth0", "wg1"};
       },
       "INVALID_UPLINK"},
      {"egress device fails the pattern",
       {"wg0"},
       [](auto& ps) { ps[0].egress = std::vector<std::string>{"eth0\" accept"}; },
       "INVALID_UPLINK"},
      {"NAT compiled for another uplink",
       {"wg0"},
       [](auto& ps) { ps[0].plan.uplink = "eth1"; },
       "INVALID_UPLINK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<policy::BoundPolicy> policies = {exampleClient()};
    // An empty function means that the server list alone is at fault and the policies stay valid.
    if (c.change) c.change(policies);
    EXPECT_EQ(codeOf([&] { RenderClientFirewall(c.servers, policies); }), c.code);
  }
  // The same address on two servers is two clients.
  policy::BoundPolicy other = exampleClient();
  other.server = "wg1";
  EXPECT_NO_THROW(RenderClientFirewall({"wg0", "wg1"}, {exampleClient(), other}));
}

TEST(WithListenPortDrops, LinesRightAfterTheInputHeader) {
  std::string text = RenderClientFirewall({"wg0", "wg1"}, {});
  std::string out = withListenPortDrops(text, {{51820, "192.168.1.5"}, {51821, "0.0.0.0"}, {51822, ""}});
  EXPECT_THAT(chainLines(out, "input"),
              ElementsAre("  meta nfproto ipv6 udp dport 51820 counter drop",
                          "  ip daddr != 192.168.1.5 udp dport 51820 counter drop",
                          "  meta nfproto ipv6 udp dport 51821 counter drop",
                          "  meta nfproto ipv6 udp dport 51822 counter drop",
                          R"(  iifname "wg0" counter drop)", R"(  iifname "wg1" counter drop)"));
  // The address goes into the rule without quotes, so trailing words would become part of the
  // rule. The IPv4-mapped form is refused as well, although it contains an IPv4 address.
  for (std::string bad : {"fd00::1", "192.168.1.5 accept", "::ffff:192.168.1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(codeOf([&] { withListenPortDrops(text, {{51820, bad}}); }), "INVALID_SERVER");
  }
}

// --- read-back fingerprint ---

const char* kListing =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},)"
    R"( {"table": {"family": "inet", "name": "brenix_corporate", "handle": 4}},)"
    R"( {"set": {"family": "inet", "name": "dst_0", "table": "brenix_corporate", "type": ["ipv4_addr", "ipv4_addr"], "handle": 3, "flags": ["interval"],)"
    R"( "elem": [{"concat": ["10.8.0.2", {"prefix": {"addr": "192.168.0.0", "len": 16}}]}, {"concat": ["10.8.0.3", {"prefix": {"addr": "10.1.0.0", "len": 16}}]}]}},)"
    R"( {"chain": {"family": "inet", "table": "brenix_corporate", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": -40, "policy": "accept"}},)"
    R"( {"rule": {"family": "inet", "table": "brenix_corporate", "chain": "input", "handle": 5, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wg0"}}, {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}}]})";

// Only the first occurrence is changed, and in a copy. The check that the text was found keeps a
// test from passing on an unchanged listing after the sample has been edited.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(FirewallFingerprint, BlindToHandlesCountersOrderAndVersion) {
  std::string base = firewallFingerprint(kListing);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each pair must leave the digest as it was, by a different route: handles and the counter's two
  // values are dropped on delivery, the metainfo element is skipped whole, object members are
  // sorted by key, and the items of an "elem" array are sorted as text.
  for (
      const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
          {R"("handle": 5)", R"("handle": 77)"},
          {R"("packets": 0, "bytes": 0)", R"("packets": 1234, "bytes": 99999)"},
          {R"("version": "1.0.6")", R"("version": "1.0.9")"},
          {R"("family": "inet", "name": "brenix_corporate", "handle": 4)",
           R"("handle": 9, "name": "brenix_corporate", "family": "inet")"},
          {R"({"concat": ["10.8.0.2", {"prefix": {"addr": "192.168.0.0", "len": 16}}]}, {"concat": ["10.8.0.3", {"prefix": {"addr": "10.1.0.0", "len": 16}}]})",
           R"({"concat": ["10.8.0.3", {"prefix": {"addr": "10.1.0.0", "len": 16}}]}, {"concat": ["10.8.0.2", {"prefix": {"addr": "192.168.0.0", "len": 16}}]})"}}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(firewallFingerprint(replaced(kListing, from, to)), base);
  }
  // The reverse check: each of these must change the digest. Removing the counter statement counts
  // although its numbers do not, because a counter present is still hashed as an empty object.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("right": "wg0")", R"("right": "wg1")"},
           {R"({"drop": null})", R"({"accept": null})"},
           {R"("prio": -40)", R"("prio": 0)"},
           {R"("policy": "accept")", R"("policy": "drop")"},
           {R"({"counter": {"packets": 0, "bytes": 0}}, )", ""},
           {R"("addr": "10.1.0.0", "len": 16)", R"("addr": "10.1.0.0", "len": 17)"},
           {R"(["10.8.0.3", )", R"(["10.8.0.4", )"},
           {R"(, {"concat": ["10.8.0.3", {"prefix": {"addr": "10.1.0.0", "len": 16}}]})", ""}}) {
    SCOPED_TRACE(to);
    EXPECT_NE(firewallFingerprint(replaced(kListing, from, to)), base);
  }
}

TEST(FirewallFingerprint, Refusals) {
  // An object under "nftables", a number inside its list, and no such key at all lead to one code:
  // the first two mark the listing invalid, the third leaves it never seen.
  EXPECT_EQ(codeOf([] { firewallFingerprint(R"({"nftables": {"table": {}}})"); }), "INVALID_NFT_READBACK");
  EXPECT_EQ(codeOf([] { firewallFingerprint(R"({"nftables": [1]})"); }), "INVALID_NFT_READBACK");
  EXPECT_EQ(codeOf([] { firewallFingerprint(R"({"other": []})"); }), "INVALID_NFT_READBACK");
  EXPECT_EQ(codeOf([] { firewallFingerprint(R"({"nftables": [{"metainfo": {}}]})"); }), "MISSING_NFT_TABLE");
  // The right name in family ip is not the table looked for; the digest wants both the name and
  // "inet" on the same table object.
  EXPECT_EQ(
      codeOf([] {
        firewallFingerprint(R"({"nftables": [{"table": {"family": "ip", "name": "brenix_corporate"}}]})");
      }),
      "MISSING_NFT_TABLE");
  EXPECT_THAT(codeOf([] { firewallFingerprint("[{\"table\": {}}]"); }), HasSubstr("json: cannot unmarshal"));
  EXPECT_THAT(codeOf([] { firewallFingerprint("\"text\""); }), HasSubstr("json: cannot unmarshal"));
  // The listing is read in one pass, yet a syntax error anywhere wins over
  // what was seen before it, as when the whole document was parsed first.
  const std::string ours = R"({"table": {"family": "inet", "name": "brenix_corporate"}})";
  // The second text is the telling one: "nftables" is an object, which alone would give
  // INVALID_NFT_READBACK, but the text breaks off later and the decoder's error must win. The
  // third begins with a byte order mark, which the streaming parser would skip, so it is refused
  // before parsing.
  for (const std::string& bad : std::vector<std::string>{
           "[\n", R"({"nftables": {"table": {}}, "x": [)", "\xef\xbb\xbf{\"nftables\": [" + ours + "]}",
           "{\"nftables\": [" + ours + "]} x", "{\"nftables\": [" + ours + "]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(codeOf([&] { firewallFingerprint(bad); }), HasSubstr("json:"));
  }
  // A repeated "nftables" key: the last one counts.
  EXPECT_EQ(firewallFingerprint(R"({"nftables": [], "nftables": [)" + ours + "]}"),
            firewallFingerprint("{\"nftables\": [" + ours + "]}"));
  // The repeated key resets what the first list had established, and the number then marks the
  // listing invalid, so the good table before it does not count.
  EXPECT_EQ(codeOf([&] { firewallFingerprint("{\"nftables\": [" + ours + R"(], "nftables": 1})"); }),
            "INVALID_NFT_READBACK");
}

// The second case keeps "packets" inside an array under "counter", because only an object directly
// under that key loses its values. In the third, "elem" holds an object and "elem2" is another
// key, so neither is sorted, and the last element is left out for its "metainfo" member although
// it also names the table; the first one supplies the table.
TEST(FirewallFingerprint, DigestsOfTheWholeDocumentForm) {
  // Taken from the form that parsed the whole listing before hashing its
  // canonical text; the one-pass reading must give the same digests:
  // escapes, numbers, repeated keys (the last wins), nested "elem" lists,
  // counters outside a rule's counter, handles at any depth.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kListing, "2aa18e85100d1b45243f267436747d656201a3c10f44bd6311fbd2485ddf2efc"},
      {R"({"other": {"x": [1]}, "nftables": [{"table": {"name": "x", "name": "brenix_corporate", )"
       R"("family": "inet", "handle": {"deep": [1, 2]}}}, {"rule": {"comment": "a\"b\\c<d>&e\u2028f\u00e9\n", )"
       R"("n": 1.5, "u": 18446744073709551615, "i": -9223372036854775808, "e": 1e300, "t": true, )"
       R"("f": false, "z": null, "counter": {"packets": 5, "bytes": 6, "name": "c", "handle": 2}, )"
       R"("x": {"counter": [{"packets": 1}]}, "elem": [{"elem": {"val": "b", "counter": {"packets": 3, )"
       R"("bytes": 4}}}, {"elem": {"val": "a"}}, [3, 1], "z", 2], "list": [[], {}, [[]]], "dup": 1, )"
       R"("dup": 2}}], "more": 1})",
       "9c541e86696c075c57527d63626261e60966a40241154b432d6e79690e1b6907"},
      {R"({"nftables": [{"table": {"family": "inet", "name": "brenix_corporate"}}, {"set": {"elem": )"
       R"({"a": 1}, "elem2": [2, 1]}}, {"metainfo": 1, "table": {"family": "inet", "name": "brenix_corporate"}}]}  )",
       "26c785d44a362e58a99028381964de55583fe201679a2fdcbacc266e954c0531"},
  };
  for (const auto& [listing, digest] : cases) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(firewallFingerprint(listing), digest);
  }
}

// --- apply ---

class ApplyTest : public testing::Test {
 protected:
  // The "private" directory is named but not made here, so the first apply has to create it, and a
  // test checks the mode it gets. With the read-back replaced, a change of elements is proved by a
  // whole listing as well.
  ApplyTest()
      : firewall(runner, (dir.path() / "private").string(),
                 [this](std::string_view m) { logged.emplace_back(m); }) {
    // The scripted listing stands for the kernel's table.
    firewall.readBackWith(
        [this](const common::Context& ctx) { return readFirewallFingerprint(ctx, runner); });
  }

  std::string file() const { return (dir.path() / "private" / "policy.nft").string(); }

  // A load is followed by the listing that proves it. The listing given need not match the text
  // loaded: its fingerprint is taken as that of the table now in force.
  void expectApply(const std::string& listing) {
    runner.expect("nft", {"--file", file()});
    expectList(listing);
  }
  void expectList(const std::string& listing) {
    runner.expect("nft", {"-j", "list", "table", "inet", "brenix_corporate"}).output(listing);
  }

  // The order of these members matters, as they are built from top to bottom: the firewall comes
  // last since it takes the directory and the runner and logs into the vector.
  testsupport::TempDir dir;
  FakeRunner runner;
  std::vector<std::string> logged;
  ClientFirewall firewall;
};

TEST_F(ApplyTest, FirstApplyThenOnlyReadBacksThenDriftRestored) {
  const std::string text = RenderClientFirewall({"wg0"}, {});
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 1u);
  EXPECT_EQ(firewall.lastFirewall(), text);
  EXPECT_EQ(firewall.fingerprint(), firewallFingerprint(kListing));
  // Deleting a table that does not exist is an error, so it is first added, which changes nothing
  // when it is there. nft commits the file as one transaction, so the old table gives way to the
  // new one with no moment in between without rules.
  EXPECT_EQ(testsupport::readFile(file()),
            "add table inet brenix_corporate\ndelete table inet brenix_corporate\n" + text);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Listings are parsed as JSON, so a warning on the error stream must not be mixed into them.
  // Loads keep both streams, since the words nft prints tell a refused text from a run that failed
  // otherwise.
  for (const auto& call : runner.calls()) {
    EXPECT_EQ(call.stdoutOnly, call.args[0] == "-j") << call.text();
  }

  // Untouched kernel, counters moved: one listing and nothing else.
  runner.verify();
  expectList(replaced(kListing, R"("packets": 0, "bytes": 0)", R"("packets": 7, "bytes": 700)"));
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 1u);
  EXPECT_TRUE(logged.empty());

  // A rule changed by hand: restored.
  runner.verify();
  // One listing finds the changed rule, then the load and its own listing follow. The count of
  // applies rises although the text is the same, because the kernel's table was replaced.
  expectList(replaced(kListing, R"("right": "wg0")", R"("right": "wg7")"));
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
  EXPECT_THAT(logged, ElementsAre("corporate firewall drift detected; restoring owned rules"));

  // The table deleted: the listing fails, restored too.
  runner.verify();
  // A listing that fails is handled like one that differs: the table cannot be shown to stand, so
  // it is loaded again and the drift is logged a second time.
  runner.expect("nft", {"-j", "list", "table", "inet", "brenix_corporate"})
      .fails(1, "Error: No such file or directory\n");
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 3u);
  EXPECT_EQ(logged.size(), 2u);
}

// A read-back that found drift never stands for the table in force: when
// the restore after it is refused, the next pass reads the kernel again,
// although nothing has committed since that read.
TEST_F(ApplyTest, ADriftFoundIsReadAgainWhenItsRestoreFailed) {
  uint32_t standing = 7;
  firewall.watchGeneration([&]() -> std::optional<uint32_t> { return standing; });
  const std::string text = RenderClientFirewall({"wg0"}, {});
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  runner.verify();

  const std::string drifted = replaced(kListing, R"("right": "wg0")", R"("right": "wg7")");
  // Any value other than the 7 seen by the first read-back does; it makes the next call list the
  // table instead of trusting the earlier proof.
  standing = 8;
  expectList(drifted);
  runner.expect("nft", {"--file", file()}).fails(1, "policy.nft:3:1: Error: Could not process rule\n");
  EXPECT_EQ(codeOf([&] { firewall.firewall(common::Context(), text); }), "FIREWALL_CHECK_FAILED");
  runner.verify();

  // The generation is still 8, the value at which the drift was read. Had that reading been kept
  // as proof, this call would run nothing and leave the altered rule in force.
  expectList(drifted);
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
}

TEST_F(ApplyTest, TheListingIsSparedOnlyWhileTheRulesetGenerationStands) {
  std::deque<std::optional<uint32_t>> answers;
  std::optional<uint32_t> standing = 7;
  // Scripted answers are used up first and the standing value serves from then on, so a test can
  // make the generation move between two reads within one call.
  firewall.watchGeneration([&]() -> std::optional<uint32_t> {
    if (answers.empty()) return standing;
    auto next = answers.front();
    answers.pop_front();
    return next;
  });
  const std::string text = RenderClientFirewall({"wg0"}, {});
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  runner.verify();
  const size_t applied = runner.calls().size();

  // Nothing in the namespace changed since that read-back: no program runs.
  firewall.firewall(common::Context(), text);
  // The number of runs is compared, not just the result, since a needless listing would also leave
  // the table and the counters as they are.
  EXPECT_EQ(runner.calls().size(), applied);

  // Another table changed: one listing, the same fingerprint, nothing applied;
  // then the new generation stands and the listing is spared again.
  standing = 8;
  expectList(kListing);
  firewall.firewall(common::Context(), text);
  runner.verify();
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(runner.calls().size(), applied + 1);

  // The table changed by hand moves the generation: found and restored.
  standing = 9;
  expectList(replaced(kListing, R"("right": "wg0")", R"("right": "wg7")"));
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  runner.verify();
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
  EXPECT_THAT(logged, ElementsAre("corporate firewall drift detected; restoring owned rules"));

  // A change during the listing (10 when the pass starts and before it, 11
  // after it) proves nothing about the next call, which lists again.
  answers = {10, 10, 11};
  standing = 11;
  expectList(kListing);
  firewall.firewall(common::Context(), text);
  expectList(kListing);
  firewall.firewall(common::Context(), text);
  runner.verify();

  // An unreadable generation never spares the listing.
  standing.reset();
  // Two empty optionals compare equal in C++, so an unknown generation has to be ruled out on its
  // own; compared plainly, it would pass for an unchanged one and spare the second listing.
  expectList(kListing);
  firewall.firewall(common::Context(), text);
  expectList(kListing);
  firewall.firewall(common::Context(), text);
  runner.verify();
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
}

TEST_F(ApplyTest, ANewTextAppliesWithoutReadingFirst) {
  expectApply(kListing);
  firewall.firewall(common::Context(), RenderClientFirewall({"wg0"}, {}));
  expectApply(kListing);  // the same kernel answer, yet a new text: applied
  // The second server adds drop rules, which no change of elements can express, so the whole table
  // is loaded. Reading the old table first would gain nothing, as it is replaced in any case.
  firewall.firewall(common::Context(), RenderClientFirewall({"wg0", "wg1"}, {}));
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(ApplyTest, RejectedTextKeepsTheOldTableAndAFailedRunForgetsIt) {
  const std::string good = RenderClientFirewall({"wg0"}, {});
  expectApply(kListing);
  firewall.firewall(common::Context(), good);

  // nft refused the file, naming where: nothing was committed.
  const std::string bad = good + "garbage\n";
  // The message names a place in the file and an error. That marks a refusal, which comes before
  // the commit, so no read-back is expected and the code is FIREWALL_CHECK_FAILED.
  runner.expect("nft", {"--file", file()}).fails(1, "policy.nft:20:1-7: Error: syntax error\n");
  EXPECT_EQ(codeOf([&] { firewall.firewall(common::Context(), bad); }), "FIREWALL_CHECK_FAILED");
  // The file is written before nft runs and keeps the refused text. It shows what was last tried,
  // not what is in force; that is what lastFirewall() is for.
  EXPECT_THAT(testsupport::readFile(file()), HasSubstr("garbage"));
  EXPECT_EQ(firewall.lastFirewall(), good);
  EXPECT_EQ(firewall.firewallGeneration(), 1u);
  EXPECT_EQ(firewall.fingerprint(), firewallFingerprint(kListing));
  // The old text is still a no-op.
  expectList(kListing);
  firewall.firewall(common::Context(), good);
  EXPECT_EQ(firewall.firewallGeneration(), 1u);
  runner.verify();

  // A run that failed otherwise (killed, or gone without a word) may have
  // committed: the table read back decides. Still the old one: nothing was,
  // and the old text is still in force.
  for (auto failure : std::vector<std::function<void(FakeRunner::Reply&)>>{
           [](FakeRunner::Reply& r) { r.error("signal: killed"); },
           [](FakeRunner::Reply& r) { r.fails(1); },
           [](FakeRunner::Reply& r) { r.fails(139, "Segmentation fault\n"); },
       }) {
    // Three ways to end without nft's verdict: killed, exit 1 with no message, and a crash whose
    // message names no place in the file. The listing that follows has the old fingerprint, so the
    // old text stays recorded and the good text afterwards costs one listing, not a load.
    failure(runner.expect("nft", {"--file", file()}));
    expectList(kListing);
    EXPECT_EQ(codeOf([&] { firewall.firewall(common::Context(), bad); }), "FIREWALL_APPLY_FAILED");
    EXPECT_EQ(firewall.lastFirewall(), good);
    expectList(kListing);
    firewall.firewall(common::Context(), good);
    runner.verify();
  }
  // Unreadable afterwards: nothing is known, the next call applies.
  runner.expect("nft", {"--file", file()}).error("signal: killed");
  runner.expect("nft", {"-j", "list", "table", "inet", "brenix_corporate"})
      .fails(1, "Error: No such file or directory\n");
  EXPECT_EQ(codeOf([&] { firewall.firewall(common::Context(), bad); }), "FIREWALL_APPLY_FAILED");
  // With neither table proved, the remembered text is cleared. The next call therefore matches
  // nothing and loads at once, without a read first and without logging drift.
  EXPECT_EQ(firewall.lastFirewall(), "");
  expectApply(kListing);
  firewall.firewall(common::Context(), good);
  runner.verify();
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
  EXPECT_TRUE(logged.empty());
}

// nft killed at its deadline after it had committed (held, say, by a
// machine so busy that the run outlived its time): the table read back
// moved by one commit to a new one, so the load stands; an unrelated
// commit in between (two moves) proves nothing.
TEST_F(ApplyTest, ALoadKilledAfterItsCommitIsReadBackAndStands) {
  uint32_t generation = 7;
  firewall.watchGeneration([&]() -> std::optional<uint32_t> { return generation; });
  const std::string old = RenderClientFirewall({"wg0"}, {});
  expectApply(kListing);
  firewall.firewall(common::Context(), old);
  const std::string loaded = replaced(kListing, R"("right": "wg0")", R"("right": "wg1")");
  const std::string text = RenderClientFirewall({"wg0", "wg1"}, {});
  // The counter moves before the error is returned, which plays a run that commits and is killed
  // afterwards: 7 before, 8 after. One step and a new fingerprint together show that this load was
  // the commit, so the call returns normally.
  runner.expect("nft", {"--file", file()}).then([&](const auto&) { ++generation; }).error("signal: killed");
  expectList(loaded);
  firewall.firewall(common::Context(), text, {"wg0", "wg1"});
  runner.verify();
  EXPECT_EQ(firewall.lastFirewall(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 2u);
  EXPECT_EQ(firewall.fingerprint(), firewallFingerprint(loaded));
  EXPECT_THAT(logged,
              ElementsAre("corporate firewall load ended without a word; the table read back as loaded"));
  // Proved by that read-back: the same text again runs nothing.
  firewall.firewall(common::Context(), text, {"wg0", "wg1"});
  // No further run was scripted: the listing after the kill was taken at generation 8 and also
  // serves as the proof for this call.
  runner.verify();

  runner.expect("nft", {"--file", file()})
      .then([&](const auto&) { generation += 2; })
      .error("signal: killed");
  // The generation went from 8 to 10, so someone else committed too, and the new fingerprint
  // cannot be credited to this load. The old table is no longer proved either, so unlike a failure
  // that left the table alone, this one clears the remembered text.
  expectList(kListing);
  EXPECT_EQ(codeOf([&] { firewall.firewall(common::Context(), old); }), "FIREWALL_APPLY_FAILED");
  EXPECT_EQ(firewall.lastFirewall(), "");
  runner.verify();
}

// A whole table loads under the time its size needs, not under what a
// nearly spent pass has left.
TEST_F(ApplyTest, AWholeTableGetsTheTimeItsSizeNeeds) {
  policy::BoundPolicy b = exampleClient();
  b.plan.forward.clear();
  for (uint32_t i = 0; i < 100000; ++i)
    b.plan.forward.push_back(*common::Prefix::make(Addr::v4FromUint(0x0a000000u + i), 32));
  b.plan.nat = b.plan.forward;
  const std::string text = RenderClientFirewall({"wg0"}, {b});
  // Makes sure that the text is large enough for the time to matter: 100,000 pairs of at least 21
  // characters, separators included, are just over 2 MiB.
  ASSERT_GT(text.size(), 2u * 1024 * 1024);
  expectApply(kListing);
  firewall.firewall(common::Context().withTimeout(std::chrono::milliseconds(50)), text);
  const auto calls = runner.calls();
  ASSERT_TRUE(calls[0].remaining);
  // The caller gave 50 ms, yet the load starts with more than 20 s, so its limit comes from the
  // table's size. Tied to the caller's rest, a large table could be cut off in the middle of each
  // pass.
  EXPECT_GT(*calls[0].remaining, std::chrono::seconds(20));
  EXPECT_EQ(firewall.lastFirewall(), text);
}

// While the table in force is proved to stand, a text that differs from it
// only in set elements loads as those elements deleted and added; the
// policy file still holds the whole table. Any other change, the table
// changed by another hand, or elements nft will not take, load the whole
// table.
TEST_F(ApplyTest, AChangeOfElementsLoadsOnlyThoseElements) {
  uint32_t generation = 3;
  firewall.watchGeneration([&]() -> std::optional<uint32_t> { return generation; });
  std::vector<policy::BoundPolicy> fleet;
  for (int host = 2; host < 22; ++host) {  // twenty clients: their lists are named sets
    policy::BoundPolicy b = exampleClient();
    b.plan.sources = {*Addr::parse("10.8.0." + std::to_string(host))};
    fleet.push_back(b);
  }
  // The fleet is changed in place and a copy returned, so moves add up: the last client goes from
  // .21 to .30 and later from there to .31 and .32.
  auto movedTo = [&](const char* address) {
    fleet.back().plan.sources = {A(address)};
    return fleet;
  };
  expectApply(kListing);
  firewall.firewall(common::Context(), RenderClientFirewall({"wg0"}, fleet));

  const std::string second = RenderClientFirewall({"wg0"}, movedTo("10.8.0.30"));
  const std::string change = (dir.path() / "private" / "policy-change.nft").string();
  // The run that carries the change moves the generation by one, as a commit in the kernel would.
  // No listing comes before it, since the first load was proved at generation 3 and that still
  // stands.
  runner.expect("nft", {"--file", change}).then([&](const auto&) { ++generation; });
  expectList(kListing);
  firewall.firewall(common::Context(), second);
  runner.verify();
  // Moving a client from .21 to .30 touches one pair and one address: dst_0 holds the networks it
  // may reach, clients_0 the clients under the shared peer drop. The deletes of all sets come
  // before the adds.
  EXPECT_EQ(testsupport::readFile(change),
            "delete element inet brenix_corporate dst_0 { 10.8.0.21 . 192.168.10.0 }\n"
            "delete element inet brenix_corporate clients_0 { 10.8.0.21 }\n"
            "add element inet brenix_corporate dst_0 { 10.8.0.30 . 192.168.10.0 }\n"
            "add element inet brenix_corporate clients_0 { 10.8.0.30 }\n");
  // The whole table is written although nft was given the change file, so this file alone is
  // enough to rebuild the table.
  EXPECT_EQ(testsupport::readFile(file()),
            "add table inet brenix_corporate\ndelete table inet brenix_corporate\n" + second);
  EXPECT_EQ(firewall.lastFirewall(), second);
  EXPECT_EQ(firewall.firewallGeneration(), 2u);

  // A new rule: the whole table, without a read first.
  runner.expect("nft", {"--file", file()}).then([&](const auto&) { ++generation; });
  expectList(kListing);
  firewall.firewall(common::Context(), RenderClientFirewall({"wg0", "wg1"}, fleet));
  runner.verify();

  // The table changed by another hand: drift, the whole table.
  ++generation;
  expectList(replaced(kListing, R"("right": "wg0")", R"("right": "wg7")"));
  expectApply(kListing);
  // Both reasons for a whole load meet here: the texts differ in elements alone, but the listing
  // shows another rule, and elements added to a table of unknown rules would not give the wanted
  // one.
  firewall.firewall(common::Context(), RenderClientFirewall({"wg0", "wg1"}, movedTo("10.8.0.31")));
  runner.verify();
  EXPECT_THAT(logged, ElementsAre("corporate firewall drift detected; restoring owned rules"));

  // nft refuses the elements: the whole table.
  ++generation;
  expectList(kListing);
  const std::string last = RenderClientFirewall({"wg0", "wg1"}, movedTo("10.8.0.32"));
  // The refusal of the elements is not the caller's error: the same call goes on to load the whole
  // table and succeeds. The count ends at 5, one for each call that applied something, with this
  // refused attempt left out.
  runner.expect("nft", {"--file", change}).fails(1, "policy-change.nft:1:1: Error: Could not process rule\n");
  expectApply(kListing);
  firewall.firewall(common::Context(), last);
  runner.verify();
  EXPECT_EQ(firewall.lastFirewall(), last);
  EXPECT_EQ(firewall.firewallGeneration(), 5u);
}

TEST(ElementChanges, OnlyWhenNothingButElementsDiffer) {
  const std::string a =
      "table t {\n set s_0 { type x; elements = { 1, 2, 3 } }\n set s_1 { type x; elements = { 9 } }\n chain c {\n }\n}\n";
  // An empty string and no value are different answers: the first says that the tables are equal,
  // the second that the difference cannot be put as elements and the whole table must be loaded.
  EXPECT_EQ(elementChanges(a, a), "");
  EXPECT_EQ(elementChanges(a, replaced(a, "1, 2, 3", "3, 1, 2")), "");
  // From 1, 2, 3 to 2, 4: 1 and 3 go, 4 comes and 2 is not mentioned. The commands name the client
  // firewall's table, not the "t" of the sample text.
  EXPECT_EQ(
      elementChanges(a, replaced(a, "1, 2, 3", "2, 4")),
      "delete element inet brenix_corporate s_0 { 1, 3 }\nadd element inet brenix_corporate s_0 { 4 }\n");
  EXPECT_EQ(elementChanges(a, replaced(a, "{ 9 }", "{ 8, 9 }")),
            "add element inet brenix_corporate s_1 { 8 }\n");
  // A set's type, a set's name, a rule in a chain and a missing set each change something besides
  // elements, so no commands may come back.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"type x; elements = { 9 }", "type y; elements = { 9 }"},
           {"s_1", "s_2"},
           {" chain c {\n", " chain c {\n  accept\n"},
           {" set s_1 { type x; elements = { 9 } }\n", ""}}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(elementChanges(a, replaced(a, from, to)), std::nullopt);
  }
}

// After a table refused as too large the one in force stays, while it is
// proved to stand and covers every server; else the guard goes in.
TEST_F(ApplyTest, ARefusedTableKeepsTheOneInForceOnlyWhileItIsProvedAndCoversEveryServer) {
  const std::string text = RenderClientFirewall({"wg0"}, {exampleClient()});
  expectApply(kListing);
  firewall.firewall(common::Context(), text, {"wg0"});
  // No generation source is set in this test, so proving that the table stands costs one listing;
  // with the proof in hand nothing is loaded.
  expectList(kListing);
  firewall.keepOrGuard(common::Context(), {"wg0"});
  runner.verify();
  EXPECT_EQ(firewall.lastFirewall(), text);

  expectApply(kListing);  // a server the table does not cover
  // The table in force knows nothing of wg1, whose clients it would leave to the accept policy.
  // That settles the matter without a listing, and the guard for both servers goes in.
  firewall.keepOrGuard(common::Context(), {"wg0", "wg1"});
  runner.verify();
  EXPECT_EQ(firewall.lastFirewall(), RenderClientFirewall({"wg0", "wg1"}, {}));

  expectApply(kListing);
  firewall.firewall(common::Context(), text, {"wg0"});
  expectList(replaced(kListing, R"("right": "wg0")", R"("right": "wg7")"));  // changed by hand
  expectApply(kListing);
  // The listing shows a changed rule, and what follows is a load of the guard, not of the earlier
  // text: this call either keeps the table in force or denies everything.
  firewall.keepOrGuard(common::Context(), {"wg0"});
  runner.verify();
  EXPECT_EQ(firewall.lastFirewall(), RenderClientFirewall({"wg0"}, {}));
}

TEST_F(ApplyTest, FailedReadBackForgetsTheText) {
  const std::string text = RenderClientFirewall({"wg0"}, {});
  runner.expect("nft", {"--file", file()});
  expectList(R"({"nftables": {"oops": 1}})");
  EXPECT_EQ(codeOf([&] { firewall.firewall(common::Context(), text); }), "FIREWALL_READBACK_FAILED");
  EXPECT_EQ(firewall.lastFirewall(), "");
  // The load itself succeeded, but without a readable proof it does not count as applied, so
  // neither the text nor the count may move.
  EXPECT_EQ(firewall.firewallGeneration(), 0u);
  // Next call with the same text applies at once, without a drift read first.
  expectApply(kListing);
  firewall.firewall(common::Context(), text);
  EXPECT_EQ(firewall.firewallGeneration(), 1u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(ApplyTest, GuardAfterFailureHasItsOwnTimeAndOnlyLogs) {
  common::Context spent = common::Context().withCancel();
  spent.cancel();
  // Exit 1 without a message leaves the outcome open, so the table is read back. That fails too,
  // and the failure logged is FIREWALL_APPLY_FAILED.
  runner.expect("nft", {"--file", file()}).fails(1);
  runner.expect("nft", {"-j", "list", "table", "inet", "brenix_corporate"})
      .fails(1, "Error: No such file or directory\n");
  // The context is already cancelled and the load must run all the same, since the guard is wanted
  // most when the pass has used up its time. The call must not throw either.
  firewall.guardAfterFailure(spent, {"wg1", "wg0"});
  EXPECT_THAT(logged, ElementsAre("corporate safety guard failed: FIREWALL_APPLY_FAILED"));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].remaining);
  // The upper bound is the guard's own 3 s; the lower one leaves half a second for the work before
  // the run and shows that nothing was taken from the cancelled context.
  EXPECT_GT(*calls[0].remaining, std::chrono::milliseconds(2500));
  EXPECT_LE(*calls[0].remaining, std::chrono::seconds(3));
  // The servers were given as wg1, wg0, and the file has them in byte order, so the guard's text
  // is the same however its caller lists them.
  EXPECT_EQ(testsupport::readFile(file()),
            "add table inet brenix_corporate\ndelete table inet brenix_corporate\n" +
                RenderClientFirewall({"wg0", "wg1"}, {}));
}

}  // namespace
