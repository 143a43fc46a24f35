/*
 * Runs a Store on a state folder and checks account changes through what callers see: listings,
 * error codes, sign-ins, the accounts file and the audit lines. Changes built with the fixture's
 * change() carry the current revision, while those written out by hand choose their own, which
 * lets them be stale on purpose. The last test needs no Store and checks the preset table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/store_fixture_test.h"

namespace web {
namespace {

using testing::errorOf;
using ::testing::HasSubstr;

// Capabilities are passed as given, without the implied ones, and the server list stays unset.
runtimeapi::Access access(std::vector<std::string> caps, std::string mode = "all") {
  return {std::move(caps), {std::move(mode), std::nullopt}};
}

class Accounts : public testing::StoreFixture {
 protected:
  // Needs an open Store, as it reads the revision on each call. A change built before another one
  // is applied is stale by the time it is sent.
  AccountChange change(std::string action, std::string name, std::string password = "Pass-word1") {
    return {std::move(action),        store->Accounts(adminToken()).revision,
            std::move(name),          std::move(password),
            access({"servers.read"}), false};
  }
};

// Follows the listing from an empty state folder through four creates to a reopened Store.
TEST_F(Accounts, ListingStartsWithTheProtectedAdministrator) {
  open();
  const std::string admin = adminToken();
  AccountList list = store->Accounts(admin);
  EXPECT_EQ(list.revision, 0u);
  ASSERT_EQ(list.accounts.size(), 1u);
  EXPECT_EQ(list.accounts[0], (AccountView{"admin", fullAccess(), false, true}));

  for (const char* name : {"bob", "Zed", "alice"}) store->ChangeAccount(admin, change("create", name));
  AccountChange clients = change("create", "carol");
  // Only one capability is given; the listing must show the four it implies as well.
  clients.access = access({"clients.manage"});
  clients.disabled = true;
  store->ChangeAccount(admin, clients);

  list = store->Accounts(admin);
  // Each create adds one to the revision: three in the loop and one for carol.
  EXPECT_EQ(list.revision, 4u);
  std::vector<std::string> names;
  for (const auto& v : list.accounts) names.push_back(v.username);
  // After the administrator the names come in the map's byte order, so "Zed" precedes "alice".
  EXPECT_THAT(names, ::testing::ElementsAre("admin", "Zed", "alice", "bob", "carol"));
  EXPECT_EQ(list.accounts[4].access.capabilities,
            (std::vector<std::string>{"clients.manage", "clients.export", "clients.read", "servers.read",
                                      "policies.read"}));
  EXPECT_TRUE(list.accounts[4].disabled);
  // A disabled account is refused even with its right password, by a code that does not say it is
  // disabled.
  EXPECT_EQ(errorOf([&] { store->Login("carol", "Pass-word1", "192.0.2.4"); }), kInvalidLogin);

  // What is on disk is what a restarted Store lists.
  const std::string onDisk = testsupport::readFile(state / "accounts.json");
  // The match stops at the salt, whose value the test does not fix.
  EXPECT_THAT(
      onDisk,
      HasSubstr(
          R"({"schema":1,"revision":4,"accounts":{"Zed":{"credential":{"schema":1,"username":"Zed","salt":")"));
  EXPECT_THAT(
      onDisk,
      HasSubstr(
          R"("access":{"capabilities":["clients.manage","clients.export","clients.read","servers.read","policies.read"],"scope":{"mode":"all","server_ids":null}},"disabled":true})"));
  open();
  EXPECT_EQ(store->Accounts(adminToken()).accounts, list.accounts);
}

// Some rows break two rules at once, and the expected code shows which check comes first. The bad
// name with revision 7, for example, must report the revision.
TEST_F(Accounts, ChecksComeInTheirOrder) {
  open();
  const std::string admin = adminToken();
  store->ChangeAccount(admin, change("create", "bob"));
  struct Case {
    const char* what;
    AccountChange change;
    const char* code;
  };
  // Creating bob took the revision from 0 to 1, so rows with this value get past the revision
  // check and those with 7 do not.
  const uint64_t rev = 1;
  const Case cases[] = {
      {"administrator before revision",
       {"update", 7, "admin", "", access({"servers.read"}), false},
       kProtectedAccount},
      {"revision before name",
       {"update", 7, "bad name", "", access({"servers.read"}), false},
       kStaleRevision},
      {"name", {"create", rev, "-bad", "Pass-word1", access({"servers.read"}), false}, kInvalidAccount},
      {"exists", {"create", rev, "bob", "Pass-word1", access({"servers.read"}), false}, kAccountExists},
      {"create access",
       {"create", rev, "eve", "Pass-word1", access({"admin.full"}, "owned"), false},
       kInvalidAccess},
      {"create password",
       {"create", rev, "eve", "password1", access({"servers.read"}), false},
       kInvalidCredential},
      {"update missing", {"update", rev, "eve", "", access({"servers.read"}), false}, kAccountNotFound},
      {"update access", {"update", rev, "bob", "", access({}), false}, kInvalidAccess},
      {"update password",
       {"update", rev, "bob", "short1A", access({"servers.read"}), false},
       kInvalidCredential},
      {"delete missing", {"delete", rev, "eve", "", {}, false}, kAccountNotFound},
      {"action case", {"Delete", rev, "bob", "", {}, false}, kInvalidRequest},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { store->ChangeAccount(admin, c.change); }), c.code) << c.what;
  // Had a row been applied, the revision would have moved and the rows after it would have failed
  // as stale.
  EXPECT_EQ(store->Accounts(admin).revision, 1u) << "nothing written";

  // Only administrators change accounts.
  const std::string bob = store->Login("bob", "Pass-word1", "192.0.2.2");
  // A valid session without admin.full is forbidden, while a token without a session is
  // unauthorized.
  EXPECT_EQ(errorOf([&] { store->Accounts(bob); }), kForbidden);
  EXPECT_EQ(errorOf([&] { store->ChangeAccount("nobody", change("delete", "bob")); }), kUnauthorized);
}

TEST_F(Accounts, UpdateKeepsOrReplacesTheCredential) {
  AccountState seeded;
  seeded.accounts = std::map<std::string, Account>{
      {"bob", {testing::fakeCredential("bob", "Old-pass1", true), access({"servers.read"}), false}}};
  // Written before open(), so that the Store loads bob with a password change already pending.
  statefile::Write(state / "accounts.json", seeded);
  open();
  const std::string admin2 = adminToken();

  // The seeded file is at revision 0. With an empty password the old one still signs in, and the
  // pending password change stays.
  AccountChange keep{"update", 0, "bob", "", access({"clients.export"}), false};
  store->ChangeAccount(admin2, keep);
  EXPECT_TRUE(store->SessionAccess(store->Login("bob", "Old-pass1", "192.0.2.2")).must_change);

  // The first update made the revision 1. A new password replaces the whole credential, which also
  // clears the pending change.
  AccountChange replace{"update", 1, "bob", "New-pass1", access({"clients.export"}), false};
  store->ChangeAccount(admin2, replace);
  const SessionInfo info = store->SessionAccess(store->Login("bob", "New-pass1", "192.0.2.2"));
  EXPECT_FALSE(info.must_change);
  EXPECT_EQ(info.access.capabilities,
            (std::vector<std::string>{"clients.export", "clients.read", "servers.read"}));
}

TEST_F(Accounts, UpdateAndDeleteEndTheUsersSessionsEvenWhenTheWriteFails) {
  open();
  const std::string admin = adminToken();
  store->ChangeAccount(admin, change("create", "bob"));
  const std::string bob1 = store->Login("bob", "Pass-word1", "192.0.2.2");
  const std::string bob2 = store->Login("bob", "Pass-word1", "192.0.2.3");
  // The empty password keeps bob's credential, so the later sign-in uses the same password whether
  // or not the update was stored.
  AccountChange same = change("update", "bob", "");

  ::chmod(state.c_str(), 0770);
  // With group access on the state folder the write fails, but by then both sessions have ended.
  EXPECT_EQ(errorOf([&] { store->ChangeAccount(admin, same); }), kStateWriteFailed);
  ::chmod(state.c_str(), 0700);
  for (const auto& t : {bob1, bob2}) EXPECT_EQ(errorOf([&] { store->SessionAccess(t); }), kUnauthorized);
  auto lines = auditLines();
  // One record for each of bob's two sessions, written although the change itself failed.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(R"("reason":"account_change")") != std::string::npos;
                          }),
            2);
  EXPECT_EQ(store->Accounts(admin).revision, 1u);

  // The failed update left the account in place, so bob can sign in again and the delete has a
  // live session to end.
  const std::string bob3 = store->Login("bob", "Pass-word1", "192.0.2.2");
  store->ChangeAccount(admin, change("delete", "bob"));
  EXPECT_EQ(errorOf([&] { store->SessionAccess(bob3); }), kUnauthorized);
  EXPECT_EQ(store->Accounts(admin).accounts.size(), 1u);
  // Only sessions of the changed user end; the administrator's goes on.
  EXPECT_NO_THROW(store->SessionAccess(admin));
}

// The order of the presets is fixed too, and each must be valid access with scope "all".
TEST(AccessPresets, FixedTable) {
  std::vector<std::string> names;
  for (const auto& p : accessPresets()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"full", "servers", "clients", "read"}));
  for (const auto& p : accessPresets()) {
    EXPECT_TRUE(runtimeapi::validAccess({p.capabilities, {"all", std::nullopt}})) << p.name;
  }
  EXPECT_EQ(accessPresets()[2].capabilities,
            (std::vector<std::string>{"servers.read", "clients.read", "clients.manage", "clients.export",
                                      "policies.read"}));
}

}  // namespace
}  // namespace web
