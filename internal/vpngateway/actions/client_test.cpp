#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/path.h"
#include "vpngateway/service/create_journal.h"
#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

const char* kProfile =
    "[Interface]\n"
    "PrivateKey = cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5cHI=\n"
    "Address = 10.8.0.2/32\n"
    "  DNS = 192.0.2.53\n"
    "\n"
    "[Peer]\n"
    "PublicKey = cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHVibGk=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = old.example.com:1\n";

class ClientActionTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    st.revision = 3;
    RuntimeServer wg0 = storedServer("wg0", "alice");
    wg0.input.server_address = "10.8.0.1/24";
    wg0.input.published_endpoint = " vpn.example.com:51820";
    wg0.input.dns = {"10.8.0.1", " 192.0.2.53"};
    wg0.enabled = true;
    wg0.clients["phone"] = ClientPolicyOverride{};
    st.serverMap().emplace("wg0", wg0);
    writeState(st);
    manager->clients["wg0"] = {vpn::ServerClient{"phone", "10.8.0.2/32", "", "", true}};
    manager->profiles["wg0/phone"] = kProfile;
    testsupport::writeFile(webDir + "/policy.json",
                           R"({"schema":1,"revision":2,"groups":{"office":{"id":"office","name":"Office",)"
                           R"("entries":"192.168.10.0/24\nfd00:10::/64","uplink_id":""},"lab":{"id":"lab",)"
                           R"("name":"Lab","entries":"192.168.20.0/24","uplink_id":""}},"profiles":{}})",
                           0600);
    routedServers = {{"wg0", "10.8.0.0/24"}};
    firewallLimit = 20;  // 21 clients of a server are too many
    start();
  }

  RuntimeEnvelope clientRequest(const std::string& action, const std::string& client,
                                ClientPolicyOverride override = {}) {
    RuntimeEnvelope e = envelope(action, admin());
    e.mutation.server_id = "wg0";
    e.mutation.client_id = client;
    e.mutation.client = std::move(override);
    return e;
  }
};

// A failure armed for one request and taken away after it; `code`, when
// not empty, is the answer the request must give.
struct FailureCase {
  std::string name;
  std::function<void()> arm, disarm;
  std::string code;
};

TEST_F(ClientActionTest, NamesAreCheckedBeforeAnythingElse) {
  for (const char* action : {"client-create", "client-policy", "client-delete", "client-export"}) {
    for (const std::string& name :
         {std::string(16, 'a'), std::string("-x"), std::string(""), std::string("a b")}) {
      SCOPED_TRACE(std::string(action) + " " + name);
      ClientPolicyOverride bad{"inherit", {"office"}, "", "", ""};
      EXPECT_EQ(run(clientRequest(action, name, bad)), "VPN_INVALID_NAME");
    }
  }
  EXPECT_THAT(manager->calls, IsEmpty());
}

TEST_F(ClientActionTest, CreateIssuesRecordsAndSaves) {
  EXPECT_EQ(run(clientRequest("client-create", "phone")), "VPN_SERVER_CLIENT_EXISTS");
  EXPECT_EQ(run(clientRequest("client-create", "laptop", {"replace", {"lab"}, "", "", ""})), "");
  EXPECT_THAT(manager->calls, ElementsAre("IssueServerClient wg0 laptop alice"));
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.at("laptop").group_ids, Strings{"lab"});
  EXPECT_EQ(stateOnDisk().revision, 4u);

  // The policy is tried before the manager is asked.
  manager->clearCalls();
  EXPECT_EQ(run(clientRequest("client-create", "tablet", {"replace", {"nosuch"}, "", "", ""})),
            "GROUP_NOT_FOUND");
  EXPECT_THAT(manager->calls, IsEmpty());
}

