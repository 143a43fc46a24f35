/*
 * Checks the private state tree, the store of client records, the trust rules for configuration
 * files and provider directories, and the JSON text of records and route states. The Init tests
 * build a Manager of their own on a temporary root, while the Store tests share the fixture's
 * manager, plant files straight in its tunnels directory and read them back through tunnels().
 * Refusals are compared as text through errorOf, so the exact code or system message is part of
 * the contract. Cases that need a foreign owner depend on chown and therefore run under uid 0
 * alone.
 */
#include "vpn/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "vpn/files.h"
#include "vpn/fixture_test.h"
#include "vpn/trust.h"
#include "vpn/tunnel/routes.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using testing::exists;
using testing::makeDir;
using testing::modeOf;

// An owner other than root for the ownership cases; the chown calls that use it are reached as
// root alone.
constexpr uid_t kNobody = 65534;

// A record that loads: schema 1 is accepted, while the cases with 0 and 2 are refused. The config
// has no peer, which does not matter here because loading leaves the text unparsed; a reconcile
// would refuse it.
Record clientRecord(const std::string& transport, const std::string& name) {
  Record r;
  r.schema = 1;
  r.name = name;
  r.transport = transport;
  r.method = "text";
  r.config = "[Interface]\n";
  r.created_at = r.updated_at = "2026-12-15T05:27:25.5Z";
  return r;
}

class Store : public testing::ManagerTest {
 protected:
  std::string tunnelsDir() { return tunnels().recordsDir(); }
  // Without a file name the record goes where the store looks for it, so wireguard and home give
  // wireguard--home.json. Passing a name lets a test make the file name and the record's own
  // fields disagree.
  void put(const Record& r, const std::string& file = "") {
    statefile::Write(tunnelsDir() + "/" + (file.empty() ? r.transport + "--" + r.name + ".json" : file), r);
  }
};

TEST(Init, FreshTreeThenUnchangedOnSecondRun) {
  testsupport::TempDir tmp;
  Manager m;
  m.settingsForTest().stateRoot = tmp.path().string() + "/vpn";
  m.Init();
  // The empty suffix stands for the root itself, so its mode is checked along with its five
  // subdirectories.
  for (const char* d : {"", "/tunnels", "/routes", "/servers", "/server-secrets", "/client-providers"}) {
    EXPECT_EQ(modeOf(m.settingsForTest().stateRoot + d), 0700u) << d;
  }
  // The second run meets directories that already exist, so what the first run made has to pass
  // the same checks that refuse a wrongly set up tree.
  EXPECT_NO_THROW(m.Init());
}

// Pins the order of the work: tunnels and routes come before servers and are made, server-secrets
// comes after it and is not. A refusal therefore leaves a partly built tree behind, without any
// rollback.
TEST(Init, RefusesAnUntrustedDirectoryAfterTheOnesBefore) {
  testsupport::TempDir tmp;
  Manager m;
  m.settingsForTest().stateRoot = tmp.path().string() + "/vpn";
  makeDir(m.settingsForTest().stateRoot);
  makeDir(m.settingsForTest().stateRoot + "/servers", 0755);
  EXPECT_EQ(errorOf([&] { m.Init(); }), "VPN_STATE_UNTRUSTED");
  EXPECT_EQ(modeOf(m.settingsForTest().stateRoot + "/tunnels"), 0700u);
  EXPECT_EQ(modeOf(m.settingsForTest().stateRoot + "/routes"), 0700u);
  EXPECT_FALSE(exists(m.settingsForTest().stateRoot + "/server-secrets"));
  EXPECT_EQ(modeOf(m.settingsForTest().stateRoot + "/servers"), 0755u);  // refused, not repaired
}

