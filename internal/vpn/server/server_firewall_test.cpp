/*
 * Tests the text of the nftables table, the sequence of commands that applies it and the
 * conditions under which an apply is skipped. Rendering tests call serverNFTScript directly and
 * compare text. Apply tests queue the expected nft calls on a fake runner, run applyServerFirewall
 * and then look at the script file, the state file and the recorded calls. The object under test
 * remembers its last apply, so within a test the order of the applies matters: each one sets the
 * hashes, and in one test the generation, that the next is measured against.
 */
#include "vpn/server/server_firewall.h"

#include <deque>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/strings.h"
#include "vpn/fixture_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Call;
using testsupport::FakeRunner;

// Must equal the render for no servers and no tunnels byte for byte, since tests compare it whole
// and also hash it.
const std::string kEmptyTable =
    "table inet brenix_vpn {\n"
    " chain input {\n"
    "  type filter hook input priority -30; policy accept;\n"
    " }\n"
    " chain forward {\n"
    "  type filter hook forward priority -30; policy accept;\n"
    "  ct state { established, related } meta mark set (meta mark | 0x00000001) counter accept "
    "comment \"brenix vpn stateful\"\n"
    " }\n"
    " chain nat_postrouting {\n"
    "  type nat hook postrouting priority 80; policy accept;\n"
    " }\n"
    "}\n";

// A separate copy of the constant in server_firewall.cpp, so changing the accept statement there
// makes these tests fail until this line follows.
constexpr const char* kAccept = "meta mark set (meta mark | 0x00000001) counter accept";

// Switches the firewall on, with its run directory under the test's own root, and lets every
// iptables-legacy command fail. Each deletion loop therefore ends after one attempt, which gives a
// full apply a fixed number of commands.
class ServerFirewall : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m.settingsForTest().serverRunDir = root + "/run/zund/vpn-servers";
    m.settingsForTest().serverFirewallEnabled = true;
    // The old iptables layout is absent: every legacy command fails.
    runner->otherwise([](const Call& c) -> std::optional<common::CommandResult> {
      if (c.program != "iptables-legacy") return std::nullopt;
      common::CommandResult r;
      r.error = common::Error("exit status 1");
      return r;
    });
  }

  std::string scriptPath() const { return m.settings().serverRunDir + "/firewall.nft"; }

  // One apply: the table exists or not, then check, apply and read-back.
  void expectApply(bool tableExists, const std::string& readback = "table inet brenix_vpn {}\n",
                   const std::string& listed = "table inet brenix_vpn {\n}\n") {
    // The default listing differs from the default read-back, so an apply set up with defaults
    // looks like a changed table and runs in full. The failure text holds the "No such file" that
    // the code looks for to recognise a missing table.
    auto& list = runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"});
    if (tableExists) {
      list.output(listed);
    } else {
      list.fails(1, "Error: No such file or directory\nlist table inet brenix_vpn\n");
    }
    runner->expect("nft", {"--check", "--file", scriptPath()});
    runner->expect("nft", {"--file", scriptPath()});
    runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"}).output(readback);
  }

  ServerRecord enabledServer(ServerInput in) {
    ServerRecord rec = storeServer(in);
    rec.enabled = true;
    // Writes the switched-on record straight to its file, so the test gets an enabled server
    // without going through the lifecycle commands.
    statefile::Write(servers().serverRecordPath(rec.input.transport, rec.input.name), rec);
    return rec;
  }
};

TEST_F(ServerFirewall, NoServersGiveTheFixedLines) {
  EXPECT_EQ(servers().serverNFTScript({}, {}), kEmptyTable);
}

