// The client firewall on a real kernel: a client namespace behind a
// veth named like a server, the router being the test's own namespace, with
// an internal network, a peer pool of a second server and an outside
// network behind it. Traffic shows what the table allows and drops; the
// apply path is driven against real nft.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "policy/policy_plan.h"
#include "re2/re2.h"
#include "support/errors.h"
#include "support/ns.h"
#include "support/recording_runner.h"
#include "support/tempdir.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/reconcile/firewall_health.h"
#include "vpngateway/reconcile/system_routes.h"

namespace {

using common::Context;
using testing::ElementsAre;
using testsupport::mustRun;
using testsupport::Netns;
using testsupport::pings;
using testsupport::pingsSoon;
using testsupport::RecordingRunner;
using testsupport::run;
using namespace vpngateway;

constexpr const char* kRunDir = "/run/zund-vpn-runtime/private";
const std::string kLoad = std::string("nft --file ") + kRunDir + "/policy.nft";

using testsupport::codeOf;

// Sixteen clients of wg0 sharing one list (192.168.10.0/24): a table with sets.
std::vector<policy::BoundPolicy> sharedListFleet(bool withNat) {
  std::vector<policy::BoundPolicy> fleet;
  for (int host = 2; host < 18; ++host) {
    policy::BoundPolicy b;
    b.server = "wg0";
    b.uplink = "system";
    b.egress = std::vector<std::string>{"eth0"};
    b.plan.sources = {*common::Addr::parse("10.8.0." + std::to_string(host))};
    // Eight networks: sixteen clients by eight cost less as two sets.
    for (int n = 10; n < 18; ++n)
      b.plan.forward.push_back(*common::Prefix::parse("192.168." + std::to_string(n) + ".0/24"));
    if (withNat) b.plan.nat = b.plan.forward;
    b.plan.uplink = "system";
    fleet.push_back(b);
  }
  return fleet;
}

// The kernel's table now, or "" when it cannot be read.
std::string currentFingerprint() {
  try {
    return readKernelTableFingerprint(Context(), kClientFirewallTable);
  } catch (const std::exception&) {
    return "";
  }
}

void writeProc(const std::string& path, const std::string& value) { std::ofstream(path) << value; }

// A TCP connection from inside the named namespace, at most one second.
bool tcpConnects(const std::string& netns, const std::string& address, int port) {
  const std::string nsPath = "/run/netns/" + netns;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::_exit(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A listening TCP socket of the router; the kernel completes handshakes
// from its backlog, so nobody needs to accept.
common::UniqueFd listenOn(const std::string& address, int port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error("listen " + address + ":" + std::to_string(port));
  }
  return fd;
}

// Packets counted by the first rule of the listing that contains `match`.
long packetsOf(const std::string& listing, const std::string& match) {
  size_t at = listing.find(match);
  if (at == std::string::npos) return -1;
  size_t end = listing.find('\n', at);
  long packets = -1;
  RE2::PartialMatch(listing.substr(at, end - at), R"(counter packets (\d+))", &packets);
  return packets;
}

struct Clients : policy::ServerClientSource {
  std::vector<Client> ServerClients(const std::string&, const std::string& name) override {
    if (name == "wg0") return {{"phone", "10.8.0.2/32"}};
    return {{"laptop", "10.9.0.2/32"}};
  }
};

// client (10.8.0.2) --wg0-- router --wg1-- peer (10.9.0.2)
//                             |  \--eth1-- internal (192.168.10.2, 192.168.20.2)
//                             \--eth0-- outside (198.51.100.2, no route back)
class Topology : public testing::Test {
 protected:
  Topology() : client("client"), peer("peer"), internal("internal"), outside("outside") {
    firewall.readBackWith([this](const Context& ctx) {
      ++readBacks;
      return readKernelTableFingerprint(ctx, kClientFirewallTable);
    });
    testsupport::vethPair({"", "wg0", "10.8.0.1/24"}, {"client", "c0", "10.8.0.2/24"});
    testsupport::vethPair({"", "wg1", "10.9.0.1/24"}, {"peer", "p0", "10.9.0.2/24"});
    testsupport::vethPair({"", "eth1", "192.168.10.1/24"}, {"internal", "i0", "192.168.10.2/24"});
    testsupport::vethPair({"", "eth0", "198.51.100.1/24"}, {"outside", "o0", "198.51.100.2/24"});
    mustRun({"ip", "address", "add", "192.168.20.1/24", "dev", "eth1"});
    internal.mustRun({"ip", "address", "add", "192.168.20.2/24", "dev", "i0"});
    client.mustRun({"ip", "route", "add", "default", "via", "10.8.0.1"});
    peer.mustRun({"ip", "route", "add", "default", "via", "10.9.0.1"});
    internal.mustRun({"ip", "route", "add", "10.0.0.0/8", "via", "192.168.10.1"});
    writeProc("/proc/sys/net/ipv4/ip_forward", "1");
    // The far side counts what arrives by source.
    outside.mustRun({"nft", "add table inet watch"});
    outside.mustRun({"nft", "add chain inet watch input { type filter hook input priority 0; }"});
    outside.mustRun(
        {"nft", "add rule inet watch input ip saddr 198.51.100.1 icmp type echo-request counter"});
    outside.mustRun({"nft", "add rule inet watch input ip saddr 10.8.0.2 counter"});

    state.servers["wg0"] = serverOn("10.8.0.0/24");
    state.servers["wg1"] = serverOn("10.9.0.0/24");
    web.write(
        "policy.json",
        R"({"schema":1,"revision":3,"groups":{)"
        R"("lan":{"id":"lan","name":"LAN","entries":"192.168.0.0/16\n","uplink_id":""},)"
        R"("net":{"id":"net","name":"Net","entries":"198.51.100.0/24\n","uplink_id":""}},"profiles":{}})",
        0600);
    web.write(
        "deny.json",
        R"({"schema":1,"revision":1,"lists":{"global":{"domains":"","cidrs":"192.168.20.0/24\n"},"servers":{}}})",
        0600);
  }

  static policy::PlanServer serverOn(const std::string& network) {
    policy::PlanServer s;
    s.transport = "wireguard";
    s.client_network = network;
    s.defaults = {{"lan", "net"}, "input-dns", "forward-networks", "nat-masquerade"};
    s.clients["phone"] = {};
    s.clients["laptop"] = {};
    s.enabled = true;
    return s;
  }

  // The network reconcile's order: system paths, plans, table, server tables.
  std::string reconcile(bool withServerTables) {
    routes.loadSystemPaths(Context(), state);
    state.systemEgress = routes.systemEgress();
    Clients clients;
    std::vector<policy::BoundPolicy> bound = policy::plans(
        policy::PolicySource{.webState = web.path(), .policyUID = 0, .simpleMode = false}, state, clients);
    std::string text =
        withListenPortDrops(RenderClientFirewall({"wg0", "wg1"}, bound), {{51820, "10.8.0.1"}, {51821, ""}});
    firewall.firewall(Context(), text);
    if (withServerTables) {
      FirewallHooks hooks{[&](const Context& c) {
                            firewall.Guard(c, {"wg0", "wg1"});
                          },
                          [&](const Context& c) { firewall.firewall(c, text); }};
      routes.reconcileServers(Context(), state, hooks);
    }
    return text;
  }

  Netns client, peer, internal, outside;
  testsupport::TempDir web;
  policy::PlanState state;
  RecordingRunner runner;
  ClientFirewall firewall{runner, kRunDir};
  int readBacks = 0;  // the firewall's reads of the kernel's table
  ServerRoutes routes{runner};
};

TEST_F(Topology, ClientReachesOnlyWhatItsPlanAllows) {
  common::UniqueFd dns = listenOn("10.8.0.1", 53);
  common::UniqueFd admin = listenOn("10.8.0.1", 8443);
  // Without the table: everything routed reaches, but the outside cannot answer.
  ASSERT_TRUE(pingsSoon(client, "192.168.10.2"));
  ASSERT_TRUE(pingsSoon(client, "192.168.20.2"));
  ASSERT_TRUE(pingsSoon(client, "10.9.0.2"));
  ASSERT_TRUE(tcpConnects("client", "10.8.0.1", 8443));
  EXPECT_FALSE(pings(client, "198.51.100.2"));
  auto farSide = [&] { return outside.mustRun({"nft", "list", "chain", "inet", "watch", "input"}); };
  const long unmasqueraded = packetsOf(farSide(), "ip saddr 10.8.0.2");
  ASSERT_GT(unmasqueraded, 0);

  reconcile(false);
  EXPECT_TRUE(pingsSoon(client, "192.168.10.2"));         // allowed group
  EXPECT_FALSE(pings(client, "192.168.20.2"));            // denied inside the group
  EXPECT_FALSE(pings(client, "10.9.0.2"));                // the other server's pool
  EXPECT_TRUE(tcpConnects("client", "10.8.0.1", 53));     // its DNS service
  EXPECT_FALSE(tcpConnects("client", "10.8.0.1", 8443));  // a router service it may not use
  EXPECT_TRUE(pings(client, "10.8.0.1"));                 // icmp comes with the DNS profile
  EXPECT_TRUE(pingsSoon(client, "198.51.100.2"));         // answered: masqueraded

  std::string forward = mustRun({"nft", "list", "chain", "inet", "brenix_corporate", "forward"});
  EXPECT_GT(packetsOf(forward, "ip saddr 10.8.0.2 ip daddr 192.168.20.0/24 counter"), 0) << forward;
  EXPECT_GT(packetsOf(forward, "ip saddr 10.8.0.2 ip daddr { 10.8.0.0/24, 10.9.0.0/24 } counter"), 0)
      << forward;
  std::string input = mustRun({"nft", "list", "chain", "inet", "brenix_corporate", "input"});
  EXPECT_GT(packetsOf(input, "iifname \"wg0\" counter"), 0) << input;
  // The far side saw the router's address, never the client's.
  std::string far = farSide();
  EXPECT_GT(packetsOf(far, "ip saddr 198.51.100.1"), 0) << far;
  EXPECT_EQ(packetsOf(far, "ip saddr 10.8.0.2"), unmasqueraded) << far;

  // With the server's own table in place the allowed paths still work.
  reconcile(true);
  EXPECT_TRUE(pingsSoon(client, "192.168.10.2"));
  EXPECT_TRUE(pingsSoon(client, "198.51.100.2"));
  EXPECT_FALSE(pings(client, "10.9.0.2"));
  EXPECT_FALSE(pings(client, "192.168.20.2"));
  // The peer pool has no route in the server's table either.
  EXPECT_FALSE(run({"ip", "route", "get", "10.9.0.2", "from", "10.8.0.2", "iif", "wg0"}).ok());
  EXPECT_TRUE(run({"ip", "route", "get", "192.168.10.2", "from", "10.8.0.2", "iif", "wg0"}).ok());

  // The deny-all guard cuts the client off entirely.
  firewall.Guard(Context(), {"wg1", "wg0"});
  EXPECT_FALSE(pings(client, "192.168.10.2"));
  EXPECT_FALSE(pings(client, "10.8.0.1"));
  EXPECT_FALSE(pings(peer, "10.9.0.1"));
}

// Changes made by hand behind the daemon's back, each one that the read-back
// must find.
struct Drift {
  const char* name;
  std::function<void()> change;
};

std::vector<Drift> handDrifts() {
  return {
      {"a rule deleted",
       [] {
         std::string listed = mustRun({"nft", "-a", "list", "chain", "inet", "brenix_corporate", "forward"});
         std::string handle;
         ASSERT_TRUE(RE2::PartialMatch(
             listed, R"(ip daddr \{ 10\.8\.0\.0/24, 10\.9\.0\.0/24 \} counter .* # handle (\d+))", &handle))
             << listed;
         mustRun({"nft", "delete", "rule", "inet", "brenix_corporate", "forward", "handle", handle});
       }},
      {"a rule added",
       [] {
         mustRun({"nft", "insert rule inet brenix_corporate forward iifname \"wg0\" counter accept"});
       }},
      {"a set element deleted",
       [] {
         mustRun({"nft", "delete element inet brenix_corporate dst_0 { 10.8.0.2 . 192.168.0.0 }"});
       }},
      {"a set element added",
       [] {
         mustRun({"nft", "add element inet brenix_corporate dst_0 { 10.8.0.2 . 172.16.0.0 }"});
       }},
      {"the table deleted",
       [] {
         mustRun({"nft", "delete", "table", "inet", "brenix_corporate"});
       }},
      {"a chain's policy changed",
       [] {
         mustRun(
             {"nft",
              "add chain inet brenix_corporate input { type filter hook input priority -40; policy drop; }"});
       }},
  };
}

TEST_F(Topology, SecondPassOnlyListsAndDriftIsRestored) {
  std::string text = reconcile(false);
  const uint64_t applied = firewall.firewallGeneration();
  const std::string fingerprint = firewall.fingerprint();
  EXPECT_EQ(currentFingerprint(), fingerprint);

  runner.clear();
  readBacks = 0;
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());
  EXPECT_EQ(readBacks, 1);
  EXPECT_EQ(firewall.firewallGeneration(), applied);

  // Traffic moves counters: no drift.
  ASSERT_TRUE(pingsSoon(client, "192.168.10.2"));
  ASSERT_TRUE(pings(client, "10.8.0.1"));
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());
  EXPECT_EQ(readBacks, 2);