TEST(Init, TrustRefusals) {
  struct Case {
    std::string what;
    // Receives the state root, which exists by then, and spoils one entry beneath it.
    std::function<void(const std::string& vpn)> plant;
  } cases[] = {
      {"tunnels is a symbolic link to a good directory",
       [](const std::string& vpn) {
         // The target would pass on its own, so the refusal has to come from the link itself: the
         // entry is judged without being followed.
         makeDir(vpn + "/elsewhere");
         ASSERT_EQ(::symlink((vpn + "/elsewhere").c_str(), (vpn + "/tunnels").c_str()), 0);
       }},
      {"routes is a regular file",
       [](const std::string& vpn) { testsupport::writeFile(vpn + "/routes", "", 0700); }},
      {"servers belongs to another user",
       [](const std::string& vpn) {
         makeDir(vpn + "/servers");
         // A failed ASSERT leaves the lambda, not the test, so Init would still run afterwards.
         ASSERT_EQ(::chown((vpn + "/servers").c_str(), kNobody, kNobody), 0);
       }},
      {"client-providers has mode 0750",
       [](const std::string& vpn) { makeDir(vpn + "/client-providers", 0750); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case is recognised by words in its description. Rewording that text would let the chown
    // run without root, where it fails.
    if (::geteuid() != 0 && c.what.find("another user") != std::string::npos) continue;
    testsupport::TempDir tmp;
    Manager m;
    m.settingsForTest().stateRoot = tmp.path().string() + "/vpn";
    makeDir(m.settingsForTest().stateRoot);
    c.plant(m.settingsForTest().stateRoot);
    EXPECT_EQ(errorOf([&] { m.Init(); }), "VPN_STATE_UNTRUSTED");
  }
}

TEST(Init, MissingStateDirectoryIsTheSystemError) {
  testsupport::TempDir tmp;
  Manager m;
  // The parent is missing as well, so the root cannot be created. The caller gets the not-exist
  // error with the path in it, not VPN_STATE_UNTRUSTED.
  m.settingsForTest().stateRoot = tmp.path().string() + "/missing/vpn";
  try {
    m.Init();
    // Without this line an Init that returned normally would skip the checks in the handler and
    // the test would pass.
    FAIL() << "Init succeeded";
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::isNotExist(e));
    EXPECT_THAT(e.text(), ::testing::HasSubstr(m.settingsForTest().stateRoot));
  }
}

TEST(Init, EmptyRootTouchesNothingAndSourcesUnderTheRootArePrivate) {
  Manager none;
  EXPECT_NO_THROW(none.Init());

  testsupport::TempDir tmp;
  Manager m;
  m.settingsForTest().stateRoot = tmp.path().string() + "/vpn";
  // One source lies outside the root and one beneath it. The mode is asserted for the one beneath,
  // which Init has to create in addition to the fixed subdirectories.
  m.settingsForTest().sources = {
      {"wireguard", "/etc/wireguard", "wg", "wg-quick", "wg-quick@"},
      {"pptp", m.settingsForTest().stateRoot + "/client-providers/pptp", "", "", "brenix-pptp-client@"}};
  m.Init();
  EXPECT_EQ(modeOf(m.settingsForTest().stateRoot + "/client-providers/pptp"), 0700u);
}

TEST_F(Store, LoadRecordByNormalisedKey) {
  put(clientRecord("wireguard", "home"));
  // Both halves of the key are trimmed and the transport is put in lower case before the path is
  // built, so this finds wireguard--home.json.
  Record r = tunnels().loadRecord(" WireGuard ", "home ");
  EXPECT_EQ(r.name, "home");
  EXPECT_EQ(r.transport, "wireguard");
  EXPECT_EQ(tunnels().recordPath("wireguard", "home"), tunnelsDir() + "/wireguard--home.json");
}

TEST_F(Store, LoadRecordRefusals) {
  Record office = clientRecord("wireguard", "office");
  // The file name says home and the record says office, so the lookup succeeds but the content
  // contradicts the key.
  put(office, "wireguard--home.json");
  Record wrongSchema = clientRecord("wireguard", "old");
  wrongSchema.schema = 2;
  put(wrongSchema);
  // A client record placed where a traversing key would lead.
  statefile::Write(servers().serverRecordsDir() + "/wireguard--x.json",
                   clientRecord("../servers/wireguard", "x"));

  // The codes tell three stages apart: a malformed name is VPN_INVALID_NAME, an unknown transport
  // or absent file is VPN_TUNNEL_NOT_FOUND, and a file whose content does not fit is
  // VPN_STATE_INVALID. The long name has 16 characters, one more than a Linux interface name can
  // hold. The name -x gets past the name rule and is merely absent. For the traversing transport a
  // matching record does exist at the joined path, so its not-found result shows that the key is
  // refused before that file counts.
  struct Case {
    std::string transport, name, want;
  } cases[] = {
      {"wireguard", "home", "VPN_STATE_INVALID"},
      {"wireguard", "old", "VPN_STATE_INVALID"},
      {"wireguard", "-x", "VPN_TUNNEL_NOT_FOUND"},
      {"wireguard", "a b", "VPN_INVALID_NAME"},
      {"wireguard", "", "VPN_INVALID_NAME"},
      {"wireguard", "abcdefghijklmnop", "VPN_INVALID_NAME"},
      {"wireguard", "missing", "VPN_TUNNEL_NOT_FOUND"},
      {"../servers/wireguard", "x", "VPN_TUNNEL_NOT_FOUND"},
      {"ikev2", "x", "VPN_TUNNEL_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { tunnels().loadRecord(c.transport, c.name); }), c.want)
        << c.transport << "/" << c.name;
  }
}

// The records are written in an order unlike the expected one, so the result cannot come from the
// order of creation.
TEST_F(Store, RecordsListsJsonFilesSortedByTransportThenName) {
  put(clientRecord("wireguard", "a"));
  put(clientRecord("openvpn", "b"));
  // This name contains .json but does not end in it, so the credentials file beside a record is
  // not taken for one.
  testsupport::writeFile(tunnelsDir() + "/openvpn--b.json.auth", "u\np\n", 0600);
  // The content is broken JSON, which would fail the whole list if this leftover were read.
  testsupport::writeFile(tunnelsDir() + "/.brenix-write-123", "{", 0600);
  // The suffix alone is not enough: a directory with a matching name is passed over.
  makeDir(tunnelsDir() + "/c.json");
  put(clientRecord("amneziawg", "z"));
  std::vector<std::string> keys;
  for (const auto& r : tunnels().records()) keys.push_back(r.transport + "/" + r.name);
  EXPECT_THAT(keys, ElementsAre("amneziawg/z", "openvpn/b", "wireguard/a"));
}

TEST_F(Store, EmptyStoreAndMissingDirectory) {
  EXPECT_TRUE(tunnels().records().empty());
  // The directory is still empty, which rmdir requires. From here on the listing has to report an
  // error, because an empty result would hide the lost store.
  ASSERT_EQ(::rmdir(tunnelsDir().c_str()), 0);
  try {
    tunnels().records();
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::isNotExist(e));
  }
}

TEST_F(Store, OneBadRecordFailsTheWholeList) {
  struct Case {
    std::string what;
    std::function<void()> plant;
    // Left empty when some error is required but its wording is not fixed, as for the text that is
    // not JSON.
    std::string want;
  } cases[] = {
      {"name field differs from the file name",
       [&] { put(clientRecord("wireguard", "office"), "wireguard--home.json"); }, "VPN_STATE_INVALID"},
      {"wrong schema",
       [&] {
         // The file name is right here, so the schema is the one thing wrong with the record.
         auto r = clientRecord("wireguard", "s");
         r.schema = 0;
         put(r);
       },
       "VPN_STATE_INVALID"},
      {"transport outside the client transports", [&] { put(clientRecord("evil", "x")); },
       "VPN_STATE_INVALID"},
      {"name outside the name rule", [&] { put(clientRecord("wireguard", "a b")); }, "VPN_STATE_INVALID"},
      {"mode 0644",
       [&] {
         put(clientRecord("wireguard", "open"));
         ASSERT_EQ(::chmod((tunnelsDir() + "/wireguard--open.json").c_str(), 0644), 0);
       },
       "untrusted state file"},
      {"not JSON", [&] { testsupport::writeFile(tunnelsDir() + "/wireguard--j.json", "{", 0600); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good record lies beside the bad one, so a listing that skipped what it could not accept
    // would return normally and fail the case.
    put(clientRecord("wireguard", "good"));
    c.plant();
    std::string err = errorOf([&] { tunnels().records(); });
    if (c.want.empty()) {
      EXPECT_NE(err, "");
    } else {
      EXPECT_EQ(err, c.want);
    }
    // Removes the good record and the planted one, since a leftover would make the next case fail
    // for the wrong reason.
    for (const auto& e : listDir(tunnelsDir())) ::unlink((tunnelsDir() + "/" + e.name).c_str());
  }
}

// The trust rules of the record store, as root: every refusal of a stored
// record or of the store's directory.
TEST_F(Store, TrustRefusalsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string file = tunnelsDir() + "/wireguard--home.json";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"another owner", [&] { ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0); },
       "untrusted state file"},
      {"mode 0640", [&] { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); }, "untrusted state file"},
      {"a second hard link", [&] { ASSERT_EQ(::link(file.c_str(), (root + "/hardlink").c_str()), 0); },
       "untrusted state file"},
      {"a symbolic link to a good record",
       [&] {
         // The target holds a matching record in a private file, so nothing but the link can cause
         // the refusal. The expected text is that of a failed open, not of a rule judged
         // afterwards.
         statefile::Write(root + "/state/elsewhere.json", clientRecord("wireguard", "home"));
         ASSERT_EQ(::unlink(file.c_str()), 0);
         ASSERT_EQ(::symlink((root + "/state/elsewhere.json").c_str(), file.c_str()), 0);
       },
       "open " + file + ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written afresh for each case because the previous one changed the file and then removed it.
    put(clientRecord("wireguard", "home"));
    c.plant();
    EXPECT_EQ(errorOf([&] { tunnels().loadRecord("wireguard", "home"); }), c.want);
    // The single load and the listing have to refuse alike, so a record cannot be hidden from one
    // and accepted by the other.
    EXPECT_EQ(errorOf([&] { tunnels().records(); }), c.want);
    ::unlink(file.c_str());
    ::unlink((root + "/hardlink").c_str());
  }

  // A symbolic link in place of the tunnels directory is refused by Init
  // and never listed through.
  const std::string real = root + "/state/real-tunnels";
  // A directory that holds a valid record: if the link to it were followed, the listing would
  // return that record.
  makeDir(real);
  statefile::Write(real + "/wireguard--x.json", clientRecord("wireguard", "x"));
  // Works because the loop above removed its files, so the directory is empty again.
  ASSERT_EQ(::rmdir(tunnelsDir().c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), tunnelsDir().c_str()), 0);
  EXPECT_EQ(errorOf([&] { m.Init(); }), "VPN_STATE_UNTRUSTED");
  // Linux answers ENOTDIR, not ELOOP, when a final symbolic link is opened with both O_DIRECTORY
  // and O_NOFOLLOW, hence a wording unlike that for a linked record file.
  EXPECT_EQ(errorOf([&] { tunnels().records(); }), "open " + tunnelsDir() + ": Not a directory");
}

