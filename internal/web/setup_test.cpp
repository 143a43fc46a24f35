#include "web/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ns.h"
#include "support/tempdir.h"
#include "web/store.h"
#include "web/store_fixture_test.h"

namespace web {
namespace {

using testing::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;

SetupOptions fixedHost(std::vector<std::string> addresses) {
  SetupOptions o;
  o.now = [] {
    return common::SysTime(std::chrono::sys_days(std::chrono::year(2028) / 2 / 29)) + std::chrono::hours(12);
  };
  o.interfaceAddresses = [addresses] { return addresses; };
  return o;
}

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::mustRun(argv);
}

mode_t modeOf(const std::filesystem::path& p, uid_t* owner = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (owner) *owner = st.st_uid;
  return st.st_mode & 07777;
}

TEST(Initialize, WritesTheIdentityAndAnAdministratorWhoMustChange) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() / "state";
  const std::string password =
      Initialize(dir, "admin",
                 fixedHost({"10.0.0.1/8", "127.0.0.1/8", "192.168.1.1/24", "169.254.3.3/16", "::1/128",
                            "fe80::1/64", "2001:db8::5/64", "garbage", "fd00::7/8"}));
  EXPECT_THAT(password, ::testing::MatchesRegex("[a-z]{6,1024}"));

  uid_t owner = 0;
  EXPECT_EQ(modeOf(dir, &owner), 0700u);
  EXPECT_EQ(owner, ::geteuid());
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"server.key", 0600}, {"server.crt", 0644}, {"admin.json", 0600}}) {
    EXPECT_EQ(modeOf(dir + "/" + name, &owner), mode) << name;
    EXPECT_EQ(owner, ::geteuid()) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);

  const std::string text = openssl({"x509", "-noout", "-text", "-in", dir + "/server.crt"});
  EXPECT_THAT(text, HasSubstr("Subject: CN = Brenix VPN Gateway\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = Brenix VPN Gateway\n"));
  EXPECT_THAT(text, HasSubstr("Not Before: Feb 29 11:00:00 2028 GMT"));
  EXPECT_THAT(text, HasSubstr("Not After : Mar  1 12:00:00 2029 GMT"));
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: id-ecPublicKey"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text,
              HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text,
              HasSubstr("DNS:localhost, IP Address:127.0.0.1, IP Address:10.0.0.1, IP Address:192.168.1.1, "
                        "IP Address:2001:DB8:0:0:0:0:0:5, IP Address:FD00:0:0:0:0:0:0:7\n"));
  EXPECT_THAT(text, Not(HasSubstr("Basic Constraints")));
  const std::string serial = openssl({"x509", "-noout", "-serial", "-in", dir + "/server.crt"});
  EXPECT_THAT(serial, Not(::testing::MatchesRegex("serial=0+\n")));

  // The key is the certificate's.
  EXPECT_THAT(testsupport::readFile(dir + "/server.key"),
              ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(openssl({"pkey", "-pubout", "-in", dir + "/server.key"}),
            openssl({"x509", "-noout", "-pubkey", "-in", dir + "/server.crt"}));

  // The administrator signs in with the printed password and must change it.
  auto store = Open(dir, tmp.path() / "audit");
  const SessionInfo info = store->SessionAccess(store->Login("admin", password, "127.0.0.1"));
  EXPECT_TRUE(info.must_change);
  EXPECT_TRUE(info.access.capabilities.empty());
}

TEST(Initialize, AnythingAtThePathIsLeftAlone) {
  testsupport::TempDir tmp;
  const auto file = tmp.write("file", "keep");
  const auto dir = tmp.path() / "dir";
  std::filesystem::create_directory(dir);
  tmp.write("dir/inner", "keep");
  const auto link = tmp.path() / "link";
  std::filesystem::create_symlink(tmp.path() / "nowhere", link);
  for (const auto& path : {file, dir, link}) {
    EXPECT_EQ(errorOf([&] { Initialize(path, "admin", fixedHost({})); }), kStateExists) << path;
  }
  EXPECT_EQ(testsupport::readFile(file), "keep");
  EXPECT_EQ(testsupport::readFile(dir / "inner"), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "nowhere"));
  EXPECT_THAT(errorOf([&] { Initialize(tmp.path() / "no" / "parent", "admin", fixedHost({})); }),
              ::testing::StartsWith("mkdir "));
}

