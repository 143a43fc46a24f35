/*
 * Drives catalog changes through the group filter and through a Store, then compares the error
 * code of each refusal, the catalog in memory and the bytes of policy.json. The filter is called
 * as a plain function; the other tests share a fixture with an open store and an administrator
 * token. A change must carry the current revision and an accepted one raises it by one, so the
 * order of calls inside a test matters. The last two tests put callbacks in the daemon's place
 * that record what is on disk when they run, which shows the order of check, write and apply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/store_fixture_test.h"

namespace web {
namespace {

using testing::errorOf;

// The last member, the uplink, stays empty, as the filter demands of a group; a case that needs
// one sets it afterwards.
policy::NetworkGroup group(std::string id, std::string entries = "10.1.0.0/16") {
  return {id, "Group " + id, std::move(entries), ""};
}

// Fills only what a group create or update needs. A delete names its target in id instead, so
// those changes are built by hand.
PolicyChange groupChange(std::string action, uint64_t revision, policy::NetworkGroup g) {
  PolicyChange c;
  c.action = std::move(action);
  c.revision = revision;
  c.group = std::move(g);
  return c;
}

TEST(SimpleGroupFilter, LetsOnlyIPv4GroupChangesThrough) {
  struct Case {
    const char* what;
    PolicyChange change;
    std::string code;
  };
  // The filter returns for a delete before it looks at the group, so the empty networks here do no
  // harm, and whether the id exists is left to the Store.
  PolicyChange del;
  del.action = "group-delete";
  del.id = "anything";
  PolicyChange profile;
  profile.action = "profile-create";
  // The networks are valid, so the uplink alone can be the reason for the refusal.
  auto withUplink = groupChange("group-create", 0, group("lan"));
  withUplink.group.uplink_id = "wan";
  const Case cases[] = {
      {"delete", del, ""},
      {"create", groupChange("group-create", 0, group("lan", "10.0.0.0/8\n192.168.1.1")), ""},
      {"update", groupChange("group-update", 0, group("lan")), ""},
      {"profile", profile, kZundModeOnly},
      {"uplink", withUplink, kZundModeOnly},
      {"comments only", groupChange("group-create", 0, group("lan", "# none\n")), kInvalidGroup},
      {"IPv6 among IPv4", groupChange("group-create", 0, group("lan", "10.0.0.0/8\n2001:db8::/32")),
       kInvalidGroup},
      {"bad third line", groupChange("group-create", 0, group("lan", "\n\n10.0.0.300")), "NETWORK_LINE:3"},
      {"too large", groupChange("group-create", 0, group("lan", std::string(8193, '#'))), "POLICY_TOO_LARGE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { validateZUNDGroupChange(c.change); }), c.code) << c.what;
}

class CatalogStore : public testing::StoreFixture {
 protected:
  void SetUp() override {
    open();
    admin = adminToken();
  }
  // Accounts carry a revision of their own; reading it afresh for each call lets a test create
  // several accounts in a row.
  std::string loginWith(const std::string& name, runtimeapi::Access access) {
    store->ChangeAccount(admin,
                         {"create", store->Accounts(admin).revision, name, "Pass-word1", access, false});
    return store->Login(name, "Pass-word1", "192.0.2.2");
  }
  // Reads the file directly and takes no Store lock, so a daemon hook can call it while
  // ChangePolicy is still holding that lock.
  policy::PolicyCatalog onDisk() {
    policy::PolicyCatalog c;
    statefile::Read(state / "policy.json", c);
    return c;
  }
  std::string admin;
};

TEST_F(CatalogStore, ChangesWithoutDaemonAreStoredAtOnce) {
  // An empty catalog has revision 0. With no hook attached, ChangePolicy goes from the write
  // straight to the copy in memory.
  store->ChangePolicy(admin, groupChange("group-create", 0, group("lan")));
  EXPECT_EQ(store->Policy(admin).revision, 1u);
  EXPECT_EQ(onDisk(), store->Policy(admin));
  // The literal pins the field order and the written-out empty uplink_id. Built-in profiles are
  // not stored: profiles is empty here, although nat-none and input-dns are known as built in
  // below.
  EXPECT_EQ(
      testsupport::readFile(state / "policy.json"),
      R"({"schema":1,"revision":1,"groups":{"lan":{"id":"lan","name":"Group lan","entries":"10.1.0.0/16","uplink_id":""}},"profiles":{}})");

  // This profile refers to the group "lan", which is what makes the later delete of that group
  // fail as in use. Storing it brings the catalog to revision 2.
  policy::PolicyProfile uses{"fwd", "Forward", "forward", "networks", {"lan"}, false};
  PolicyChange addProfile;
  addProfile.action = "profile-create";
  addProfile.revision = 1;
  addProfile.profile = uses;
  store->ChangePolicy(admin, addProfile);

  struct Case {
    const char* what;
    PolicyChange change;
    std::string code;
  };
  // Revision 2 is current, so this change and those copied from it pass the revision check and
  // fail on the rule they are meant for.
  PolicyChange delLan;
  delLan.action = "group-delete";
  delLan.revision = 2;
  delLan.id = "lan";
  PolicyChange builtinDelete = delLan;
  builtinDelete.action = "profile-delete";
  builtinDelete.id = "nat-none";
  PolicyChange missingProfile = builtinDelete;
  missingProfile.id = "gone";
  PolicyChange builtinCreate = addProfile;
  builtinCreate.revision = 2;
  builtinCreate.profile.id = "input-dns";
  PolicyChange unknown = delLan;
  unknown.action = "group-rename";
  // Wrong in two ways at once. The stale code wins because ChangePolicy compares revisions before
  // applyPolicyChange looks at the action.
  PolicyChange staleUnknown = unknown;
  staleUnknown.revision = 1;
  const Case cases[] = {
      {"stale before action", staleUnknown, kStaleRevision},
      {"unknown action", unknown, kInvalidRequest},
      {"exists", groupChange("group-create", 2, group("lan")), kObjectExists},
      {"update missing", groupChange("group-update", 2, group("wan")), kGroupNotFound},
      {"in use", delLan, kGroupInUse},
      {"builtin delete", builtinDelete, kBuiltinProfile},
      {"missing profile", missingProfile, kProfileNotFound},
      {"builtin id taken", builtinCreate, kObjectExists},
      {"catalog rules", groupChange("group-create", 2, group("bad id!")), kInvalidGroup},
  };
  // No case may succeed: one accepted change would raise the revision and turn every later case
  // into a stale one.
  const std::string before = testsupport::readFile(state / "policy.json");
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { store->ChangePolicy(admin, c.change); }), c.code) << c.what;
  EXPECT_EQ(testsupport::readFile(state / "policy.json"), before);
  EXPECT_EQ(store->Policy(admin).revision, 2u);
}

TEST_F(CatalogStore, RightsToReadAndChange) {
  // The reader's scope is already "all", so its refused change below can only come from the
  // missing policies.manage.
  const std::string reader = loginWith("reader", {{"policies.read"}, {"all", std::nullopt}});
  const std::string clients = loginWith("clients", {{"clients.manage"}, {"owned", std::nullopt}});
  const std::string manager = loginWith("manager", {{"policies.manage"}, {"all", std::nullopt}});
  const std::string servers = loginWith("servers", {{"servers.read"}, {"all", std::nullopt}});
  EXPECT_NO_THROW(store->Policy(reader));
  EXPECT_NO_THROW(store->Policy(clients)) << "through the implied policies.read";
  EXPECT_EQ(errorOf([&] { store->Policy(servers); }), kForbidden);
  EXPECT_EQ(errorOf([&] { store->ChangePolicy(reader, groupChange("group-create", 0, group("a"))); }),
            kForbidden);
  EXPECT_EQ(errorOf([&] { store->ChangePolicy(clients, groupChange("group-create", 0, group("a"))); }),
            kForbidden);
  // Revision 0 still fits, because the two refused attempts above changed nothing.
  EXPECT_NO_THROW(store->ChangePolicy(manager, groupChange("group-create", 0, group("a"))));
  // An unknown token fails while the account is looked up, before any capability is compared, so
  // the code is not kForbidden.
  EXPECT_EQ(errorOf([&] { store->Policy("none"); }), kUnauthorized);
}

TEST_F(CatalogStore, DaemonHookSeesTheNewFileAndFailuresRollBack) {
  std::vector<uint64_t> seen;
  std::vector<std::string> answers;  // "" succeeds, else the code thrown
  store->AttachRuntime("/run/test.sock", [&] {
    // The nth call takes the nth answer, so seen has to be cleared whenever answers is replaced. A
    // call beyond the list makes at() throw.
    seen.push_back(onDisk().revision);
    const std::string answer = answers.at(seen.size() - 1);
    if (!answer.empty()) throw common::Error(answer);
  });
  EXPECT_EQ(store->RuntimeSocket(), "/run/test.sock");

  answers = {""};
  store->ChangePolicy(admin, groupChange("group-create", 0, group("lan")));
  EXPECT_EQ(seen, (std::vector<uint64_t>{1}));
  const std::string committed = testsupport::readFile(state / "policy.json");

  // Refused, then the old catalog applies again: the daemon's code, nothing moved.
  seen.clear();
  answers = {"SERVER_BUSY", ""};
  EXPECT_EQ(errorOf([&] { store->ChangePolicy(admin, groupChange("group-create", 1, group("wan"))); }),
            "SERVER_BUSY");
  // Revision 2 was written and refused, then revision 1 was put back and applied, so the hook runs
  // twice and finds a different file each time.
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(testsupport::readFile(state / "policy.json"), committed);
  EXPECT_EQ(store->Policy(admin).revision, 1u);

  seen.clear();
  answers = {"RUNTIME_UNAVAILABLE", "RUNTIME_UNAVAILABLE"};
  EXPECT_EQ(errorOf([&] { store->ChangePolicy(admin, groupChange("group-create", 1, group("wan"))); }),
            kPolicyRollbackFailed);
  // The catalog in memory is replaced only after a successful apply. It therefore stays at 1 even
  // when the rollback fails, and the next change can name revision 1 again.
  EXPECT_EQ(store->Policy(admin).revision, 1u);

  // A hook that calls back into the Store fails instead of hanging.
  store->AttachRuntime("/run/test.sock", [&] { store->Policy(admin); });
  // The hook throws on the apply and again on the rollback, so the rollback code comes out and not
  // the one from the nested call.
  EXPECT_EQ(errorOf([&] { store->ChangePolicy(admin, groupChange("group-create", 1, group("wan"))); }),
            kPolicyRollbackFailed);
}

TEST_F(CatalogStore, TheDaemonChecksEachChangeBeforeTheFileIsWritten) {
  std::vector<std::string> checked;  // actions, with the revision on disk then
  std::string refusal;               // "" passes, else the code thrown
  int applied = 0;
  store->AttachRuntime(
      "/run/test.sock", [&] { ++applied; },
      [&](const PolicyChange& change) {
        // Before the first change there is no policy.json to read, and "none" records that state.
        const bool stored = std::filesystem::exists(state / "policy.json");
        checked.push_back(change.action + "@" + (stored ? std::to_string(onDisk().revision) : "none"));
        if (!refusal.empty()) throw common::Error(refusal);
      });

  store->ChangePolicy(admin, groupChange("group-create", 0, group("lan")));
  EXPECT_EQ(checked, (std::vector<std::string>{"group-create@none"})) << "asked before the write";
  EXPECT_EQ(applied, 1);
  const std::string committed = testsupport::readFile(state / "policy.json");

  // Refused: the file is never written, no pass is asked for, the code comes back.
  refusal = "FIREWALL_TOO_LARGE";
  EXPECT_EQ(errorOf([&] {
              // The group exists and the revision is current, so the Store itself has no objection
              // and the refusal is the hook's.
              store->ChangePolicy(admin, groupChange("group-update", 1, group("lan", "10.0.0.0/8")));
            }),
            "FIREWALL_TOO_LARGE");
  EXPECT_EQ(checked.back(), "group-update@1");
  // Nothing was written, so there is nothing to roll back and the apply hook is not called for
  // that either.
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(testsupport::readFile(state / "policy.json"), committed);
  EXPECT_EQ(store->Policy(admin).revision, 1u);

  // A change the Store refuses itself never reaches the daemon.
  checked.clear();
  // The refusal is still set, so a call to the check would have given FIREWALL_TOO_LARGE;
  // kGroupNotFound shows that the Store's own rules run first.
  EXPECT_EQ(errorOf([&] { store->ChangePolicy(admin, groupChange("group-update", 1, group("wan"))); }),
            kGroupNotFound);
  EXPECT_TRUE(checked.empty());
}

}  // namespace
}  // namespace web
