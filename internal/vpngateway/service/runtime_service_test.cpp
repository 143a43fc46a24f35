/*
 * Drives the runtime service through the fixture's fake manager and command runner and a state
 * directory of its own, and checks which test refuses a request, what an actor is shown, and how
 * stored state is taken in at start. The tests lay down the state file and the manager's contents
 * before start(), because the service reads both there; changes made later through forTest() act
 * on the live state in memory. Requests then go through operation or view, and the outcome is
 * compared as an error code, as JSON, or as the calls the fakes recorded. Many tests are tables
 * run against one service, so a row must leave nothing behind that the next one trips over. The
 * last tests take the start-up and reload paths, where a deny guard has to be in place whatever
 * else fails.
 */
#include "vpngateway/service/runtime_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path.h"
#include "vpngateway/service/runtime_fixture_test.h"
#include "zundupdate/status.h"

namespace vpngateway::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// ---- the dispatcher ----

class DispatcherTest : public RuntimeFixture {
 protected:
  // One server, wg0, owned by alice and known to both the state and the manager, is what the
  // dispatcher tests work on. The state has to be written before start(), which loads it.
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    // An envelope whose revision a test leaves alone passes the revision test against this value.
    // The routes keep a revision of their own, so 5 also serves to tell the two apart.
    st.revision = 5;
    st.serverMap().emplace("wg0", storedServer("wg0", "alice"));
    writeState(st);
    manager->servers = {listedServer("wg0")};
    manager->clients["wg0"] = {};
    // Turns the reconcile into a marker: a request answered with MANAGER_FAILED has passed the
    // checks and reached the manager. It also lets the Init and Reload tests see how a failed
    // reconcile is treated.
    manager->reconcile = [] { throw common::Error("MANAGER_FAILED"); };
    start();
  }
};

