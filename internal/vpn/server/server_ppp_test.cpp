/*
 * Checks how PPTP and L2TP/IPsec servers are set up, from address arithmetic to finished files.
 * The plain TESTs call the pure address functions with tables of input and expected result or
 * error code. The PPPServer tests store a server record, add or issue clients and then compare the
 * provider directory with literal text, so a change to one option or to the line order fails here.
 * State passes between calls through files: the client list, one password file per client and, for
 * L2TP, the pre-shared key must be in place before the provider files are written.
 */
#include "vpn/server/server_ppp.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "statefile/statefile.h"
#include "support/tempdir.h"
#include "vpn/fixture_test.h"
#include "vpn/server/server_peers.h"

namespace vpn {
namespace {

using testsupport::readFile;
using vpn::testing::errorOf;
using vpn::testing::exists;
using vpn::testing::makeDir;
using vpn::testing::modeOf;

// Sets only the two address fields, which is enough for clientPoolRange and allocateClientIPv4 in
// the table tests; nothing is stored on disk.
ServerRecord networkRecord(const std::string& serverAddress, const std::string& clientNetwork) {
  ServerRecord rec;
  rec.input.server_address = serverAddress;
  rec.input.client_network = clientNetwork;
  return rec;
}

TEST(PPPAddresses, HostsByPrefixLength) {
  struct Case {
    const char* network;
    std::size_t hosts;
    const char* first;
    const char* last;
  };
  std::vector<Case> cases = {
      {"10.8.0.0/24", 254, "10.8.0.1", "10.8.0.254"},
      {"10.8.0.128/25", 126, "10.8.0.129", "10.8.0.254"},
      {"10.8.0.64/26", 62, "10.8.0.65", "10.8.0.126"},
      {"10.8.0.32/27", 30, "10.8.0.33", "10.8.0.62"},
      {"10.8.0.16/28", 14, "10.8.0.17", "10.8.0.30"},
      {"192.168.50.64/29", 6, "192.168.50.65", "192.168.50.70"},
      {"10.8.0.4/30", 2, "10.8.0.5", "10.8.0.6"},
      {"10.8.0.77/24", 254, "10.8.0.1", "10.8.0.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    auto hosts = mappableHosts(c.network);
    ASSERT_EQ(hosts.size(), c.hosts);
    EXPECT_EQ(hosts.front(), c.first);
    EXPECT_EQ(hosts.back(), c.last);
  }
  // Both sides of the accepted span are tried: /23 and /16 are too wide, while /31 and /32 are too
  // narrow to leave hosts between a network and a broadcast address.
  for (const char* network : {"10.8.0.0/23", "10.8.0.0/16", "10.8.0.0/31", "10.8.0.1/32"}) {
    SCOPED_TRACE(network);
    EXPECT_EQ(errorOf([&] { mappableHosts(network); }), "VPN_SERVER_NETWORK_INVALID");
  }
  // IPv6 is an empty result and not an error, so a caller has to test for emptiness before it uses
  // front() or back().
  EXPECT_TRUE(mappableHosts("fd00::/120").empty());
  // A text without a prefix length must fail, but with a code other than the network one. The two
  // checks together tell a parse failure from a refused prefix length.
  auto parseError = errorOf([] { mappableHosts("10.8.0.0"); });
  EXPECT_NE(parseError, "");
  EXPECT_NE(parseError, "VPN_SERVER_NETWORK_INVALID");
}

// The range is only a lowest and a highest address, so the server's own address moves an end of it
// only when it sits at that end.
TEST(PPPAddresses, ClientRangeLeavesOutTheServer) {
  struct Case {
    const char* server;
    const char* network;
    const char* first;  // nullptr: refused
    const char* last;
  };
  std::vector<Case> cases = {
      {"10.8.0.1/24", "10.8.0.0/24", "10.8.0.2", "10.8.0.254"},
      {"10.8.0.100/24", "10.8.0.0/24", "10.8.0.1", "10.8.0.254"},
      {"10.8.0.254/24", "10.8.0.0/24", "10.8.0.1", "10.8.0.253"},
      {"192.168.50.70/29", "192.168.50.64/29", "192.168.50.65", "192.168.50.69"},
      {"not an address", "10.8.0.0/29", "10.8.0.1", "10.8.0.6"},
      {"10.8.0.5/30", "10.8.0.4/30", nullptr, nullptr},
      {"10.8.0.1/23", "10.8.0.0/23", nullptr, nullptr},
      {"10.8.0.1/16", "10.8.0.0/16", nullptr, nullptr},
      {"fd00::1/120", "fd00::/120", nullptr, nullptr},
      {"10.8.0.1/24", "garbage", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " in " + c.network);
    auto rec = networkRecord(c.server, c.network);
    if (c.first == nullptr) {
      // Every refusal carries the same code here, including the IPv6 network, for which
      // mappableHosts returns an empty list, and "garbage", which does not parse at all.
      EXPECT_EQ(errorOf([&] { clientPoolRange(rec); }), "VPN_SERVER_NETWORK_INVALID");
      continue;
    }
    auto [first, last] = clientPoolRange(rec);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

TEST(PPPAddresses, PPTPRange) {
  EXPECT_EQ(pptpPoolRange("10.8.0.2", "10.8.0.254"), "10.8.0.2-254");
  EXPECT_EQ(pptpPoolRange("192.168.50.65", "192.168.50.69"), "192.168.50.65-69");
  // The refused pairs are two different /24 networks, an IPv6 end, a text that is no address, and
  // an IPv4-mapped IPv6 address, which does not count as IPv4 even though it embeds one.
  for (const auto& range :
       std::vector<std::pair<const char*, const char*>>{{"10.8.0.2", "10.8.1.254"},
                                                        {"10.8.0.2", "fd00::1"},
                                                        {"x", "10.8.0.3"},
                                                        {"::ffff:10.8.0.2", "10.8.0.3"}}) {
    SCOPED_TRACE(std::string(range.first) + " " + range.second);
    EXPECT_EQ(errorOf([&] { pptpPoolRange(range.first, range.second); }), "VPN_SERVER_NETWORK_INVALID");
  }
}

// Fixture that builds the on-disk state the provider writer reads, and helpers that read its
// output back. The paths come from servers(), so the tests follow the manager's own layout apart
// from the names server.psk and provider.
class PPPServer : public vpn::testing::ManagerTest {
 protected:
  // The same addresses and endpoint serve both transports, so differences between the expected
  // files come from the transport or from fields a test sets afterwards.
  static ServerInput pppInput(const std::string& name, const std::string& transport) {
    ServerInput in;
    in.name = name;
    in.transport = transport;
    in.server_address = "10.8.0.1/24";
    in.client_network = "10.8.0.0/24";
    in.published_endpoint = "vpn.example.net:1701";
    return in;
  }

  // Only L2TP gets a pre-shared key file, since PPTP has no IPsec layer. Tests for a missing or
  // bad key remove or overwrite this file afterwards.
  ServerRecord storePPP(const ServerInput& in) {
    ServerRecord rec = storeServer(in);
    if (rec.input.transport == "l2tp") statefile::Bytes(psk(rec), kPSK + "\n", 0600);
    return rec;
  }

  // Writes the list entry and the password file directly instead of calling issuePPPClient, so a
  // test can choose the password, padding included. It appends without looking for an existing
  // entry, so calling it twice with one name would list that client twice.
  void addClient(const ServerRecord& rec, const std::string& name, const std::string& address,
                 const std::string& password) {
    auto list = servers().serverClients(rec);
    // The record is filled by position: the name is first, the address third and the creation time
    // fifth. Reordering the struct's fields would break this line without necessarily failing to
    // compile.
    list.push_back({name, "", address, "", "2026-12-15T05:27:25.5Z", ""});
    statefile::Write(servers().serverClientsPath(rec.input.transport, rec.input.name), list);
    statefile::Bytes(servers().pppPasswordPath(name, rec), password + "\n", 0600);
  }

  std::string secrets(const ServerRecord& rec) const {
    return servers().serverSecretPath(rec.input.transport, rec.input.name);
  }
  // The key lies beside the provider directory, not inside it, so it does not show up in
  // providerFiles.
  std::string psk(const ServerRecord& rec) const { return secrets(rec) + "/server.psk"; }
  std::string provider(const ServerRecord& rec) const { return secrets(rec) + "/provider"; }
  std::string file(const ServerRecord& rec, const std::string& name) const {
    return readFile(provider(rec) + "/" + name);
  }
  // Also checks that each file has mode 0600. The names are sorted because directory iteration has
  // no defined order, and the tests compare the list element by element.
  std::vector<std::string> providerFiles(const ServerRecord& rec) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(provider(rec))) {
      names.push_back(e.path().filename());
      EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // 44 base64 characters with one padding sign stand for 11 * 3 - 1 = 32 bytes, the length the key
  // check accepts.
  const std::string kPSK = "c2VjcmV0LXByZS1zaGFyZWQta2V5LW9mLTMyLWJ5dGU=";
  // Both passwords have the shape of issued ones: 32 characters, with "-" and "_" among them, so
  // these two characters are shown to pass the password check.
  const std::string kPass1 = "Xb3_k9-QwErTyUiOpAsDfGhJkLzXcVbN";
  const std::string kPass2 = "aaaaBBBBccccDDDDeeeeFFFFgggg-_01";
};

// Two clients and two DNS servers are used so that the repeated lines, and their order, are
// covered as well.
TEST_F(PPPServer, L2TPFiles) {
  auto in = pppInput("corp", "l2tp");
  in.dns = {"10.8.0.1", "9.9.9.9"};
  auto rec = storePPP(in);
  addClient(rec, "alice", "10.8.0.2/32", kPass1);
  // The padding blanks and extra newlines must be gone from bob's chap-secrets line below, so the
  // stored text is trimmed before it is checked and written.
  addClient(rec, "bob", "10.8.0.3/32", "  " + kPass2 + " \n\n");
  servers().writeServerProvider(rec);

  const std::string dir = provider(rec);
  EXPECT_EQ(modeOf(dir), 0700u);
  // The list has to match exactly, so a leftover temporary file in the directory would fail the
  // test too.
  EXPECT_THAT(providerFiles(rec), ::testing::ElementsAre("chap-secrets", "ipsec.conf", "ipsec.secrets",
                                                         "ppp-options", "strongswan.conf", "xl2tpd.conf"));
  EXPECT_EQ(file(rec, "chap-secrets"), "alice * " + kPass1 +
                                           " 10.8.0.2\n"
                                           "bob * " +
                                           kPass2 + " 10.8.0.3\n");
  EXPECT_EQ(file(rec, "ppp-options"),
            "name brenix-corp\nauth\nrequire-mschap-v2\nrequire-mppe-128\nrefuse-pap\nrefuse-chap\n"
            "refuse-mschap\nrefuse-eap\nnodefaultroute\nnoipdefault\nmtu 1400\nmru 1400\nproxyarp\n"
            "ms-dns 10.8.0.1\nms-dns 9.9.9.9\n");
  // With no listen address in the record the left side is %any; the end of this test sets one and
  // expects it here instead.
  EXPECT_EQ(file(rec, "ipsec.conf"),
            "config setup\n"
            "  uniqueids=no\n"
            "conn brenix-corp\n"
            "  type=transport\n"
            "  keyexchange=ikev1\n"
            "  authby=secret\n"
            "  left=%any\n"
            "  leftprotoport=17/1701\n"
            "  right=%any\n"
            "  rightprotoport=17/%any\n"
            "  ike=aes256-sha256-modp2048,aes256-sha1-modp2048\n"
            "  esp=aes256-sha256,aes256-sha1\n"
            "  dpdaction=clear\n"
            "  auto=add\n");
  // The key file ends in a newline, but the quoted value must not contain it.
  EXPECT_EQ(file(rec, "ipsec.secrets"), ": PSK \"" + kPSK + "\"\n");
  // The secrets file is named by its full path in the provider directory, so the stroke plugin
  // reads this server's key and not a system-wide file.
  EXPECT_EQ(file(rec, "strongswan.conf"),
            "charon {\n"
            "  load_modular = yes\n"
            "  plugins {\n"
            "    include /etc/strongswan.d/charon/*.conf\n"
            "    stroke {\n"
            "      secrets_file = " +
                dir +
                "/ipsec.secrets\n"
                "    }\n"
                "  }\n"
                "}\n"
                "include /etc/strongswan.d/*.conf\n");
  // The range is what clientPoolRange gives for server .1 in a /24, and the local address is the
  // server address without its prefix length. pppoptfile must name the ppp-options file written
  // beside this one.
  EXPECT_EQ(file(rec, "xl2tpd.conf"),
            "[global]\n"
            "port = 1701\n"
            "access control = no\n"
            "[lns default]\n"
            "ip range = 10.8.0.2-10.8.0.254\n"
            "local ip = 10.8.0.1\n"
            "require authentication = yes\n"
            "require chap = yes\n"
            "refuse pap = yes\n"
            "pppoptfile = " +
                dir +
                "/ppp-options\n"
                "length bit = yes\n");

  // A given listen address is IPsec's left side.
  rec.input.listen_address = "192.0.2.10";
  // The second call runs on a directory that already holds all six files, so it also shows that a
  // rewrite replaces the earlier text.
  servers().writeServerProvider(rec);
  EXPECT_THAT(file(rec, "ipsec.conf"), ::testing::HasSubstr("\n  left=192.0.2.10\n"));
}

TEST_F(PPPServer, PPTPFiles) {
  auto in = pppInput("dial", "pptp");
  in.listen_address = "192.0.2.10";
  auto rec = storePPP(in);
  servers().writeServerProvider(rec);
  const std::string dir = provider(rec);
  EXPECT_THAT(providerFiles(rec), ::testing::ElementsAre("chap-secrets", "ppp-options", "pptpd.conf"));
  // A server without clients still gets the file, only empty. An unwritten file would have failed
  // the directory listing above.
  EXPECT_EQ(file(rec, "chap-secrets"), "");
  // Compared with L2TP there is an extra lock line at the end, and the ms-dns lines are absent
  // because this record has no DNS servers.
  EXPECT_EQ(file(rec, "ppp-options"),
            "name brenix-dial\nauth\nrequire-mschap-v2\nrequire-mppe-128\nrefuse-pap\nrefuse-chap\n"
            "refuse-mschap\nrefuse-eap\nnodefaultroute\nnoipdefault\nmtu 1400\nmru 1400\nproxyarp\nlock\n");
  // remoteip takes the short form of pptpPoolRange. The listen line comes from the address set
  // above.
  EXPECT_EQ(file(rec, "pptpd.conf"), "option " + dir +
                                         "/ppp-options\n"
                                         "localip 10.8.0.1\n"
                                         "remoteip 10.8.0.2-254\n"
                                         "listen 192.0.2.10\n");
}

// All passwords have to be read and checked before chap-secrets is replaced: one bad client must
// leave the earlier file, with its working logins, as it was.
TEST_F(PPPServer, CredentialsAreChecked) {
  auto rec = storePPP(pppInput("corp", "l2tp"));
  addClient(rec, "alice", "10.8.0.2/32", kPass1);
  servers().writeServerProvider(rec);
  // Taken while alice is the only client. Bob is added afterwards, so even a partly successful
  // rewrite would differ from this text.
  const std::string chap = file(rec, "chap-secrets");

  // A missing or unsafe password fails before chap-secrets is touched.
  addClient(rec, "bob", "10.8.0.3/32", kPass2);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  };
  // chap-secrets is split into columns at blanks and into entries at line ends. A blank inside a
  // password would shift the address column, a quote would start a quoted word, and a second line
  // would count as an entry of its own.
  std::vector<Case> cases = {
      {"missing", [](const std::string& p) { ::unlink(p.c_str()); }},
      {"writable by others", [](const std::string& p) { ::chmod(p.c_str(), 0606); }},
      {"a blank inside", [](const std::string& p) { statefile::Bytes(p, "two words\n", 0600); }},
      {"a quote", [](const std::string& p) { statefile::Bytes(p, "x\"y\n", 0600); }},
      {"a second line", [](const std::string& p) { statefile::Bytes(p, "abc\nmallory * pw *\n", 0600); }},
      {"empty", [](const std::string& p) { statefile::Bytes(p, "\n", 0600); }},
  };
  const std::string bobPassword = servers().pppPasswordPath("bob", rec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back a good password first, because the case before has removed or spoilt the file;
    // each failure then comes from its own case alone.
    statefile::Bytes(bobPassword, kPass2 + "\n", 0600);
    c.spoil(bobPassword);
    EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(rec); }), "VPN_SERVER_CREDENTIAL_INVALID");
    EXPECT_EQ(file(rec, "chap-secrets"), chap);
  }
}

TEST_F(PPPServer, PreSharedKeyIsChecked) {
  auto rec = storePPP(pppInput("corp", "l2tp"));
  // The first value holds quotes and further secrets syntax, the second is valid base64 but only 2
  // * 3 - 1 = 5 bytes long, and the third is an empty file.
  for (const std::string& bad : {std::string("x\" %any : PSK \"y"), std::string("c2hvcnQ="), std::string()}) {
    SCOPED_TRACE(bad);
    statefile::Bytes(psk(rec), bad, 0600);
    EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
    EXPECT_FALSE(exists(provider(rec) + "/ipsec.secrets"));
  }
  // A missing key still lets the shared PPP files through first.
  ::unlink(psk(rec).c_str());
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
  EXPECT_TRUE(exists(provider(rec) + "/chap-secrets"));
  EXPECT_TRUE(exists(provider(rec) + "/ppp-options"));
  // The key is needed before the first IPsec file, so ipsec.conf is absent too, although its text
  // does not contain the key.
  EXPECT_FALSE(exists(provider(rec) + "/ipsec.conf"));
  // The generated kind of key passes.
  statefile::Bytes(psk(rec), generatePSK() + "\n", 0600);
  // The same record succeeds once the key is good, so the directory and PPP files left by the
  // failed runs do not get in the way.
  EXPECT_NO_THROW(servers().writePPPServerProvider(rec));
}

// Each failure has its own code, which tells a wrong transport, a directory with loose
// permissions, an unusable network and a malformed record apart.
TEST_F(PPPServer, DirectoryAndRecordFailures) {
  auto rec = storePPP(pppInput("dial", "pptp"));
  ServerRecord wg = rec;
  wg.input.transport = "wireguard";
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(wg); }), "VPN_SERVER_ADAPTER_UNAVAILABLE");

  // The mode given at creation is subject to the umask, so the chmod after it makes sure that the
  // directory really is writable by everyone.
  makeDir(provider(rec), 0777);
  ::chmod(provider(rec).c_str(), 0777);
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(rec); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  ::rmdir(provider(rec).c_str());

  // The server's .5 leaves a single host. The allocator would still hand out .6, as the address
  // table further down shows, but the daemon files need a range and are refused.
  ServerRecord narrow = rec;
  narrow.input.server_address = "10.8.0.5/30";
  narrow.input.client_network = "10.8.0.4/30";
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(narrow); }), "VPN_SERVER_NETWORK_INVALID");

  ServerRecord injected = rec;
  // A line break in a value would start a new option line in pptpd.conf, so the value has to be
  // refused and not written. The DNS case below does the same for ppp-options.
  injected.input.listen_address = "0.0.0.0\nlogwtmp";
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(injected); }), "VPN_STATE_INVALID");
  injected = rec;
  injected.input.dns = {"1.1.1.1\nplugin /tmp/x.so"};
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(injected); }), "VPN_STATE_INVALID");
  // None of the failures above may leave the options file behind, so the record's values are
  // checked before the first file is written.
  EXPECT_FALSE(exists(provider(rec) + "/ppp-options"));

  // Without its secrets directory nothing can be made.
  ServerRecord gone = recordOf(pppInput("gone", "pptp"));
  EXPECT_EQ(errorOf([&] { servers().writePPPServerProvider(gone); }), "VPN_STATE_WRITE_FAILED");
}

