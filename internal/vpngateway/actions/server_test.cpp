/*
 * Sends server actions (preview, create, update, toggle, restart, delete) through the service and
 * compares the returned code, where an empty string means success. What an action did is then read
 * from the ordered calls the test manager recorded, the state in memory and on disk, the systemctl
 * calls and the firewall text. Faults are injected by a reconcile that throws or by naming a
 * manager call in manager->failures, so the expected call lists show the undo steps too. The
 * recorded calls pile up within a test, which is why a test clears them before the part it wants
 * to measure.
 */
#include <algorithm>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Table and rule priority of wg0.
const std::string kWg0Table = "24450";

// Starts with one stored server, wg0, at revision 7, and a catalog with the groups office and lab.
// Tests change the in-memory state directly when they need another starting point.
class ServerActionTest : public RuntimeFixture {
 protected:
  // State, interfaces, policy file and routed networks are all in place before start(). The unit
  // directory is then moved below the test's own directory, so the drop-ins can be read back from
  // there.
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    // The base that later expectations count from: one recorded change gives 8, and a create that
    // is recorded and taken away again gives 9.
    st.revision = 7;
    RuntimeServer wg0 = storedServer("wg0", "alice");
    wg0.input.server_address = "10.8.0.1/24";
    // validateServer refuses an empty endpoint, so an update built from this record has to carry
    // one.
    wg0.input.published_endpoint = "vpn.example.com:51820";
    st.serverMap().emplace("wg0", wg0);
    writeState(st);
    manager->clients["wg0"] = {};
    interfaces = {{"eth0", {"192.0.2.1/24"}, true}, {"wg0", {"10.8.0.1/24"}, true}};
    testsupport::writeFile(webDir + "/policy.json",
                           R"({"schema":1,"revision":0,"groups":{"office":{"id":"office","name":"Office",)"
                           R"("entries":"192.168.10.0/24","uplink_id":""},"lab":{"id":"lab","name":"Lab",)"
                           R"("entries":"192.168.20.0/24","uplink_id":""}},"profiles":{}})",
                           0600);
    routedServers = {{"wg0", "10.8.0.0/24"}, {"wg1", "10.9.0.0/24"}};
    start();
    service->forTest().unitDir() = (dir.path() / "systemd").string();
  }

  // Fills in fields a caller has no say over. The create test expects owner alice, no internet
  // access and no clients in the record, so any value taken from the request would show.
  RuntimeEnvelope serverRequest(const std::string& action, const std::string& name) {
    RuntimeEnvelope e = envelope(action, admin());
    RuntimeServer& s = e.mutation.server = newServer(name);
    s.input.internet_access = true;
    s.owner = "mallory";
    s.enabled = true;
    s.clients["ghost"] = ClientPolicyOverride{};
    return e;
  }

  // The stored wg0 as the request of an update.
  RuntimeEnvelope updateOfWg0() {
    RuntimeEnvelope e = envelope("server-update", admin());
    e.mutation.server_id = "wg0";
    // This is a copy of the record in memory at the time of the call: changes a test made to that
    // record before are part of the request, later ones are not.
    e.mutation.server = service->forTest().state().serverMap().at("wg0");
    return e;
  }

  // Stays armed, so the reconcile that follows an undo fails as well. Tests whose undo should
  // succeed use failNextReconcile instead.
  void failReconcile() {
    manager->reconcile = [] { throw common::Error("VPN_RECONCILE_FAILED"); };
  }
};