TEST(TrustedConfig, FileRules) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  auto file = [&](const std::string& name, std::string_view content, mode_t mode) {
    return tmp.write(name, content, mode).string();
  };
  EXPECT_EQ(trustedConfig(file("ok", "key\n", 0600)), "key\n");
  // Reading by others is allowed, since the mask looks at write bits alone: 0644 & 0022 is 0.
  EXPECT_EQ(trustedConfig(file("readable", "x", 0644)), "x");
  // The limit is inclusive: 262144 bytes pass, and the case with 262145 bytes below is refused.
  EXPECT_EQ(trustedConfig(file("limit", std::string(kTrustedConfigLimit, 'a'), 0600)).size(),
            kTrustedConfigLimit);

  // One write bit is enough: 0660 & 0022 leaves 0020, and 0602 in the next case leaves 0002.
  EXPECT_EQ(errorOf([&] { trustedConfig(file("group-writable", "x", 0660)); }), "UNTRUSTED_VPN_CONFIG");
  EXPECT_EQ(errorOf([&] { trustedConfig(file("other-writable", "x", 0602)); }), "UNTRUSTED_VPN_CONFIG");
  EXPECT_EQ(errorOf([&] { trustedConfig(file("big", std::string(kTrustedConfigLimit + 1, 'a'), 0600)); }),
            "UNTRUSTED_VPN_CONFIG");
  EXPECT_EQ(errorOf([&] { trustedConfig(dir); }), "UNTRUSTED_VPN_CONFIG");

  auto linked = file("linked", "x", 0600);
  // The link count becomes 2, so the file is refused even under its first name, with owner and
  // mode unchanged.
  ASSERT_EQ(::link(linked.c_str(), (dir + "/linked2").c_str()), 0);
  EXPECT_EQ(errorOf([&] { trustedConfig(linked); }), "UNTRUSTED_VPN_CONFIG");

  ASSERT_EQ(::symlink((dir + "/ok").c_str(), (dir + "/symlink").c_str()), 0);
  // The open itself fails on the link, so the system's error comes back here and not the code used
  // for broken rules.
  EXPECT_EQ(errorOf([&] { trustedConfig(dir + "/symlink"); }),
            "open " + dir + "/symlink: Too many levels of symbolic links");

  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test. Getting
  // a refusal shows that the open does not wait.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { trustedConfig(dir + "/fifo"); }), "UNTRUSTED_VPN_CONFIG");

  try {
    trustedConfig(dir + "/missing");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::isNotExist(e));
  }

  if (::geteuid() == 0) {
    auto foreign = file("foreign", "x", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(errorOf([&] { trustedConfig(foreign); }), "UNTRUSTED_VPN_CONFIG");
  }
}