// The client network is also listed as an access destination here. The isolation drop has to come
// before that accept, or isolated clients could reach each other.
TEST_F(ServerFirewall, RulesOfOneEnabledServerInOrder) {
  ServerInput in = wgInput("wg0", 51820, "10.8.0.0/24");
  in.wan_interfaces = {"eth0", "ppp0"};
  in.client_isolation = true;
  in.access_destinations = {"10.8.0.0/24", "192.168.10.0/24"};
  ServerRecord rec = recordOf(in);
  rec.enabled = true;

  const std::string script = servers().serverNFTScript({rec}, {});
  const std::string tag = "\"brenix:wireguard/wg0:";
  // Starting at the hook line and ending at the closing brace proves that the chain holds these
  // two rules and nothing else, one for each WAN interface in the given order.
  EXPECT_THAT(script, HasSubstr("policy accept;\n"
                                "  iifname \"eth0\" udp dport 51820 " +
                                std::string(kAccept) + " comment " + tag +
                                "listen\"\n"
                                "  iifname \"ppp0\" udp dport 51820 " +
                                kAccept + " comment " + tag + "listen\"\n }\n"));
  // Runs from the stateful rule to the end of the chain, which pins the full order: isolation,
  // access destinations as listed, then the final deny.
  EXPECT_THAT(script, HasSubstr("stateful\"\n"
                                "  iifname \"wg0\" ip daddr 10.8.0.0/24 counter drop comment " +
                                tag +
                                "isolation\"\n"
                                "  iifname \"wg0\" ip daddr 10.8.0.0/24 " +
                                kAccept + " comment " + tag +
                                "access\"\n"
                                "  iifname \"wg0\" ip daddr 192.168.10.0/24 " +
                                kAccept + " comment " + tag +
                                "access\"\n"
                                "  iifname \"wg0\" counter drop comment " +
                                tag + "deny\"\n }\n"));
  // Without internet access the NAT chain stays empty, so no client address is masqueraded.
  EXPECT_THAT(script, HasSubstr("priority 80; policy accept;\n }\n}\n"));

  // Without WAN interfaces: one listening rule for any interface.
  rec.input.wan_interfaces.clear();
  EXPECT_THAT(servers().serverNFTScript({rec}, {}),
              HasSubstr("policy accept;\n  udp dport 51820 " + std::string(kAccept)));
}

TEST_F(ServerFirewall, InternetAccessAndDisabledServers) {
  ServerRecord open = recordOf(wgInput("open", 51820, "10.8.0.1/24"));
  open.enabled = true;
  open.input.internet_access = true;
  // Left disabled and passed first, so the test also shows that a skipped server does not disturb
  // the one after it.
  ServerRecord off = recordOf(wgInput("off", 51821, "10.9.0.0/24"));

  const std::string script = servers().serverNFTScript({off, open}, {});
  EXPECT_THAT(script, HasSubstr("  iifname \"open\" " + std::string(kAccept) +
                                " comment \"brenix:wireguard/open:internet\"\n"));
  EXPECT_THAT(script, HasSubstr("priority 80; policy accept;\n"
                                "  ip saddr 10.8.0.0/24 counter masquerade comment "
                                "\"brenix:wireguard/open:nat\"\n }\n"));
  EXPECT_THAT(script, ::testing::Not(HasSubstr("open:deny")));
  // Works as a search for the server because no fixed part of the script contains these three
  // letters.
  EXPECT_THAT(script, ::testing::Not(HasSubstr("off")));
}

TEST_F(ServerFirewall, OtherKindsMatchTheirClientsBySource) {
  ServerRecord l2tp;
  l2tp.enabled = true;
  l2tp.input = normalizeServerInput([] {
    ServerInput in;
    in.name = "l2";
    in.transport = "l2tp";
    in.server_address = "10.20.0.1/24";
    in.client_network = "10.20.0.0/24";
    in.wan_interfaces = {"eth0"};
    return in;
  }());
  // Copied from the normalized L2TP record and changed by hand, so both share one client network.
  // Rendering does not check for such conflicts.
  ServerRecord pptp = l2tp;
  pptp.input.name = "pp";
  pptp.input.transport = "pptp";
  // The rendered rule does not depend on this value: listenRules writes port 1723 for PPTP as
  // fixed text.
  pptp.input.listen_port = 1723;
  pptp.input.wan_interfaces.clear();

  EXPECT_EQ(serverNFTSource(l2tp), "ip saddr 10.20.0.0/24");
  EXPECT_EQ(serverNFTSource(recordOf(wgInput("wg0"))), "iifname \"wg0\"");
  const std::string script = servers().serverNFTScript({l2tp, pptp}, {});
  // The L2TP rules carry the eth0 match while the PPTP rules start without one, because their
  // interface list was cleared. The servers appear in the order in which they were passed.
  EXPECT_THAT(script, HasSubstr("  iifname \"eth0\" udp dport { 500, 4500 } " + std::string(kAccept) +
                                " comment \"brenix:l2tp/l2:ike\"\n"
                                "  iifname \"eth0\" meta l4proto esp " +
                                kAccept +
                                " comment \"brenix:l2tp/l2:esp\"\n"
                                "  iifname \"eth0\" udp dport 1701 meta ipsec exists " +
                                kAccept +
                                " comment \"brenix:l2tp/l2:l2tp-ipsec\"\n"
                                "  tcp dport 1723 " +
                                kAccept +
                                " comment \"brenix:pptp/pp:control\"\n"
                                "  meta l4proto gre " +
                                kAccept + " comment \"brenix:pptp/pp:gre\"\n"));
  EXPECT_THAT(script, HasSubstr("  ip saddr 10.20.0.0/24 counter drop comment \"brenix:l2tp/l2:deny\"\n"));
}