TEST(Initialize, FailureLeavesNoDirectory) {
  testsupport::TempDir tmp;
  EXPECT_EQ(errorOf([&] { Initialize(tmp.path() / "state", "bad name", fixedHost({})); }),
            kInvalidCredential);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state"));
  SetupOptions broken = fixedHost({});
  broken.interfaceAddresses = []() -> std::vector<std::string> { throw common::Error("getifaddrs: boom"); };
  EXPECT_EQ(errorOf([&] { Initialize(tmp.path() / "state", "admin", broken); }), "getifaddrs: boom");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "state"));
}

TEST(Initialize, LoopbackAndLinkLocalOnlyAndTwoSetupsDrawApart) {
  testsupport::TempDir tmp;
  const std::string a = tmp.path() / "a", b = tmp.path() / "b";
  const auto host = fixedHost({"127.0.0.1/8", "::1/128", "fe80::1/64", "169.254.1.1/16"});
  const std::string pa = Initialize(a, "admin", host), pb = Initialize(b, "admin", host);
  EXPECT_NE(pa, pb);
  const std::string text = openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", a + "/server.crt"});
  EXPECT_THAT(text, HasSubstr("    DNS:localhost, IP Address:127.0.0.1\n"));
  EXPECT_NE(openssl({"x509", "-noout", "-serial", "-in", a + "/server.crt"}),
            openssl({"x509", "-noout", "-serial", "-in", b + "/server.crt"}));
  EXPECT_NE(testsupport::readFile(a + "/server.key"), testsupport::readFile(b + "/server.key"));
}

TEST(Initialize, RealInterfaceListing) {
  testsupport::TempDir tmp;
  Initialize(tmp.path() / "state", "admin");
  EXPECT_THAT(
      openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", tmp.path() / "state" / "server.crt"}),
      HasSubstr("DNS:localhost, IP Address:127.0.0.1"));
}

TEST(ResetInitialPassword, OnlyAdminJsonChanges) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() / "state";
  const std::string first = Initialize(dir, "admin", fixedHost({}));
  {
    auto store = Open(dir, tmp.path() / "audit");
    store->ChangePassword(store->Login("admin", first, "127.0.0.1"), first, "Changed-pass1", "127.0.0.1");
  }
  const std::string crt = testsupport::readFile(dir + "/server.crt");
  const std::string second = ResetInitialPassword(dir);
  EXPECT_EQ(testsupport::readFile(dir + "/server.crt"), crt);
  auto store = Open(dir, tmp.path() / "audit");
  EXPECT_EQ(errorOf([&] { store->Login("admin", "Changed-pass1", "127.0.0.1"); }), kInvalidLogin);
  EXPECT_TRUE(store->SessionAccess(store->Login("admin", second, "127.0.0.1")).must_change);

  const std::string other = tmp.path() / "other";
  Initialize(other, "root-admin", fixedHost({}));
  const std::string before = testsupport::readFile(other + "/admin.json");
  EXPECT_EQ(errorOf([&] { ResetInitialPassword(other); }), kInvalidState);
  EXPECT_EQ(testsupport::readFile(other + "/admin.json"), before);
  EXPECT_TRUE(
      common::isNotExist(common::Error(errorOf([&] { ResetInitialPassword(tmp.path() / "none"); }))) ||
      errorOf([&] { ResetInitialPassword(tmp.path() / "none"); }).find("No such file") != std::string::npos);
}

}  // namespace
}  // namespace web