TEST_F(ClientActionTest, FailedCreateRevokesRestoresAndGuards) {
  failNextReconcile();
  EXPECT_EQ(run(clientRequest("client-create", "laptop")), "VPN_RECONCILE_FAILED");
  EXPECT_THAT(manager->calls,
              ElementsAre("IssueServerClient wg0 laptop alice", "RevokeServerClient wg0 laptop"));
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.count("laptop"), 0u);
  EXPECT_EQ(manager->clients["wg0"].size(), 1u) << "no client stays in the manager";
  EXPECT_EQ(service->forTest().state().revision, 3u);
  // The last table applied is the deny-all guard: no client rule in it.
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop"));
  EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));

  // A repeat by the same actor issues the client afresh.
  EXPECT_EQ(run(clientRequest("client-create", "laptop")), "");
  EXPECT_EQ(manager->clients["wg0"].size(), 2u);
  EXPECT_THAT(guardText, HasSubstr("10.8.0.2"));
}

// Whatever fails after the client was issued, up to the save, takes it
// away again: the same create then succeeds.
TEST_F(ClientActionTest, ACreateThatFailsAfterTheIssueIsUndone) {
  using Case = FailureCase;
  const std::string path = service->forTest().path();
  const std::vector<Case> cases = {
      {"the save", [&] { service->forTest().path() = stateDir + "/nowhere/runtime.json"; },
       [&] { service->forTest().path() = path; }, ""},
      // A client the manager lists without an override: the pass cannot
      // tell what wg0's clients may reach and denies them.
      {"no plan for the server",
       [&] {
         manager->clients["wg0"].push_back(vpn::ServerClient{"ghost", "10.8.0.9/32", "", "", true});
       },
       [&] { std::erase_if(manager->clients["wg0"], [](const auto& c) { return c.name == "ghost"; }); },
       "RUNTIME_STATE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    manager->clearCalls();
    const std::string code = run(clientRequest("client-create", "laptop"));
    EXPECT_NE(code, "");
    if (!c.code.empty()) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_THAT(manager->calls,
                ElementsAre("IssueServerClient wg0 laptop alice", "RevokeServerClient wg0 laptop"));
    EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.count("laptop"), 0u);
    EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
    c.disarm();
    EXPECT_EQ(run(clientRequest("client-create", "laptop")), "");
    EXPECT_EQ(stateOnDisk().serverMap().at("wg0").clients.count("laptop"), 1u);
    auto drop = clientRequest("client-delete", "laptop");
    EXPECT_EQ(run(drop), "");
  }
}

TEST_F(ClientActionTest, PolicyAndDelete) {
  // A bad override is reported before a missing client.
  EXPECT_EQ(run(clientRequest("client-policy", "nobody", {"inherit", {"office"}, "", "", ""})),
            "INVALID_POLICY");
  EXPECT_EQ(run(clientRequest("client-policy", "nobody")), "CLIENT_NOT_FOUND");
  EXPECT_EQ(run(clientRequest("client-policy", "phone", {"replace", {"lab"}, "", "", ""})), "");
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.at("phone").groups_mode, "replace");
  EXPECT_EQ(stateOnDisk().revision, 4u);
  EXPECT_THAT(manager->calls, IsEmpty());

  failNextReconcile();
  EXPECT_EQ(run(clientRequest("client-policy", "phone")), "VPN_RECONCILE_FAILED");
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.at("phone").groups_mode, "replace");

  EXPECT_EQ(run(clientRequest("client-delete", "nobody")), "CLIENT_NOT_FOUND");
  manager->failures["WithdrawServerClient"] = "VPN_SERVER_CLIENT_NOT_FOUND";
  EXPECT_EQ(run(clientRequest("client-delete", "phone")), "VPN_SERVER_CLIENT_NOT_FOUND");
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.count("phone"), 1u);
  manager->failures.clear();

  manager->clearCalls();
  EXPECT_EQ(run(clientRequest("client-delete", "phone")), "");
  EXPECT_THAT(manager->calls,
              ElementsAre("WithdrawServerClient wg0 phone", "RemoveRevokedClientFiles wg0 phone"));
  EXPECT_EQ(stateOnDisk().serverMap().at("wg0").clients.count("phone"), 0u);
  EXPECT_THAT(manager->withdrawn, IsEmpty());
}

