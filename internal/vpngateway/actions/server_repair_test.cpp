#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Refs = std::vector<vpn::ServerRef>;

// wg0 stored; the manager holds what each test says.
class CreateJournalTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    RuntimeServer wg0 = storedServer("wg0", "alice");
    wg0.input.server_address = "10.8.0.1/24";
    wg0.input.published_endpoint = "vpn.example.com:51820";
    st.serverMap().emplace("wg0", wg0);
    writeState(st);
    manager->clients["wg0"] = {};
    manager->remains = {{"wireguard", "wg0"}};
    manager->held = {"wg0"};
    writeOfficeCatalog();
    start();
    service->forTest().unitDir() = (dir.path() / "systemd").string();
  }

  RuntimeEnvelope createRequest(const std::string& name) {
    RuntimeEnvelope e = envelope("server-create", admin());
    e.mutation.server = newServer(name);
    return e;
  }

  Refs marked() const { return service->forTest().createJournal().unfinished(); }

  // Init, with what it logged.
  std::string startUp() {
    ::testing::internal::CaptureStderr();
    service->Init(common::Context::background());
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(CreateJournalTest, ACreateIsMarkedUntilItsSaveAndOnlyWhileTheManagerMayHoldIt) {
  // Past the manager's create, not saved: undone at once, its mark with it.
  runner->expect("systemctl", {"daemon-reload"}).fails(1);
  EXPECT_EQ(run(createRequest("wg1")), "RUNTIME_COMMAND_FAILED");
  EXPECT_THAT(marked(), IsEmpty());
  // An undo that fails leaves the mark for the repair.
  manager->failures["RemoveServerRemains"] = "VPN_DISABLE_FAILED";
  runner->expect("systemctl", {"daemon-reload"}).fails(1);
  EXPECT_EQ(run(createRequest("wg1")), "RUNTIME_COMMAND_FAILED");
  EXPECT_EQ(marked(), (Refs{{"wireguard", "wg1"}}));
  manager->failures.clear();

  // Saved: no mark, and the entry is gone from the disk.
  EXPECT_EQ(run(createRequest("wg2")), "");
  EXPECT_EQ(stateOnDisk().serverMap().count("wg2"), 1u);
  EXPECT_EQ(marked(), (Refs{{"wireguard", "wg1"}}));
  EXPECT_FALSE(fs::exists(stateDir + "/journal/server-create-wg2.json"));
  const auto journal = fs::status(stateDir + "/journal");
  EXPECT_EQ(journal.permissions(), fs::perms::owner_all);

  // The manager refused and undid its create: nothing of it to mark.
  manager->failures["CreateServer"] = "VPN_SERVER_LISTEN_CONFLICT";
  EXPECT_EQ(run(createRequest("wg3")), "VPN_SERVER_LISTEN_CONFLICT");
  EXPECT_EQ(marked(), (Refs{{"wireguard", "wg1"}}));
  manager->failures.clear();

  // A server of the name the manager already holds (unrecorded) is never
  // marked as this create's, nor asked to be created again.
  manager->remains.push_back({"wireguard", "wg4"});
  manager->clearCalls();
  EXPECT_EQ(run(createRequest("wg4")), "VPN_SERVER_EXISTS");
  EXPECT_THAT(manager->calls, Not(::testing::Contains("CreateServer wg4")));
  EXPECT_EQ(marked(), (Refs{{"wireguard", "wg1"}}));
}

TEST_F(CreateJournalTest, TheStartUpRepairRemovesExactlyTheMarkedServers) {
  // wg7 got as far as a record and its unit's drop-in, wg8 only a secrets
  // directory; wg0 was saved before its mark went; wg9 is the manager's
  // without a record or a mark (runtime.json lost, an older copy put back).
  manager->remains = {{"wireguard", "wg0"}, {"wireguard", "wg7"}, {"wireguard", "wg8"}, {"wireguard", "wg9"}};
  manager->held = {"wg0", "wg7", "wg9"};
  for (const char* name : {"wg0", "wg7", "wg8"})
    service->forTest().createJournal().begin({"wireguard", name});
  service->forTest().serverUnitGuard("wg7", "wireguard");
  service->forTest().serverUnitGuard("wg0", "wireguard");  // current: the start leaves it
  manager->reconcile = [this] {
    EXPECT_EQ(manager->remains, (Refs{{"wireguard", "wg0"}, {"wireguard", "wg9"}})) << "repaired first";
  };

  const std::string log = startUp();
  EXPECT_THAT(manager->calls,
              ElementsAre("RemoveServerRemains wireguard--wg7", "RemoveServerRemains wireguard--wg8"));
  EXPECT_EQ(manager->reconciles, 1);
  EXPECT_THAT(marked(), IsEmpty());
  EXPECT_FALSE(fs::exists(service->forTest().unitDir() + "/wg-quick@wg7.service.d"));
  EXPECT_THAT(systemctlCalls, ElementsAre("systemctl daemon-reload")) << "once, for wg7's drop-in";
  EXPECT_THAT(
      log,
      HasSubstr("runtime state repaired: server=wg7 transport=wireguard was never recorded and is removed"));
  EXPECT_THAT(log, HasSubstr("runtime state repaired: server=wg8 transport=wireguard"));
  EXPECT_THAT(log, Not(HasSubstr("server=wg0 transport")));
  EXPECT_THAT(log, HasSubstr("runtime state: server=wg9 transport=wireguard is not in runtime.json"));
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg9\" counter drop")) << "kept, and denied";
  EXPECT_THAT(guardText, Not(HasSubstr("\"wg7\"")));

  // Later passes neither remove it nor say it again.
  ::testing::internal::CaptureStderr();
  service->forTest().reconcile(common::Context::background());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("wg9")));
  EXPECT_EQ(manager->calls.size(), 2u);
}