  uint64_t generation = applied;
  for (const Drift& d : handDrifts()) {
    SCOPED_TRACE(d.name);
    d.change();
    EXPECT_NE(currentFingerprint(), fingerprint);
    runner.clear();
    readBacks = 0;
    firewall.firewall(Context(), text);
    EXPECT_EQ(firewall.firewallGeneration(), ++generation);
    EXPECT_THAT(runner.calls(), ElementsAre(kLoad));
    EXPECT_EQ(readBacks, 2);  // the drift found, the restored table proved
    EXPECT_EQ(currentFingerprint(), fingerprint);
  }
  EXPECT_FALSE(pings(client, "10.9.0.2"));  // the deleted drop is back
}

TEST_F(Topology, WhileTheRulesetGenerationStandsAPassRunsNothingAndDriftIsStillFound) {
  firewall.watchGeneration(readRulesetGeneration);
  std::string text = reconcile(false);
  const std::string fingerprint = firewall.fingerprint();
  runner.clear();
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());

  // Traffic moves counters, which is no change of the ruleset.
  ASSERT_TRUE(pingsSoon(client, "192.168.10.2"));
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());

  // Another table of the namespace changed: one read-back, nothing applied.
  mustRun({"nft", "add", "table", "inet", "someone_else"});
  const uint64_t applied = firewall.firewallGeneration();
  readBacks = 0;
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());
  EXPECT_EQ(readBacks, 1);
  EXPECT_EQ(firewall.firewallGeneration(), applied);
  mustRun({"nft", "delete", "table", "inet", "someone_else"});

  uint64_t generation = applied;
  for (const Drift& d : handDrifts()) {
    SCOPED_TRACE(d.name);
    d.change();
    runner.clear();
    firewall.firewall(Context(), text);
    EXPECT_EQ(firewall.firewallGeneration(), ++generation);
    EXPECT_THAT(runner.calls(), ElementsAre(kLoad));
    EXPECT_EQ(currentFingerprint(), fingerprint);
  }
  runner.clear();
  readBacks = 0;
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());
  EXPECT_EQ(readBacks, 0);
  EXPECT_FALSE(pings(client, "10.9.0.2"));
}