// The identity of a stored server is its name and its transport. A preview that names a server id
// may change neither.
TEST_F(ServerActionTest, PreviewChecksIdentityAndStoresNothing) {
  auto same = serverRequest("server-preview", "wg0");
  same.mutation.server_id = "wg0";
  same.mutation.server.input.client_network = "10.8.0.0/24";
  same.mutation.server.input.server_address = "10.8.0.1/24";
  EXPECT_EQ(run(same), "");
  // The record reads transport, current name, new name. The current name is filled in because wg0
  // is stored.
  EXPECT_EQ(manager->previews, Strings{"wireguard/wg0/wg0"});

  auto renamed = serverRequest("server-preview", "wg1");
  renamed.mutation.server_id = "wg0";
  EXPECT_EQ(run(renamed), "VPN_IDENTITY_IMMUTABLE");
  auto otherKind = same;
  otherKind.mutation.server.input.transport = "amneziawg";
  // validateServer would answer VPN_METHOD_NOT_ALLOWED for this transport, so the identity must be
  // compared before it runs.
  EXPECT_EQ(run(otherKind), "VPN_IDENTITY_IMMUTABLE");

  // Without a server id: a new server, only servers.create, no identity.
  auto fresh = serverRequest("server-preview", "wg1");
  fresh.access = accessOf({"servers.create"}, "owned");
  const auto preview = service->forTest().operation(common::Context::background(), fresh);
  EXPECT_EQ(preview["name"], "wg1");
  EXPECT_EQ(preview["internet_access"], false) << "the gateway's fields replace the request's";
  EXPECT_EQ(preview["client_isolation"], true);
  // One preview each for the first and the last request. The two refused ones never reached the
  // manager.
  EXPECT_THAT(manager->calls, ElementsAre("ServerPreview wg0", "ServerPreview wg1"));
  EXPECT_EQ(service->forTest().state().serverMap().size(), 1u);
  EXPECT_EQ(service->forTest().state().revision, 7u);
}

// With autostart set, a create is three manager calls, a systemd reload for the new drop-in and
// one reconcile, and the record takes its running flag from the manager's answer.
TEST_F(ServerActionTest, CreateWithAutostartRecordsWhatTheManagerReports) {
  auto e = serverRequest("server-create", "wg1");
  e.mutation.server.autostart = true;
  EXPECT_EQ(run(e), "");
  EXPECT_THAT(manager->calls,
              ElementsAre("ServerPreview wg1", "CreateServer wg1", "SetServerAutostart wg1 true"));
  EXPECT_THAT(systemctlCalls, ElementsAre("systemctl daemon-reload"));
  EXPECT_EQ(manager->reconciles, 1);

  const RuntimeState st = stateOnDisk();
  // One step from 7, although the server was both created and started.
  EXPECT_EQ(st.revision, 8u);
  const RuntimeServer& wg1 = st.serverMap().at("wg1");
  EXPECT_EQ(wg1.owner, "alice");
  EXPECT_TRUE(wg1.enabled) << "the active flag of SetServerAutostart";
  EXPECT_TRUE(wg1.autostart);
  EXPECT_TRUE(wg1.clients.empty());
  EXPECT_FALSE(wg1.input.internet_access);
  EXPECT_TRUE(wg1.input.client_isolation);
  // systemd does not start a unit whose ExecStartPre command fails, so the tunnel waits for a
  // firewall check that succeeds.
  EXPECT_EQ(
      testsupport::readFile(service->forTest().unitDir() + "/wg-quick@wg1.service.d/brenix-corporate.conf"),
      "[Unit]\nWants=zund-vpn-runtimed.service\nAfter=zund-vpn-runtimed.service\n\n"
      "[Service]\nExecStartPre=/usr/sbin/zund-vpn-runtimed -firewall-check\n");
}

// A request may leave the port at 0. The record and the firewall guard must then both use the port
// the manager settled on, as a rule for port 0 would not match the server's traffic.
TEST_F(ServerActionTest, APortOfZeroIsStoredAndGuardedAsThePortTheManagerUses) {
  auto e = serverRequest("server-create", "wg1");
  e.mutation.server.input.listen_port = 0;
  e.mutation.server.input.listen_address = "192.0.2.1";
  EXPECT_EQ(run(e), "");
  EXPECT_EQ(stateOnDisk().serverMap().at("wg1").input.listen_port, 51820);
  EXPECT_THAT(guardText, HasSubstr("meta nfproto ipv6 udp dport 51820 counter drop"));
  EXPECT_THAT(guardText, HasSubstr("ip daddr != 192.0.2.1 udp dport 51820 counter drop"));
  EXPECT_THAT(guardText, Not(HasSubstr("dport 0 ")));
}

