/*
 * Checks the files that writing an OpenVPN server leaves on disk: the configuration text,
 * revocations.json and crl.pem. Each test stores a record with a newly made key set through the
 * fixture, spoils or changes one thing, runs the write and compares the bytes, the file mode or
 * the error code. Taken together, the cases fix the order of a write: key set first, then
 * revocation state and list, then the provider directory, and the .conf file last. A failure
 * therefore leaves the .conf absent. Time comes from a settable clock, so the lifetime of the list
 * can be tested to the second.
 */
#include "vpn/server/server_openvpn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statefile/statefile.h"
#include "support/tempdir.h"
#include "vpn/fixture_test.h"
#include "vpn/server/pki.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using vpn::testing::errorOf;
using vpn::testing::exists;
using vpn::testing::fixedTime;
using vpn::testing::makeDir;
using vpn::testing::modeOf;

// Points the OpenVPN output directory below the test's own root, so conf() and the code under test
// agree on where the .conf file lies. The base SetUp runs first because `root` and `m` are used
// straight after it.
class OpenVPNServer : public vpn::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    makeDir(root + "/openvpn");
    m.settingsForTest().serverOpenVPNDir = root + "/openvpn";
  }

  // A valid input with no optional parts, so its configuration has no push lines. listen_port is
  // not set here, although fixedLines expects port 1194.
  static ServerInput ovpnInput(const std::string& name) {
    ServerInput in;
    in.name = name;
    in.transport = "openvpn";
    in.listen_address = "192.0.2.10";
    in.server_address = "10.8.0.1/24";
    in.client_network = "10.8.0.0/24";
    in.published_endpoint = "vpn.example.net:1194";
    return in;
  }

  // Record, secrets directory, empty client list and a key set made now.
  ServerRecord storeOpenVPN(const ServerInput& in) {
    // The key set goes to disk and also stays in `pki`, so a test can check a list against the
    // same authority or sign one with it. Neither revocations.json nor crl.pem is made here; the
    // first write has to create them.
    ServerRecord rec = storeServer(in);
    pki = generateOpenVPNPKI(fixedTime(), rec.input.name);
    const std::string dir = secrets(rec);
    statefile::Bytes(dir + "/ca.crt", pki.caCert, 0600);
    statefile::Bytes(dir + "/ca.key", pki.caKey, 0600);
    statefile::Bytes(dir + "/server.crt", pki.serverCert, 0600);
    statefile::Bytes(dir + "/server.key", pki.serverKey, 0600);
    return rec;
  }

  std::string secrets(const ServerRecord& rec) const {
    return servers().serverSecretPath(rec.input.transport, rec.input.name);
  }
  std::string conf(const ServerRecord& rec) const { return root + "/openvpn/" + rec.input.name + ".conf"; }
  std::string crl(const ServerRecord& rec) const { return secrets(rec) + "/crl.pem"; }
  std::string revocations(const ServerRecord& rec) const { return secrets(rec) + "/revocations.json"; }

  // Replaces the whole stored list rather than adding to it: revoking "1f" and "0" and then only
  // "1f" leaves one entry. All entries carry the same time, so tests differ by serial alone.
  void revoke(const ServerRecord& rec, const std::vector<std::string>& serials) {
    std::vector<ServerRevocationRecord> list;
    for (const auto& s : serials) list.push_back({s, "2026-12-15T05:27:25.5Z"});
    statefile::Write(revocations(rec), list);
  }

  OpenVpnPki pki;
};

