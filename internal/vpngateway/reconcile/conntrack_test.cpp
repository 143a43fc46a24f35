/*
 * Tests which client addresses ClientConnectionFlush hands to its dropper, without touching the
 * kernel. Recorder stands in for the dropper and keeps the set from each call, and client() builds
 * a policy with something in every compared field. The tests call afterChange() several times and
 * read the recorded sets in order, since each result depends on the grants left by the call
 * before.
 */
#include "vpngateway/reconcile/conntrack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"

namespace {

using common::Addr;
using common::Prefix;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace vpngateway;

// Parse results are dereferenced unchecked, so these two helpers are for valid literals only.
Prefix P(const char* text) { return *Prefix::parse(text); }
Addr A(const char* text) { return *Addr::parse(text); }

policy::BoundPolicy client(const char* server, const char* address) {
  policy::BoundPolicy b;
  b.server = server;
  b.uplink = "system";
  b.egress = std::vector<std::string>{"eth0"};
  b.plan.sources = {A(address)};
  b.plan.deny = {P("192.168.20.0/24")};
  b.plan.peer_networks = {P("10.9.0.0/24")};
  b.plan.input_services = {{"udp", 53}, {"networks", 0}};
  b.plan.forward = {P("192.168.10.0/24"), P("172.16.0.0/16")};
  b.plan.nat = {P("172.16.0.0/16")};
  b.plan.uplink = "system";
  return b;
}

// The set is recorded before the throw, so failed drops appear in calls too. The lambda holds
// this, so a Recorder must stay where it was built.
struct Recorder {
  std::vector<std::set<Addr>> calls;
  bool fail = false;
  ClientConnectionFlush flush{[this](const std::set<Addr>& s) {
    calls.push_back(s);
    if (fail) throw common::Error("CONNTRACK_FLUSH_FAILED");
    return s.size();
  }};
};

TEST(ClientConnectionFlush, FirstTakesEveryClientThenOnlyUnchangedAreSpared) {
  Recorder r;
  const std::vector<policy::BoundPolicy> fleet = {client("wg0", "10.8.0.2"), client("wg0", "10.8.0.3")};
  r.flush.afterChange(fleet);
  // With nothing changed the dropper is still called, with an empty set.
  r.flush.afterChange(fleet);
  EXPECT_THAT(r.calls, ElementsAre(std::set<Addr>{A("10.8.0.2"), A("10.8.0.3")}, IsEmpty()));
}

TEST(ClientConnectionFlush, OnlyClientsThatLostSomething) {
  struct Case {
    const char* name;
    std::function<void(policy::BoundPolicy&)> change;
    bool flushed;
  };
  // The first group only widens what the client may do and must flush nothing; the second takes
  // something away or reroutes it.
  const Case cases[] = {
      {"nothing", [](policy::BoundPolicy&) {}, false},
      {"a network more", [](policy::BoundPolicy& b) { b.plan.forward.push_back(P("198.51.100.0/24")); },
       false},
      {"a wider network", [](policy::BoundPolicy& b) { b.plan.forward[1] = P("172.16.0.0/12"); }, false},
      {"a service more",
       [](policy::BoundPolicy& b) {
         // Added last, but it sorts between "networks" and "udp" in the grants' set; the old
         // services must still be found around it.
         b.plan.input_services.push_back({"tcp", 53});
       },
       false},
      {"a narrower deny", [](policy::BoundPolicy& b) { b.plan.deny = {P("192.168.20.0/25")}; }, false},
      {"a network less", [](policy::BoundPolicy& b) { b.plan.forward.pop_back(); }, true},
      {"a narrower network", [](policy::BoundPolicy& b) { b.plan.forward[0] = P("192.168.10.0/25"); }, true},
      {"a service less", [](policy::BoundPolicy& b) { b.plan.input_services.pop_back(); }, true},
      {"a deny more", [](policy::BoundPolicy& b) { b.plan.deny.push_back(P("172.16.5.0/24")); }, true},
      {"a peer pool more", [](policy::BoundPolicy& b) { b.plan.peer_networks.push_back(P("10.10.0.0/24")); },
       true},
      {"another egress", [](policy::BoundPolicy& b) { b.egress = std::vector<std::string>{"eth1"}; }, true},
      {"no egress left", [](policy::BoundPolicy& b) { b.egress = std::vector<std::string>{}; }, true},
      {"NAT changed", [](policy::BoundPolicy& b) { b.plan.nat.clear(); }, true},
      {"moved to another server", [](policy::BoundPolicy& b) { b.server = "wg1"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    policy::BoundPolicy changed = client("wg0", "10.8.0.2");
    r.flush.afterChange({changed, client("wg0", "10.8.0.3")});
    c.change(changed);
    r.flush.afterChange({changed, client("wg0", "10.8.0.3")});
    ASSERT_EQ(r.calls.size(), 2u);
    // A move to wg1 makes the old key vanish and a new one appear, yet the address is dropped once
    // because the sources form a set.
    EXPECT_EQ(r.calls[1], c.flushed ? std::set<Addr>{A("10.8.0.2")} : std::set<Addr>{});
  }
}

TEST(ClientConnectionFlush, RemovedClientsAndFailedDropsAreFlushed) {
  Recorder r;
  r.flush.afterChange({client("wg0", "10.8.0.2"), client("wg0", "10.8.0.3")});
  r.fail = true;
  EXPECT_THROW(r.flush.afterChange({client("wg0", "10.8.0.2")}), common::Error);
  r.fail = false;
  // Nothing changed since, but the failed drop is owed.
  r.flush.afterChange({client("wg0", "10.8.0.2")});
  r.flush.afterChange({client("wg0", "10.8.0.2")});
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r.calls[1], std::set<Addr>{A("10.8.0.3")});
  EXPECT_EQ(r.calls[2], std::set<Addr>{A("10.8.0.3")});
  // The successful third call settled the debt, so nothing is left for the fourth.
  EXPECT_THAT(r.calls[3], IsEmpty());
}

}  // namespace