// Covers a name that is taken, a failing closing reconcile, and failures between CreateServer and
// the end of the create.
TEST_F(ServerActionTest, CreateRefusalsAndFailuresAfterTheManager) {
  // validateServer accepts a stored name, since updates need that, so the refusal comes from the
  // create itself, after the preview.
  EXPECT_EQ(run(serverRequest("server-create", "wg0")), "VPN_SERVER_EXISTS");
  EXPECT_THAT(manager->calls, ElementsAre("ServerPreview wg0")) << "refused before the manager creates";

  // A failed closing reconcile is reported, and the server is taken away
  // again: recorded, then recorded as gone.
  failReconcile();
  manager->clearCalls();
  EXPECT_EQ(run(serverRequest("server-create", "wg1")), "VPN_RECONCILE_FAILED");
  EXPECT_EQ(stateOnDisk().serverMap().count("wg1"), 0u);
  EXPECT_EQ(service->forTest().state().serverMap().count("wg1"), 0u);
  // From 7 to 8 when the server was recorded, and to 9 when its removal was.
  EXPECT_EQ(stateOnDisk().revision, 9u);
  EXPECT_EQ(manager->calls.back(), "RemoveServerRemains wireguard--wg1");

  // Any failure after CreateServer takes the whole server away again, and
  // the same create then succeeds.
  manager->reconcile = nullptr;
  // arm injects the fault for the first attempt of a case. The code is what the caller should get
  // from that attempt.
  struct Failure {
    std::string name;
    std::function<void()> arm;
    std::string code;
  };
  const std::vector<Failure> failures = {
      {"the systemd reload", [&] { runner->expect("systemctl", {"daemon-reload"}).fails(1); },
       "RUNTIME_COMMAND_FAILED"},
      {"the start", [&] { manager->failures["SetServerAutostart"] = "VPN_SERVER_START_FAILED"; },
       "VPN_SERVER_START_FAILED"},
  };
  // SetUp has no routed network for wg2. It can take the one of wg1, which the failed create above
  // has removed again.
  routedServers["wg2"] = "10.9.0.0/24";
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto create = serverRequest("server-create", "wg2");
    create.mutation.server.autostart = true;
    // Armed after the request is built and before it runs, so the fault hits this attempt alone;
    // the failures map is emptied before the retry.
    f.arm();
    manager->clearCalls();
    EXPECT_EQ(run(create), f.code);
    EXPECT_EQ(service->forTest().state().serverMap().count("wg2"), 0u);
    EXPECT_EQ(manager->calls.back(), "RemoveServerRemains wireguard--wg2");
    manager->failures.clear();
    // A failed create can move the revision, as from 7 to 9 above, while this request was built
    // before it. The retry therefore takes the current one.
    create.mutation.revision = service->forTest().state().revision;
    EXPECT_EQ(run(create), "");
    EXPECT_TRUE(stateOnDisk().serverMap().at("wg2").enabled);
    // Drops wg2 from the state and from the manager, or the next case would meet a server that
    // exists already.
    service->forTest().state().serverMap().erase("wg2");
    manager->clients.erase("wg2");
  }
}

// The input of wg0 is unchanged here, so UpdateServer must not be called, neither on the way
// forward nor in the undo.
TEST_F(ServerActionTest, UpdateOfDefaultsOnlyUndoesAutostartAndStopsADisabledServer) {
  auto e = updateOfWg0();
  e.mutation.server.defaults.group_ids = {"office", "lab"};
  failNextReconcile();
  EXPECT_EQ(run(e), "VPN_RECONCILE_FAILED");
  // No manager change before the reconcile; the undo always puts the
  // autostart back and stops a server that was not running.
  EXPECT_THAT(manager->calls,
              ElementsAre("ServerPreview wg0", "SetServerAutostart wg0 false", "SetServerRunning wg0 false"));
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").defaults.group_ids, Strings{"office"});
  // A failed update leaves the revision alone, unlike a failed create, which records the server
  // and then its removal.
  EXPECT_EQ(service->forTest().state().revision, 7u);
  EXPECT_EQ(manager->reconciles, 2) << "the undo reconciles again";
}