// The expected text for ovpnInput("office"). Only the secrets directory and the server line vary;
// the device name, port and listen address are written in, so a test with another name or port
// cannot compare against it.
std::string fixedLines(const std::string& secrets, const std::string& serverLine) {
  return "port 1194\n"
         "local 192.0.2.10\n"
         "proto udp\n"
         "dev office\n"
         "dev-type tun\n"
         "topology subnet\n"
         "server " +
         serverLine +
         "\n"
         "ca " +
         secrets +
         "/ca.crt\n"
         "cert " +
         secrets +
         "/server.crt\n"
         "key " +
         secrets +
         "/server.key\n"
         "crl-verify " +
         secrets +
         "/crl.pem\n"
         "dh none\n"
         "tls-groups prime256v1\n"
         "verify-client-cert require\n"
         "remote-cert-tls client\n"
         "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
         "cipher AES-256-GCM\n"
         "auth SHA256\n"
         "keepalive 10 120\n"
         "persist-key\n"
         "persist-tun\n"
         "verb 3\n";
}

// Goes through the general writeServerProvider, where the other tests call the OpenVPN writer
// directly, so this one also covers the choice of writer by transport.
TEST_F(OpenVPNServer, MinimalConfigurationIsTheFixedLines) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  servers().writeServerProvider(rec);
  EXPECT_EQ(readFile(conf(rec)), fixedLines(secrets(rec), "10.8.0.0 255.255.255.0"));
  EXPECT_EQ(modeOf(conf(rec)), 0600u);
}

// The order is DNS, then routes, then the gateway redirect, all after the fixed lines, whatever
// order the input was filled in.
TEST_F(OpenVPNServer, PushLinesFollowInOrder) {
  auto in = ovpnInput("office");
  in.server_address = "10.8.0.5/24";
  in.client_network = "10.8.0.5/24";  // host bits: the server line takes the network
  // The leading blank of the second entry must be gone in the pushed line, and an IPv6 resolver
  // uses the same DNS option as an IPv4 one.
  in.dns = {"1.1.1.1", " 2606:4700::1111"};
  in.access_destinations = {"192.168.10.7/24", "172.16.0.0/12"};
  in.internet_access = true;
  auto rec = storeOpenVPN(in);
  servers().writeOpenVPNServerProvider(rec);
  EXPECT_EQ(readFile(conf(rec)), fixedLines(secrets(rec), "10.8.0.0 255.255.255.0") +
                                     "push \"dhcp-option DNS 1.1.1.1\"\n"
                                     "push \"dhcp-option DNS 2606:4700::1111\"\n"
                                     "push \"route 192.168.10.0 255.255.255.0\"\n"
                                     "push \"route 172.16.0.0 255.240.0.0\"\n"
                                     "push \"redirect-gateway def1 bypass-dhcp\"\n");
}

TEST_F(OpenVPNServer, FirstWriteMakesEmptyRevocationsAndList) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  // Without this check the test could pass on a file that the fixture had made.
  ASSERT_FALSE(exists(revocations(rec)));
  servers().writeOpenVPNServerProvider(rec);
  EXPECT_EQ(readFile(revocations(rec)), "[]");
  EXPECT_EQ(modeOf(revocations(rec)), 0600u);
  EXPECT_EQ(modeOf(crl(rec)), 0600u);
  const std::string list = readFile(crl(rec));
  EXPECT_TRUE(openVPNCRLMatches(list, pki.caCert, {}, fixedTime()));

  // Unchanged on the next write; renewed when a revocation comes in.
  m.settingsForTest().now = [] { return fixedTime() + 1h; };
  // The clock is an hour further on, so a list made again would carry other times and differ in
  // its bytes. Equality shows that the stored one was kept.
  servers().writeOpenVPNServerProvider(rec);
  EXPECT_EQ(readFile(crl(rec)), list);
  // "0A1b" is matched below as "a1b": neither the case of the digits nor a leading zero may make a
  // serial differ.
  revoke(rec, {"0A1b", "ff"});
  servers().writeOpenVPNServerProvider(rec);
  const std::string renewed = readFile(crl(rec));
  EXPECT_NE(renewed, list);
  EXPECT_TRUE(openVPNCRLMatches(renewed, pki.caCert, {"a1b", "ff"}, fixedTime() + 1h));
}