// Covers the address given to one new client, as opposed to the whole range. The result carries
// /32 and is the lowest free host above network plus one.
TEST(ClientAddresses, LowestFreeAddressWins) {
  auto rec = networkRecord("10.8.0.1/24", "10.8.0.0/24");
  auto client = [](const std::string& address) {
    return ServerClientRecord{"c", "", address, "", "2026-12-15T05:27:25Z", ""};
  };
  struct Case {
    const char* what;
    const char* server;
    std::vector<std::string> taken;
    const char* want;  // nullptr: exhausted
  };
  // In the /29 the hosts are .1 to .6; the server has .1 and five clients hold the rest, so none
  // is left. With the server at .9 the free .1 is still passed over and .3 follows the taken .2.
  // Prefix lengths /7 and /31 and an IPv6 server report an exhausted pool, not a network error.
  std::vector<Case> cases = {
      {"empty pool", "10.8.0.1/24", {}, "10.8.0.2/32"},
      {"a gap left by a revocation", "10.8.0.1/24", {"10.8.0.2/32", "10.8.0.4/32"}, "10.8.0.3/32"},
      {"the server's own address", "10.8.0.2/24", {}, "10.8.0.3/32"},
      {"unparsable client address ignored", "10.8.0.1/24", {"garbage", "10.8.0.3/32"}, "10.8.0.2/32"},
      {"plus one is never offered", "10.8.0.9/24", {"10.8.0.2/32"}, "10.8.0.3/32"},
      {"/30 has one address", "10.8.0.5/30", {}, "10.8.0.6/32"},
      {"/30 full", "10.8.0.5/30", {"10.8.0.6/32"}, nullptr},
      {"/29 full",
       "10.8.0.1/29",
       {"10.8.0.2/32", "10.8.0.3/32", "10.8.0.4/32", "10.8.0.5/32", "10.8.0.6/32"},
       nullptr},
      {"/8 starts at plus two", "10.0.0.1/8", {}, "10.0.0.2/32"},
      {"/31", "10.8.0.1/31", {}, nullptr},
      {"/7", "10.0.0.1/7", {}, nullptr},
      {"IPv6", "fd00::1/64", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec.input.server_address = c.server;
    std::vector<ServerClientRecord> list;
    for (const auto& a : c.taken) list.push_back(client(a));
    if (c.want == nullptr) {
      EXPECT_EQ(errorOf([&] { allocateClientIPv4(list, rec); }), "VPN_SERVER_POOL_EXHAUSTED");
    } else {
      EXPECT_EQ(allocateClientIPv4(list, rec), c.want);
    }
  }
}

// Follows a client from issue to login line. issuePPPClient writes the password file and returns
// the profile and record; the caller stores the record and then has the provider files written.
TEST_F(PPPServer, IssuedClientGetsPasswordProfileAndChapLine) {
  auto pptp = storePPP(pppInput("dial", "pptp"));
  auto issued = servers().issuePPPClient("alice", servers().serverClients(pptp), pptp);
  const std::string stored = readFile(servers().pppPasswordPath("alice", pptp));
  const std::string pw(common::trimSpace(stored));
  // The file is exactly the password and one newline, so the trimming above has not hidden other
  // blanks.
  EXPECT_EQ(readFile(servers().pppPasswordPath("alice", pptp)), pw + "\n");
  EXPECT_EQ(modeOf(servers().pppPasswordPath("alice", pptp)), 0600u);
  // An assertion that ends the test, as the comparisons below are built from this password.
  ASSERT_EQ(pw.size(), 32u);
  EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(issued.profile, "protocol=pptp\nendpoint=vpn.example.net:1701\nusername=alice\npassword=" + pw +
                                "\nassigned_address=10.8.0.2/32\n");
  EXPECT_EQ(issued.certExpiry, "");
  EXPECT_EQ(issued.record.name, "alice");
  EXPECT_EQ(issued.record.address, "10.8.0.2/32");
  // The literal time can match only because the fixture's clock is fixed.
  EXPECT_EQ(issued.record.created_at, "2026-12-15T05:27:25.5Z");
  EXPECT_EQ(issued.record.serial, "");
  EXPECT_EQ(issued.record.public_key, "");
  EXPECT_EQ(issued.record.expires_at, "");
  // The client list is the caller's: it is unchanged until it adds the record.
  EXPECT_TRUE(servers().serverClients(pptp).empty());
  // The list must be stored before the provider files are written: chap-secrets gets its lines
  // from the stored list, not from the password files found.
  statefile::Write(servers().serverClientsPath("pptp", "dial"),
                   std::vector<ServerClientRecord>{issued.record});
  servers().writeServerProvider(pptp);
  EXPECT_EQ(file(pptp, "chap-secrets"), "alice * " + pw + " 10.8.0.2\n");
  // Passwords differ from client to client.
  auto second = servers().issuePPPClient("bob", servers().serverClients(pptp), pptp);
  // Alice's stored record holds .2, so bob gets the next address.
  EXPECT_EQ(second.record.address, "10.8.0.3/32");
  EXPECT_NE(readFile(servers().pppPasswordPath("bob", pptp)), pw + "\n");

  auto l2tp = storePPP(pppInput("corp", "l2tp"));
  auto withKey = servers().issuePPPClient("carol", {}, l2tp);
  auto lines = common::splitString(withKey.profile, "\n");
  // L2TP adds two lines to the five that PPTP has: the key, printed without the newline of its
  // file, and the IKEv1 mark.
  ASSERT_EQ(lines.size(), 8u);  // seven lines and the end of the last
  EXPECT_EQ(lines[0], "protocol=l2tp");
  EXPECT_EQ(lines[5], "ipsec_psk=" + kPSK);
  EXPECT_EQ(lines[6], "ipsec_ikev1=true");
  EXPECT_EQ(lines[7], "");
}

// A client that could not be issued must leave no password file, whether the key, the pool or the
// name is at fault.
TEST_F(PPPServer, FailedIssueLeavesNoPassword) {
  auto l2tp = storePPP(pppInput("corp", "l2tp"));
  ::unlink(psk(l2tp).c_str());
  EXPECT_EQ(errorOf([&] { servers().issuePPPClient("carol", {}, l2tp); }), "VPN_SERVER_KEY_INVALID");
  EXPECT_FALSE(exists(servers().pppPasswordPath("carol", l2tp)));

  auto in = pppInput("tiny", "pptp");
  in.server_address = "10.9.0.5/30";
  in.client_network = "10.9.0.4/30";
  auto tiny = storePPP(in);
  // The server has .5 of the /30 and this entry the only other host, .6. The list is passed in
  // directly and need not be stored.
  std::vector<ServerClientRecord> full = {{"a", "", "10.9.0.6/32", "", "2026-12-15T05:27:25Z", ""}};
  EXPECT_EQ(errorOf([&] { servers().issuePPPClient("b", full, tiny); }), "VPN_SERVER_POOL_EXHAUSTED");
  EXPECT_FALSE(exists(servers().pppPasswordPath("b", tiny)));
  // The empty list leaves .6 free, so the name alone causes this failure. Such a name would lead
  // out of the directory if it became part of a path.
  EXPECT_EQ(errorOf([&] { servers().issuePPPClient("../x", {}, tiny); }), "VPN_INVALID_NAME");
}

}  // namespace
}  // namespace vpn