// Whatever fails after the manager took the client out, up to the save,
// lists it again with its keys: the delete answered failed changed nothing,
// and the same delete then succeeds.
TEST_F(ClientActionTest, ADeleteThatFailsBeforeItsSaveKeepsTheClient) {
  using Case = FailureCase;
  const std::string path = service->forTest().path();
  const std::vector<Case> cases = {
      {"the pass", [&] { failNextReconcile(); }, [] {}, "VPN_RECONCILE_FAILED"},
      {"the save", [&] { service->forTest().path() = stateDir + "/nowhere/runtime.json"; },
       [&] { service->forTest().path() = path; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    manager->clearCalls();
    const std::string code = run(clientRequest("client-delete", "phone"));
    EXPECT_NE(code, "");
    if (!c.code.empty()) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_THAT(manager->calls,
                ElementsAre("WithdrawServerClient wg0 phone", "ReinstateServerClient wg0 phone"));
    EXPECT_EQ(manager->clients["wg0"].size(), 1u) << "the manager lists the client again";
    EXPECT_EQ(service->forTest().state().serverMap().at("wg0").clients.count("phone"), 1u);
    EXPECT_EQ(stateOnDisk().serverMap().at("wg0").clients.count("phone"), 1u);
    c.disarm();
  }
  EXPECT_EQ(run(clientRequest("client-delete", "phone")), "");
  EXPECT_EQ(stateOnDisk().serverMap().at("wg0").clients.count("phone"), 0u);
  EXPECT_THAT(manager->clients["wg0"], IsEmpty());
}

// A delete cut off, or one whose putting back failed, leaves its journal
// entry; the next pass settles it as runtime.json says: still recorded, the
// client is listed again; recorded as gone, its files go.
TEST_F(ClientActionTest, AnUnfinishedDeleteFollowsTheRecordedState) {
  const CreateJournal journal(common::joinPath({stateDir, kCreateJournalDir}), kClientDeleteJob);
  const auto settle = [&] {
    EXPECT_EQ(run(envelope("reconcile", admin())), "");
    EXPECT_TRUE(journal.unfinishedJobs().empty());
  };

  journal.begin({"wireguard", "wg0"}, "phone");
  manager->WithdrawServerClient(common::Context::background(), "wireguard", "wg0", "phone");
  manager->clearCalls();
  settle();
  EXPECT_THAT(manager->calls, Contains("ReinstateServerClient wg0 phone"));
  ASSERT_EQ(manager->clients["wg0"].size(), 1u);
  EXPECT_EQ(stateOnDisk().serverMap().at("wg0").clients.count("phone"), 1u);

  // Recorded as gone, the manager still listing it: the delete is finished.
  RuntimeState st = stateOnDisk();
  st.serverMap().at("wg0").clients.erase("phone");
  service->forTest().state() = st;
  journal.begin({"wireguard", "wg0"}, "phone");
  manager->clearCalls();
  settle();
  EXPECT_THAT(manager->calls, Contains("RevokeServerClient wg0 phone"));
  EXPECT_THAT(manager->clients["wg0"], IsEmpty());
}

// A delete decides before it revokes: what the pass after it would refuse
// is refused first, with nothing revoked. Past the client firewall's limit
// already, a delete only makes the table smaller: it stands, the table in
// force stays, and status still says why.
TEST_F(ClientActionTest, ADeleteDecidesBeforeItRevokes) {
  std::filesystem::permissions(webDir + "/policy.json", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write |
                                                            std::filesystem::perms::group_read);
  EXPECT_NE(run(clientRequest("client-delete", "phone")), "");
  EXPECT_THAT(manager->calls, Not(::testing::Contains(HasSubstr("RevokeServerClient"))));
  EXPECT_EQ(manager->clients["wg0"].size(), 1u);

  std::filesystem::permissions(webDir + "/policy.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  addClients(21);
  service->forTest().reconcileTick(common::Context::background());
  const std::string table = guardText;
  const int applies = firewallApplies;

  EXPECT_EQ(run(clientRequest("client-delete", "c20")), "");
  EXPECT_EQ(manager->clients["wg0"].size(), 21u);
  EXPECT_EQ(stateOnDisk().serverMap().at("wg0").clients.count("c20"), 0u);
  EXPECT_EQ(firewallApplies, applies);
  EXPECT_EQ(guardText, table);
  const RuntimeView view =
      service->forTest().view(common::Context::background(), envelope("status", admin()));
  ASSERT_EQ(view.broken_records.size(), 1u);
  EXPECT_EQ(view.broken_records[0].code, "FIREWALL_TOO_LARGE");
}

// The pass after a delete's revocation takes what the delete's check built
// only while it reads what the check read: a catalog stored or a client
// listed in between, its table is the one a fresh pass over them gives.
TEST_F(ClientActionTest, TheDeletesPassTakesTheChecksPlansOnlyWhileItReadsTheSame) {
  const auto catalog = [&](const std::string& inputMode) {
    testsupport::writeFile(webDir + "/policy.json",
                           R"({"schema":1,"revision":2,"groups":{"office":{"id":"office","name":"Office",)"
                           R"("entries":"192.168.10.0/24","uplink_id":""}},"profiles":{"mine":{"id":"mine",)"
                           R"("name":"Mine","kind":"input","mode":")" +
                               inputMode + R"(","group_ids":[],"builtin":false}}})",
                           0600);
  };
  catalog("deny");
  RuntimeServer& wg0 = service->forTest().state().serverMap().at("wg0");
  wg0.defaults.input_id = "mine";
  wg0.clients["spare"] = ClientPolicyOverride{};  // stored, not listed by the manager
  addClients(2);
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // after the revocation, before the pass reads
    std::string shows;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, "10.8.0.11"},
      {"the catalog", [&] { catalog("dns"); }, "udp dport 53"},
      {"a client listed",
       [&] {
         manager->clients["wg0"].push_back(vpn::ServerClient{"spare", "10.8.0.40/32", "", "", true});
       },
       "10.8.0.40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(clientRequest("client-create", "tablet")), "");
    const std::string tablet = manager->clients["wg0"].back().address;
    const std::string address = tablet.substr(0, tablet.find('/'));
    ASSERT_THAT(guardText, HasSubstr(address));
    if (c.meanwhile) {
      ASSERT_THAT(guardText, Not(HasSubstr(c.shows)));
    }
    manager->reconcile = c.meanwhile;
    EXPECT_EQ(run(clientRequest("client-delete", "tablet")), "");
    manager->reconcile = nullptr;
    const std::string applied = guardText;
    EXPECT_THAT(applied, HasSubstr(c.shows));
    EXPECT_THAT(applied, Not(HasSubstr(address)));
    // A pass over the same state and catalog applies nothing new.
    const int applies = firewallApplies;
    service->forTest().reconcileTick(common::Context::background());
    EXPECT_EQ(firewallApplies, applies);
    EXPECT_EQ(guardText, applied);
    catalog("deny");
    std::erase_if(manager->clients["wg0"], [](const vpn::ServerClient& s) { return s.name == "spare"; });
  }
}