TEST_F(Topology, RefusedTextLeavesTheOldTableInForce) {
  std::string text = reconcile(false);
  const std::string fingerprint = firewall.fingerprint();
  // A port beyond 65535: nft refuses the file.
  std::string bad = text;
  bad.insert(bad.find(kInputChainHeader) + kInputChainHeader.size(),
             "  iifname \"wg0\" tcp dport 70000 counter accept\n");
  EXPECT_EQ(codeOf([&] { firewall.firewall(Context(), bad); }), "FIREWALL_CHECK_FAILED");
  EXPECT_THAT(testsupport::readFile(std::string(kRunDir) + "/policy.nft"), testing::HasSubstr("70000"));
  EXPECT_EQ(currentFingerprint(), fingerprint);
  EXPECT_FALSE(pings(client, "192.168.20.2"));
  runner.clear();
  readBacks = 0;
  firewall.firewall(Context(), text);
  EXPECT_THAT(runner.calls(), ElementsAre());
  EXPECT_EQ(readBacks, 1);
}

// Sixteen clients sharing a list: what they reach is a client set by a
// prefix set, and a change to either set is drift like any other.
TEST(ClientFirewallSharedList, ChangesToTheClientOrPrefixSetAreRestored) {
  const std::vector<policy::BoundPolicy> fleet = sharedListFleet(true);
  const std::string text = RenderClientFirewall({"wg0"}, fleet);
  ASSERT_THAT(text, testing::HasSubstr("ip saddr @clients_0 ip daddr @nets_0 counter accept"));
  RecordingRunner runner;
  ClientFirewall firewall{runner, kRunDir};
  firewall.firewall(Context(), text);
  const std::string fingerprint = firewall.fingerprint();
  const std::vector<std::string> drifts = {
      "delete element inet brenix_corporate clients_0 { 10.8.0.9 }",
      "add element inet brenix_corporate clients_0 { 10.8.0.99 }",
      "delete element inet brenix_corporate nets_0 { 192.168.10.0/24 }",
      "add element inet brenix_corporate nets_0 { 172.16.0.0/12 }",
  };
  uint64_t generation = firewall.firewallGeneration();
  for (const std::string& drift : drifts) {
    SCOPED_TRACE(drift);
    mustRun({"nft", drift});
    EXPECT_NE(currentFingerprint(), fingerprint);
    firewall.firewall(Context(), text);
    EXPECT_EQ(firewall.firewallGeneration(), ++generation);
    EXPECT_EQ(currentFingerprint(), fingerprint);
  }
}

