/*
 * Pins down which server inputs are accepted, what names and paths follow from them, and how
 * records and client lists are stored and refused. The input tests are tables: a row alters a
 * valid input or gives a raw string, and states the expected error code or result. The format test
 * compares JSON text exactly, since stored files and listings depend on field order and on which
 * empty fields are left out. The store tests plant good and spoiled files in a fixture directory
 * and read them back through the listing, the single load and the client list.
 */
#include "vpn/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpn/files.h"
#include "vpn/fixture_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;

// The smallest input that passes every rule. Port and listen address stay unset so that the
// defaults are exercised, and each call returns a new value, so one table row cannot affect the
// next.
ServerInput base() {
  ServerInput in;
  in.name = "office";
  in.transport = "wireguard";
  in.server_address = "10.77.0.1/24";
  in.client_network = "10.77.0.0/24";
  return in;
}

TEST(NormalizeServerInput, DefaultsAndTrimming) {
  ServerInput in = base();
  in.name = " office ";
  // The transport is lowered as well as trimmed; the name is only trimmed, since its case matters.
  in.transport = " WireGuard ";
  in.server_address = " 10.77.0.1/24 ";
  // A trailing newline is trimmed like a space. One inside a value is refused instead, as the rows
  // below with a second line show.
  in.client_network = " 10.77.0.0/24\n";
  in.wan_interfaces = {" eth0 "};
  in.access_destinations = {" 10.0.0.0/8 "};
  in.internet_access = true;
  in.client_isolation = true;
  ServerPreview p = normalizeServerInput(in);
  EXPECT_EQ(p.name, "office");
  EXPECT_EQ(p.transport, "wireguard");
  // The port was left at zero, which selects the default of the transport.
  EXPECT_EQ(p.listen_port, 51820);
  EXPECT_EQ(p.listen_address, "0.0.0.0");
  EXPECT_EQ(p.server_address, "10.77.0.1/24");
  EXPECT_EQ(p.client_network, "10.77.0.0/24");
  EXPECT_THAT(p.wan_interfaces, ElementsAre("eth0"));
  EXPECT_THAT(p.access_destinations, ElementsAre("10.0.0.0/8"));
  EXPECT_TRUE(p.internet_access);
  EXPECT_TRUE(p.client_isolation);
  // Normalizing alone never looks at the host, so the result starts as not enableable, with a
  // blocker set.
  EXPECT_FALSE(p.can_enable);
  EXPECT_EQ(p.enable_blocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(p.ca_expires_at, "");
}

// Every check, in the order the rules run; `want` is the error code, or ""
// with `check` looking at the result.
TEST(NormalizeServerInput, Rules) {
  struct Case {
    std::string what;
    std::function<void(ServerInput&)> change;
    std::string want;
    // Optional, so rows that expect an error can leave it out.
    std::function<void(const ServerPreview&)> check = nullptr;
  } cases[] = {
      {"empty name", [](auto& in) { in.name = " "; }, "VPN_INVALID_NAME"},
      {"name with a space", [](auto& in) { in.name = "my office"; }, "VPN_INVALID_NAME"},
      {"16-byte name", [](auto& in) { in.name = "abcdefghijklmnop"; }, "VPN_INVALID_NAME"},
      {"name with a slash", [](auto& in) { in.name = "../x"; }, "VPN_INVALID_NAME"},
      {"name before transport",
       [](auto& in) {
         // Both fields are wrong, and the name's error must win. Callers see one code per attempt,
         // so the order of the rules is part of the behaviour.
         in.name = "a b";
         in.transport = "ikev2";
       },
       "VPN_INVALID_NAME"},
      {"name may begin with a hyphen", [](auto& in) { in.name = "-x"; }, ""},
      {"unknown transport", [](auto& in) { in.transport = "ikev2"; }, "VPN_METHOD_NOT_ALLOWED"},
      {"amneziawg default port", [](auto& in) { in.transport = "amneziawg"; }, "",
       [](const auto& p) { EXPECT_EQ(p.listen_port, 51821); }},
      {"amneziawgv3 default port", [](auto& in) { in.transport = "AmneziaWGv3"; }, "",
       [](const auto& p) { EXPECT_EQ(p.listen_port, 51822); }},
      {"openvpn default port", [](auto& in) { in.transport = "openvpn"; }, "",
       [](const auto& p) { EXPECT_EQ(p.listen_port, 1194); }},
      {"l2tp gets its fixed port", [](auto& in) { in.transport = "l2tp"; }, "",
       [](const auto& p) { EXPECT_EQ(p.listen_port, 1701); }},
      {"l2tp on another port",
       [](auto& in) {
         // L2TP has one permitted port. Zero is filled in as 1701, but a different explicit port
         // is refused rather than corrected.
         in.transport = "l2tp";
         in.listen_port = 1702;
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"pptp on its port",
       [](auto& in) {
         // Naming the fixed port explicitly is allowed, for it equals what the default would be.
         in.transport = "pptp";
         in.listen_port = 1723;
       },
       ""},
      {"pptp on another port",
       [](auto& in) {
         // One above the fixed port, to show that a valid port number is not enough for PPTP.
         in.transport = "pptp";
         in.listen_port = 1724;
       },
       "VPN_SERVER_LISTEN_INVALID"},
      {"port 70000", [](auto& in) { in.listen_port = 70000; }, "VPN_SERVER_LISTEN_INVALID"},
      {"port -1", [](auto& in) { in.listen_port = -1; }, "VPN_SERVER_LISTEN_INVALID"},
      {"port 65535", [](auto& in) { in.listen_port = 65535; }, ""},
      {"IPv6 listen address", [](auto& in) { in.listen_address = "2001:db8::1"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"listen address with a zone", [](auto& in) { in.listen_address = "fe80::1%eth0"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"listen address with a leading zero", [](auto& in) { in.listen_address = "010.0.0.1"; },
       "VPN_SERVER_LISTEN_INVALID"},
      {"IPv4-mapped listen address counts as IPv4", [](auto& in) { in.listen_address = "::ffff:192.0.2.1"; },
       "", [](const auto& p) { EXPECT_EQ(p.listen_address, "::ffff:192.0.2.1"); }},
      {"server address without prefix", [](auto& in) { in.server_address = "10.77.0.1"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"server address 0.0.0.0", [](auto& in) { in.server_address = "0.0.0.0/24"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"IPv6 server address", [](auto& in) { in.server_address = "fd00::1/64"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"client network with host bits is kept as written",
       [](auto& in) { in.client_network = "10.77.0.128/24"; }, "",
       [](const auto& p) { EXPECT_EQ(p.client_network, "10.77.0.128/24"); }},
      {"client network of another size", [](auto& in) { in.client_network = "10.77.0.0/16"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"client network elsewhere", [](auto& in) { in.client_network = "10.78.0.0/24"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"IPv6 client network", [](auto& in) { in.client_network = "fd00::/64"; },
       "VPN_SERVER_NETWORK_INVALID"},
      {"DNS entries are stored canonically",
       [](auto& in) {
         // Canonical form means trimmed, lower-case and with zeros compressed: "2001:DB8::0:1"
         // becomes "2001:db8::1".
         in.dns = {"1.1.1.1 ", " 2001:DB8::0:1"};
       },
       "", [](const auto& p) { EXPECT_THAT(p.dns, ElementsAre("1.1.1.1", "2001:db8::1")); }},
      {"DNS host name", [](auto& in) { in.dns = {"dns.example.com"}; }, "VPN_CONFIG_INVALID"},
      {"DNS with a zone", [](auto& in) { in.dns = {"fe80::1%eth0"}; }, "VPN_CONFIG_INVALID"},
      {"DNS carrying a second line", [](auto& in) { in.dns = {"1.1.1.1\nPostUp = reboot"}; },
       "VPN_CONFIG_INVALID"},
      {"DNS carrying a comma list", [](auto& in) { in.dns = {"1.1.1.1, 8.8.8.8"}; }, "VPN_CONFIG_INVALID"},
      {"empty DNS entry", [](auto& in) { in.dns = {""}; }, "VPN_CONFIG_INVALID"},
      {"DNS before WAN and endpoint",
       [](auto& in) {
         // The endpoint is wrong as well and has its own code, so getting the configuration code
         // proves that DNS is checked first.
         in.dns = {"x"};
         in.published_endpoint = "nope";
       },
       "VPN_CONFIG_INVALID"},
      {"16-byte WAN interface", [](auto& in) { in.wan_interfaces = {"abcdefghijklmnop"}; },
       "VPN_CONFIG_INVALID"},
      {"WAN interface before endpoint",
       [](auto& in) {
         // DNS and WAN errors share a code, so the order can be shown only against the endpoint,
         // as here.
         in.wan_interfaces = {"a;b"};
         in.published_endpoint = "nope";
       },
       "VPN_CONFIG_INVALID"},
      {"endpoint without port", [](auto& in) { in.published_endpoint = "vpn.example.com"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint with port 0", [](auto& in) { in.published_endpoint = "vpn.example.com:0"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint with empty host", [](auto& in) { in.published_endpoint = ":51820"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"endpoint carrying a second line",
       [](auto& in) { in.published_endpoint = "vpn.example.com:51820\nPostUp = reboot"; },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"bracketed IPv6 endpoint", [](auto& in) { in.published_endpoint = " [2001:DB8::1]:51820 "; }, "",
       [](const auto& p) { EXPECT_EQ(p.published_endpoint, "[2001:db8::1]:51820"); }},
      {"endpoint before access destinations",
       [](auto& in) {
         // The reverse of the two rows before: here the endpoint's code must win over that of the
         // destinations.
         in.published_endpoint = "nope";
         in.access_destinations = {"nope"};
       },
       "VPN_SERVER_ENDPOINT_REQUIRED"},
      {"IPv6 access destination", [](auto& in) { in.access_destinations = {"2001:db8::/32"}; },
       "VPN_CONFIG_INVALID"},
      {"bare address as access destination", [](auto& in) { in.access_destinations = {"10.0.0.1"}; },
       "VPN_CONFIG_INVALID"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since all rows share the same two assertions.
    SCOPED_TRACE(c.what);
    ServerInput in = base();
    c.change(in);
    ServerPreview p;
    // On an error the assignment does not happen and `p` keeps its default values.
    std::string err = errorOf([&] { p = normalizeServerInput(in); });
    EXPECT_EQ(err, c.want);
    // The result is looked at only after success; otherwise a failed row would add misleading
    // complaints about an empty preview.
    if (err.empty() && c.check) c.check(p);
  }
}

// An endpoint ends up as a line in a client's profile, so anything that could start another line
// or be read differently must give no value at all.
TEST(CanonicalEndpoint, OnlyHostsThatCannotChangeAProfile) {
  // DNS allows 63 bytes in a label and 253 in a whole name; these two strings sit exactly on those
  // limits.
  const std::string label63(63, 'a');
  // The loop adds 64 bytes at a time, 63 letters and a dot, and stops at 192 because 256 would
  // exceed 253. The last label is then filled with 61 letters, giving 253.
  std::string name253;
  while (name253.size() + 64 <= 253) name253 += label63 + ".";
  name253 += std::string(253 - name253.size(), 'b');
  // Guards the arithmetic above: with another length, the row that adds one more byte would no
  // longer test the limit.
  ASSERT_EQ(name253.size(), 253u);

  struct Case {
    std::string in;
    // No value means refused; otherwise the exact canonical text. The case of host names is kept,
    // that of IPv6 addresses is lowered.
    std::optional<std::string> want;
  } cases[] = {
      {"vpn.example.com:51820", "vpn.example.com:51820"},
      {"VPN-1.Example.com:443", "VPN-1.Example.com:443"},
      {"xn--bcher-kva.example:51820", "xn--bcher-kva.example:51820"},
      {"localhost:1", "localhost:1"},
      {"203.0.113.5:51820", "203.0.113.5:51820"},
      {"[2001:DB8:0::1]:51820", "[2001:db8::1]:51820"},
      {"[::ffff:203.0.113.5]:51820", "[::ffff:203.0.113.5]:51820"},
      {"vpn.example.com:00080", "vpn.example.com:80"},
      {label63 + ".example:1", label63 + ".example:1"},
      {name253 + ":1", name253 + ":1"},
      {"b" + name253 + ":1", std::nullopt},
      {std::string(64, 'a') + ".example:1", std::nullopt},
      {"[fe80::1%eth0]:51820", std::nullopt},
      {"[203.0.113.5]:51820", std::nullopt},
      {"2001:db8::1:51820", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]x:1", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"vpn.example.com", std::nullopt},
      {"vpn.example.com:", std::nullopt},
      {"vpn.example.com:65536", std::nullopt},
      {"vpn.example.com:0", std::nullopt},
      {"vpn.example.com:+51820", std::nullopt},
      {"vpn.example.com:-1", std::nullopt},
      {"vpn.example.com: 51820", std::nullopt},
      {"vpn.example.com:518200", std::nullopt},
      {"vpn.example.com :51820", std::nullopt},
      {"vpn.example.com:51820\nPostUp = reboot", std::nullopt},
      {"vpn.example.com\r:51820", std::nullopt},
      {"vpn\t.example.com:51820", std::nullopt},
      {"$(reboot).example.com:1", std::nullopt},
      {"vpn;reboot:1", std::nullopt},
      {"vpn_1.example.com:1", std::nullopt},
      {"-vpn.example.com:1", std::nullopt},
      {"vpn-.example.com:1", std::nullopt},
      {"vpn..example.com:1", std::nullopt},
      {"vpn.example.com.:1", std::nullopt},
      {".example.com:1", std::nullopt},
      {"b\xc3\xbc"
       "cher.example:1",
       std::nullopt},
      {"10.0.0.01:51820", std::nullopt},
      {"1.2.3:51820", std::nullopt},
      {"256.1.1.1:51820", std::nullopt},
      {":51820", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalEndpoint(c.in), c.want) << c.in;
  }
}

TEST(ServerKinds, UnitsProtocolsAndPaths) {
  // Only transport and name are filled in: units and paths depend on nothing else in the record.
  auto rec = [](const std::string& transport) {
    ServerRecord r;
    r.input.transport = transport;
    r.input.name = "s1";
    return r;
  };
  EXPECT_EQ(serverUnit(rec("wireguard")), "wg-quick@s1.service");
  EXPECT_EQ(serverUnit(rec("amneziawgv3")), "brenix-awg-v3@s1.service");
  EXPECT_EQ(serverUnit(rec("openvpn")), "openvpn-server@s1.service");
  EXPECT_EQ(serverUnit(rec("l2tp")), "brenix-l2tp-server@s1.service");
  EXPECT_EQ(serverUnit(rec("pptp")), "brenix-pptp-server@s1.service");
  // An unknown kind yields an empty unit name instead of an error, so callers must not pass it on
  // unchecked.
  EXPECT_EQ(serverUnit(rec("ikev2")), "");
  // Only the ending is compared, which leaves the prefix for this transport open.
  EXPECT_THAT(serverUnit(rec("amneziawg")), ::testing::EndsWith("@s1.service"));
  EXPECT_EQ(serverProtocol("pptp"), "tcp");
  EXPECT_EQ(serverProtocol("l2tp"), "udp");

  // Only path strings are computed here, so the state root need not exist and no fixture directory
  // is used.
  Manager m;
  m.settingsForTest().stateRoot = "/s/vpn";
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("wireguard")), "/etc/wireguard/s1.conf");
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("amneziawg")), "/etc/amnezia/amneziawg/s1.conf");
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("amneziawgv3")), "/etc/amnezia/amneziawg-v3/s1.conf");
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("openvpn")), "/etc/openvpn/server/s1.conf");
  // L2TP and PPTP have no provider file of this sort. The empty path says so, and code that
  // removes files has to skip it.
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("l2tp")), "");
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("pptp")), "");
  // An emptied directory setting falls back to the built-in one; it must not produce a path such
  // as "/s1.conf".
  m.settingsForTest().serverWGDir = "";
  m.settingsForTest().serverOpenVPNDir = "";
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("wireguard")), "/etc/wireguard/s1.conf");
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("openvpn")), "/etc/openvpn/server/s1.conf");
  // A trailing slash in the setting does not lead to a double slash in the path.
  m.settingsForTest().serverWGDir = "/tmp/wg/";
  EXPECT_EQ(m.serversForTest().serverProviderPath(rec("wireguard")), "/tmp/wg/s1.conf");

  // Transport and name are joined by "--" for both the record and the secrets directory. The
  // search for remains splits the same form, so the two must change together.
  EXPECT_EQ(m.serversForTest().serverRecordPath("wireguard", "s1"), "/s/vpn/servers/wireguard--s1.json");
  EXPECT_EQ(m.serversForTest().serverSecretPath("wireguard", "s1"), "/s/vpn/server-secrets/wireguard--s1");
  // The client list, revocations and profiles all lie inside the server's secrets directory and go
  // with it when that is removed.
  EXPECT_EQ(m.serversForTest().serverClientsPath("wireguard", "s1"),
            "/s/vpn/server-secrets/wireguard--s1/clients.json");
  EXPECT_EQ(m.serversForTest().serverRevocationsPath("openvpn", "s1"),
            "/s/vpn/server-secrets/openvpn--s1/revocations.json");
  EXPECT_EQ(m.serversForTest().serverClientProfilePath(rec("wireguard"), "phone"),
            "/s/vpn/server-secrets/wireguard--s1/client-phone.profile");
}