TEST_F(ServerFirewall, PPTPClientTunnelsNeedTheirRouteState) {
  Record tunnel;
  tunnel.schema = 1;
  tunnel.name = "up1";
  tunnel.transport = "pptp";
  tunnel.enabled = true;
  // No route state has been written yet, so the read throws and the render reports the firewall
  // code instead of leaving the tunnel out.
  EXPECT_EQ(errorOf([&] { servers().serverNFTScript({}, {tunnel}); }), "VPN_SERVER_FIREWALL_FAILED");

  RouteState route;
  route.schema = 1;
  route.name = "up1";
  route.transport = "pptp";
  route.endpoint = {"-4", "203.0.113.7/32", "", "eth0"};
  statefile::Write(tunnels().routePath(tunnel), route);
  EXPECT_THAT(servers().serverNFTScript({}, {tunnel}),
              HasSubstr("policy accept;\n  iifname \"eth0\" ip saddr 203.0.113.7/32 meta l4proto gre " +
                        std::string(kAccept) + " comment \"brenix:pptp/up1:client-gre\"\n }\n"));

  // Unusable states; a disabled tunnel is never looked at.
  struct BadRoute {
    std::string family, prefix, device;
  };
  // Each row breaks one condition. "not-an-ip/32" passes the check of its ending and fails only
  // when the address is parsed, and the last device name is stopped by quote because of its double
  // quote.
  for (const auto& b : std::vector<BadRoute>{{"-6", "203.0.113.7/32", "eth0"},
                                             {"-4", "203.0.113.7/24", "eth0"},
                                             {"-4", "not-an-ip/32", "eth0"},
                                             {"-4", "203.0.113.7/32", ""},
                                             {"-4", "203.0.113.7/32", "eth0\" accept"}}) {
    route.endpoint = {b.family, b.prefix, "", b.device};
    statefile::Write(tunnels().routePath(tunnel), route);
    EXPECT_EQ(errorOf([&] { servers().serverNFTScript({}, {tunnel}); }), "VPN_SERVER_FIREWALL_FAILED")
        << b.family << " " << b.prefix << " " << b.device;
  }
  tunnel.enabled = false;
  // The last unusable state is still on disk, so getting the empty table shows that it was not
  // read.
  EXPECT_EQ(servers().serverNFTScript({}, {tunnel}), kEmptyTable);
}

// A value that could close an nft string is refused, not escaped (nft
// knows no escapes inside quotes).
TEST_F(ServerFirewall, ValuesThatCouldLeaveTheirPlaceAreRefused) {
  // The values are set on the record directly, past normalizeServerInput, so the refusal has to
  // come from the render itself.
  ServerRecord rec = recordOf(wgInput("wg0"));
  rec.enabled = true;
  for (auto mutate : std::vector<std::function<void(ServerRecord&)>>{
           [](ServerRecord& r) { r.input.wan_interfaces = {"eth0\" accept comment \""}; },
           [](ServerRecord& r) { r.input.wan_interfaces = {"eth\\0"}; },
           [](ServerRecord& r) { r.input.wan_interfaces = {"eth\n0"}; },
           [](ServerRecord& r) { r.input.access_destinations = {"10.0.0.0/8 accept"}; },
           [](ServerRecord& r) {
             // Needed for the case to bite: a WireGuard server without internet access has its
             // client network in the script only through the isolation rule.
             r.input.client_isolation = true;
             r.input.client_network = "10.0.0.0/8; flush ruleset";
           },
       }) {
    ServerRecord changed = rec;
    mutate(changed);
    EXPECT_EQ(errorOf([&] { servers().serverNFTScript({changed}, {}); }), "VPN_SERVER_FIREWALL_FAILED");
  }
}