// While the table in force stands, each change of a chain loads as element
// changes only; what the kernel holds after each is exactly what a whole
// load of the same text gives.
TEST(ClientFirewallDelta, EveryChangeOfAChainLeavesTheTableAWholeLoadGives) {
  run({"nft", "delete", "table", "inet", "brenix_corporate"});
  const auto address = [](const std::string& text) { return *common::Addr::parse(text); };
  const auto prefix = [](const std::string& text) { return *common::Prefix::parse(text); };
  std::vector<policy::BoundPolicy> fleet = sharedListFleet(true);
  // Twenty clients share the list, so that one fewer still shares it by name.
  for (int host = 18; host < 22; ++host) {
    fleet.push_back(fleet.front());
    fleet.back().plan.sources = {address("10.8.0." + std::to_string(host))};
  }
  // Four clients with lists of their own: client . network pairs.
  for (int host = 40; host < 44; ++host) {
    policy::BoundPolicy b = fleet.front();
    b.plan.sources = {address("10.8.0." + std::to_string(host))};
    b.plan.forward = {prefix("172.16." + std::to_string(host) + ".0/24"),
                      prefix("172.17." + std::to_string(host) + ".0/25")};
    b.plan.nat = b.plan.forward;
    fleet.push_back(b);
  }
  const auto setOwn = [](policy::BoundPolicy& b, std::vector<common::Prefix> networks) {
    b.plan.forward = networks;
    b.plan.nat = networks;
  };
  struct Step {
    std::string name;
    std::function<void(std::vector<policy::BoundPolicy>&)> edit;
  } steps[] = {
      {"a sharing client gone", [](auto& f) { f.erase(f.begin() + 3); }},
      {"a client with a list of its own gone", [](auto& f) { f.pop_back(); }},
      {"a sharing client back under another address",
       [&](auto& f) {
         policy::BoundPolicy b = f.front();
         b.plan.sources = {address("10.8.0.30")};
         f.insert(f.begin() + 3, b);
       }},
      {"a network of its own swapped",
       [&](auto& f) {
         setOwn(f.back(), {prefix("172.18.0.0/24"), f.back().plan.forward[1]});
       }},
      {"a network of the shared list swapped",
       [&](auto& f) {
         for (policy::BoundPolicy& b : f) {
           if (b.plan.forward.size() != 8) continue;
           b.plan.forward[7] = prefix("192.168.99.0/24");
           b.plan.nat = b.plan.forward;
         }
       }},
      {"more networks of its own",
       [&](auto& f) {
         std::vector<common::Prefix> more = f.back().plan.forward;
         more.push_back(prefix("172.19.0.0/24"));
         more.push_back(prefix("172.19.1.128/25"));
         setOwn(f.back(), more);
       }},
  };
  RecordingRunner runner;
  ClientFirewall firewall{runner, kRunDir};
  firewall.watchGeneration(readRulesetGeneration);
  firewall.firewall(Context(), RenderClientFirewall({"wg0"}, fleet));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = firewall.lastFirewall();
    step.edit(fleet);
    const std::string text = RenderClientFirewall({"wg0"}, fleet);
    const std::optional<std::string> change = elementChanges(before, text);
    ASSERT_TRUE(change && !change->empty()) << "a change of elements only";
    std::filesystem::remove(firewall.changeFile());
    runner.clear();
    const uint64_t proved = firewall.provedChanges();
    firewall.firewall(Context(), text);
    EXPECT_EQ(testsupport::readFile(firewall.changeFile()), *change);
    EXPECT_THAT(runner.calls(), ElementsAre("nft --file " + firewall.changeFile()));
    // Address sets are proved by their changed elements; a list of networks
    // (an interval set) is read whole.
    EXPECT_EQ(firewall.provedChanges(), proved + (change->find(" nets_") == std::string::npos ? 1 : 0));
    const std::string loaded = currentFingerprint();
    EXPECT_EQ(firewall.fingerprint(), loaded);
    mustRun({"nft", "--file", firewall.policyFile()});
    EXPECT_EQ(currentFingerprint(), loaded) << "the whole table of the same text";
  }
}