TEST(ServerFormats, RecordPreviewListingAndClientKeys) {
  ServerRecord rec;
  rec.schema = 1;
  rec.input = normalizeServerInput(base());
  // Stores a ServerPreview in the record's input, so the defaults for port and listen address are
  // in the saved text.
  rec.autostart = false;
  rec.created_at = rec.updated_at = "2026-12-15T05:27:25.5Z";
  // The empty lists and the empty endpoint are left out of the text, while the two booleans are
  // written even when false.
  const std::string input =
      R"({"name":"office","transport":"wireguard","listen_address":"0.0.0.0","listen_port":51820,)"
      R"("server_address":"10.77.0.1/24","client_network":"10.77.0.0/24",)"
      R"("internet_access":false,"client_isolation":false})";
  EXPECT_EQ(common::json::encode(rec),
            R"({"schema":1,"input":)" + input +
                R"(,"enabled":false,"autostart":false,"created_at":"2026-12-15T05:27:25.5Z",)"
                R"("updated_at":"2026-12-15T05:27:25.5Z"})");

  // A record without the autostart field must stay distinguishable from one that says false:
  // absent resolves to true for this enabled server, and an explicit false wins over it.
  ServerRecord legacy;
  common::json::decodeState(common::json::parseFirst(R"({"schema":1,"enabled":true})"), legacy);
  EXPECT_FALSE(legacy.autostart.has_value());
  EXPECT_TRUE(legacy.effectiveAutostart());
  legacy.autostart = false;
  EXPECT_FALSE(legacy.effectiveAutostart());

  // Sets the optional fields to show where they appear: the WAN list comes before server_address,
  // and DNS, endpoint and destinations come after client_network.
  ServerInput full = base();
  full.dns = {"1.1.1.1"};
  full.wan_interfaces = {"eth0"};
  full.published_endpoint = "vpn.example.com:51820";
  full.access_destinations = {"10.0.0.0/8"};
  ServerPreview p = normalizeServerInput(full);
  // Unlike the stored record, a preview also carries can_enable and its blocker; the empty
  // ca_expires_at is omitted.
  EXPECT_EQ(common::json::encode(p),
            R"({"name":"office","transport":"wireguard","listen_address":"0.0.0.0","listen_port":51820,)"
            R"("wan_interfaces":["eth0"],"server_address":"10.77.0.1/24","client_network":"10.77.0.0/24",)"
            R"("dns":["1.1.1.1"],"published_endpoint":"vpn.example.com:51820",)"
            R"("access_destinations":["10.0.0.0/8"],"internet_access":false,"client_isolation":false,)"
            R"("can_enable":false,"enable_blocker":"VPN_SERVER_ADAPTER_UNAVAILABLE"})");

  Server s;
  // Assigns only the base part of the Server, so its own fields keep their defaults until they are
  // set below.
  static_cast<ServerPreview&>(s) = normalizeServerInput(base());
  s.can_enable = true;
  // Once cleared, the blocker disappears from the text, so readers must treat its absence as none.
  s.enable_blocker.clear();
  s.active = true;
  s.managed = true;
  s.clients_total = 2;
  // Only the tail is compared, because the front is the same as in the preview above.
  EXPECT_THAT(common::json::encode(s),
              ::testing::EndsWith(R"("client_isolation":false,"can_enable":true,"active":true,)"
                                  R"("autostart":false,"managed":true,"clients_total":2})"));

  // A peer client keeps "serial" and "expires_at" in the stored text although both are empty.
  ServerClientRecord c{"phone", "", "10.77.0.2/32", "key=", "2026-12-15T05:27:25.5Z", ""};
  EXPECT_EQ(common::json::encode(c),
            R"({"name":"phone","serial":"","address":"10.77.0.2/32","public_key":"key=",)"
            R"("created_at":"2026-12-15T05:27:25.5Z","expires_at":""})");
  // Here the empty address and public key are omitted, so the two kinds of client share one
  // structure but not one set of stored fields.
  ServerClientRecord ovpn{"laptop", "1f", "", "", "2026-12-15T05:27:25.5Z", "2076-12-15T05:27:25Z"};
  EXPECT_EQ(common::json::encode(ovpn),
            R"({"name":"laptop","serial":"1f","created_at":"2026-12-15T05:27:25.5Z",)"
            R"("expires_at":"2076-12-15T05:27:25Z"})");

  // The listed form drops the empty serial and expiry that the stored form writes, and adds
  // whether a profile can be downloaded.
  ServerClient listed{"phone", "", "2026-12-15T05:27:25.5Z", "", false};
  EXPECT_EQ(common::json::encode(listed),
            R"({"name":"phone","created_at":"2026-12-15T05:27:25.5Z","can_download":false})");
  EXPECT_EQ(common::json::encode(ServerPortUse{"udp", 51820, "wireguard/office"}),
            R"({"protocol":"udp","port":51820,"owner":"wireguard/office"})");
}