// The web server asks before it stores a catalog change: one that would
// leave a client without its plan is refused, whether the server's defaults
// or the client's own override names the group. A server already denied
// for a fault of its own does not hold other changes up, but its groups
// stay in use.
TEST_F(ClientActionTest, ACatalogChangeThatWouldDenyAClientIsRefused) {
  ASSERT_EQ(run(clientRequest("client-policy", "phone", {"replace", {"office", "lab"}, "", "", ""})), "");
  auto check = [&](const std::string& action, const std::string& id) {
    RuntimeEnvelope e = envelope("policy-check", admin());
    e.mutation.policy.emplace();
    e.mutation.policy->action = action;
    e.mutation.policy->id = id;
    e.mutation.policy->group = {id, id, "192.168.30.0/24", ""};
    return run(e);
  };
  EXPECT_EQ(check("group-delete", "office"), "GROUP_IN_USE") << "the server's defaults";
  EXPECT_EQ(check("group-delete", "lab"), "GROUP_IN_USE") << "the client's override";
  EXPECT_EQ(check("group-create", "spare"), "");

  ASSERT_EQ(run(clientRequest("client-policy", "phone", {"replace", {"office"}, "", "", ""})), "");
  EXPECT_EQ(check("group-delete", "lab"), "");
  EXPECT_EQ(check("group-delete", "office"), "GROUP_IN_USE");
  manager->unreadableClients.insert("wg0");
  EXPECT_EQ(check("group-create", "spare"), "") << "its client list does not read";
  EXPECT_EQ(check("group-delete", "office"), "GROUP_IN_USE") << "its client list does not read";
  manager->unreadableClients.clear();

  // Denied already for a group the catalog lacks: deleting another it uses
  // would leave it denied once that one is back.
  ASSERT_EQ(run(clientRequest("client-policy", "phone", {"replace", {"office", "lab"}, "", "", ""})), "");
  testsupport::writeFile(webDir + "/policy.json",
                         R"({"schema":1,"revision":2,"groups":{"office":{"id":"office","name":"Office",)"
                         R"("entries":"192.168.10.0/24","uplink_id":""}},"profiles":{}})",
                         0600);
  EXPECT_EQ(check("group-create", "spare"), "") << "a server denied already";
  EXPECT_EQ(check("group-delete", "office"), "GROUP_IN_USE") << "a server denied already";
}