TEST_F(ServerFirewall, SwitchedOffTouchesNothing) {
  m.settingsForTest().serverFirewallEnabled = false;
  servers().applyServerFirewall(common::Context::background(), nullptr);
  // The switch is tested before records are read or the directory is made, so neither a command
  // nor a directory may appear.
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_FALSE(testing::exists(m.settingsForTest().serverRunDir));
}

TEST_F(ServerFirewall, FirstAndSecondApply) {
  const auto ctx = common::Context::background();
  // The read-back differs from the script on purpose, as nft prints a table in its own layout. Two
  // separate hashes are stored for that reason.
  expectApply(false, "table inet brenix_vpn {\n\tchain input {}\n}\n");
  servers().applyServerFirewall(ctx, nullptr);
  EXPECT_EQ(testsupport::readFile(scriptPath()), kEmptyTable);
  EXPECT_EQ(testing::modeOf(scriptPath()), 0600u);
  EXPECT_EQ(testing::modeOf(m.settingsForTest().serverRunDir), 0700u);
  // Both hashes cover trimmed text, so the expected read-back is written here without its final
  // newline.
  EXPECT_EQ(testsupport::readFile(m.settingsForTest().serverRunDir + "/firewall-state.json"),
            "{\"schema\":1,\"desired_hash\":\"" + common::sha256Hex(common::trimSpace(kEmptyTable)) +
                "\",\"readback_hash\":\"" +
                common::sha256Hex("table inet brenix_vpn {\n\tchain input {}\n}") + "\"}");
  // The legacy chains are cleaned after every apply, in their order.
  std::vector<std::string> legacy;
  for (const auto& c : runner->calls()) {
    if (c.program == "iptables-legacy") legacy.push_back(c.text());
  }
  // Every deletion fails at once in this fixture, which leaves three commands for each chain: one
  // attempt at the jump, the flush and the removal.
  EXPECT_THAT(
      legacy,
      ElementsAre("iptables-legacy -D INPUT -j BRENIX_VPN_IN", "iptables-legacy -F BRENIX_VPN_IN",
                  "iptables-legacy -X BRENIX_VPN_IN", "iptables-legacy -D FORWARD -j BRENIX_VPN_FWD",
                  "iptables-legacy -F BRENIX_VPN_FWD", "iptables-legacy -X BRENIX_VPN_FWD",
                  "iptables-legacy -t nat -D POSTROUTING -j BRENIX_VPN_NAT",
                  "iptables-legacy -t nat -F BRENIX_VPN_NAT", "iptables-legacy -t nat -X BRENIX_VPN_NAT"));

  // The render is the same as before, but the default listing is not what the first apply read
  // back, so the table is loaded again. Because it exists, the script now begins with its
  // deletion.
  expectApply(true);
  servers().applyServerFirewall(ctx, nullptr);
  EXPECT_EQ(testsupport::readFile(scriptPath()), "delete table inet brenix_vpn\n" + kEmptyTable);
}

TEST_F(ServerFirewall, PendingRecordTakesThePlaceOfItsStoredTwin) {
  // Stored as disabled; only the pending copy is enabled. A listening rule in the script can
  // therefore come only from the pending record.
  ServerRecord rec = storeServer(wgInput("wg0", 51820));
  ServerRecord pending = rec;
  pending.enabled = true;
  ServerRecord stranger = recordOf(wgInput("ghost", 51999, "10.99.0.0/24"));
  stranger.enabled = true;

  expectApply(false);
  servers().applyServerFirewall(common::Context::background(), &pending);
  EXPECT_THAT(testsupport::readFile(scriptPath()), HasSubstr("wireguard/wg0:listen"));

  // A pending record without a stored twin is not added.
  expectApply(true);
  // The earlier pending record was never saved, so wg0 is back to its stored, disabled form and
  // its rules disappear in this render.
  servers().applyServerFirewall(common::Context::background(), &stranger);
  EXPECT_THAT(testsupport::readFile(scriptPath()), ::testing::Not(HasSubstr("ghost")));
  EXPECT_THAT(testsupport::readFile(scriptPath()), ::testing::Not(HasSubstr("wg0:listen")));
}