// Adds nothing to the fixture; it gives the storage tests a suite name of their own.
class ServerStore : public testing::ManagerTest {};

TEST_F(ServerStore, RecordsSortedByNameSkippingOthers) {
  // Stored in reverse order, so the sorted result cannot be an accident of creation order.
  storeServer(wgInput("zeta", 51830, "10.80.0.0/24"));
  storeServer(wgInput("alpha", 51831, "10.81.0.0/24"));
  // A directory is skipped even though its name ends like a record, and the text file is skipped
  // for its ending. Neither makes the listing fail, unlike a file that is named as a record and
  // cannot be used.
  testing::makeDir(servers().serverRecordsDir() + "/dir.json");
  testsupport::writeFile(servers().serverRecordsDir() + "/notes.txt", "x", 0644);
  std::vector<std::string> names;
  for (const auto& r : servers().serverRecords()) names.push_back(r.input.name);
  EXPECT_THAT(names, ElementsAre("alpha", "zeta"));
}

TEST_F(ServerStore, OneBadRecordFailsTheListing) {
  struct Case {
    std::string what;
    // Writes one spoiled record beside the good one.
    std::function<void()> plant;
  } cases[] = {
      {"file of a holds b",
       [&] { statefile::Write(servers().serverRecordPath("wireguard", "a"), recordOf(wgInput("b"))); }},
      {"mode 0644",
       [&] {
         auto rec = recordOf(wgInput("c"));
         statefile::Write(servers().serverRecordPath("wireguard", "c"), rec);
         // The content stays valid; only the mode is widened, so the refusal comes from the
         // permissions.
         ASSERT_EQ(::chmod(servers().serverRecordPath("wireguard", "c").c_str(), 0644), 0);
       }},
      {"schema 2",
       [&] {
         auto rec = recordOf(wgInput("d"));
         // Name, kind and mode are in order, which leaves the schema number as the only fault.
         rec.schema = 2;
         statefile::Write(servers().serverRecordPath("wireguard", "d"), rec);
       }},
      {"kind outside the table",
       [&] {
         auto rec = recordOf(wgInput("e"));
         rec.input.transport = "ikev2";
         // The path is built from the same unknown kind, so file name and content agree and the
         // kind itself is what gets refused.
         statefile::Write(servers().serverRecordPath("ikev2", "e"), rec);
       }},
      {"name outside the name rule",
       [&] {
         auto rec = recordOf(wgInput("f"));
         rec.input.name = "f g";
         // The file name agrees with the content here too, which separates this row from the
         // mismatch in the first one.
         statefile::Write(servers().serverRecordPath("wireguard", "f g"), rec);
       }},
      {"not JSON", [&] { testsupport::writeFile(servers().serverRecordPath("wireguard", "h"), "{", 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid record is always present, so the error shows that a bad neighbour is neither skipped
    // nor hidden by a partial list.
    storeServer(wgInput("good", 51840, "10.90.0.0/24"));
    c.plant();
    EXPECT_EQ(errorOf([&] { servers().serverRecords(); }), "VPN_STATE_INVALID");
    // All records go after each row; a spoiled file left behind would make the following rows fail
    // for the wrong reason.
    for (const auto& e : listDir(servers().serverRecordsDir()))
      ::unlink((servers().serverRecordsDir() + "/" + e.name).c_str());
    // The good server is created again in the next round, so its secrets must go along with its
    // record.
    std::filesystem::remove_all(servers().serverSecretPath("wireguard", "good"));
  }
}

TEST_F(ServerStore, LoadServer) {
  storeServer(wgInput("office"));
  // The lookup trims both parts and lowers the transport, as the input rules do.
  EXPECT_EQ(servers().loadServer(" WireGuard ", " office ").input.name, "office");
  // The file is called "other" while its content says "office"; a record counts only when the two
  // agree.
  statefile::Write(servers().serverRecordPath("wireguard", "other"), recordOf(wgInput("office")));
  // Both the mode and the empty object are wrong here, and either way the stored state is reported
  // as invalid.
  testsupport::writeFile(servers().serverRecordPath("wireguard", "open"), "{}", 0644);
  // Server identity is transport and name together, so "office" under another kind is not found. A
  // malformed name has its own code, while an unknown transport, even one shaped like a path, is
  // reported as not found.
  struct Case {
    std::string transport, name, want;
  } cases[] = {
      {"wireguard", "missing", "VPN_SERVER_NOT_FOUND"},
      {"wireguard", "a b", "VPN_INVALID_NAME"},
      {"wireguard", "", "VPN_INVALID_NAME"},
      {"amneziawg", "office", "VPN_SERVER_NOT_FOUND"},
      {"wireguard", "other", "VPN_STATE_INVALID"},
      {"wireguard", "open", "VPN_STATE_INVALID"},
      {"../tunnels/wireguard", "office", "VPN_SERVER_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { servers().loadServer(c.transport, c.name); }), c.want)
        << c.transport << "/" << c.name;
  }
}

TEST_F(ServerStore, ClientListRules) {
  const ServerRecord wg = storeServer(wgInput("office"));
  // The L2TP and OpenVPN records are never stored. Reading clients takes the record as an argument
  // and needs only the secrets directory on disk.
  ServerRecord l2tp = recordOf(wgInput("dial"));
  l2tp.input.transport = "l2tp";
  testing::makeDir(servers().serverSecretPath("l2tp", "dial"));
  ServerRecord ovpn = recordOf(wgInput("ovpn"));
  ovpn.input.transport = "openvpn";
  testing::makeDir(servers().serverSecretPath("openvpn", "ovpn"));

  // A real key, because the list rules check that it decodes to the full 32 bytes; the 16-byte row
  // is otherwise well formed.
  const std::string key = generateWGKeypair().second;
  // Serial and expiry stay empty. That suits peer servers and is the very thing that makes the
  // OpenVPN row fail.
  auto entry = [&](std::string name, std::string address, std::string pub) {
    return ServerClientRecord{std::move(name),          "", std::move(address), std::move(pub),
                              "2026-12-15T05:27:25.5Z", ""};
  };
  struct Case {
    std::string what;
    const ServerRecord* rec;
    std::string text;  // raw clients.json; empty means the file is absent
    std::string want;
    size_t count = 0;
  } cases[] = {
      {"no file", &wg, "", "", 0},
      {"null", &wg, "null", "", 0},
      {"empty list", &wg, "[]", "", 0},
      {"one client", &wg, common::json::encode(std::vector{entry("a", "10.77.0.2/32", key)}), "", 1},
      {"WireGuard entry without public key", &wg,
       common::json::encode(std::vector{entry("a", "10.77.0.2/32", "")}), "VPN_STATE_INVALID"},
      {"the same entry on an L2TP server", &l2tp,
       common::json::encode(std::vector{entry("a", "10.77.0.2/32", "")}), "", 1},
      {"L2TP entry without address", &l2tp, common::json::encode(std::vector{entry("a", "", "")}),
       "VPN_STATE_INVALID"},
      {"16-character name", &wg,
       common::json::encode(std::vector{entry("abcdefghijklmnop", "10.77.0.2/32", key)}),
       "VPN_STATE_INVALID"},
      {"name with a space", &wg, common::json::encode(std::vector{entry("a b", "10.77.0.2/32", key)}),
       "VPN_STATE_INVALID"},
      {"no creation time", &wg,
       R"([{"name":"a","serial":"","address":"10.77.0.2/32","public_key":")" + key + R"(","expires_at":""}])",
       "VPN_STATE_INVALID"},
      {"OpenVPN entry without serial", &ovpn, common::json::encode(std::vector{entry("a", "", "")}),
       "VPN_STATE_INVALID"},
      {"address that carries a second line", &wg,
       common::json::encode(std::vector{entry("a", "10.77.0.2/32\nPostUp = reboot", key)}),
       "VPN_STATE_INVALID"},
      {"address of a network", &wg, common::json::encode(std::vector{entry("a", "10.77.0.0/24", key)}),
       "VPN_STATE_INVALID"},
      {"public key of 16 bytes", &wg,
       common::json::encode(std::vector{entry("a", "10.77.0.2/32", "AAAAAAAAAAAAAAAAAAAAAA==")}),
       "VPN_STATE_INVALID"},
      {"public key split by a line break", &wg,
       common::json::encode(
           std::vector{entry("a", "10.77.0.2/32", key.substr(0, 20) + "\n" + key.substr(20))}),
       "VPN_STATE_INVALID"},
      {"trailing data", &wg, "[] []", "VPN_STATE_INVALID"},
      {"not a list", &wg, "{}", "VPN_STATE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = servers().serverClientsPath(c.rec->input.transport, c.rec->input.name);
    ::unlink(path.c_str());
    // The previous row's file was removed just above, so a row with empty text really tests an
    // absent file.
    if (!c.text.empty()) testsupport::writeFile(path, c.text, 0600);
    std::vector<ServerClientRecord> got;
    // When reading throws, `got` stays empty, which is why failing rows can leave their count at
    // zero.
    EXPECT_EQ(errorOf([&] { got = servers().serverClients(*c.rec); }), c.want);
    EXPECT_EQ(got.size(), c.count);
  }

  // Mode 0644 is refused; the file order is kept.
  const std::string path = servers().serverClientsPath("wireguard", "office");
  // Names and addresses are out of order on purpose, so any sorting would show. All three share
  // one key and still load: repeated public keys are caught by the peer read-back, not here.
  std::vector<ServerClientRecord> three{entry("c", "10.77.0.4/32", key), entry("a", "10.77.0.2/32", key),
                                        entry("b", "10.77.0.3/32", key)};
  testsupport::writeFile(path, common::json::encode(three), 0644);
  EXPECT_EQ(errorOf([&] { servers().serverClients(wg); }), "VPN_STATE_INVALID");
  // The same bytes are accepted once the mode is 0600, so the refusal before was about the mode
  // alone.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::vector<std::string> names;
  for (const auto& c : servers().serverClients(wg)) names.push_back(c.name);
  EXPECT_THAT(names, ElementsAre("c", "a", "b"));
}

}  // namespace
}  // namespace vpn