TEST_F(ClientActionTest, ExportRewritesTheProfileFromCheckedValues) {
  auto reply =
      service->forTest().operation(common::Context::background(), clientRequest("client-export", "phone"));
  const std::string config = reply["config"];
  EXPECT_EQ(config,
            "[Interface]\n"
            "PrivateKey = cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5cHI=\n"
            "Address = 10.8.0.2/32\n"
            "DNS = 10.8.0.1, 192.0.2.53\n"
            "\n"
            "[Peer]\n"
            "PublicKey = cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHVibGk=\n"
            "AllowedIPs = 192.168.10.0/24, 10.8.0.1/32\n"
            "Endpoint = vpn.example.com:51820\n");
  EXPECT_FALSE(reply.contains("vpn_uri")) << "not for WireGuard servers";
  ASSERT_TRUE(reply.contains("qr_png"));
  auto png = common::base64Decode(reply["qr_png"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_THAT(manager->calls,
              ElementsAre("PrepareServerClientExport wg0 phone alice", "ExportServerClient alice"));
  EXPECT_TRUE(manager->exportTokens.empty()) << "the token is spent at once";

  // Twice in a row, each with its own token; the state does not move.
  EXPECT_EQ(run(clientRequest("client-export", "phone")), "");
  EXPECT_EQ(service->forTest().state().revision, 3u);

  EXPECT_EQ(run(clientRequest("client-export", "nobody")), "CLIENT_NOT_FOUND");
}

TEST_F(ClientActionTest, ExportOfADisabledServerCompilesAFreshPlan) {
  RuntimeServer& wg0 = service->forTest().state().serverMap().at("wg0");
  wg0.enabled = false;
  wg0.clients["phone"] = ClientPolicyOverride{"replace", {"lab", "office"}, "", "", ""};
  auto reply =
      service->forTest().operation(common::Context::background(), clientRequest("client-export", "phone"));
  EXPECT_THAT(reply["config"].get<std::string>(),
              HasSubstr("\nAllowedIPs = 192.168.10.0/24, 192.168.20.0/24, 10.8.0.1/32\n"));
}

TEST_F(ClientActionTest, ExportRefusesValuesThatFailTheServerRules) {
  service->forTest().state().serverMap().at("wg0").input.dns = {"10.8.0.1\nPostUp = id"};
  EXPECT_EQ(run(clientRequest("client-export", "phone")), "VPN_CONFIG_INVALID");
  service->forTest().state().serverMap().at("wg0").input.dns.clear();
  service->forTest().state().serverMap().at("wg0").input.published_endpoint =
      "vpn.example.com:51820\nPostUp = id";
  EXPECT_EQ(run(clientRequest("client-export", "phone")), "VPN_SERVER_ENDPOINT_REQUIRED");

  // An Endpoint that is no host:port leaves only the text.
  service->forTest().state().serverMap().at("wg0").input.published_endpoint.clear();
  auto reply =
      service->forTest().operation(common::Context::background(), clientRequest("client-export", "phone"));
  EXPECT_THAT(reply["config"].get<std::string>(), HasSubstr("\nEndpoint = \n"));
  EXPECT_EQ(reply.size(), 1u);
}

}  // namespace
}  // namespace vpngateway::testing