// Runs nft for real; around the load of the change file it commits, as
// another program would, a change of its own to the client table.
class ForeignCommit : public RecordingRunner {
 public:
  enum class When { kNever, kBeforeTheLoad, kAfterTheLoad };
  When when = When::kNever;
  std::string command;  // nft's arguments of the foreign change

  common::CommandResult Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    const bool change = program == "nft" && args.size() == 2 && args[1].ends_with("policy-change.nft");
    if (change && when == When::kBeforeTheLoad) foreign();
    common::CommandResult result = RecordingRunner::Run(ctx, program, args);
    if (change && when == When::kAfterTheLoad) foreign();
    return result;
  }

 private:
  void foreign() { mustRun({"sh", "-c", "nft " + command}); }
};

// A change proved by its elements stands for the table only while its load
// is the one commit since the table was read: another program's commit
// before or after the load, to the client table itself, makes the table
// read whole, so the fingerprint is of what the kernel holds.
TEST(ClientFirewallDelta, ACommitBesideTheLoadIsReadWhole) {
  struct Case {
    std::string name;
    ForeignCommit::When when;
    bool proved;
  } cases[] = {
      {"nothing beside it", ForeignCommit::When::kNever, true},
      {"a commit before the load", ForeignCommit::When::kBeforeTheLoad, false},
      {"a commit after the load", ForeignCommit::When::kAfterTheLoad, false},
  };
  const auto prefix = [](const std::string& text) { return *common::Prefix::parse(text); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run({"nft", "delete", "table", "inet", "brenix_corporate"});
    // Clients with lists of their own: one set of client . network pairs.
    std::vector<policy::BoundPolicy> fleet = sharedListFleet(false);
    for (size_t i = 0; i < fleet.size(); ++i) {
      fleet[i].plan.forward = {prefix("172.16." + std::to_string(i) + ".0/24")};
    }
    ForeignCommit runner;
    ClientFirewall firewall{runner, kRunDir};
    firewall.watchGeneration(readRulesetGeneration);
    firewall.firewall(Context(), RenderClientFirewall({"wg0"}, fleet));
    const std::string before = firewall.lastFirewall();
    const size_t at = before.find(" set dst_");
    ASSERT_NE(at, std::string::npos) << before;
    const std::string set = before.substr(at + 5, before.find(' ', at + 5) - at - 5);
    runner.command = "add element inet brenix_corporate " + set + " '{ 10.8.0.99 . 10.99.0.0 }'";
    runner.when = c.when;

    fleet.pop_back();
    const std::string text = RenderClientFirewall({"wg0"}, fleet);
    ASSERT_TRUE(elementChanges(before, text));
    firewall.firewall(Context(), text);
    EXPECT_EQ(firewall.provedChanges(), c.proved ? 1u : 0u);
    EXPECT_EQ(firewall.fingerprint(), currentFingerprint());
  }
}

