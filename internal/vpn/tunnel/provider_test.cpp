/*
 * Pins down the exact text of the rewritten configurations, then the files and commands that come
 * of them. The first two tests compare strings only; the others go through tunnels() of the
 * fixture, which brings a root directory, settings a test may change and a fake command runner. A
 * command has to be expected on the runner before the call that issues it. The tests also rely on
 * sources[0] being the WireGuard row, so that a row pushed by a test is sources[1].
 */
#include "vpn/tunnel/provider.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/tunnel/tunnel_fixture_test.h"

namespace vpn {
namespace {

using testing::errorOf;
using testing::exists;
using ::testing::HasSubstr;
using testing::modeOf;
using ::testing::Not;
using testing::wgText;
using testsupport::FakeRunner;

// The interface name is fixed here, so a comparison against this tail has to pass "c1" as the
// name.
const char* kTail =
    "dev c1\n"
    "dev-type tun\n"
    "route-metric 250\n"
    "pull-filter ignore \"redirect-gateway\"\n";

TEST(OpenVPNProviderConfig, GatewayDirectivesReplaceTheProfilesOwn) {
  // Besides the dropped directives this holds the spellings a parser could miss: an indented line,
  // a leading "--", a CRLF ending, and a block opened as <CA> but closed as an indented </ca>. The
  // final "dev after" is dropped only if that closing tag was recognised.
  const std::string profile =
      "\n  client\n"
      "dev tun0\n"
      "--dev-type tap\n"
      "route-nopull\n"
      "redirect-gateway def1\n"
      "  route-metric 10\n"
      "pull-filter ignore \"redirect-gateway\"\n"
      "pull-filter ignore \"route \"\n"
      "auth-user-pass\r\n"
      "<connection>\n"
      "remote a.example 1194\n"
      "dev tun9\n"
      "</connection>\n"
      "<CA>\n"
      "dev inside-ca\n"
      "   </ca>  \n"
      "dev after\n\n";
  // The filter on "route " stays because only filters about redirect-gateway go. Lines inside
  // blocks come back unchanged, indentation included, while outside them the indent of "client"
  // and the blank lines vanish.
  EXPECT_EQ(openVPNProviderConfig("c1", profile, "/state/tunnels/openvpn--c1.json.auth"),
            "client\n"
            "pull-filter ignore \"route \"\n"
            "auth-user-pass /state/tunnels/openvpn--c1.json.auth\n"
            "<connection>\n"
            "remote a.example 1194\n"
            "dev tun9\n"
            "</connection>\n"
            "<CA>\n"
            "dev inside-ca\n"
            "   </ca>  \n" +
                std::string(kTail));
  // Without credentials the auth-user-pass line stays as it stands.
  EXPECT_THAT(openVPNProviderConfig("c1", "auth-user-pass\r\nclient", ""), HasSubstr("auth-user-pass\r\n"));
  // An unclosed block keeps everything after it; the tail is still there.
  EXPECT_EQ(openVPNProviderConfig("c1", "<key>\ndev x\n", ""), "<key>\ndev x\n" + std::string(kTail));
}

TEST(RouterSafeConfig, NothingTakesOverTheResolverOrDefaultRouteUnlessAllTraffic) {
  const std::string wg =
      "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\nDNS = 10.0.0.1\nTable = off\n\n"
      "[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\nEndpoint = a.example:1\n";
  EXPECT_EQ(routerSafeConfig("wireguard", wg, false),
            "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\nTable = off\n\n"
            "[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0\nEndpoint = a.example:1\n");
  // With all traffic routed the text must come back byte for byte.
  EXPECT_EQ(routerSafeConfig("amneziawgv3", wg, true), wg);

  // The dns key stays in the document with the value null; only its list is lost.
  const std::string ppp = "{\n  \"dns\": [\n    \"10.0.0.1\"\n  ],\n  \"endpoint\": \"a.example:1723\"\n}\n";
  EXPECT_EQ(routerSafeConfig("pptp", ppp, false),
            "{\n  \"dns\": null,\n  \"endpoint\": \"a.example:1723\"\n}\n");
  EXPECT_EQ(routerSafeConfig("l2tp", ppp, true), ppp);

  const std::string ovpn =
      "client\nroute 0.0.0.0 0.0.0.0 vpn_gateway\nroute 0.0.0.0 128.0.0.0\nroute 128.0.0.0 128.0.0.0\n"
      "route 10.0.0.0 255.0.0.0\nroute 192.0.2.1\nroute-ipv6 ::/0\nroute-ipv6 8000::/1\n"
      "route-ipv6 2001:db8::/32\n<connection>\nremote b 1\n</connection>\n";
  EXPECT_EQ(routerSafeConfig("openvpn", ovpn, false),
            "client\nroute 10.0.0.0 255.0.0.0\nroute 192.0.2.1\nroute-ipv6 2001:db8::/32\n"
            "<connection>\nremote b 1\n</connection>\n");
}

class Provider : public testing::TunnelTest {
 protected:
  // The record is only built in memory, not stored. Its auth-user-pass line names no file, so a
  // path found in the written profile was put there by writeProvider.
  Record openvpnRecord(const std::string& user, const std::string& password) {
    Record rec;
    rec.schema = 1;
    rec.name = "ov1";
    rec.transport = "openvpn";
    rec.config = "client\nremote vpn.example 1194\nauth-user-pass\n";
    rec.auth_username = user;
    rec.auth_password = password;
    return rec;
  }
  // Appends the row as sources[1]. The mode matters: a group-writable provider directory is
  // refused, as DirectoryTrust shows.
  void addOpenVPNRow() {
    testing::makeDir(root + "/openvpn", 0755);
    m.settingsForTest().sources.push_back({"openvpn", root + "/openvpn", "openvpn", "", "openvpn-client@"});
  }
  // Names starting with a dot are included, so a forgotten .preflight- directory would show up.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
};

TEST_F(Provider, WireGuardFileFromTheRecord) {
  Record rec = storeRecord("c1", wgText("a.example:1", "10.0.0.0/8", "10.60.0.2/32", "DNS = 10.0.0.1\n"));
  tunnels().writeProvider(rec);
  const std::string path = root + "/wireguard/c1.conf";
  EXPECT_EQ(modeOf(path), 0600u);
  std::string written = testsupport::readFile(path);
  EXPECT_THAT(written, Not(HasSubstr("DNS")));
  EXPECT_THAT(written, HasSubstr("Table = off"));

  // The second write replaces the first file, and the DNS line that was left out before is now
  // back.
  rec.route_all_traffic = true;
  tunnels().writeProvider(rec);
  EXPECT_EQ(testsupport::readFile(path), rec.config);

  // No row for the transport: nothing written, no error.
  Record other = rec;
  other.transport = "amneziawg";
  tunnels().writeProvider(other);
}

TEST_F(Provider, DirectoryTrust) {
  Record rec = storeRecord("c1", wgText());
  // The group write bit alone makes the difference: 0775 is refused and 0755 on the same directory
  // is accepted.
  ASSERT_EQ(::chmod((root + "/wireguard").c_str(), 0775), 0);
  EXPECT_EQ(errorOf([&] { tunnels().writeProvider(rec); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  ASSERT_EQ(::chmod((root + "/wireguard").c_str(), 0755), 0);
  tunnels().writeProvider(rec);

  testing::makeDir(root + "/real");
  // A symbolic link is refused although it leads to an existing directory.
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  m.settingsForTest().sources[0].dir = root + "/link";
  EXPECT_EQ(errorOf([&] { tunnels().writeProvider(rec); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  // A missing directory is not created, and the system's own message comes through instead of a
  // code.
  m.settingsForTest().sources[0].dir = root + "/absent";
  EXPECT_THAT(errorOf([&] { tunnels().writeProvider(rec); }), HasSubstr("No such file or directory"));
}

TEST_F(Provider, OpenVPNCredentials) {
  addOpenVPNRow();
  // The leading space belongs to the user name and must reach the credentials file untrimmed.
  Record rec = openvpnRecord(" alice", "secret");
  tunnels().writeProvider(rec);
  const std::string auth = tunnels().recordPath("openvpn", "ov1") + ".auth";
  EXPECT_EQ(tunnels().authPath(rec), auth);
  EXPECT_EQ(testsupport::readFile(auth), " alice\nsecret\n");
  EXPECT_EQ(modeOf(auth), 0600u);
  EXPECT_THAT(testsupport::readFile(root + "/openvpn/ov1.conf"), HasSubstr("auth-user-pass " + auth + "\n"));

  // The credentials file holds one value per line, so a line break inside a value would shift the
  // rest: "al\nice" would make "ice" the password. One value without the other is refused too.
  struct Case {
    std::string user, password;
  } refused[] = {{"alice", ""}, {"", "secret"}, {"alice", "secret\r"}, {"al\nice", "secret"}};
  for (const auto& c : refused) {
    ::unlink((root + "/openvpn/ov1.conf").c_str());
    EXPECT_EQ(errorOf([&] { tunnels().writeProvider(openvpnRecord(c.user, c.password)); }),
              "VPN_REQUIRED_INPUT_MISSING");
    // The file was removed before the attempt, so its absence shows that the refusal comes before
    // anything is written there.
    EXPECT_FALSE(exists(root + "/openvpn/ov1.conf"));
  }
  ::unlink(auth.c_str());
  // Both values empty is a valid case, unlike one of them: no credentials file appears and the
  // bare auth-user-pass line stays.
  tunnels().writeProvider(openvpnRecord("", ""));
  EXPECT_FALSE(exists(auth));
  EXPECT_THAT(testsupport::readFile(root + "/openvpn/ov1.conf"), HasSubstr("auth-user-pass\n"));
}

TEST_F(Provider, PreflightRunsTheToolInAPrivateWorkDirectory) {
  m.settingsForTest().providerPreflight = true;
  std::string seenDir;
  // The work directory exists only while the tool runs, so its modes and contents have to be
  // checked inside this callback.
  runner->expect("wg-quick", {"strip", FakeRunner::kAnyArg}).then([&](const testsupport::Call& c) {
    seenDir = c.args[1].substr(0, c.args[1].rfind('/'));
    EXPECT_EQ(c.args[1].substr(c.args[1].rfind('/')), "/c1.conf");
    EXPECT_EQ(modeOf(seenDir), 0700u);
    EXPECT_EQ(modeOf(c.args[1]), 0600u);
    EXPECT_EQ(testsupport::readFile(c.args[1]), "config text");
  });
  tunnels().preflight(ctx, "c1", "config text", m.settingsForTest().sources[0], Manual{});
  // With providerPreflight set the work directory is made inside the provider directory, and it is
  // gone once preflight returns.
  EXPECT_EQ(seenDir.substr(0, seenDir.rfind('/')), root + "/wireguard");
  EXPECT_THAT(seenDir, HasSubstr("/.preflight-"));
  EXPECT_FALSE(exists(seenDir));

  // Refused: the code, and nothing left behind; without the flag the work
  // directory lies in the state root.
  m.settingsForTest().providerPreflight = false;
  // The callback only notes the directory here; the exit status of 1 is what preflight turns into
  // its error code.
  runner->expect("wg-quick", {"strip", FakeRunner::kAnyArg})
      .then([&](const testsupport::Call& c) { seenDir = c.args[1].substr(0, c.args[1].rfind('/')); })
      .fails(1, "bad\n");
  EXPECT_EQ(errorOf([&] { tunnels().preflight(ctx, "c1", "x", m.settingsForTest().sources[0], Manual{}); }),
            "VPN_CONFIG_PREFLIGHT_FAILED");
  EXPECT_EQ(seenDir.substr(0, seenDir.rfind('/')), m.settingsForTest().stateRoot);
  EXPECT_THAT(entries(root + "/wireguard"), ::testing::IsEmpty());
  EXPECT_FALSE(exists(seenDir));
}

TEST_F(Provider, OpenVPNPreflightHasItsCredentialsBeside) {
  addOpenVPNRow();
  m.settingsForTest().providerPreflight = true;
  // The profile is tested with a credentials file in the same work directory, not with the one
  // kept beside the record.
  runner->expect("openvpn", {"--config", FakeRunner::kAnyArg, "--show-tls"})
      .then([&](const testsupport::Call& c) {
        const std::string dir = c.args[1].substr(0, c.args[1].rfind('/'));
        // Only the user name: the password line stays empty.
        EXPECT_EQ(testsupport::readFile(dir + "/ov1.auth"), "bob\n\n");
        EXPECT_THAT(testsupport::readFile(c.args[1]), HasSubstr("auth-user-pass " + dir + "/ov1.auth\n"));
      });
  // A user name without a password is enough for a preflight, whereas writeProvider refuses that
  // pair.
  Manual form;
  form.username = "bob";
  tunnels().preflight(ctx, "ov1", "client\nauth-user-pass\n", m.settingsForTest().sources[1], form);
  EXPECT_THAT(entries(root + "/openvpn"), ::testing::IsEmpty());
}

TEST_F(Provider, PPPPreflightOnlyParses) {
  m.settingsForTest().sources.push_back(
      {"pptp", root + "/state/vpn/client-providers/pptp", "", "", "brenix-pptp-client@"});
  Manual form;
  form.username = "u";
  form.password = "p";
  tunnels().preflight(ctx, "pp", R"({"endpoint":"a.example:1723"})", m.settingsForTest().sources[1], form);
  // Only the port differs from the accepted document above: 1723 passes and 99 does not, so the
  // refusal comes from parsing.
  EXPECT_EQ(errorOf([&] {
              tunnels().preflight(ctx, "pp", R"({"endpoint":"a.example:99"})", m.settingsForTest().sources[1],
                                  form);
            }),
            "VPN_CONFIG_INVALID");
  // Holds for the accepted and the refused document alike.
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace vpn