TEST_F(ServerFirewall, Failures) {
  const auto ctx = common::Context::background();
  enabledServer(wgInput("wg0"));

  // Listing fails for another reason than a missing table: nothing written.
  runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"})
      .fails(1, "Error: Operation not permitted\n");
  // "Operation not permitted" does not say that the table is missing. The call must stop before
  // the script is written, as the next check confirms.
  EXPECT_EQ(errorOf([&] { servers().applyServerFirewall(ctx, nullptr); }), "VPN_SERVER_FIREWALL_FAILED");
  EXPECT_FALSE(testing::exists(scriptPath()));

  // A refused check: the script stays for the operator, no state is recorded.
  runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"})
      .fails(1, "Error: No such file or directory\n");
  runner->expect("nft", {"--check", "--file", scriptPath()}).fails(1, "firewall.nft:3:1-5: Error: x\n");
  EXPECT_EQ(errorOf([&] { servers().applyServerFirewall(ctx, nullptr); }), "VPN_SERVER_FIREWALL_FAILED");
  // The script is written before nft checks it, so it is there after the refusal. It starts with
  // the table and not with a deletion because the listing found none.
  EXPECT_THAT(testsupport::readFile(scriptPath()), StartsWith("table inet brenix_vpn {"));
  EXPECT_FALSE(testing::exists(m.settingsForTest().serverRunDir + "/firewall-state.json"));

  // A read-back without the table's header.
  expectApply(false, "table ip other {}\n");
  // Both nft runs before it succeed; the missing header in the read-back alone makes the apply
  // fail, and the state file is not written.
  EXPECT_EQ(errorOf([&] { servers().applyServerFirewall(ctx, nullptr); }), "VPN_SERVER_FIREWALL_FAILED");
  EXPECT_FALSE(testing::exists(m.settingsForTest().serverRunDir + "/firewall-state.json"));

  // A bad stored record gets no rules of its own; the others' table is
  // applied as ever.
  testsupport::writeFile(servers().serverRecordPath("wireguard", "bad"), "{}", 0600);
  runner->verify();
  expectApply(false);
  // An empty string from errorOf means that nothing was thrown: the unreadable record is skipped
  // while wg0 still gets its rules.
  EXPECT_EQ(errorOf([&] { servers().applyServerFirewall(ctx, nullptr); }), "");
  const std::string script = testsupport::readFile(scriptPath());
  EXPECT_THAT(script, HasSubstr("wireguard/wg0:"));
  EXPECT_THAT(script, Not(HasSubstr("bad")));
}