// filter -> actor and access -> families -> status -> reconcile -> revision
// -> capability -> handler. A handler's own first refusal shows that every
// check before it passed.
TEST_F(DispatcherTest, ChecksRunInTheirOrder) {
  // A null edit leaves the request as the administrator's valid one. The edit changes the envelope
  // in place just before it is sent.
  struct Case {
    std::string name;
    std::string action;
    std::function<void(RuntimeEnvelope&)> edit;
    std::string want;  // "" for success
  };
  // One behind the stored revision 5. A row that is stale and yet gets another code shows that its
  // action is answered before the revision test, or without it.
  auto stale = [](RuntimeEnvelope& e) { e.mutation.revision = 4; };
  // The inner lambda captures by value because it is stored in the table and runs long after the
  // arguments of this call are gone.
  auto as = [](std::string actor, Access a) {
    return [actor, a](RuntimeEnvelope& e) {
      e.actor = actor;
      e.access = a;
    };
  };
  // Joins several faults in one request, applied in order. That is how the table shows precedence:
  // with two things wrong, the code that comes back belongs to the check that ran first.
  auto with = [](std::vector<std::function<void(RuntimeEnvelope&)>> edits) {
    return [edits](RuntimeEnvelope& e) {
      for (const auto& f : edits) f(e);
    };
  };
  auto server = [](std::string id) { return [id](RuntimeEnvelope& e) { e.mutation.server_id = id; }; };
  // Without a chosen group a server-create ends at the filter with SELECT_NETWORK_GROUP. Rows that
  // aim at a later check, such as a capability, therefore have to name one.
  auto groups = [](RuntimeEnvelope& e) { e.mutation.server.defaults.group_ids = {"office"}; };
  // An access record with an empty capability list is refused even for status, so it stands for a
  // bad record. readAll is a valid record that merely lacks the right asked for, so its refusals
  // come from a capability test.
  const Access noCaps = accessOf({}, "all");
  const Access readAll = accessOf({"servers.read"}, "all");

  // Read a row as its faults and the one code that wins. "uplink with invalid actor" has a
  // forbidden action and a bad actor and expects ZUND_MODE_ONLY, so the filter ran before the
  // actor test; "export, stale, no right" expects STALE_REVISION, so the revision ran before the
  // capability. When a check moves, the rows with two faults are the ones that fail.
  const std::vector<Case> cases = {
      // The simple-mode filter comes first, whoever asks.
      {"uplink with invalid actor", "uplink-create", as("-bad", admin()), "ZUND_MODE_ONLY"},
      {"bare uplink- without rights", "uplink-", as("alice", noCaps), "ZUND_MODE_ONLY"},
      {"uplink toggle as admin", "uplink-toggle", nullptr, "ZUND_MODE_ONLY"},
      {"foreign profile before actor", "server-create",
       with(
           {as("-bad", admin()), [](RuntimeEnvelope& e) { e.mutation.server.defaults.nat_id = "nat-none"; }}),
       "ZUND_MODE_ONLY"},
      {"no groups before access", "server-create", as("alice", noCaps), "SELECT_NETWORK_GROUP"},
      {"client groups before profiles", "client-policy",
       [](RuntimeEnvelope& e) {
         // The mode is replace while no group is named, and the NAT profile is a foreign one. Both
         // would be refused, and the missing group is reported first.
         e.mutation.client.groups_mode = "replace";
         e.mutation.client.nat_id = "nat-none";
       },
       "SELECT_NETWORK_GROUP"},
      // Then the actor and the access record.
      {"empty actor", "status", as("", admin()), "FORBIDDEN"},
      {"actor with newline", "status", as("alice\n", admin()), "FORBIDDEN"},
      {"actor of 65", "status", as(std::string(65, 'a'), admin()), "FORBIDDEN"},
      {"empty capability list", "status", as("alice", noCaps), "FORBIDDEN"},
      {"invalid access before a family", "route-status", as("alice", accessOf({"admin.full"}, "owned")),
       "FORBIDDEN"},
      {"action without dash passes the filter", "uplink", nullptr, "INVALID_REQUEST"},
      // Families skip the revision test and test their own rights.
      {"route family tests its own revision", "route-confirm",
       [](RuntimeEnvelope& e) { e.mutation.revision = 0; }, "ROUTE_CONFIRM_EXPIRED"},
      {"route family tests its own rights", "route-status", as("alice", readAll), "FORBIDDEN"},
      {"update family, stale", "update-check", with({stale, as("alice", readAll)}), "FORBIDDEN"},
      {"backup family, stale", "backup-anything", stale, "INVALID_REQUEST"},
      // Status and reconcile skip the revision test.
      {"status, stale", "status", with({stale, as("alice", accessOf({"policies.read"}, "all"))}), ""},
      {"reconcile, stale", "reconcile", with({stale, as("alice", accessOf({"policies.manage"}, "all"))}),
       "MANAGER_FAILED"},
      {"reconcile without policies.manage", "reconcile", as("alice", accessOf({"servers.manage"}, "all")),
       "FORBIDDEN"},
      // So does the catalog check, which needs the change it checks.
      {"policy check without policies.manage", "policy-check",
       as("alice", accessOf({"servers.manage"}, "all")), "FORBIDDEN"},
      {"policy check without a change", "policy-check", stale, "INVALID_REQUEST"},
      {"policy check, stale", "policy-check",
       with({stale,
             [](RuntimeEnvelope& e) {
               // The change is absent until emplaced, and without it the action ends in
               // INVALID_REQUEST. With it, the answer GROUP_NOT_FOUND for the id "gone" proves
               // that the catalog was consulted although the envelope's revision is 4.
               e.mutation.policy.emplace();
               e.mutation.policy->action = "group-delete";
               e.mutation.policy->id = "gone";
             }}),
       "GROUP_NOT_FOUND"},
      // The revision comes before any capability test.
      {"export, stale, no right", "client-export", with({stale, as("alice", readAll), server("wg0")}),
       "STALE_REVISION"},
      {"preview, stale", "server-preview", with({stale, groups}), "STALE_REVISION"},
      {"unknown action, stale", "nosuch", stale, "STALE_REVISION"},
      {"unknown action", "nosuch", nullptr, "INVALID_REQUEST"},
      {"delete, stale, unknown server", "server-delete", with({stale, server("wg9")}), "STALE_REVISION"},
      // Capabilities, against the stored server and its owner.
      {"unknown server, admin", "server-toggle", server("wg9"), "FORBIDDEN"},
      {"delete of a server nothing holds, admin", "server-delete", server("wg9"), "FORBIDDEN"},
      {"empty server id, scope all", "server-toggle", as("alice", accessOf({"servers.manage"}, "all")),
       "VPN_SERVER_NOT_FOUND"},
      {"owned by another", "server-toggle",
       with({as("bob", accessOf({"servers.manage"}, "owned")), server("wg0")}), "FORBIDDEN"},
      {"owned by the actor", "server-toggle",
       with({as("alice", accessOf({"servers.manage"}, "owned")), server("wg0")}), "MANAGER_FAILED"},
      {"preview of a server needs manage", "server-preview",
       with({as("alice", accessOf({"servers.create"}, "all")), server("wg0"), groups}), "FORBIDDEN"},
      {"preview of a new server needs create", "server-preview",
       with({as("alice", accessOf({"servers.create"}, "owned")), groups}), "INVALID_SERVER"},
      {"create, owned", "server-create", with({as("alice", accessOf({"servers.create"}, "owned")), groups}),
       "INVALID_SERVER"},
      {"create needs create", "server-create",
       with({as("alice", accessOf({"servers.manage"}, "all")), groups}), "FORBIDDEN"},
      {"client of a selected server", "client-create",
       with({as("alice", accessOf({"clients.manage"}, "selected", Strings{"wg0"})), server("wg0")}),
       "VPN_INVALID_NAME"},
      {"client of another server", "client-create",
       with({as("alice", accessOf({"clients.manage"}, "selected", Strings{"wg1"})), server("wg0")}),
       "FORBIDDEN"},
      {"manage implies export", "client-export",
       with({as("alice", accessOf({"clients.manage"}, "all")), server("wg0")}), "VPN_INVALID_NAME"},
      {"export does not imply manage", "client-delete",
       with({as("alice", accessOf({"clients.export"}, "all")), server("wg0")}), "FORBIDDEN"},
  };
  // The rows share one service, so the table relies on refusals leaving the revision at 5. If a
  // row saved the state, the later rows would turn stale and fail for the wrong reason.
  for (const auto& c : cases) {
    RuntimeEnvelope e = envelope(c.action, admin());
    if (c.edit) c.edit(e);
    std::string got;
    try {
      service->forTest().operation(common::Context::background(), e);
    } catch (const std::exception& err) {
      // A matching code is replaced by the expected text so that the two compare equal; otherwise
      // the whole error message is kept and shows up in the failure. When nothing is thrown, got
      // stays empty, which is how success is written in the table.
      got = common::codeIs(err, c.want) ? c.want : err.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Looking servers up never stores one.
  EXPECT_EQ(service->forTest().state().serverMap().size(), 1u);
  // The rows that end in MANAGER_FAILED or that succeed must not have raised the revision either.
  EXPECT_EQ(service->forTest().state().revision, 5u);
}

// Every action the dispatcher answers refuses an actor that holds every
// other capability but not its own (nor one that implies it), and a
// refusal changes nothing: no manager call, no systemctl, no export, no
// save, no route change. The same request from a holder gets past the
// test, so the refusal is the capability's. Simple mode is off so that the
// uplink actions reach their test.
TEST_F(DispatcherTest, EveryActionRefusesAnActorWithoutItsCapability) {
  // With simple mode on, the uplink actions would end at the filter with ZUND_MODE_ONLY and say
  // nothing about uplinks.manage.
  service->forTest().simpleMode() = false;
  // Enabled, so that the delete a holder may make is refused and wg0 stays.
  service->forTest().state().serverMap().at("wg0").enabled = true;
  // The second half of a row sends the request with the right held, so backup actions may really
  // do their work. Their paths are moved below the test's directory first, to keep that work away
  // from the host.
  BackupPaths& paths = service->forTest().backupPaths();
  paths.webState = (dir.path() / "backup/web").string();
  paths.runtimeState = stateDir;
  paths.exportDir = (dir.path() / "backup/exports").string();
  paths.incoming = (dir.path() / "backup/incoming.tar.gz").string();
  paths.preview = (dir.path() / "backup/preview").string();
  paths.restoreStatus = (dir.path() / "backup/restore-status.json").string();
  paths.restoreLock = (dir.path() / "backup/restore.lock").string();
  service->forTest().updateStatusPath() = (dir.path() / "update-status.json").string();
  // Only the web state directory is created. The export directory stays absent on purpose, since
  // its absence is what shows that a refused request exported nothing.
  std::filesystem::create_directories(paths.webState);

  // Every capability but admin.full whose implications reach none of `needs`.
  auto lacking = [](std::vector<std::string> needs) {
    // Collects the largest set of rights that still must not open the action. For clients.export,
    // for example, clients.manage has to be left out too, because holding it implies export; a
    // list that merely dropped the name itself would get through.
    std::vector<std::string> caps;
    for (std::string_view cap : kCapabilityNames) {
      if (cap == runtimeapi::kAdminFull) continue;
      // The implied capabilities are looked up in the cloned record, so a single right is expanded
      // before it is compared with the needs.
      const Access one = cloneAccess(accessOf({std::string(cap)}, "all"));
      if (std::none_of(needs.begin(), needs.end(), [&](const std::string& n) {
            return std::find(one.capabilities.begin(), one.capabilities.end(), n) != one.capabilities.end();
          }))
        caps.emplace_back(cap);
    }
    // The scope is "all", so a refusal cannot be blamed on the server lying outside the actor's
    // reach. The rows about scope build their records themselves.
    return accessOf(caps, "all");
  };
  auto holding = [](std::string cap) {
    return cap == runtimeapi::kAdminFull ? admin() : accessOf({std::move(cap)}, "all");
  };
  // Both access records are tried on the same request, first without and then with the right. The
  // refusal differs from FORBIDDEN just for names that no action has.
  struct Case {
    std::string action;
    std::string serverId;
    Access without;
    Access with;
    std::string refusal = "FORBIDDEN";
  };
  const Access policiesManage = holding("policies.manage");
  // Where either of two rights is enough, as for route-status, the refused record lacks both and
  // there is one row for each holder. The row of route-save with policies.read shows the reverse:
  // being able to read the routes does not allow changing them.
  const std::vector<Case> cases = {
      {"reconcile", "", lacking({"policies.manage"}), policiesManage},
      {"policy-check", "", lacking({"policies.manage"}), policiesManage},
      {"server-preview", "", lacking({"servers.create"}), holding("servers.create")},
      {"server-preview", "wg0", lacking({"servers.manage"}), holding("servers.manage")},
      {"server-create", "", lacking({"servers.create"}), holding("servers.create")},
      {"server-update", "wg0", lacking({"servers.manage"}), holding("servers.manage")},
      {"server-toggle", "wg0", lacking({"servers.manage"}), holding("servers.manage")},
      {"server-restart", "wg0", lacking({"servers.manage"}), holding("servers.manage")},
      {"server-delete", "wg0", lacking({"servers.manage"}), holding("servers.manage")},
      {"client-create", "wg0", lacking({"clients.manage"}), holding("clients.manage")},
      {"client-policy", "wg0", lacking({"clients.manage"}), holding("clients.manage")},
      {"client-delete", "wg0", lacking({"clients.manage"}), holding("clients.manage")},
      {"client-export", "wg0", lacking({"clients.export"}), holding("clients.export")},
      {"uplink-create", "", lacking({"uplinks.manage"}), holding("uplinks.manage")},
      {"uplink-update", "", lacking({"uplinks.manage"}), holding("uplinks.manage")},
      {"uplink-toggle", "", lacking({"uplinks.manage"}), holding("uplinks.manage")},
      {"uplink-delete", "", lacking({"uplinks.manage"}), holding("uplinks.manage")},
      {"route-status", "", lacking({"policies.read", "policies.manage"}), holding("policies.read")},
      {"route-status", "", lacking({"policies.read", "policies.manage"}), policiesManage},
      {"route-save", "", lacking({"policies.manage"}), policiesManage},
      {"route-delete", "", lacking({"policies.manage"}), policiesManage},
      {"route-confirm", "", lacking({"policies.manage"}), policiesManage},
      {"route-rollback", "", lacking({"policies.manage"}), policiesManage},
      {"route-nosuch", "", lacking({"policies.manage"}), policiesManage},
      {"route-save", "", holding("policies.read"), policiesManage},
      {"backup-create", "", lacking({"admin.full"}), admin()},
      {"backup-list", "", lacking({"admin.full"}), admin()},
      {"backup-status", "", lacking({"admin.full"}), admin()},
      {"backup-validate", "", lacking({"admin.full"}), admin()},
      {"backup-restore", "", lacking({"admin.full"}), admin()},
      {"backup-nosuch", "", lacking({"admin.full"}), admin()},
      {"update-status", "", lacking({"admin.full"}), admin()},
      {"update-check", "", lacking({"admin.full"}), admin()},
      {"update-install", "", lacking({"admin.full"}), admin()},
      {"update-nosuch", "", lacking({"admin.full"}), admin()},
      // The scope: a capability on another server, or one tested without a
      // server (an unrecorded server's delete) from a scope short of "all".
      {"server-update", "wg0", accessOf({"servers.manage"}, "selected", Strings{"wg1"}),
       accessOf({"servers.manage"}, "selected", Strings{"wg0"})},
      {"client-export", "wg0", accessOf({"clients.export"}, "selected", Strings{"wg1"}),
       accessOf({"clients.export"}, "owned")},
      {"server-delete", "wg9", accessOf({"servers.manage"}, "owned"), holding("servers.manage")},
      // A name no action has tests no capability.
      {"nosuch", "", accessOf({"servers.read"}, "all"), admin(), "INVALID_REQUEST"},
      {"server-nosuch", "wg0", accessOf({"servers.read"}, "all"), admin(), "INVALID_REQUEST"},
  };
  // wg9 has no runtime record, but the manager still holds it.
  manager->remains = {{"wireguard", "wg9"}};
  // Each pass clears the recorders, takes a snapshot, sends the refused request, compares, and
  // sends the held one last. The order matters because a held request may change state or call the
  // manager, and the next pass must not count that against its own refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + common::json::encode(c.without));
    RuntimeEnvelope e = envelope(c.action, c.without);
    e.mutation.server_id = c.serverId;
    // The route family compares the request with the routes' own revision. It is read anew in
    // every pass because a held request of an earlier row may have moved it.
    if (c.action.starts_with("route-")) e.mutation.revision = service->forTest().routes()->state().revision;
    // A backup made by an earlier holder would otherwise make the existence check below fail for a
    // refusal that wrote nothing.
    std::filesystem::remove_all(paths.exportDir);
    systemctlCalls.clear();
    manager->clearCalls();
    const int applies = firewallApplies;
    const uint64_t revision = service->forTest().state().revision;
    const std::string routes = common::json::encode(service->forTest().routes()->state());

    // The comparisons that follow cover the different ways a request leaves a trace: manager
    // calls, units started, files exported, firewall loads, the state's revision and the routes.
    // Checking the code alone would miss an action that works first and refuses afterwards.
    EXPECT_EQ(run(e), c.refusal);
    EXPECT_THAT(manager->calls, IsEmpty());
    EXPECT_THAT(systemctlCalls, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(paths.exportDir));
    EXPECT_EQ(firewallApplies, applies);
    EXPECT_EQ(service->forTest().state().revision, revision);
    EXPECT_EQ(common::json::encode(service->forTest().routes()->state()), routes);
    // Guards the table itself: many rows need wg0, and one that vanished would turn their refusals
    // into answers about an unknown server.
    EXPECT_EQ(service->forTest().state().serverMap().count("wg0"), 1u);

    // Nothing but the access record changes between the two runs, so a different outcome can come
    // from nothing else.
    e.access = c.with;
    // A holder's request may still fail, for instance on an incomplete server or a missing
    // confirmation. The test just rules out that the capability check is what stopped it.
    EXPECT_NE(run(e), "FORBIDDEN") << "held";
  }
}

// The route family: the store first, then the capability, then the routes'
// own revision (not the state's); a waiting change refuses every change
// and every name of the family no action has.
TEST_F(DispatcherTest, RouteActionsTestTheStoreTheCapabilityAndTheRoutesRevision) {
  // The routes are set to revision 1 while the state stands at 5, so no row can pass by matching
  // the wrong one of the two.
  StaticRouteState waiting;
  waiting.revision = 1;
  // The largest int64 as the limit keeps the change waiting for as long as the test runs, so no
  // row can meet it expired.
  waiting.pending = RoutePending{{}, std::numeric_limits<int64_t>::max()};
  service->forTest().routes()->write(waiting);
  const std::string before = common::json::encode(service->forTest().routes()->state());
  const Access manage = accessOf({"policies.manage"}, "all");
  const Access read = accessOf({"policies.read"}, "all");
  const Access none = accessOf({"servers.read"}, "all");
  struct Case {
    std::string action;
    Access access;
    uint64_t revision;
    std::string want;
  };
  // The third row has the wrong revision and the wrong right at once and expects FORBIDDEN, which
  // puts the capability before the revision. The two rows of route-save then separate the later
  // steps: revision 0 is stale, while revision 1 matches and gets as far as the waiting change.
  const std::vector<Case> cases = {
      {"route-confirm", manage, 0, "STALE_REVISION"},
      {"route-confirm", manage, 5, "STALE_REVISION"},  // the state's revision is not the routes'
      {"route-confirm", none, 0, "FORBIDDEN"},
      {"route-save", manage, 0, "STALE_REVISION"},
      {"route-save", manage, 1, "ROUTE_CONFIRM_REQUIRED"},
      {"route-delete", manage, 1, "ROUTE_CONFIRM_REQUIRED"},
      {"route-frobnicate", manage, 0, "STALE_REVISION"},
      {"route-frobnicate", manage, 1, "ROUTE_CONFIRM_REQUIRED"},
      {"route-frobnicate", read, 1, "FORBIDDEN"},
      {"route-status", read, 0, ""},  // carries no revision
  };
  for (const Case& c : cases) {
    RuntimeEnvelope e = envelope(c.action, c.access);
    e.mutation.revision = c.revision;
    EXPECT_EQ(run(e), c.want) << c.action << " " << c.revision;
    // Compared as JSON, so a change to any encoded part of the routes is noticed, the waiting
    // change included.
    EXPECT_EQ(common::json::encode(service->forTest().routes()->state()), before) << c.action;
  }
  RuntimeEnvelope status = envelope("route-status", read);
  // The answer carries the routes' revision, 1, and not the state's 5. A caller needs this number
  // for its next route change.
  EXPECT_EQ(service->forTest().operation(common::Context::background(), status)["revision"], 1);

  // With a change waiting, an unknown name is answered by ROUTE_CONFIRM_REQUIRED. Only once
  // nothing is pending, and with the matching revision 2, does the request get far enough to be
  // refused for its name.
  StaticRouteState settled;
  settled.revision = 2;
  service->forTest().routes()->write(settled);
  RuntimeEnvelope unknown = envelope("route-frobnicate", manage);
  unknown.mutation.revision = 2;
  EXPECT_EQ(run(unknown), "INVALID_REQUEST");

  // Without a store nothing of the family runs, before any capability test.
  std::unique_ptr<StaticRoutes> store = std::move(service->forTest().routes());
  // The move left the service's pointer null. Actors with and without the right get the same
  // answer, which shows that the store is tested before the capability.
  for (const char* action : {"route-status", "route-save", "route-frobnicate"}) {
    EXPECT_EQ(run(envelope(action, manage)), "RUNTIME_UNAVAILABLE") << action;
    EXPECT_EQ(run(envelope(action, none)), "RUNTIME_UNAVAILABLE") << action;
  }
  service->forTest().routes() = std::move(store);
  EXPECT_EQ(service->forTest().state().revision, 5u);
  EXPECT_EQ(manager->reconciles, 0);
}

// A name a family does not know is refused by that family, once its
// capability held; it starts nothing.
TEST_F(DispatcherTest, EachFamilyRefusesANameItDoesNotKnow) {
  // The bare prefixes count as names too: "backup-" goes to the backup family, while "server-"
  // belongs to no family and falls through to the general refusal.
  const std::vector<std::pair<std::string, Access>> cases = {
      {"backup-list", admin()}, {"backup-", admin()},
      {"update-foo", admin()},  {"route-frobnicate", accessOf({"policies.manage"}, "all")},
      {"nosuch", admin()},      {"server-", admin()},
  };
  for (const auto& [action, access] : cases) {
    systemctlCalls.clear();
    RuntimeEnvelope e = envelope(action, access);
    // A stale revision would be reported before the name, as the routes' revision is tested first.
    if (action.starts_with("route-")) e.mutation.revision = service->forTest().routes()->state().revision;
    EXPECT_EQ(run(e), "INVALID_REQUEST") << action;
    EXPECT_THAT(systemctlCalls, IsEmpty()) << action;
  }
  EXPECT_THAT(manager->calls, IsEmpty());
  EXPECT_EQ(service->forTest().state().revision, 5u);
}

// ---- save ----

TEST_F(DispatcherTest, FailedSaveKeepsTheRaisedRevisionAndRefusesTheOldOne) {
  // Leaves the directory at mode 0720. The save refuses it for its mode rather than failing on a
  // write, so the result is the same for a test run by root, whom permissions would not stop.
  std::filesystem::permissions(stateDir,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_write);
  EXPECT_EQ(codeOf([&] { service->forTest().save(); }), statefile::kUntrustedDirectory);
  // The revision goes from 5 to 6 before the file is written and is not taken back when the write
  // fails. Memory may already differ from what a client last saw, so a request still carrying 5
  // has to be refused even though the file on disk has not moved.
  EXPECT_EQ(service->forTest().state().revision, 6u);

  auto e = envelope("nosuch", admin());
  e.mutation.revision = 5;
  EXPECT_EQ(run(e), "STALE_REVISION");

  std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all);
  service->forTest().save();
  // The next save counts on from the raised value, 6 to 7, so revision 6 never reaches the disk.
  // Readers of the file must expect such gaps.
  EXPECT_EQ(stateOnDisk().revision, 7u);
}