TEST_F(OpenVPNServer, StaleOrForeignListsAreReplaced) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  // The revocation state stays the same for all cases, so only the stored list and the clock
  // decide whether the list is kept.
  revoke(rec, {"1f"});
  // This authority signs a list with the right serial, which leaves the signature as the only
  // reason to refuse it.
  const auto other = generateOpenVPNPKI(fixedTime(), "other");
  const std::string good = createOpenVPNCRL(fixedTime(), {"1f"}, pki);
  struct Case {
    const char* what;
    std::string stored;
    common::SysTime now;
    bool kept;
  };
  // List times hold whole seconds, so the half second of fixedTime() is dropped before the 365
  // days are added.
  const auto nextUpdate = fixedTime() - 500ms + 24h * 365;  // 2027-12-15T05:27:25Z
  // A list is kept only with more than 24 hours left: 24 hours and one second passes, exactly 24
  // hours does not. The last case adds 1048576 line breaks to a good list, so its size alone must
  // cause the replacement.
  std::vector<Case> cases = {
      {"current", good, fixedTime(), true},
      {"signed by another authority", createOpenVPNCRL(fixedTime(), {"1f"}, other), fixedTime(), false},
      {"damaged", good.substr(0, good.size() / 2), fixedTime(), false},
      {"other serials", createOpenVPNCRL(fixedTime(), {"2f"}, pki), fixedTime(), false},
      {"a day and a second left", good, nextUpdate - 24h - 1s, true},
      {"exactly a day left", good, nextUpdate - 24h, false},
      {"less than a day left", good, nextUpdate - 1h, false},
      {"current but padded past the size bound", good + std::string(1 << 20, '\n'), fixedTime(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Storing the list anew each time keeps a case independent of what the one before it wrote.
    statefile::Bytes(crl(rec), c.stored, 0600);
    m.settingsForTest().now = [t = c.now] { return t; };
    servers().writeOpenVPNServerProvider(rec);
    const std::string now = readFile(crl(rec));
    // Checks both directions: a list that should be kept must have identical bytes, and one that
    // should go must differ.
    EXPECT_EQ(now == c.stored, c.kept);
    // Kept or replaced, the list on disk must be valid at that case's time.
    EXPECT_TRUE(openVPNCRLMatches(now, pki.caCert, {"1f"}, c.now));
  }
}

TEST_F(OpenVPNServer, UntrustedKeySetFilesWriteNothing) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  const std::string key = secrets(rec) + "/server.key";
  struct Case {
    const char* what;
    // A failed ASSERT inside such a function returns from that function only, so the loop still
    // goes on to the checks.
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  std::vector<Case> cases = {
      {"second hard link", [&] { ASSERT_EQ(::link(key.c_str(), (root + "/link").c_str()), 0); },
       [&] { ::unlink((root + "/link").c_str()); }},
      {"writable by group", [&] { ::chmod(key.c_str(), 0620); }, [&] { ::chmod(key.c_str(), 0600); }},
      {"missing", [&] { ::rename(key.c_str(), (root + "/moved").c_str()); },
       [&] { ::rename((root + "/moved").c_str(), key.c_str()); }},
      {"symbolic link",
       [&] {
         ::rename(key.c_str(), (root + "/moved").c_str());
         // The link leads to the genuine key with its proper mode, so the refusal can only come
         // from the file being a link.
         ASSERT_EQ(::symlink((root + "/moved").c_str(), key.c_str()), 0);
       },
       [&] {
         ::unlink(key.c_str());
         ::rename((root + "/moved").c_str(), key.c_str());
       }},
  };
  // Giving a file to another user needs root, so this case is added only when the test runs as
  // root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [&] { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); },
                     [&] { ::chown(key.c_str(), 0, 0); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    // The key set is checked before anything is written, so even the empty revocations.json must
    // not appear.
    EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(rec); }), "VPN_SERVER_PKI_INVALID");
    EXPECT_FALSE(exists(revocations(rec)));
    EXPECT_FALSE(exists(crl(rec)));
    EXPECT_FALSE(exists(conf(rec)));
    c.mend();
  }
  // With the last fault mended the same record writes normally, which shows that the refusals came
  // from the spoiled file and not from the setup.
  servers().writeOpenVPNServerProvider(rec);
  EXPECT_TRUE(exists(conf(rec)));
}

