/*
 * Checks the access rules mostly through tables: each row holds an input and the expected result,
 * and a loop runs the function under test over the rows. Record validation, the expansion of
 * capabilities and the final decision are tested in that order, so a failure in an early test can
 * explain failures in a later one, because Allows relies on the other two. The last test covers
 * the JSON form of a record. The tests share no state apart from a small builder of records.
 */
#include "runtimeapi/access.h"

#include <gtest/gtest.h>

namespace runtimeapi {
namespace {

using Strings = std::vector<std::string>;

// Leaving out ids gives a null server_ids, while Strings{} gives a list that is present but empty.
// The tables use both forms, because the two are different values although validAccess treats them
// alike.
Access access(Strings caps, std::string mode, std::optional<Strings> ids = std::nullopt) {
  return Access{std::move(caps), Scope{std::move(mode), std::move(ids)}};
}

TEST(ValidAccess, Cases) {
  // The two ids differ only in length, so the pair pins the limit: 64 characters are accepted and
  // 65 are not.
  std::string id64(64, 'a');
  std::string id65(65, 'a');
  struct Case {
    std::string name;
    Access access;
    bool want;
  };
  // Rejected rows mostly break one rule, so that the name points to the cause. An exception is
  // "twelve entries", which is over the limit of eleven and also repeats a name, so either check
  // would reject it. "policies.manage, selected" carries an empty list to show that the mode alone
  // is refused. "owned with empty ids" passes where "owned with ids" fails, since an empty list
  // names no server.
  const std::vector<Case> cases = {
      {"one capability, all", access({"servers.read"}, "all"), true},
      {"empty list", access({}, "all"), false},
      {"twelve entries", access(Strings(12, "servers.read"), "all"), false},
      {"every capability but admin, all",
       access({"servers.read", "servers.create", "servers.manage", "clients.read", "clients.manage",
               "clients.export", "uplinks.read", "uplinks.manage", "policies.read", "policies.manage"},
              "all"),
       true},
      {"unknown name", access({"servers.write"}, "all"), false},
      {"name in other case", access({"Servers.read"}, "all"), false},
      {"repeated name", access({"servers.read", "servers.read"}, "all"), false},
      {"admin alone, all", access({"admin.full"}, "all"), true},
      {"admin with another", access({"admin.full", "servers.read"}, "all"), false},
      {"admin, owned", access({"admin.full"}, "owned"), false},
      {"admin, selected", access({"admin.full"}, "selected", Strings{"wg0"}), false},
      {"uplinks.manage, owned", access({"uplinks.manage"}, "owned"), false},
      {"policies.manage, selected", access({"policies.manage"}, "selected", Strings{}), false},
      {"policies.manage, all", access({"policies.manage"}, "all"), true},
      {"uplinks.read, owned", access({"uplinks.read"}, "owned"), true},
      {"all with ids", access({"servers.read"}, "all", Strings{"wg0"}), false},
      {"owned with ids", access({"servers.read"}, "owned", Strings{"wg0"}), false},
      {"owned with empty ids", access({"servers.read"}, "owned", Strings{}), true},
      {"selected, no ids", access({"servers.read"}, "selected"), true},
      {"selected, empty ids", access({"servers.read"}, "selected", Strings{}), true},
      {"selected with servers.create", access({"servers.create"}, "selected", Strings{"wg0"}), false},
      {"unknown mode", access({"servers.read"}, "some"), false},
      {"empty mode", access({"servers.read"}, ""), false},
      {"mode in other case", access({"servers.read"}, "All"), false},
      {"id of 64", access({"servers.read"}, "selected", Strings{id64}), true},
      {"id of 65", access({"servers.read"}, "selected", Strings{id65}), false},
      {"id starting with dash", access({"servers.read"}, "selected", Strings{"-wg0"}), false},
      {"id with trailing newline", access({"servers.read"}, "selected", Strings{"wg0\n"}), false},
      {"id twice", access({"servers.read"}, "selected", Strings{"wg0", "wg0"}), false},
      {"two ids", access({"servers.read"}, "selected", Strings{"wg0", "wg1"}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validAccess(c.access), c.want) << c.name;
  }
}

TEST(CloneAccess, AppendsImpliedNamesOnceInOrder) {
  struct Case {
    Strings in, want;
  };
  // Order matters in these rows, as the vectors are compared element by element. For
  // clients.export followed by clients.manage, the first appends clients.read and servers.read;
  // the second then finds export, clients.read and servers.read present and adds only
  // policies.read. The empty list and admin.full come back unchanged, for neither leads to a row
  // of the table.
  const std::vector<Case> cases = {
      {{"clients.manage"},
       {"clients.manage", "clients.export", "clients.read", "servers.read", "policies.read"}},
      {{"clients.read", "clients.manage"},
       {"clients.read", "clients.manage", "clients.export", "servers.read", "policies.read"}},
      {{"clients.export"}, {"clients.export", "clients.read", "servers.read"}},
      {{"clients.export", "clients.manage"},
       {"clients.export", "clients.manage", "clients.read", "servers.read", "policies.read"}},
      {{"servers.manage"}, {"servers.manage"}},
      {{"admin.full"}, {"admin.full"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // cloneAccess does not validate, so the same scope can serve every row, even admin.full, which
    // validAccess would refuse with "selected". A filled server list also makes the scope
    // comparison below meaningful.
    Access in = access(c.in, "selected", Strings{"wg0"});
    Access out = cloneAccess(in);
    EXPECT_EQ(out.capabilities, c.want);
    EXPECT_EQ(out.scope, in.scope);
    EXPECT_EQ(in.capabilities, c.in) << "the argument is left as it was";
  }
  // A null list must stay null in the copy and not turn into an empty one.
  EXPECT_FALSE(cloneAccess(access({"servers.read"}, "all")).scope.server_ids.has_value());
}

TEST(Allows, Cases) {
  struct Case {
    std::string name;
    Access access;
    // The four strings stand in the order of the parameters of Allows. All have the same type, so
    // a swapped pair in a row would still compile.
    std::string actor, capability, server, owner;
    bool want;
  };
  const Access admin = access({"admin.full"}, "all");
  // Some rows guard against a shortcut. "invalid record" contains the very capability asked for,
  // and admin.full too, yet is refused because the shape is tested first. "owned, empty owner" has
  // actor and owner equal, both empty, and must still fail. "selected, not listed" makes the actor
  // the owner, which counts for nothing in that mode. With no server given, "owned" permits
  // servers.create but not uplinks.read.
  const std::vector<Case> cases = {
      {"admin any server", admin, "bob", "servers.manage", "wg0", "alice", true},
      {"admin without server", admin, "bob", "uplinks.manage", "", "", true},
      {"admin, unknown capability", admin, "bob", "servers.write", "", "", false},
      {"invalid record", access({"admin.full", "servers.read"}, "all"), "bob", "servers.read", "", "", false},
      {"empty list", access({}, "all"), "bob", "servers.read", "wg0", "bob", false},
      {"all, server", access({"servers.read"}, "all"), "bob", "servers.read", "wg0", "", true},
      {"all, no server", access({"servers.read"}, "all"), "bob", "servers.read", "", "", true},
      {"missing capability", access({"servers.read"}, "all"), "bob", "servers.manage", "wg0", "", false},
      {"manage does not imply read", access({"servers.manage"}, "all"), "bob", "servers.read", "wg0", "",
       false},
      {"owned, own server", access({"servers.read"}, "owned"), "bob", "servers.read", "wg0", "bob", true},
      {"owned, other owner", access({"servers.read"}, "owned"), "bob", "servers.read", "wg0", "alice", false},
      {"owned, owner differs in case", access({"servers.read"}, "owned"), "bob", "servers.read", "wg0", "Bob",
       false},
      {"owned, empty owner", access({"servers.read"}, "owned"), "", "servers.read", "wg0", "", false},
      {"owned, create without server", access({"servers.create"}, "owned"), "bob", "servers.create", "", "",
       true},
      {"owned, other capability without server", access({"uplinks.read"}, "owned"), "bob", "uplinks.read", "",
       "", false},
      {"selected, listed", access({"servers.read"}, "selected", Strings{"wg1", "wg0"}), "bob", "servers.read",
       "wg0", "", true},
      {"selected, not listed", access({"servers.read"}, "selected", Strings{"wg1"}), "bob", "servers.read",
       "wg0", "bob", false},
      {"selected, empty list", access({"servers.read"}, "selected", Strings{}), "bob", "servers.read", "wg0",
       "", false},
      {"selected, without server", access({"servers.read"}, "selected", Strings{"wg0"}), "bob",
       "servers.read", "", "", false},
      {"clients.manage implies export", access({"clients.manage"}, "all"), "bob", "clients.export", "wg0", "",
       true},
      {"clients.manage implies clients.read", access({"clients.manage"}, "all"), "bob", "clients.read", "wg0",
       "", true},
      {"clients.manage implies servers.read", access({"clients.manage"}, "all"), "bob", "servers.read", "wg0",
       "", true},
      {"clients.manage implies policies.read", access({"clients.manage"}, "all"), "bob", "policies.read", "",
       "", true},
      {"clients.export implies clients.read", access({"clients.export"}, "all"), "bob", "clients.read", "wg0",
       "", true},
      {"clients.export does not imply manage", access({"clients.export"}, "all"), "bob", "clients.manage",
       "wg0", "", false},
      {"clients.export does not imply policies.read", access({"clients.export"}, "all"), "bob",
       "policies.read", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.access.Allows(c.actor, c.capability, c.server, c.owner), c.want) << c.name;
  }
}

TEST(Access, JsonKeysAndNullServerIds) {
  Access a = access({"servers.read"}, "all");
  // The text is compared exactly, so key order and the explicit null for an absent server list are
  // part of what is tested.
  EXPECT_EQ(common::json::encode(a),
            R"({"capabilities":["servers.read"],"scope":{"mode":"all","server_ids":null}})");
  Access b;
  common::json::decodeStrict(
      R"({"capabilities":["clients.read"],"scope":{"mode":"selected","server_ids":["wg0"]}})", b);
  EXPECT_EQ(b, access({"clients.read"}, "selected", Strings{"wg0"}));
  // The scope holds a key, "extra", that Scope::visit does not name. b is not read again after
  // this, so nothing is asserted about its content once decoding has thrown.
  EXPECT_THROW(common::json::decodeStrict(R"({"capabilities":[],"scope":{"mode":"all","extra":1}})", b),
               common::Error);
}

}  // namespace
}  // namespace runtimeapi