// ---- the update family, wired to the service's paths and runner ----

TEST_F(DispatcherTest, UpdateActionsUseTheServicesStatusFileRunnerAndRestoreStatus) {
  // Moving these paths after start is enough, because the service looks them up when the action
  // runs. The test would otherwise read the host's own status file.
  service->forTest().updateStatusPath() = (dir.path() / "update-status.json").string();
  service->forTest().backupPaths().restoreStatus = (dir.path() / "restore-status.json").string();
  testsupport::writeFile(service->forTest().updateStatusPath(),
                         std::string(R"({"schema":1,"phase":"current","repository":")") +
                             zundupdate::kRepositoryUrl + R"(","installed_version":"0.1.0~zund19"})",
                         0600);
  std::filesystem::permissions(service->forTest().updateStatusPath(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // systemctl is-active exits with 3 for a unit that is activating as well as for one that is
  // inactive. Both answers therefore carry the same exit code here, and just the printed word can
  // tell a running job from none.
  runner->allow("systemctl", {"is-active", "zund-vpn-update.service"}).output("inactive\n").fails(3);
  runner->allow("systemctl", {"is-active", "zund-vpn-update-check.service"}).output("activating\n").fails(3);

  auto e = envelope("update-status", admin());
  e.mutation.revision = 1;  // the family carries no revision
  common::json::Value v = service->forTest().operation(common::Context::background(), e);
  // The file says "current", yet the answer is "checking": the check unit is activating, and a
  // live job overrides the phase that was stored last.
  EXPECT_EQ(v["phase"], "checking");  // the check unit's job runs
  EXPECT_EQ(v["installed_version"], "0.1.0~zund19");
  EXPECT_EQ(v["running"], true);

  // A restore under way: its status says so, and its unit's job runs.
  testsupport::writeFile(service->forTest().backupPaths().restoreStatus, R"({"phase":"running"})");
  runner->allow("systemctl", {"is-active", kRestoreUnit}).output("activating\n").fails(3);
  e.mutation.action = "update-install";
  // The update units are unchanged since the call above, with the check still activating. The
  // running restore is nevertheless the reason given.
  EXPECT_EQ(run(e), "RESTORE_RUNNING");
  EXPECT_EQ(service->forTest().state().revision, 5u);
}

TEST_F(DispatcherTest, BackupActionsUseTheServicesPathsAndTheUpdateStatus) {
  service->forTest().updateStatusPath() = (dir.path() / "update-status.json").string();
  service->forTest().backupPaths().restoreStatus = (dir.path() / "restore-status.json").string();
  service->forTest().backupPaths().incoming = (dir.path() / "incoming.tar.gz").string();
  // The key "n" means nothing to the test beyond being an extra one: it has to come back in the
  // answer. The expected text lists the keys alphabetically, unlike the file.
  testsupport::writeFile(service->forTest().backupPaths().restoreStatus,
                         R"({"schema":1,"phase":"complete","n":2})");
  auto e = envelope("backup-status", admin());
  e.mutation.revision = 1;  // the family carries no revision
  EXPECT_EQ(common::json::encodeValue(service->forTest().operation(common::Context::background(), e)),
            R"({"n":2,"phase":"complete","schema":1})");

  // An update unit running holds a restore back; the update status comes
  // from the service's own file and runner.
  runner->allow("systemctl", {"is-active", "zund-vpn-update.service"}).output("activating\n").fails(3);
  runner->allow("systemctl", {"is-active", "zund-vpn-update-check.service"}).output("inactive\n").fails(3);
  e.mutation.action = "backup-restore";
  // Confirmed, so that the update under way is what holds the restore back.
  e.mutation.confirm = true;
  EXPECT_EQ(run(e), "UPDATE_IN_PROGRESS");
  // Reading the backup status needs the same administrator's right as the actions that change
  // something; servers.read is not enough.
  auto reader = envelope("backup-status", accessOf({"servers.read"}, "all"));
  EXPECT_EQ(run(reader), "FORBIDDEN");
}

// The restore tool not holding its lock yet, its unit's job under way: the
// service's runner tells "running" from a run that died.
TEST_F(DispatcherTest, RestoreStatusAsksTheServicesRunnerWhetherTheRestoreUnitRuns) {
  // Lock and status file stay the same for both rows. What systemctl answers is the one thing that
  // varies, so it alone decides how a stored "running" is reported.
  auto& paths = service->forTest().backupPaths();
  paths.restoreStatus = (dir.path() / "restore-status.json").string();
  paths.restoreLock = (dir.path() / "restore.lock").string();
  testsupport::writeFile(paths.restoreLock, "", 0600);
  testsupport::writeFile(paths.restoreStatus, R"({"schema":1,"phase":"running"})");
  auto e = envelope("backup-status", admin());
  struct Case {
    const char* answer;
    std::string want;
  };
  // While the unit is activating, the stored phase is passed on. Once it is inactive and nothing
  // holds the lock, the run is reported as failed with RESTORE_INTERRUPTED, so a restore that died
  // does not look busy for ever.
  const Case cases[] = {
      {"activating\n", R"({"phase":"running","schema":1})"},
      {"inactive\n", R"({"error":"RESTORE_INTERRUPTED","phase":"failed","schema":1})"},
  };
  std::string answer;
  // The handler captures answer by reference, so one rule serves both rows: the loop changes the
  // string and the next call returns the new text.
  runner->allow("systemctl", {"is-active", kRestoreUnit}).with([&](const testsupport::Call&) {
    return testsupport::exitedWith(3, answer);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer = c.answer;
    EXPECT_EQ(common::json::encodeValue(service->forTest().operation(common::Context::background(), e)),
              c.want);
  }
}

// ---- the status view ----

class ViewTest : public RuntimeFixture {
 protected:
  // State and manager disagree on purpose. wg0 and wg1 are known to both, wg2 is stored but not
  // listed, and wg3 is listed but not stored; the tests below expect just the first two among the
  // servers.
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    st.revision = 3;
    auto wg0 = storedServer("wg0", "alice");
    // The client is recorded here and in the manager's list further down. At start, overrides are
    // matched against the manager's clients, so an entry on one side alone would be dropped or
    // added before a test looks at it.
    wg0.clients["c1"] = ClientPolicyOverride{};
    auto wg1 = storedServer("wg1", "bob");
    wg1.clients["c2"] = ClientPolicyOverride{};
    st.serverMap().emplace("wg0", wg0);
    st.serverMap().emplace("wg1", wg1);
    st.serverMap().emplace("wg2", storedServer("wg2", "alice"));  // the manager lost it
    writeState(st);
    // wg1 comes before wg0 here, while the view is expected in the order of the ids, so the order
    // shown cannot be the manager's.
    manager->servers = {listedServer("wg1"), listedServer("wg0", true), listedServer("wg3")};
    manager->clients["wg0"] = {vpn::ServerClient{"c1", "10.8.0.2/32", "t", "", true}};
    manager->clients["wg1"] = {vpn::ServerClient{"c2", "10.8.0.3/32", "t", "", false}};
    manager->clients["wg2"] = {};
    manager->ports = {{"udp", 51820, "wg0"}};
    manager->tunnels = {listedTunnel("wg-out")};
    start();
  }

  // Calls view directly, past the dispatcher, and gets the typed view instead of JSON. A test can
  // thus tell an unset part from an empty one.
  RuntimeView viewAs(std::string actor, Access access) {
    return service->forTest().view(common::Context::background(),
                                   envelope("status", std::move(access), actor));
  }
};

TEST_F(ViewTest, EachPartOnlyForThoseWhoMaySeeIt) {
  // hostPart stands for the interfaces and ports together, which are shown or withheld as a pair.
  struct Case {
    std::string name, actor;
    Access access;
    Strings servers;      // shown, in order
    Strings withClients;  // shown with clients and peers
    bool hostPart;
  };
  // Reading servers does not include their clients: servers.read shows wg0 without any. The host
  // part follows the need to fill in a form, so servers.create gets it even with scope "owned",
  // whereas uplinks.read gets it with scope "all" and not with "owned".
  const std::vector<Case> cases = {
      {"no viewing right", "alice", accessOf({"policies.read"}, "all"), {}, {}, false},
      {"servers.read, owned", "alice", accessOf({"servers.read"}, "owned"), {"wg0"}, {}, false},
      {"clients.export, selected",
       "carol",
       accessOf({"clients.export"}, "selected", Strings{"wg1"}),
       {"wg1"},
       {"wg1"},
       false},
      {"servers.create, owned",
       "alice",
       accessOf({"servers.create", "servers.read"}, "owned"),
       {"wg0"},
       {},
       true},
      {"uplinks.read, all", "carol", accessOf({"uplinks.read"}, "all"), {}, {}, true},
      {"uplinks.read, owned", "carol", accessOf({"uplinks.read"}, "owned"), {}, {}, false},
      {"clients.read, all",
       "carol",
       accessOf({"clients.read"}, "all"),
       {"wg0", "wg1"},
       {"wg0", "wg1"},
       false},
      {"admin", "carol", admin(), {"wg0", "wg1"}, {"wg0", "wg1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeView v = viewAs(c.actor, c.access);
    EXPECT_EQ(v.revision, 3u);
    Strings shown, withClients;
    for (const auto& [id, entry] : v.servers) {
      shown.push_back(id);
      // Unset clients mean that the actor may not see them, which differs from a server that has
      // none. Peers must be withheld along with them, since they would give the clients away;
      // where they are shown, there is one for the single client of each server.
      if (entry.clients) {
        withClients.push_back(id);
        EXPECT_EQ(entry.peers.size(), 1u);
      } else {
        EXPECT_TRUE(entry.peers.empty());
      }
    }
    EXPECT_EQ(shown, c.servers);
    EXPECT_EQ(withClients, c.withClients);
    EXPECT_TRUE(v.uplinks.empty());
    EXPECT_FALSE(v.tunnels.has_value()) << "no stored uplink names a tunnel";
    EXPECT_EQ(v.interfaces.has_value(), c.hostPart);
    EXPECT_EQ(v.ports.has_value(), c.hostPart);
  }
}

// Pins the wire form, including the order of the fields. For alice the clients of wg0 are null
// while the peers are an empty list, and parts of the host that she may not see are null, whereas
// uplinks stays an empty object.
TEST_F(ViewTest, JsonOfOneServerAndTheEmptyHostPart) {
  RuntimeView v = viewAs("alice", accessOf({"servers.read"}, "owned"));
  const auto json = common::json::toValue(v);
  EXPECT_EQ(
      common::json::encodeValue(json["servers"]["wg0"]),
      R"({"active_uplink_id":"","input":{"name":"wg0","transport":"wireguard","listen_address":"",)"
      R"("listen_port":51820,"server_address":"","client_network":"10.8.0.0/24","internet_access":false,)"
      R"("client_isolation":true},"owner":"alice","uplink_id":"","defaults":{"group_ids":["office"],)"
      R"("input_id":"input-networks","forward_id":"forward-networks","nat_id":"nat-masquerade"},)"
      R"("clients":null,"enabled":false,"autostart":false,"active":true,"peers":[]})");
  EXPECT_EQ(common::json::encodeValue(json["uplinks"]), "{}");
  for (const char* key : {"interfaces", "tunnels", "ports"}) EXPECT_TRUE(json[key].is_null()) << key;

  RuntimeView none = viewAs("alice", accessOf({"policies.read"}, "all"));
  EXPECT_EQ(common::json::encode(none),
            R"({"revision":3,"servers":{},"uplinks":{},"interfaces":null,"tunnels":null,"ports":null,)"
            R"("broken_records":[]})");
}

TEST_F(ViewTest, AFailoverChoiceNoLongerAmongTheUplinksShowsThePrimary) {
  // wg0 has no uplink called "gone", so the stale choice is passed over and the stored primary,
  // which is empty here, is shown.
  service->forTest().activeUplinks()["wg0"] = "gone";
  EXPECT_EQ(viewAs("carol", admin()).servers.at("wg0").active_uplink_id, "");
  EXPECT_EQ(service->forTest().selectedUplink("wg0"), "");
  EXPECT_EQ(service->forTest().selectedUplink("nosuch"), "");
  // Asking for an unknown server must not create it. A lookup with operator[] on the map would
  // insert an empty record, which the next save would write out.
  EXPECT_EQ(service->forTest().state().serverMap().count("nosuch"), 0u);
}

TEST_F(ViewTest, TunnelsOnlyWhenAStoredUplinkNamesThem) {
  // Simple mode never stores an uplink; a build without it would.
  service->forTest().state().uplinkMap().emplace(
      "wg-out", RuntimeUplink{"", "wg-out", "vpn", "wg-out", "", "wireguard"});
  // The manager now lists two tunnels, wg-out and other. The stored uplink names the first, so the
  // view has to leave the second out instead of passing on the manager's list.
  manager->tunnels.push_back(listedTunnel("other"));
  RuntimeView v = viewAs("carol", admin());
  ASSERT_TRUE(v.tunnels.has_value());
  ASSERT_EQ(v.tunnels->size(), 1u);
  EXPECT_EQ((*v.tunnels)[0]["name"], "wg-out");
  EXPECT_EQ(v.uplinks.size(), 1u);
}

TEST_F(ViewTest, BrokenRecordsOnlyForThoseWhoMaySeeTheirServer) {
  // wg2 is stored but its manager record no longer reads; junk names no
  // server; wg3 is held by the manager alone; wg1's plans failed.
  manager->broken = {{"wireguard--wg2.json", "VPN_STATE_INVALID", vpn::ServerRef{"wireguard", "wg2"}},
                     {"junk.json", "VPN_STATE_INVALID", std::nullopt}};
  // Placed directly into the map of faults, which stands in for a failed compilation of wg1's
  // plans. Its record is filed under runtime.json, as no manager file is at fault.
  service->forTest().planFaults().insert_or_assign("wg1", common::Error("GROUP_NOT_FOUND"));
  // These strings are laid out like those the loop builds: file, code and server, parted by
  // spaces. The one for junk.json ends in a space because it has no server.
  const std::string wg2 = "wireguard--wg2.json VPN_STATE_INVALID wg2";
  const std::string junk = "junk.json VPN_STATE_INVALID ";
  const std::string wg3 = "wireguard--wg3.json SERVER_NOT_IN_RUNTIME_STATE wg3";
  const std::string wg1 = "runtime.json GROUP_NOT_FOUND wg1";
  struct Case {
    std::string name, actor;
    Access access;
    Strings records;
  };
  // Whoever may create servers also sees the records tied to no stored server, junk.json and wg3,
  // because such leftovers can stand in the way of a new one. alice still does not see wg1, which
  // is bob's. The expected order is the manager's broken files, then its unrecorded servers, then
  // the failed plans.
  const std::vector<Case> cases = {
      {"servers.read, owned", "alice", accessOf({"servers.read"}, "owned"), {wg2}},
      {"servers.read, owner of another", "bob", accessOf({"servers.read"}, "owned"), {wg1}},
      {"clients.read, another server",
       "carol",
       accessOf({"clients.read"}, "selected", Strings{"wg1"}),
       {wg1}},
      {"servers.create, owned",
       "alice",
       accessOf({"servers.create", "servers.read"}, "owned"),
       {wg2, junk, wg3}},
      {"admin", "carol", admin(), {wg2, junk, wg3, wg1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeView v = viewAs(c.actor, c.access);
    Strings records;
    for (const auto& b : v.broken_records) records.push_back(b.file + " " + b.code + " " + b.server);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(v.servers.count("wg2"), 0u);
    EXPECT_EQ(v.servers.count("wg3"), 0u);
  }
  const auto records = common::json::toValue(viewAs("carol", admin()))["broken_records"];
  EXPECT_EQ(common::json::encodeValue(records[0]),
            R"({"file":"wireguard--wg2.json","code":"VPN_STATE_INVALID","server":"wg2"})");
  // A record without a server leaves the key out instead of sending an empty string.
  EXPECT_EQ(common::json::encodeValue(records[1]), R"({"file":"junk.json","code":"VPN_STATE_INVALID"})");
}

TEST_F(ViewTest, AnUnreadableClientListIsABrokenRecordForEveryoneWhoSeesItsServer) {
  // Set after start, so it strikes a service that was running well. The whole server leaves the
  // list, even for an actor with servers.read, who would not have been shown its clients anyway.
  manager->unreadableClients.insert("wg1");
  for (const Access& access :
       {accessOf({"clients.read"}, "all"), accessOf({"servers.read"}, "all"), admin()}) {
    RuntimeView v = viewAs("carol", access);
    EXPECT_EQ(v.servers.count("wg1"), 0u);
    EXPECT_EQ(v.servers.count("wg0"), 1u);
    ASSERT_FALSE(v.broken_records.empty());
    // Just the first record is examined, because an administrator is also shown wg3, which the
    // manager holds alone.
    EXPECT_EQ(v.broken_records[0].file, "wireguard--wg1/clients.json");
    EXPECT_EQ(v.broken_records[0].server, "wg1");
  }
}

// ---- runtime.json at start ----

class StateTest : public RuntimeFixture {
 protected:
  std::string statePath() const { return stateDir + "/runtime.json"; }
  // Writes the text as it stands, bypassing the encoder, so a test can store what the service
  // itself would not write. The mode is a parameter because a file's permissions are among the
  // things checked at start.
  void writeRaw(const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(stateDir);
    testsupport::writeFile(statePath(), text, mode);
  }
  // Gives an empty string when the start succeeds, and otherwise the error's code or, where it has
  // none, its message.
  std::string startCode() {
    return codeOf([&] { start(); });
  }
};

TEST_F(StateTest, MissingFileIsTheEmptyStateAndNothingIsWritten) {
  start();
  EXPECT_EQ(service->forTest().state().schema, 2);
  EXPECT_EQ(service->forTest().state().revision, 0u);
  EXPECT_TRUE(service->forTest().state().serverMap().empty());
  EXPECT_FALSE(std::filesystem::exists(statePath()));
  struct stat st {};
  ASSERT_EQ(::stat(stateDir.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, so the comparison
  // demands exactly 0700, with no access for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(manager->inits, 1);
}

// Without runtime.json, only the servers of unfinished creates may be held:
// any other means the state was lost, not that this is a fresh installation.
TEST_F(StateTest, AMissingFileWhileTheManagerHoldsServersIsBrokenState) {
  // held is what the manager has, marked what the journal of unfinished creates names. The start
  // is allowed when every held server is marked.
  struct Case {
    std::string name;
    std::vector<vpn::ServerRef> held;
    std::vector<std::string> marked;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the first create killed before its save", {{"wireguard", "wg0"}}, {"wg0"}, true},
      {"a server nothing marks", {{"wireguard", "wg0"}}, {}, false},
      {"one marked, one not", {{"wireguard", "wg0"}, {"wireguard", "wg1"}}, {"wg1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty directory, as a journal left by the row before would excuse
    // servers that this row does not mark.
    std::filesystem::remove_all(stateDir);
    std::filesystem::create_directories(stateDir);
    // Set explicitly because create_directories follows the umask. Under a loose one the directory
    // could be writable by the group, and the start would be refused for that instead.
    std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all);
    // Leaves the mark of a create that was begun and not finished, as a process killed in between
    // would.
    for (const std::string& name : c.marked) CreateJournal(stateDir + "/journal").begin({"wireguard", name});
    ownedManager = std::make_unique<FakeManager>();
    manager = ownedManager.get();
    manager->remains = c.held;
    std::vector<std::string> calls;
    // When the start fails, the manager is destroyed with the half-built service, and its call
    // list can no longer be read through the pointer. The fake hands the list over on its
    // destruction instead.
    manager->callsAtDestruction = &calls;
    ::testing::internal::CaptureStderr();
    const std::string got = startCode();
    ::testing::internal::GetCapturedStderr();
    if (c.starts) {
      EXPECT_EQ(got, "");
      calls = manager->calls;
      // On success the manager outlives this pass while calls does not, so the pointer is cleared
      // before the fake could write to a dead vector.
      manager->callsAtDestruction = nullptr;
    } else {
      // Just the unmarked servers are named. In the third row the manager holds wg0 and wg1, but
      // the journal accounts for wg1, so the message lists wg0 alone.
      EXPECT_THAT(got, HasSubstr("runtime.json is missing while the VPN manager holds servers (wg0)"));
    }
    EXPECT_FALSE(std::filesystem::exists(statePath())) << "nothing written";
    EXPECT_THAT(calls, IsEmpty()) << "nothing removed at construction";
  }
}

TEST_F(StateTest, SchemaOneIsMigratedAndWrittenBackWithItsRevision) {
  writeRaw(
      R"({"schema":1,"revision":9,"servers":{"wg0":{"input":{"name":"wg0","transport":"wireguard",)"
      R"("internet_access":true},"owner":"alice","enabled":true,"defaults":{"group_ids":["g"],"nat_id":"nat-none"}}},)"
      R"("uplinks":{}})");
  start();
  RuntimeState onDisk;
  // Read back from disk into a fresh object, so the checks speak of what was written and not of
  // what the service holds in memory.
  statefile::Read(statePath(), onDisk);
  EXPECT_EQ(onDisk.schema, 2);
  // Still 9 and not 10: writing the migrated form is not counted as a change, so requests made
  // against revision 9 stay valid.
  EXPECT_EQ(onDisk.revision, 9u);
  const auto& wg0 = onDisk.serverMap().at("wg0");
  // The old file has no autostart; it is taken over from enabled. The settings beside it are
  // brought to what simple mode allows: internet access off, isolation on, and nat-none replaced
  // by nat-masquerade, while the chosen group is kept.
  EXPECT_TRUE(wg0.autostart);
  EXPECT_FALSE(wg0.input.internet_access);
  EXPECT_TRUE(wg0.input.client_isolation);
  EXPECT_EQ(wg0.defaults.nat_id, "nat-masquerade");
  EXPECT_EQ(wg0.defaults.group_ids, Strings{"g"});
}

TEST_F(StateTest, NormalisedInMemoryOnlyUntilTheNextSave) {
  const std::string text =
      R"({"revision":4,"servers":{"wg0":{"input":{"name":"wg0","transport":"wireguard","internet_access":true},)"
      R"("uplink_id":"","clients":{"c1":{"groups_mode":"replace","group_ids":["g"],"input_id":"input-admin"}}}},)"
      R"("uplinks":{}})";
  writeRaw(text);
  start();
  const auto& wg0 = service->forTest().state().serverMap().at("wg0");
  EXPECT_FALSE(wg0.input.internet_access);
  EXPECT_EQ(wg0.clients.at("c1").input_id, "");
  EXPECT_EQ(wg0.clients.at("c1").group_ids, Strings{"g"});
  EXPECT_EQ(service->forTest().state().schema, 2) << "a file without schema counts as 2";
  // Compared as text, so even a harmless rewrite with other spacing or key order would fail. A
  // start that needs no migration must leave the file alone.
  EXPECT_EQ(testsupport::readFile(statePath()), text);
}

TEST_F(StateTest, RefusedStates) {
  // An empty want marks a file that fails to decode, where the message is checked instead of a
  // code. The mode is 0600 unless the row is about permissions.
  struct Case {
    std::string name, text;
    std::string want;
    mode_t mode = 0600;
  };
  // An explicit null for servers or uplinks is refused, but leaving a key out is not: the openvpn
  // row has no uplinks and is judged by its transport. The ids are checked as well, since a name
  // with a path or one that differs from the server's own would point at something else.
  const std::vector<Case> cases = {
      {"schema 3", R"({"schema":3,"servers":{},"uplinks":{}})", "RUNTIME_STATE_INVALID"},
      {"schema 0", R"({"schema":0,"servers":{},"uplinks":{}})", "RUNTIME_STATE_INVALID"},
      {"null servers", R"({"servers":null,"uplinks":{}})", "RUNTIME_STATE_INVALID"},
      {"null uplinks", R"({"servers":{},"uplinks":null})", "RUNTIME_STATE_INVALID"},
      {"schema 1 with null servers", R"({"schema":1,"servers":null})", "RUNTIME_STATE_INVALID"},
      {"openvpn server", R"({"servers":{"ov":{"input":{"name":"ov","transport":"openvpn"}}}})",
       "VPN_METHOD_NOT_ALLOWED"},
      {"vpn uplink of openvpn", R"({"uplinks":{"u":{"id":"u","kind":"vpn","transport":"openvpn"}}})",
       "VPN_METHOD_NOT_ALLOWED"},
      {"interface uplink", R"({"uplinks":{"u":{"id":"u","kind":"interface","interface":"eth1"}}})",
       "ZUND_MODE_ONLY"},
      {"vpn uplink of wireguard", R"({"uplinks":{"u":{"id":"u","kind":"vpn","transport":"wireguard"}}})",
       "ZUND_MODE_ONLY"},
      {"a server id with a path",
       R"({"servers":{"evil/../x":{"input":{"name":"evil/../x","transport":"wireguard"}}}})",
       "RUNTIME_STATE_INVALID"},
      {"a server id of 31 characters",
       R"({"servers":{"abcdefghijklmnopqrstuvwxyz01234":{"input":{"name":"abcdefghijklmnopqrstuvwxyz01234",)"
       R"("transport":"wireguard"}}}})",
       "RUNTIME_STATE_INVALID"},
      {"a server id that names another server",
       R"({"servers":{"wg0":{"input":{"name":"wg1","transport":"wireguard"}}}})", "RUNTIME_STATE_INVALID"},
      {"trailing data", R"({}{})", statefile::kTrailingData},
      {"readable by others", R"({})", statefile::kUntrustedFile, 0644},
      {"wrong type", R"({"revision":"1"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.text, c.mode);
    // A new manager for each row, because a failed start takes the previous one down with it. The
    // raw pointer is fetched before start() takes over the owner.
    ownedManager = std::make_unique<FakeManager>();
    manager = ownedManager.get();
    const std::string got = startCode();
    if (c.want.empty()) {
      EXPECT_THAT(got, HasSubstr("cannot unmarshal"));
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(testsupport::readFile(statePath()), c.text) << "a refused file stays as it was";
  }
}

// A save that failed after the manager issued or revoked a client leaves
// the file out of step with the manager's client lists: the service starts,
// the orphan client reaches nothing, the stale override goes.
TEST_F(StateTest, ClientOverridesFollowTheManagersClientsAtStart) {
  // Three clients cover the possible mismatches: "kept" is on both sides, "revoked" in the state
  // alone and "issued" in the manager alone. After the start, the first keeps its override, the
  // second is gone and the third has gained one.
  RuntimeState st;
  auto wg0 = storedServer("wg0", "alice");
  wg0.clients["kept"] = ClientPolicyOverride{"replace", {"office"}, "", "", ""};
  wg0.clients["revoked"] = ClientPolicyOverride{};
  st.serverMap().emplace("wg0", wg0);
  st.serverMap().emplace("wg1", storedServer("wg1", "alice"));
  writeState(st);
  manager->clients["wg0"] = {vpn::ServerClient{"kept", "10.8.0.2/32", "", "", true},
                             vpn::ServerClient{"issued", "10.8.0.3/32", "", "", true}};
  // A list that cannot be read says nothing about which clients exist. The start has to get past
  // wg1 instead of failing on it.
  manager->unreadableClients.insert("wg1");
  start();
  const auto& clients = service->forTest().state().serverMap().at("wg0").clients;
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients.at("kept"), (ClientPolicyOverride{"replace", {"office"}, "", "", ""}));
  // Mode replace with no groups shuts the new client out of the server's default group, office. An
  // override left at its defaults would not say so, and a client nobody finished setting up could
  // inherit that access.
  EXPECT_EQ(clients.at("issued"), (ClientPolicyOverride{"replace", {}, "", "", ""}));

  // The plans compile again: the orphan gets an empty forward list.
  writeOfficeCatalog();
  // The plan state is put together by hand from the loaded records. wg0 is stored as disabled, so
  // enabled is set here to have its plans compiled; wg1 is left out because its client list cannot
  // be read.
  policy::PlanState ps;
  for (auto& [id, s] : service->forTest().state().serverMap()) {
    if (id != "wg0") continue;
    policy::PlanServer p;
    p.transport = s.input.transport;
    p.client_network = s.input.client_network;
    p.defaults = s.defaults;
    p.clients = s.clients;
    p.enabled = true;
    ps.servers.emplace(id, p);
  }
  ManagerClientSource source(*manager);
  const auto bound = policy::plans(service->forTest().policySource(), ps, source);
  ASSERT_EQ(bound.size(), 2u);
  // "kept" comes first because the manager lists it first; by name, "issued" would. The index
  // therefore matters when the clients above are reordered.
  EXPECT_FALSE(bound[0].plan.forward.empty()) << "kept, in the manager's order";
  EXPECT_TRUE(bound[1].plan.forward.empty()) << "issued";
}

// ---- guard, start-up, reload ----

TEST_F(DispatcherTest, GuardDropsEveryStoredServerAndInitOnlyLogsAFailedReconcile) {
  // The rules must cover wg1 as well, although it is stored as disabled: an interface may still be
  // up from an earlier run, so the guard does not go by that flag.
  service->forTest().state().serverMap().emplace("wg1", storedServer("wg1", "bob"));  // disabled too
  guardText.clear();
  service->Init(common::Context::background());
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop"));
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg1\" counter drop"));
  // The reconcile was tried once and threw, yet Init returned. The drops are then what remains in
  // force.
  EXPECT_EQ(manager->reconciles, 1);
}

TEST_F(DispatcherTest, InitFailsWithTheGuard) {
  // nft rejects the rule file, so the guard cannot be put in place. This is the failure that Init
  // must pass on, unlike that of the reconcile.
  runner->expect("nft", {"--file", testsupport::FakeRunner::kAnyArg})
      .fails(1, "policy.nft:3:1-5: Error: x\n");
  EXPECT_EQ(codeOf([&] { service->Init(common::Context::background()); }), "FIREWALL_CHECK_FAILED");
  // Without a guard nothing may be opened, so the manager must not have been asked to bring
  // servers up.
  EXPECT_EQ(manager->reconciles, 0);
}

TEST_F(DispatcherTest, FailedReloadInstallsTheGuardAndReportsTheReconcile) {
  // Emptied so that rules loaded during start cannot satisfy the check below; the drop must come
  // from this reload.
  guardText.clear();
  EXPECT_TRUE(common::codeIs(
      [&]() -> common::Error {
        // Turns a thrown exception into a value that codeIs can judge. If Reload returned
        // normally, the empty error would not match and the test would fail.
        try {
          service->Reload(common::Context::background());
        } catch (const std::exception& e) {
          return common::Error::from(e);
        }
        return common::Error("");
      }(),
      "MANAGER_FAILED"));
  EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop"));
  EXPECT_TRUE(service->forTest().mu().try_lock()) << "the mutex is released";
  service->forTest().mu().unlock();
}

// Unreadable state at start: the daemon does not start, and nothing the last
// run left open stays open. The guard covers the manager's servers (a broken
// record included) and the host's other WireGuard interfaces.
class UnreadableStateTest : public RuntimeFixture {};

TEST_F(UnreadableStateTest, EachKindOfBrokenStateEndsTheStartBehindTheDenyGuard) {
  // spoil is given the path of runtime.json in a fresh private directory and may also damage what
  // surrounds it.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> spoil;
  };
  const std::vector<Case> cases = {
      {"truncated", [](const std::string& p) { testsupport::writeFile(p, R"({"schema":1,"serv)", 0600); }},
      {"empty", [](const std::string& p) { testsupport::writeFile(p, "", 0600); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link",
       [this](const std::string& p) {
         // The target is well-formed JSON with private permissions, so it is the link that spoils
         // this case and not what it leads to.
         testsupport::writeFile((dir.path() / "elsewhere.json").string(), R"({"schema":1})", 0600);
         std::filesystem::create_symlink(dir.path() / "elsewhere.json", p);
       }},
      // Its id would break the table the guard renders from the state.
      {"a server id with a path",
       [](const std::string& p) {
         testsupport::writeFile(
             p, R"({"servers":{"evil/../x":{"input":{"name":"evil/../x","transport":"wireguard"}}}})", 0600);
       }},
      {"missing while the manager holds a server", [](const std::string&) {}},
      {"a state directory others may write",
       [](const std::string& p) {
         // The content is acceptable here, which leaves the mode of the directory as the fault.
         testsupport::writeFile(p, "{}", 0600);
         ::chmod(common::dirName(p).c_str(), 0777);
       }},
      {"a journal others may write",
       [](const std::string& p) {
         testsupport::writeFile(p, "{}", 0600);
         // The file and its directory are in order; just the journal is writable by its group. A
         // forged mark there could excuse a server whose state was lost.
         std::filesystem::create_directory(common::dirName(p) + "/journal");
         ::chmod((common::dirName(p) + "/journal").c_str(), 0730);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stateDir);
    std::filesystem::create_directories(stateDir);
    std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all);
    c.spoil(stateDir + "/runtime.json");
    ownedManager = std::make_unique<FakeManager>();
    manager = ownedManager.get();
    manager->held = {"wg0"};
    manager->remains = {{"wireguard", "wg0"}};
    // wg5 appears here and among the interfaces but belongs to no stored or held server, and still
    // has to be dropped. wg6 appears here alone, so there is no interface of that name on this
    // side to guard.
    hostWireGuard = "wg0\nwg5\nwg6\n";  // wg6: in another network namespace
    interfaces = {{"eth0", {"192.0.2.1/24"}, true}, {"wg0", {}, true}, {"wg5", {}, true}};
    // Emptied for each row, so the drops of the previous one cannot vouch for this one.
    guardText.clear();
    ::testing::internal::CaptureStderr();
    // The guard has to be loaded before the exception leaves start(), as no service is left
    // afterwards that could do it.
    EXPECT_THROW(start(), common::Error) << c.name;
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(guardText, HasSubstr("iifname \"wg0\" counter drop")) << c.name;
    EXPECT_THAT(guardText, HasSubstr("iifname \"wg5\" counter drop")) << c.name;
    EXPECT_THAT(guardText, ::testing::Not(HasSubstr("wg6"))) << c.name;
  }
}

}  // namespace
}  // namespace vpngateway::testing