// An nft first on PATH for the rest of a test: while kHold exists, a load
// commits for real and then waits to be killed, so its run fails although
// the kernel took the table. A listing of the client table while it holds
// sets waits as well: it stands for the listing of a table so large that
// it outlasts whatever time is left.
class HeldNft {
 public:
  static constexpr const char* kHold = "/run/zund-test-hold";
  static constexpr const char* kHeld = "/run/zund-test-held";

  HeldNft() : real_(common::trimSpace(mustRun({"sh", "-c", "command -v nft"}))), path_(std::getenv("PATH")) {
    dir_.write(
        "nft",
        "#!/bin/sh\n"
        "case \"$*\" in *\"list table inet brenix_corporate\"*)\n"
        "  if \"" +
            real_ +
            "\" list table inet brenix_corporate 2>/dev/null | grep -q \"set \"; then sleep 600; fi;;\n"
            "esac\n"
            "\"" +
            real_ +
            "\" \"$@\"\nstatus=$?\n"
            "if [ -e " +
            kHold +
            " ] && [ \"$1\" = --file ]; then\n"
            "  rm -f " +
            kHold + "\n  touch " + kHeld +
            "\n  sleep 600\nfi\n"
            "exit $status\n",
        0755);
    ::setenv("PATH", (dir_.path().string() + ":" + path_).c_str(), 1);
  }
  ~HeldNft() {
    ::setenv("PATH", path_.c_str(), 1);
    std::filesystem::remove(kHold);
    std::filesystem::remove(kHeld);
  }
  // The real nft, past the wrapper.
  const std::string& real() const { return real_; }