// Two updates in a row: the first succeeds and sets the values to which the second, failing one
// must return.
TEST_F(ServerActionTest, UpdateOfARunningServerGuardsChangesAndUndoes) {
  service->forTest().state().serverMap().at("wg0").enabled = true;
  service->forTest().state().serverMap().at("wg0").autostart = true;
  auto e = updateOfWg0();
  e.mutation.server.input.client_network = "10.8.0.0/25";
  e.mutation.server.autostart = false;
  e.mutation.server.owner = "mallory";
  // Taken after start(), whose own firewall passes would otherwise count towards the comparison.
  const int appliesBefore = firewallApplies;

  EXPECT_EQ(run(e), "");
  EXPECT_THAT(manager->calls, ElementsAre("ServerPreview wg0", "UpdateServer wg0 10.8.0.0/25",
                                          "SetServerAutostart wg0 false"));
  EXPECT_GT(firewallApplies, appliesBefore) << "the guard while the server changes";
  const RuntimeServer stored = stateOnDisk().serverMap().at("wg0");
  EXPECT_EQ(stored.input.client_network, "10.8.0.0/25");
  EXPECT_FALSE(stored.autostart);
  EXPECT_FALSE(stored.enabled) << "the active flag of SetServerAutostart";
  EXPECT_EQ(stored.owner, "alice");

  // Now with a failing reconcile: every change goes back, old input last.
  manager->clearCalls();
  // Built from the state after the first update, so the old values are now the /25 network and
  // autostart off.
  auto back = updateOfWg0();
  back.mutation.server.input.client_network = "10.8.0.0/24";
  back.mutation.server.autostart = true;
  failNextReconcile();
  EXPECT_EQ(run(back), "VPN_RECONCILE_FAILED");
  // Three calls forward, then three back: autostart off, the server stopped, and the /25 network
  // restored.
  EXPECT_THAT(manager->calls, ElementsAre("ServerPreview wg0", "UpdateServer wg0 10.8.0.0/24",
                                          "SetServerAutostart wg0 true", "SetServerAutostart wg0 false",
                                          "SetServerRunning wg0 false", "UpdateServer wg0 10.8.0.0/25"));
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").input.client_network, "10.8.0.0/25");
}

// For these lists a missing key and an empty array are different settings, and going from one to
// the other must reach the manager as a change.
TEST_F(ServerActionTest, UpdateTellsAnAbsentListFromAnEmptyOne) {
  for (const char* field : {"wan_interfaces", "dns", "access_destinations"}) {
    SCOPED_TRACE(field);
    // The stored wg0 as the web server would send it, the list left out or empty.
    auto request = [&](bool given) {
      auto e = updateOfWg0();
      common::json::Value server = common::json::toValue(e.mutation.server);
      // The array is added by hand because the encoded server must not carry an empty list by
      // itself: the last round sends the list as absent although the round before stored it empty.
      if (given) server["input"][field] = common::json::Value::array();
      // Emptied before decoding, so that no list of the copy survives where the JSON has no such
      // key.
      e.mutation.server = RuntimeServer{};
      common::json::decodeStrictValue(server, e.mutation.server);
      return e;
    };
    std::vector<bool> updated;
    // Each round starts from what the previous one stored. The last leaves the list absent again,
    // so the state is as it was for the next field.
    for (bool given : {false, true, true, false}) {
      manager->clearCalls();
      EXPECT_EQ(run(request(given)), "");
      // Every round succeeds, so the code cannot tell them apart. Whether UpdateServer was called
      // shows if the service saw a difference.
      updated.push_back(
          std::count(manager->calls.begin(), manager->calls.end(), "UpdateServer wg0 10.8.0.0/24") == 1);
    }
    // absent to absent, absent to empty, empty to empty, empty to absent
    EXPECT_THAT(updated, ElementsAre(false, true, false, true));
  }
}