// The table is applied again only when the render changed or the kernel no
// longer holds what the last apply read back; each call lists it once.
TEST_F(ServerFirewall, UnchangedTableIsLeftAlone) {
  const auto ctx = common::Context::background();
  ServerRecord rec = enabledServer(wgInput("wg0", 51820));
  const std::string applied = "table inet brenix_vpn {\n\tchain input {}\n}\n";
  auto listedAs = [&](const std::string& text) {
    runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"}).output(text);
  };
  // Returns the programs started by this one call, by remembering how many calls were recorded
  // before it.
  auto programsOf = [&](const std::function<void()>& call) {
    const size_t before = runner->calls().size();
    call();
    runner->verify();
    std::vector<std::string> out;
    for (size_t i = before; i < runner->calls().size(); ++i) out.push_back(runner->calls()[i].program);
    return out;
  };
  // Four nft runs are the listing, the check, the load and the read-back. The nine legacy runs are
  // three commands for each of three chains.
  const std::vector<std::string> wholeApply = {"nft",
                                               "nft",
                                               "nft",
                                               "nft",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy",
                                               "iptables-legacy"};
  const std::vector<std::string> listOnly = {"nft"};

  expectApply(false, applied);
  EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, nullptr); }), wholeApply);
  listedAs(applied);
  // The render is unchanged and the listing matches the recorded read-back, so one listing is all
  // that runs. This test watches no ruleset generation, which is why the listing itself cannot be
  // saved.
  EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, nullptr); }), listOnly);

  // Two ways for the kernel's table to differ from the last read-back. After each, a further call
  // must go back to listing only, which shows that the repeated apply recorded its own read-back.
  struct Drift {
    std::string what;
    std::function<void()> script;
  } drifts[] = {
      {"a rule edited by hand", [&] { expectApply(true, applied, applied + "# counter\n"); }},
      {"the table deleted", [&] { expectApply(false, applied); }},
  };
  for (const auto& d : drifts) {
    SCOPED_TRACE(d.what);
    d.script();
    EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, nullptr); }), wholeApply);
    listedAs(applied);
    EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, nullptr); }), listOnly);
  }

  // A changed render applies even over an unchanged kernel.
  ServerRecord pending = rec;
  pending.input.internet_access = true;
  // The listing equals the last read-back, so the changed render is the only reason left to apply.
  expectApply(true, applied, applied);
  EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, &pending); }), wholeApply);
  EXPECT_THAT(testsupport::readFile(scriptPath()), HasSubstr("masquerade"));

  // A failed apply leaves nothing to skip on: the next call applies again,
  // even when the kernel shows what an earlier apply read back.
  expectApply(true, applied, applied);
  // Brings the applied render back to the stored record. Without this step the last call in the
  // test would apply because of a changed render and would prove nothing about the failure.
  EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, nullptr); }), wholeApply);
  listedAs(applied + "# drifted\n");
  runner->expect("nft", {"--check", "--file", scriptPath()}).fails(1, "firewall.nft:3:1-5: Error: x\n");
  // The drifted listing forces an apply and the check refuses it. By then the remembered state has
  // been reset, so the matching listing queued next must not lead to a skip.
  EXPECT_EQ(errorOf([&] { servers().applyServerFirewall(ctx, nullptr); }), "VPN_SERVER_FIREWALL_FAILED");
  expectApply(true, applied, applied);
  EXPECT_EQ(programsOf([&] { servers().applyServerFirewall(ctx, nullptr); }), wholeApply);
}

