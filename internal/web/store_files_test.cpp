// The state files for real: as root, and as the unprivileged service
// account the web server runs under (the case re-runs itself via setpriv).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ns.h"
#include "web/store_fixture_test.h"

namespace web {
namespace {

using testing::errorOf;

class StateFiles : public testing::StoreFixture {};

TEST_F(StateFiles, UntrustedFilesAreRefused) {
  // Written by the Store itself, read back by a fresh one.
  open();
  // The change goes through the Store so that its own code writes accounts.json; as the first
  // change it gives the revision 1 read back below.
  store->ChangeAccount(adminToken(),
                       {"create", 0, "bob", "Pass-word1", {{"servers.read"}, {"all", std::nullopt}}, false});
  open();
  EXPECT_EQ(store->Accounts(adminToken()).revision, 1u);

  struct Case {
    const char* what;
    std::string file;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string code;
    bool rootOnly = false;
  };
  // Each row spoils one good file in one way and leaves its content alone, so a refusal can only
  // come from how the file sits on disk. Giving a file away needs root, so the owner row is
  // skipped in the unprivileged run.
  const Case cases[] = {
      {"admin mode 0644", "admin.json", [](const auto& p) { ::chmod(p.c_str(), 0644); },
       statefile::kUntrustedFile},
      {"accounts mode 0400", "accounts.json", [](const auto& p) { ::chmod(p.c_str(), 0400); },
       statefile::kUntrustedFile},
      {"admin with a second link", "admin.json",
       [this](const auto& p) { std::filesystem::create_hard_link(p, tmp.path() / "second"); },
       statefile::kUntrustedFile},
      {"accounts as a symbolic link", "accounts.json",
       [this](const auto& p) {
         // The link leads to the intact file; the expected text is that of ELOOP, which an open
         // that won't follow a final link reports.
         std::filesystem::rename(p, tmp.path() / "real.json");
         std::filesystem::create_symlink(tmp.path() / "real.json", p);
       },
       "open " + (state / "accounts.json").string() + ": Too many levels of symbolic links"},
      {"admin of another owner", "admin.json",
       [](const auto& p) { ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0); }, statefile::kUntrustedFile,
       true},
  };
  for (const auto& c : cases) {
    if (c.rootOnly && ::geteuid() != 0) continue;
    const std::filesystem::path p = state / c.file;
    // Read before the damage, since spoiling may move the file or change its owner.
    const std::string saved = testsupport::readFile(p);
    c.spoil(p);
    EXPECT_EQ(errorOf([&] { open(); }), c.code) << c.what;
    std::filesystem::remove(p);
    // Just one row makes this link; for the others remove finds nothing and returns false.
    std::filesystem::remove(tmp.path() / "second");
    statefile::Bytes(p, saved, 0600);
    EXPECT_NO_THROW(open()) << c.what;
  }
}

TEST(StateFilesAsServiceUser, SameChecksAndSetupWithoutRoot) {
  // The child has another user id, and its filter StateFiles.* needs a dot right after the name,
  // so this suite is not matched and cannot start itself again.
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged";
  testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  const passwd* pw = ::getpwnam("zund-vpn");
  ASSERT_NE(pw, nullptr);
  // mkdtemp fills in the X characters in place, so the array must be writable. The directory
  // belongs to root with mode 0700 until the chown below.
  char tmpl[] = "/tmp/zund-web-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  // Resolved here, because within the child /proc/self/exe would name env.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto result = testsupport::run(
      {"setpriv", "--reuid=zund-vpn", "--regid=zund-vpn", "--clear-groups", "env", "TMPDIR=" + dir, self,
       "--gtest_filter=StateFiles.*:Initialize.*:ResetInitialPassword.*"},
      // The cases key and certify several identities: a minute on a loaded
      // machine; bounded just below the test's own limit.
      std::chrono::seconds(110));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("[  PASSED  ]"));
  EXPECT_THAT(result.output, ::testing::Not(::testing::HasSubstr("[  FAILED  ]")));
}

}  // namespace
}  // namespace web