// Goes through the steps of an update in turn and lets each fail: the manager's update, the
// autostart change, an undo step, and the reconcile after the undo.
TEST_F(ServerActionTest, UpdateFailures) {
  // UpdateServer fails: a reconcile runs, its error is what the caller gets.
  manager->failures["UpdateServer"] = "VPN_SERVER_UPDATE_FAILED";
  auto e = updateOfWg0();
  e.mutation.server.input.listen_port = 51999;
  EXPECT_EQ(run(e), "VPN_SERVER_UPDATE_FAILED");
  EXPECT_EQ(manager->reconciles, 1);
  manager->failures.clear();

  // The autostart change fails: the input goes back, silently, no reconcile.
  manager->clearCalls();
  manager->failures["SetServerAutostart"] = "VPN_SERVER_START_FAILED";
  // The request is the one from above and still asks for port 51999. It can be sent again, as the
  // first failure recorded nothing.
  e.mutation.server.autostart = true;
  EXPECT_EQ(run(e), "VPN_SERVER_START_FAILED");
  // The two UpdateServer entries look alike because the record shows the network and not the port.
  // The first call sets 51999, the second goes back to 51820.
  EXPECT_THAT(manager->calls, ElementsAre("ServerPreview wg0", "UpdateServer wg0 10.8.0.0/24",
                                          "SetServerAutostart wg0 true", "UpdateServer wg0 10.8.0.0/24"));
  // Still the one from the first part: clearCalls leaves this counter alone, and the failure here
  // adds none.
  EXPECT_EQ(manager->reconciles, 1);
  EXPECT_EQ(service->forTest().state().serverMap().at("wg0").input.listen_port, 51820);

  // A failing undo step is the rollback's failure, and ends the undo.
  manager->clearCalls();
  manager->failures = {{"SetServerAutostart", "VPN_ROLLBACK_FAILED"}};
  failReconcile();
  // Nothing is edited, so the way forward makes no manager change. SetServerAutostart is first
  // called by the undo, where it fails, and SetServerRunning is never reached.
  auto defaults = updateOfWg0();
  EXPECT_EQ(run(defaults), "POLICY_ROLLBACK_FAILED");
  EXPECT_THAT(manager->calls, ElementsAre("ServerPreview wg0", "SetServerAutostart wg0 false"));
  EXPECT_EQ(service->forTest().state().revision, 7u);

  // So is a reconcile that fails again after the undo.
  manager->clearCalls();
  manager->failures.clear();
  // The throwing reconcile is still armed. The undo steps now succeed, but the reconcile after
  // them fails like the closing one did.
  EXPECT_EQ(run(defaults), "POLICY_ROLLBACK_FAILED");
}

// Toggle is for servers without autostart and restart for those with it, so the test switches the
// flag in memory between its steps.
TEST_F(ServerActionTest, ToggleAndRestart) {
  auto toggle = envelope("server-toggle", admin());
  toggle.mutation.server_id = "wg0";
  toggle.mutation.enabled = true;
  EXPECT_EQ(run(toggle), "");
  EXPECT_TRUE(stateOnDisk().serverMap().at("wg0").enabled);
  EXPECT_EQ(stateOnDisk().revision, 8u);

  // Restart needs autostart as well.
  auto restart = envelope("server-restart", admin());
  restart.mutation.server_id = "wg0";
  // The toggle has just switched wg0 on, so the missing autostart is what refuses the restart.
  EXPECT_EQ(run(restart), "VPN_SERVER_RESTART_NOT_ALLOWED");
  service->forTest().state().serverMap().at("wg0").autostart = true;
  EXPECT_EQ(run(restart), "");
  EXPECT_EQ(manager->calls.back(), "RestartServer wg0");
  EXPECT_EQ(service->forTest().state().revision, 8u) << "a restart records nothing";

  // A new envelope, because the first toggle moved the revision to 8. Its enabled flag stays
  // unset, which makes it a request to switch off.
  toggle = envelope("server-toggle", admin());
  toggle.mutation.server_id = "wg0";
  EXPECT_EQ(run(toggle), "VPN_SERVER_AUTOSTART_ENABLED");

  // A failed reconcile puts the record and the unit back, without a guard.
  service->forTest().state().serverMap().at("wg0").autostart = false;
  failNextReconcile();
  manager->clearCalls();
  const int appliesBefore = firewallApplies;
  EXPECT_EQ(run(toggle), "VPN_RECONCILE_FAILED");
  // The first call is the toggle itself, the second its undo, since wg0 was running before.
  EXPECT_THAT(manager->calls, ElementsAre("SetServerRunning wg0 false", "SetServerRunning wg0 true"));
  EXPECT_TRUE(service->forTest().state().serverMap().at("wg0").enabled);
  EXPECT_EQ(firewallApplies, appliesBefore);
}