// While the kernel's ruleset generation stands where the last read-back
// was made, the same render costs no listing; a moved, unknown or unsteady
// generation lists as before.
TEST_F(ServerFirewall, AStandingRulesetGenerationSparesTheListing) {
  const auto ctx = common::Context::background();
  enabledServer(wgInput("wg0", 51820));
  const std::string applied = "table inet brenix_vpn {\n\tchain input {}\n}\n";
  std::deque<std::optional<uint32_t>> answers;
  std::optional<uint32_t> standing = 5;
  // Hands out the queued answers first and the standing value once they are used up, so a test can
  // change the generation in the middle of a call.
  m.watchRulesetGeneration([&]() -> std::optional<uint32_t> {
    if (answers.empty()) return standing;
    auto next = answers.front();
    answers.pop_front();
    return next;
  });
  auto nftRuns = [&](const std::function<void()>& call) {
    const size_t before = runner->calls().size();
    call();
    runner->verify();
    size_t n = 0;
    // Adds the comparison as 0 or 1, which leaves the iptables-legacy runs out of the count.
    for (size_t i = before; i < runner->calls().size(); ++i) n += runner->calls()[i].program == "nft";
    return n;
  };
  auto listedAs = [&](const std::string& text) {
    runner->expect("nft", {"--stateless", "list", "table", "inet", "brenix_vpn"}).output(text);
  };
  runner->allow("iptables-legacy", {testsupport::FakeRunner::kAnyArg}).fails(1);
  expectApply(false, applied);
  EXPECT_EQ(nftRuns([&] { servers().applyServerFirewall(ctx, nullptr); }), 4u);
  // The apply saw generation 5 before and after its read-back and kept it. This call sees 5 again
  // with the same render, so nft does not run at all.
  EXPECT_EQ(nftRuns([&] { servers().applyServerFirewall(ctx, nullptr); }), 0u);

  struct Case {
    const char* what;
    std::deque<std::optional<uint32_t>> answers;  // before the standing one
    std::optional<uint32_t> standing;
    size_t listingsAfter;  // of the call after the one that lists
  };
  // With 6 instead of 5 the table is listed once and 6 is kept. In the second case the first 7
  // differs from 6, the second precedes the listing and 8 follows it, so nothing is kept and the
  // next call lists again. Without a readable generation every call lists.
  const std::vector<Case> cases = {
      {"another table changed", {}, 6, 0},
      {"a change during the listing", {7, 7, 8}, 8, 1},
      {"an unreadable generation", {}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers = c.answers;
    standing = c.standing;
    listedAs(applied);
    EXPECT_EQ(nftRuns([&] { servers().applyServerFirewall(ctx, nullptr); }), 1u);
    if (c.listingsAfter > 0) listedAs(applied);
    EXPECT_EQ(nftRuns([&] { servers().applyServerFirewall(ctx, nullptr); }), c.listingsAfter);
  }

  // A changed render applies whatever the generation says.
  standing = 9;
  listedAs(applied);
  // Lists once and keeps generation 9, since the case before left none. The next call therefore
  // meets a standing generation and can apply only because its render changed.
  EXPECT_EQ(nftRuns([&] { servers().applyServerFirewall(ctx, nullptr); }), 1u);
  ServerRecord pending = servers().serverRecords().front();
  pending.input.internet_access = true;
  expectApply(true, applied, applied);
  EXPECT_EQ(nftRuns([&] { servers().applyServerFirewall(ctx, &pending); }), 4u);
}

TEST_F(ServerFirewall, LegacyJumpsAreRemovedOneByOne) {
  int jumps = 3;
  runner->otherwise([&](const Call& c) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.exitCode = 0;
    // The counter goes down only when the arguments match. Three deletions succeed and the fourth
    // fails, which is why four are expected below.
    if (c.args == std::vector<std::string>{"-D", "INPUT", "-j", "BRENIX_VPN_IN"} && jumps-- > 0) {
      return r;
    }
    // Lets the flush and the removal of this chain succeed; they are its only commands with two
    // arguments.
    if (c.args.size() == 2 && c.args[1] == "BRENIX_VPN_IN") return r;
    r.exitCode = 1;
    r.error = common::Error("exit status 1");
    return r;
  });
  servers().removeLegacyVPNFirewall(common::Context::background());
  std::vector<std::string> in;
  for (const auto& c : runner->calls()) {
    if (c.text().find("BRENIX_VPN_IN") != std::string::npos) in.push_back(c.text());
  }
  EXPECT_THAT(
      in,
      ElementsAre("iptables-legacy -D INPUT -j BRENIX_VPN_IN", "iptables-legacy -D INPUT -j BRENIX_VPN_IN",
                  "iptables-legacy -D INPUT -j BRENIX_VPN_IN", "iptables-legacy -D INPUT -j BRENIX_VPN_IN",
                  "iptables-legacy -F BRENIX_VPN_IN", "iptables-legacy -X BRENIX_VPN_IN"));

  // A tool that keeps succeeding stops after 64 deletions.
  runner->otherwise([](const Call&) -> std::optional<common::CommandResult> {
    common::CommandResult r;
    r.exitCode = 0;
    return r;
  });
  const size_t before = runner->calls().size();
  servers().removeLegacyVPNFirewall(common::Context::background());
  // Three chains with 64 deletions, one flush and one removal each make 198 commands.
  EXPECT_EQ(runner->calls().size() - before, 3u * (64 + 2));
}

TEST(ServerFirewallHelpers, HashAndNetwork) {
  EXPECT_EQ(vpnFirewallHash("  abc\n"), common::sha256Hex("abc"));
  EXPECT_EQ(vpnFirewallHash("abc").size(), 64u);
  EXPECT_EQ(networkString("10.8.0.1/24"), "10.8.0.0/24");
  EXPECT_EQ(networkString("10.8.0.0/24"), "10.8.0.0/24");
  // A bare address without a prefix length is not accepted and gives an empty string, which the
  // render's own network helper turns into a failure.
  EXPECT_EQ(networkString("10.8.0.1"), "");
}

}  // namespace
}  // namespace vpn
