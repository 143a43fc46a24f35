/*
 * Opens a Store over prepared state files and checks which content it accepts and with which error
 * text it refuses the rest. The table-driven cases write JSON into the fixture's state directory,
 * then open() builds a new Store from it and openError() turns the outcome into a string. The
 * fixture supplies a valid administrator beforehand, so a case can spoil one file at a time. The
 * last test keeps one Store open and tries its lock from the holding thread and from a second one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/store_fixture_test.h"

namespace web {
namespace {

using testing::errorOf;

class OpenStore : public testing::StoreFixture {
 protected:
  // Gives "" when the Store opens, which is what an empty code in the table below expects. When
  // opening throws, `store` keeps its former value.
  std::string openError() {
    return errorOf([&] { open(); });
  }
  // Mode 0600 keeps the file's permissions out of the result, so a case is judged by its JSON.
  void writeState(const std::string& name, const std::string& json) {
    statefile::Bytes(state / name, json, 0600);
  }
};

TEST_F(OpenStore, MissingFilesReadAsEmptyAndTheAuditDirectoryIsMade) {
  // None of these three levels exists yet, so opening has to make the parents as well. The path
  // must be set before open(), which passes it on.
  audit = tmp.path() / "var" / "log" / "audit";
  open();
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string admin = adminToken();
  EXPECT_EQ(store->Accounts(admin).revision, 0u);
  const policy::PolicyCatalog catalog = store->Policy(admin);
  EXPECT_EQ(catalog, policy::PolicyCatalog{});
  // Reading absent accounts gives revision 0 and must not create the file.
  EXPECT_FALSE(std::filesystem::exists(state / "accounts.json"));
}

TEST_F(OpenStore, MissingAdministratorIsTheSystemError) {
  // The fixture's constructor has already written this file.
  std::filesystem::remove(state / "admin.json");
  try {
    open();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(common::isNotExist(e)) << e.what();
  }
}

TEST_F(OpenStore, StateFilesAreChecked) {
  // Hex text: 32 digits are a 16-byte salt and 64 digits a 32-byte hash, the sizes fakeCredential
  // produces too.
  const std::string salt(32, 'a'), hash(64, 'b');
  const std::string cred =
      R"({"schema":1,"username":"bob","salt":")" + salt + R"(","hash":")" + hash + R"("})";
  const std::string access = R"({"capabilities":["servers.read"],"scope":{"mode":"all"}})";
  struct Case {
    const char* what;
    std::string file, json, code;  // code "" = opens
  };
  const Case cases[] = {
      {"admin schema", "admin.json",
       R"({"schema":2,"username":"admin","salt":")" + salt + R"(","hash":")" + hash + R"("})", kInvalidState},
      {"admin name", "admin.json",
       R"({"schema":1,"username":"a b","salt":")" + salt + R"(","hash":")" + hash + R"("})", kInvalidState},
      {"admin salt", "admin.json",
       R"({"schema":1,"username":"admin","salt":"abcd","hash":")" + hash + R"("})", kInvalidState},
      {"admin trailing data", "admin.json",
       R"({"schema":1,"username":"admin","salt":")" + salt + R"(","hash":")" + hash + R"("} {})",
       statefile::kTrailingData},
      {"accounts schema only", "accounts.json", R"({"schema":1})", ""},
      {"accounts null", "accounts.json", R"({"schema":1,"accounts":null})", kInvalidAccountState},
      {"accounts schema", "accounts.json", R"({"schema":3,"accounts":{}})", kInvalidAccountState},
      {"entry named admin", "accounts.json",
       R"({"schema":1,"accounts":{"admin":{"credential":)" +
           std::string(cred).replace(cred.find("bob"), 3, "admin") + R"(,"access":)" + access + "}}}",
       kInvalidAccountState},
      {"key differs from name", "accounts.json",
       R"({"schema":1,"accounts":{"carol":{"credential":)" + cred + R"(,"access":)" + access + "}}}",
       kInvalidAccountState},
      {"bad access", "accounts.json",
       R"({"schema":1,"accounts":{"bob":{"credential":)" + cred +
           R"(,"access":{"capabilities":[],"scope":{"mode":"all"}}}}})",
       kInvalidAccountState},
      {"good account", "accounts.json",
       R"({"schema":1,"revision":5,"accounts":{"bob":{"credential":)" + cred + R"(,"access":)" + access +
           "}}}",
       ""},
      {"deny servers left out", "deny.json",
       R"({"schema":1,"lists":{"global":{"domains":"","cidrs":"10.0.0.0/8"}}})", ""},
      {"deny servers null", "deny.json", R"({"schema":1,"lists":{"servers":null}})", kAclStateInvalid},
      {"deny schema", "deny.json", R"({"schema":2})", kAclStateInvalid},
      {"deny server key", "deny.json",
       R"({"schema":1,"lists":{"servers":{"bad key":{"domains":"","cidrs":""}}}})", kAclStateInvalid},
      {"deny bad line", "deny.json",
       R"({"schema":1,"lists":{"global":{"domains":"","cidrs":"10.0.0.0/8\n\nnope"}}})", "ACL_CIDR_LINE:3"},
      {"deny resolved", "deny.json",
       R"({"schema":1,"lists":{"resolved":{"a.example":{"addresses":{"::ffff:10.0.0.1":1}}}}})",
       "ACL_STATE_INVALID"},
      {"policy groups null", "policy.json", R"({"schema":1,"groups":null})", "INVALID_POLICY"},
      {"policy bad entries", "policy.json",
       R"({"schema":1,"groups":{"lan":{"id":"lan","name":"LAN","entries":"10.0.0.0/8\nx"}}})",
       "NETWORK_LINE:2"},
      {"policy good", "policy.json",
       R"({"schema":1,"revision":9,"groups":{"lan":{"id":"lan","name":"LAN","entries":"10.0.0.0/8"}}})", ""},
  };
  // Kept because the admin rows overwrite the file. After each row its file is removed and this
  // one written back, so the next row sees no other row's leftovers.
  const std::string goodAdmin = testsupport::readFile(state / "admin.json");
  for (const auto& c : cases) {
    writeState(c.file, c.json);
    EXPECT_EQ(openError(), c.code) << c.what;
    std::filesystem::remove(state / c.file);
    writeState("admin.json", goodAdmin);
  }
}

TEST_F(OpenStore, ReentryFromTheHoldingThreadFailsInsteadOfHanging) {
  open();
  auto lock = store->Locked();
  EXPECT_EQ(errorOf([&] { store->SessionAccess("x"); }), kStoreReentered);
  // Another thread waits for the lock and gets it once released.
  std::thread other([&] { EXPECT_EQ(errorOf([&] { store->SessionAccess("x"); }), kUnauthorized); });
  // Must come before join(): the other thread cannot finish while this one holds the lock. Its
  // kUnauthorized shows that it got past the lock, since "x" is no session token.
  lock.unlock();
  other.join();
}

}  // namespace
}  // namespace web