// When an undo fails, nobody knows whether the server runs. The firewall must then drop everything
// from its interface, whatever the closing pass had opened.
TEST_F(ServerActionTest, AChangeWhoseUndoFailsLeavesTheClientsDenied) {
  struct Case {
    const char* name;
    // A function, so that the request is built inside the loop from the state the previous case
    // left behind.
    std::function<RuntimeEnvelope()> request;
    const char* undoCall;  // the manager call of the undo that fails
  };
  const std::vector<Case> cases = {
      {"toggle on",
       [&] {
         auto e = envelope("server-toggle", admin());
         e.mutation.server_id = "wg0";
         e.mutation.enabled = true;
         return e;
       },
       "SetServerRunning"},
      {"update starting it",
       [&] {
         auto e = updateOfWg0();
         e.mutation.server.autostart = true;
         return e;
       },
       "SetServerAutostart"},
  };
  // The phone is known both to the record and to the manager. Without such a client, the check
  // that its address is missing from the guard would prove nothing.
  service->forTest().state().serverMap().at("wg0").clients["phone"] = ClientPolicyOverride{};
  manager->clients["wg0"] = {vpn::ServerClient{"phone", "10.8.0.2/32", "", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing pass opens the table for the running server, then fails;
    // from then on the manager cannot go back.
    manager->reconcile = [&] {
      manager->reconcile = nullptr;
      // Armed only at this point because the same call has to succeed on the way forward:
      // SetServerRunning, for one, is both the step of the toggle and the step of its undo.
      manager->failures[c.undoCall] = "VPN_ROLLBACK_FAILED";
      throw common::Error("VPN_RECONCILE_FAILED");
    };
    EXPECT_EQ(run(c.request()), "POLICY_ROLLBACK_FAILED");
    EXPECT_FALSE(service->forTest().state().serverMap().at("wg0").enabled);
    // The server may be running while runtime.json says it is off.
    EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop"));
    EXPECT_THAT(guardText, Not(HasSubstr("10.8.0.2")));
    manager->failures.clear();
  }
}

// Follows a delete through three outcomes: refused while autostart is on, failed in the manager
// with the record kept, and done although the reconcile fails.
TEST_F(ServerActionTest, DeleteRemovesRoutingFirstAndRecordsBeforeTheReconcile) {
  service->forTest().state().serverMap().at("wg0").autostart = true;
  auto e = envelope("server-delete", admin());
  e.mutation.server_id = "wg0";
  // Autostart is enough for the refusal, and it comes before any call to the manager.
  EXPECT_EQ(run(e), "DISABLE_SERVER_FIRST");
  EXPECT_THAT(manager->calls, IsEmpty());
  service->forTest().state().serverMap().at("wg0").autostart = false;

  manager->failures["DeleteServer"] = "VPN_SERVER_ACTIVE";
  EXPECT_EQ(run(e), "VPN_SERVER_ACTIVE");
  EXPECT_EQ(service->forTest().state().serverMap().count("wg0"), 1u)
      << "the next reconcile rebuilds the routing";
  manager->failures.clear();

  // Rule and table share one number. The rule goes first, so no traffic is sent to a table that is
  // being emptied.
  runner->expect("ip", {"-4", "rule", "del", "priority", kWg0Table});
  runner->expect("ip", {"-4", "route", "flush", "table", kWg0Table});
  failReconcile();
  // The caller sees the error, but the delete stands: the manager has already removed the server,
  // so the record is not put back.
  EXPECT_EQ(run(e), "VPN_RECONCILE_FAILED");
  runner->verify();
  EXPECT_EQ(manager->calls.back(), "DeleteServer wg0");
  EXPECT_EQ(stateOnDisk().serverMap().count("wg0"), 0u);
  // One step from 7. The attempt that failed in the manager recorded nothing.
  EXPECT_EQ(stateOnDisk().revision, 8u);
  EXPECT_EQ(service->forTest().serverRoutes().routeSignatures().count("wg0"), 0u);
}

// A server that cannot be read, or that only the manager holds, goes by its
// name alone, whatever it was set to. One whose only fault is its plans is
// read as any other and keeps every refusal; an id nothing holds is refused.
TEST_F(ServerActionTest, DeleteOfABrokenServerRemovesItByName) {
  // Puts wg0 back as running with autostart, the setting in which an ordinary delete is refused.
  // It overwrites, because a step before may have left a record behind.
  auto runningWg0 = [&] {
    RuntimeServer wg0 = storedServer("wg0", "alice");
    wg0.enabled = wg0.autostart = true;
    service->forTest().state().serverMap().insert_or_assign("wg0", wg0);
    manager->clients["wg0"] = {};
    manager->remains = {{"wireguard", "wg0"}};
    manager->clearCalls();
  };
  auto e = envelope("server-delete", admin());
  e.mutation.server_id = "wg0";

  runningWg0();
  service->forTest().planFaults().insert_or_assign("wg0", common::Error("GROUP_NOT_FOUND"));
  EXPECT_EQ(run(e), "DISABLE_SERVER_FIRST") << "clients denied by the pass";
  EXPECT_THAT(manager->calls, IsEmpty());
  EXPECT_EQ(service->forTest().state().serverMap().count("wg0"), 1u);

  runningWg0();
  // Now the server cannot be read. The same request passes although enabled and autostart are both
  // set.
  manager->unreadableClients.insert("wg0");
  EXPECT_EQ(run(e), "") << "an unreadable client list";
  ASSERT_THAT(manager->calls, Not(IsEmpty()));
  EXPECT_EQ(manager->calls.front(), "RemoveServerRemains wireguard--wg0");
  EXPECT_EQ(stateOnDisk().serverMap().count("wg0"), 0u);
  // The fault was set before the refused attempt and runningWg0 does not clear it, so it must have
  // gone with the server.
  EXPECT_EQ(service->forTest().planFaults().count("wg0"), 0u);
  manager->unreadableClients.clear();

  // One only the manager holds has no owner: only a scope over every server
  // reaches it, and runtime.json does not change.
  manager->remains = {{"wireguard", "wg9"}};
  // An owned scope is compared with an owner, and without a record there is none to match.
  e = envelope("server-delete", accessOf({"servers.manage"}, "owned"));
  e.mutation.server_id = "wg9";
  EXPECT_EQ(run(e), "FORBIDDEN");
  const uint64_t revision = service->forTest().state().revision;
  manager->clearCalls();
  e.access = accessOf({"servers.manage"}, "all");
  EXPECT_EQ(run(e), "");
  ASSERT_THAT(manager->calls, Not(IsEmpty()));
  EXPECT_EQ(manager->calls.front(), "RemoveServerRemains wireguard--wg9");
  EXPECT_EQ(service->forTest().state().revision, revision);

  // Once it is gone nothing holds the name: refused before any routing step.
  manager->remains.clear();
  manager->clearCalls();
  e = envelope("server-delete", admin());
  e.mutation.server_id = "wg9";
  // An administrator gets the same code for an unknown name as a user without the rights.
  EXPECT_EQ(run(e), "FORBIDDEN");
  EXPECT_THAT(manager->calls, IsEmpty());
}

// These envelopes carry no server id. Delete answers with another code than toggle and restart,
// but none of them gets as far as the manager.
TEST_F(ServerActionTest, EmptyServerIdsForScopeAll) {
  auto toggle = envelope("server-toggle", admin());
  EXPECT_EQ(run(toggle), "VPN_SERVER_NOT_FOUND");
  EXPECT_EQ(run(envelope("server-restart", admin())), "VPN_SERVER_NOT_FOUND");
  EXPECT_EQ(run(envelope("server-delete", admin())), "VPN_SERVER_NETWORK_INVALID");
  EXPECT_THAT(manager->calls, IsEmpty());
}

}  // namespace
}  // namespace vpngateway::testing