TEST_F(CreateJournalTest, ARuleTheUndoCouldNotRemoveKeepsTheMarkUntilTheStartRemovesIt) {
  const std::string t = std::to_string(awggateway::ClientRouteTable("wg1"));
  const std::string ruleDelete = "ip -4 rule del priority " + t + " iif wg1 lookup " + t;
  const auto deletes = [&] {
    const std::vector<std::string> texts = runner->callTexts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), ruleDelete));
  };
  // The failed closing pass had routed wg1's clients; the undo takes the rule away.
  failNextReconcile();
  EXPECT_EQ(run(createRequest("wg1")), "VPN_RECONCILE_FAILED");
  EXPECT_GE(deletes(), 1u);
  EXPECT_THAT(marked(), IsEmpty());

  // The rule stays listed: the server is taken away, its mark is not.
  routedServers["wg1"] = "10.9.0.0/24";
  failNextReconcile();
  EXPECT_EQ(run(createRequest("wg1")), "VPN_RECONCILE_FAILED");
  EXPECT_EQ(stateOnDisk().serverMap().count("wg1"), 0u);
  EXPECT_EQ(marked(), (Refs{{"wireguard", "wg1"}}));

  // Gone by the next start: the repair removes the rule and the remains.
  routedServers.erase("wg1");
  const size_t before = deletes();
  manager->clearCalls();
  const std::string log = startUp();
  EXPECT_GT(deletes(), before);
  EXPECT_THAT(manager->calls, ::testing::Contains("RemoveServerRemains wireguard--wg1"));
  EXPECT_THAT(log, HasSubstr("runtime state repaired: server=wg1 transport=wireguard was never recorded"));
  EXPECT_THAT(marked(), IsEmpty());
}

TEST_F(CreateJournalTest, AFailedRepairKeepsItsMarkAndTheServerDenied) {
  manager->remains = {{"wireguard", "wg0"}, {"wireguard", "wg7"}};
  manager->held = {"wg0", "wg7"};
  service->forTest().createJournal().begin({"wireguard", "wg7"});
  manager->failures["RemoveServerRemains"] = "VPN_DISABLE_FAILED";

  const std::string log = startUp();
  EXPECT_THAT(log, HasSubstr("runtime state repair failed: server=wg7: VPN_DISABLE_FAILED"));
  EXPECT_THAT(log, Not(HasSubstr("server=wg7 transport=wireguard is not in runtime.json")));
  EXPECT_EQ(marked(), (Refs{{"wireguard", "wg7"}})) << "tried again at the next start";
  EXPECT_EQ(manager->reconciles, 1) << "the start goes on";
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg7\" counter drop"));
}

TEST_F(CreateJournalTest, AToggleCutOffBeforeItsSaveIsTurnedBackAtTheNextStart) {
  // wg0 is stored stopped; a toggle got as far as the manager's start.
  const CreateJournal toggles(stateDir + "/journal", kServerToggleJob);
  toggles.begin({"wireguard", "wg0"});

  const std::string log = startUp();
  EXPECT_THAT(manager->calls, ::testing::Contains("SetServerRunning wg0 false"));
  EXPECT_THAT(log, HasSubstr("runtime state repaired: server=wg0 follows runtime.json after a toggle"));
  EXPECT_THAT(toggles.unfinished(), IsEmpty());

  // Its undo is best effort: after a failed toggle the entry waits for the
  // next pass, which follows runtime.json again.
  auto toggle = envelope("server-toggle", admin());
  toggle.mutation.server_id = "wg0";
  toggle.mutation.enabled = true;
  failNextReconcile();
  EXPECT_THAT(run(toggle), HasSubstr("VPN_RECONCILE_FAILED"));
  EXPECT_EQ(toggles.unfinished(), (Refs{{"wireguard", "wg0"}}));
  manager->clearCalls();
  EXPECT_THAT(run(envelope("reconcile", admin())), Not(HasSubstr("VPN_RECONCILE_FAILED")));
  EXPECT_THAT(manager->calls, ::testing::Contains("SetServerRunning wg0 false"));
  EXPECT_THAT(toggles.unfinished(), IsEmpty());
}

TEST_F(CreateJournalTest, AnEntryThatDoesNotReadMarksNothing) {
  fs::create_directory(stateDir + "/journal");
  fs::permissions(stateDir + "/journal", fs::perms::owner_all);
  // Another server's entry under this name, a garbled one and a loose file.
  testsupport::writeFile(stateDir + "/journal/server-create-wg7.json",
                         R"({"name":"wg0","transport":"wireguard"})", 0600);
  testsupport::writeFile(stateDir + "/journal/server-create-wg8.json", "{", 0600);
  testsupport::writeFile(stateDir + "/journal/server-create-wg9.json",
                         R"({"name":"wg9","transport":"wireguard"})", 0644);
  EXPECT_THAT(marked(), IsEmpty());
}

}  // namespace
}  // namespace vpngateway::testing