// The foreign key is well formed and has the right mode, but it does not belong to the stored
// server.crt. Loading and writing must both notice.
TEST_F(OpenVPNServer, KeySetOfAnotherServerIsRefused) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  const auto other = generateOpenVPNPKI(fixedTime(), "other");
  statefile::Bytes(secrets(rec) + "/server.key", other.serverKey, 0600);
  EXPECT_EQ(errorOf([&] { servers().loadOpenVPNServerPKI(rec); }), "VPN_SERVER_PKI_INVALID");
  EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(rec); }), "VPN_SERVER_PKI_INVALID");
}

// The directory is looked at only after the revocation state and list are stored, so both exist
// and are valid although the write fails. A missing directory surfaces as the system's message, a
// world-writable one as a code.
TEST_F(OpenVPNServer, MissingServerDirectoryFailsAfterTheList) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  m.settingsForTest().serverOpenVPNDir = root + "/absent";
  auto err = errorOf([&] { servers().writeOpenVPNServerProvider(rec); });
  EXPECT_THAT(err, ::testing::HasSubstr("No such file or directory"));
  EXPECT_EQ(readFile(revocations(rec)), "[]");
  EXPECT_TRUE(openVPNCRLMatches(readFile(crl(rec)), pki.caCert, {}, fixedTime()));

  makeDir(root + "/shared", 0777);
  m.settingsForTest().serverOpenVPNDir = root + "/shared";
  EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(rec); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  EXPECT_FALSE(exists(root + "/shared/office.conf"));
}

TEST_F(OpenVPNServer, BadRevocationStateIsRefused) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  revoke(rec, {"1f"});
  ::chmod(revocations(rec).c_str(), 0644);
  // Refused for its mode alone: the content is the valid one just stored.
  EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(rec); }), "VPN_STATE_INVALID");
  ::chmod(revocations(rec).c_str(), 0600);
  // One bad serial spoils the whole list: "1f" is valid, but "0" beside it makes the write fail.
  revoke(rec, {"1f", "0"});
  EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(rec); }), "VPN_STATE_INVALID");
  EXPECT_FALSE(exists(conf(rec)));
  // Restores a valid state, so that the directory made next is the only fault left.
  revoke(rec, {"1f"});
  makeDir(crl(rec));  // a directory where the list belongs
  EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(rec); }), "VPN_STATE_INVALID");
}

TEST_F(OpenVPNServer, StoredTextsNeverReachTheFileRaw) {
  auto rec = storeOpenVPN(ovpnInput("office"));
  struct Case {
    const char* what;
    std::function<void(ServerInput&)> spoil;
  };
  // Each value would change the meaning of the file if copied as it stands: a line break starts a
  // new directive, and a quote ends the pushed string early. Port 70000 is above the limit of
  // 65535.
  std::vector<Case> cases = {
      {"listen address with a second line",
       [](auto& in) { in.listen_address = "192.0.2.10\nscript-security 3"; }},
      {"network with a second line", [](auto& in) { in.client_network = "10.8.0.0/24\nup /bin/sh"; }},
      {"DNS entry with a quote", [](auto& in) { in.dns = {"1.1.1.1\" \"x"}; }},
      {"destination that is no network", [](auto& in) { in.access_destinations = {"route-up"}; }},
      {"port out of range", [](auto& in) { in.listen_port = 70000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils a fresh copy, so faults do not add up. The name is unchanged, so conf(rec)
    // is still the path the write would use.
    ServerRecord bad = rec;
    c.spoil(bad.input);
    EXPECT_EQ(errorOf([&] { servers().writeOpenVPNServerProvider(bad); }), "VPN_STATE_INVALID");
    EXPECT_FALSE(exists(conf(rec)));
  }
}

}  // namespace
}  // namespace vpn