 private:
  testsupport::TempDir dir_;
  std::string real_;
  std::string path_;
};

// nft killed at its deadline while it holds after its commit, as on a
// machine so busy that the load outlived its time: the table read back
// shows the one commit of the load, so the load stands and is not tried
// again. A later failure's guard still goes in over it.
TEST(ClientFirewallGuard, ALoadKilledAfterItsCommitIsReadBackAndStands) {
  HeldNft nft;
  common::ExecRunner exec;
  std::vector<std::string> logged;
  ClientFirewall firewall(exec, kRunDir, [&](std::string_view m) { logged.emplace_back(m); });
  firewall.watchGeneration(readRulesetGeneration);
  const std::vector<std::string> servers = {"wg0"};
  firewall.Guard(Context(), servers);

  // A table with sets: sixteen clients sharing a list.
  const std::string text = RenderClientFirewall(servers, sharedListFleet(false));
  testsupport::writeFile(HeldNft::kHold, "", 0600);
  // A pass with almost no time left: the load still gets what its size
  // needs, and is killed at that deadline while it holds.
  EXPECT_EQ(codeOf([&] {
              firewall.firewall(Context().withTimeout(std::chrono::milliseconds(100)), text, servers);
            }),
            "");
  EXPECT_TRUE(std::filesystem::exists(HeldNft::kHeld)) << "the load was held after its commit";
  EXPECT_EQ(firewall.lastFirewall(), text);
  EXPECT_THAT(logged,
              ElementsAre("corporate firewall load ended without a word; the table read back as loaded"));
  ASSERT_THAT(mustRun({nft.real(), "list", "table", "inet", "brenix_corporate"}),
              testing::HasSubstr("set clients_0"));
  const uint64_t generation = firewall.firewallGeneration();
  firewall.firewall(Context(), text, servers);
  EXPECT_EQ(firewall.firewallGeneration(), generation);

  firewall.guardAfterFailure(Context(), servers);
  const std::string table = mustRun({nft.real(), "list", "table", "inet", "brenix_corporate"});
  EXPECT_THAT(table, testing::Not(testing::HasSubstr("set ")));
  EXPECT_THAT(table, testing::HasSubstr("iifname \"wg0\" counter packets 0 bytes 0 drop"));
}

TEST(ClientFirewallGolden, TextsPassNftCheck) {
  const std::string dir = testsupport::sourceDir() + "/internal/vpngateway/testdata/";
  for (const char* name : {"client_firewall_guard.nft", "client_firewall_example.nft"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(run({"nft", "--check", "--file", dir + name}).ok())
        << run({"nft", "--check", "--file", dir + name}).output;
  }
  // The example with the network reconcile's listener drops, as it is loaded.
  testsupport::TempDir tmp;
  std::string example = testsupport::readFile(dir + "client_firewall_example.nft");
  auto file = tmp.write("reconciled.nft",
                        "add table inet brenix_corporate\ndelete table inet brenix_corporate\n" +
                            withListenPortDrops(example, {{51820, "192.168.1.5"}, {51821, "0.0.0.0"}}));
  common::CommandResult checked = run({"nft", "--check", "--file", file.string()});
  EXPECT_TRUE(checked.ok()) << checked.output;
  // Loaded for real, then read back: the guard of three servers and nothing else.
  common::ExecRunner exec;
  ClientFirewall fw(exec, kRunDir);
  fw.Guard(Context(), {"wg1", "office", "wg0"});
  std::string listed = mustRun({"nft", "list", "table", "inet", "brenix_corporate"});
  EXPECT_THAT(listed, testing::HasSubstr("iifname \"office\" counter packets 0 bytes 0 drop"));
}

}  // namespace