TEST(EnsureProviderDir, DirectoryRules) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  // Group and others may read and enter a provider directory, unlike the state tree, where Init
  // insists on 0700.
  makeDir(dir + "/open", 0755);
  makeDir(dir + "/private", 0700);
  // 0775 & 0022 leaves 0020, and 0757 on the next line leaves 0002; either bit alone is refused.
  makeDir(dir + "/group", 0775);
  makeDir(dir + "/other", 0757);
  // Points at a directory that is accepted under its own name, so the link is what gets refused.
  ASSERT_EQ(::symlink((dir + "/private").c_str(), (dir + "/link").c_str()), 0);
  testsupport::writeFile(dir + "/file", "", 0700);
  EXPECT_NO_THROW(ensureProviderDir(dir + "/open"));
  EXPECT_NO_THROW(ensureProviderDir(dir + "/private"));
  for (const char* bad : {"/group", "/other", "/link", "/file"}) {
    EXPECT_EQ(errorOf([&] { ensureProviderDir(dir + bad); }), "VPN_PROVIDER_DIR_UNTRUSTED") << bad;
  }
  try {
    ensureProviderDir(dir + "/missing");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::isNotExist(e));
  }
  // The check must not create what it looks for, in contrast to Init.
  EXPECT_FALSE(exists(dir + "/missing"));
  if (::geteuid() == 0) {
    makeDir(dir + "/foreign", 0755);
    ASSERT_EQ(::chown((dir + "/foreign").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(errorOf([&] { ensureProviderDir(dir + "/foreign"); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  }
}

TEST_F(Store, RecordAndRouteStateFormats) {
  Record r = clientRecord("wireguard", "home");
  // The exact text is compared, so field order counts. The credentials and the last error are left
  // out while empty, and the false flags are still written.
  EXPECT_EQ(common::json::encode(r),
            R"({"schema":1,"name":"home","transport":"wireguard","method":"text","config":"[Interface]\n",)"
            R"("enabled":false,"created_at":"2026-12-15T05:27:25.5Z","updated_at":"2026-12-15T05:27:25.5Z",)"
            R"("route_all_traffic":false})");
  r.auth_username = "u";
  r.auth_password = "p";
  r.last_error = "VPN_LIFECYCLE_FAILED";
  r.last_error_at = "2026-12-15T05:27:25Z";
  EXPECT_THAT(
      common::json::encode(r),
      ::testing::EndsWith(R"("route_all_traffic":false,"auth_username":"u","auth_password":"p",)"
                          R"("last_error":"VPN_LIFECYCLE_FAILED","last_error_at":"2026-12-15T05:27:25Z"})"));

  RouteState s;
  s.schema = 1;
  s.name = "home";
  s.transport = "wireguard";
  // The third value, the gateway, is empty and disappears from the JSON. The empty prefixes list
  // is left out too, whereas unset default_families is written as null.
  s.endpoint = {"-4", "198.51.100.7/32", "", "eth0"};
  EXPECT_EQ(
      common::json::encode(s),
      R"({"schema":1,"name":"home","transport":"wireguard",)"
      R"("endpoint":{"family":"-4","prefix":"198.51.100.7/32","device":"eth0"},"default_families":null})");
  s.endpoint.gateway = "192.0.2.1";
  s.prefixes = {{"-4", "10.1.2.0/24"}};
  s.default_families = std::vector<std::string>{"-4", "-6"};
  EXPECT_EQ(common::json::encode(s),
            R"({"schema":1,"name":"home","transport":"wireguard",)"
            R"("endpoint":{"family":"-4","prefix":"198.51.100.7/32","gateway":"192.0.2.1","device":"eth0"},)"
            R"("prefixes":[{"family":"-4","prefix":"10.1.2.0/24"}],"default_families":["-4","-6"]})");
  // A record and its route state share a file name and differ in the directory alone.
  EXPECT_EQ(tunnels().routePath(r), tunnels().routesDir() + "/wireguard--home.json");

  // The reverse direction: null reads back as no value, and a field absent from the text keeps its
  // default.
  RouteState back;
  common::json::decodeState(common::json::parseFirst(R"({"schema":1,"default_families":null})"), back);
  EXPECT_FALSE(back.default_families.has_value());
  EXPECT_TRUE(back.prefixes.empty());
}

}  // namespace
}  // namespace vpn
