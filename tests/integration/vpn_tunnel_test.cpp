// Client tunnels of a manager built for every transport, against the real
// tools: a WireGuard tunnel to a peer in another namespace brought up by
// wg-quick with userspace WireGuard behind the stand-in systemctl, its
// routes in the kernel, the reconcile pass, the journal failure codes and
// host name resolution bounded by the caller's deadline.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/resolve.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "support/errors.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpn/server/server_peers.h"
#include "vpn/tunnel/lifecycle.h"
#include "wg_peer.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::codeOf;
using testsupport::mustRun;
using testsupport::pingsSoon;

constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
constexpr const char* kUnit = "wg-quick@wgc1.service";

std::string trimmed(const std::string& s) { return std::string(common::trimSpace(s)); }

// A host with every tunnel program: the manager gets every source row.
vpn::HostProbe everyProgram() {
  vpn::HostProbe host = vpn::liveHost();
  host.onSearchPath = [](const std::string&) { return true; };
  host.regularFile = [](const std::string&) { return true; };
  host.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "BRENIX_NETWORK_APPLY") return "1";
    return std::nullopt;
  };
  return host;
}

std::string routesShown(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  return trimmed(mustRun(argv));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ClientTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    ASSERT_TRUE(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::chmod(kStateDir, 0700), 0);
    m = vpn::newLinuxOn(everyProgram(), {kStateDir});
    m->settingsForTest().providerPreflight = true;
    // The stand-in journalctl is a shell script: slow on a loaded machine.
    m->settingsForTest().journalTimeout = 60s;
    m->Init();
    ASSERT_EQ(m->settingsForTest().sources.size(), 6u);
    ASSERT_TRUE(m->settingsForTest().serverFirewallEnabled);
  }

  vpn::Input request(const std::string& name, const std::string& text) {
    vpn::Input in;
    in.name = name;
    in.transport = "wireguard";
    in.method = "text";
    in.config_text = text;
    return in;
  }

  // Waits for a handshake with the peer and traffic both ways in the inventory.
  vpn::Tunnel handshaken(const std::string& name) {
    vpn::Tunnel seen;
    bool ok = testsupport::waitUntil(
        [&] {
          for (const auto& t : m->Tunnels(ctx()).tunnels) {
            if (t.name == name) seen = t;
          }
          return seen.handshake_age_seconds.has_value() && seen.rx_bytes > 0 && seen.tx_bytes > 0;
        },
        testsupport::kPingWait, testsupport::Duration(100));
    EXPECT_TRUE(ok) << "no handshake in the inventory";
    return seen;
  }

  testsupport::FakeSystemd systemd;
  std::unique_ptr<vpn::Manager> m;
  // A deadline of its own for every step: a whole test may outlast one on a loaded machine.
  static common::Context ctx() { return common::Context::background().withTimeout(60s); }
};

TEST_F(ClientTunnel, CreateToggleUpdateAndDelete) {
  testsupport::WgPeer peer;
  // The DNS line stays out of the provider file: the router keeps its resolver.
  const std::string text = peer.clientConfig("DNS = 10.60.0.1\n");
  EXPECT_EQ(m->Create(ctx(), request("wgc1", text)),
            (vpn::MutationResult{"created", "wgc1", "wireguard", false, false}));
  const std::string conf = "/etc/wireguard/wgc1.conf";
  EXPECT_THAT(testsupport::readFile(conf), ::testing::Not(HasSubstr("DNS")));
  EXPECT_THAT(systemd.calls("systemctl disable --now"),
              ElementsAre("systemctl disable --now " + std::string(kUnit)));
  auto listed = m->Tunnels(ctx()).tunnels;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].managed);
  EXPECT_FALSE(listed[0].active);
  EXPECT_EQ(listed[0].endpoint, "10.50.0.2:51820");

  // On: the endpoint route is pinned on the connected path, the network goes
  // into the tunnel, the peer answers.
  EXPECT_EQ(m->Toggle(ctx(), "wireguard", "wgc1", true),
            (vpn::MutationResult{"enabled", "wgc1", "wireguard", true, true}));
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.50.0.2/32"}),
              HasSubstr(R"("dev":"veth0","protocol":"242")"));
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.60.0.0/24"}),
              HasSubstr(R"("dev":"wgc1","protocol":"242")"));
  EXPECT_TRUE(pingsSoon("10.60.0.1"));
  vpn::Tunnel up = handshaken("wgc1");
  EXPECT_TRUE(up.active);
  EXPECT_TRUE(up.autostart);
  EXPECT_EQ(up.endpoint, "10.50.0.2:51820");
  EXPECT_FALSE(up.latest_handshake_at.empty());
  EXPECT_THAT(systemd.calls("resolvconf"), IsEmpty());
  EXPECT_THAT(mustRun({"nft", "list", "table", "inet", "brenix_vpn"}), HasSubstr("brenix_vpn"));

  // An update whose restart fails is rolled back: the old configuration runs.
  const vpn::Record before = m->tunnelsForTest().loadRecord("wireguard", "wgc1");
  systemd.failVerb("restart", kUnit, 1, "Job failed.", 1);
  systemd.clearCalls();
  const std::string changed = peer.clientConfig("", "PersistentKeepalive = 2\n");
  EXPECT_EQ(codeOf([&] { m->Update(ctx(), "wireguard", "wgc1", request("wgc1", changed)); }),
            "VPN_LIFECYCLE_FAILED");
  EXPECT_THAT(systemd.calls("systemctl restart"), ElementsAre("systemctl restart " + std::string(kUnit),
                                                              "systemctl restart " + std::string(kUnit)));
  EXPECT_EQ(m->tunnelsForTest().loadRecord("wireguard", "wgc1").config, before.config);
  EXPECT_THAT(testsupport::readFile(conf), HasSubstr("PersistentKeepalive = 1"));
  EXPECT_EQ(trimmed(mustRun({"wg", "show", "wgc1", "persistent-keepalive"})).substr(45), "1");
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.50.0.2/32"}),
              HasSubstr(R"("protocol":"242")"));
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.60.0.0/24"}), HasSubstr(R"("dev":"wgc1")"));

  // The same update goes through once the unit restarts.
  EXPECT_EQ(m->Update(ctx(), "wireguard", "wgc1", request("wgc1", changed)),
            (vpn::MutationResult{"updated", "wgc1", "wireguard", true, true}));
  EXPECT_THAT(testsupport::readFile(conf), HasSubstr("PersistentKeepalive = 2"));
  EXPECT_TRUE(pingsSoon("10.60.0.1"));

  // Off: every route of the tunnel is gone from the kernel, and so is its plan.
  EXPECT_EQ(m->Toggle(ctx(), "wireguard", "wgc1", false),
            (vpn::MutationResult{"disabled", "wgc1", "wireguard", false, false}));
  EXPECT_EQ(routesShown({"-4", "route", "show", "exact", "10.50.0.2/32"}), "[]");
  EXPECT_EQ(routesShown({"-4", "route", "show", "exact", "10.60.0.0/24"}), "[]");
  EXPECT_EQ(routesShown({"-4", "route", "show", "proto", "242"}), "[]");
  EXPECT_FALSE(testsupport::linkExists("", "wgc1"));
  EXPECT_FALSE(exists(std::string(kStateDir) + "/vpn/routes/wireguard--wgc1.json"));

  EXPECT_EQ(m->Delete(ctx(), "wireguard", "wgc1"),
            (vpn::MutationResult{"deleted", "wgc1", "wireguard", false, false}));
  EXPECT_FALSE(exists(conf));
  EXPECT_FALSE(exists(std::string(kStateDir) + "/vpn/tunnels/wireguard--wgc1.json"));
  EXPECT_TRUE(m->Tunnels(ctx()).tunnels.empty());
  // An address inside the carried network: the kernel's own route of it
  // already leads into the tunnel, and switching on and off works around it.
  std::string wide = peer.clientConfig();
  wide.replace(wide.find("10.60.0.2/32"), 12, "10.60.0.2/24");
  m->Create(ctx(), request("wgc2", wide));
  EXPECT_EQ(m->Toggle(ctx(), "wireguard", "wgc2", true).state, "enabled");
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.60.0.0/24"}),
              HasSubstr(R"("dev":"wgc2","protocol":"kernel")"));
  EXPECT_TRUE(pingsSoon("10.60.0.1"));
  m->Toggle(ctx(), "wireguard", "wgc2", false);
  EXPECT_EQ(routesShown({"-4", "route", "show", "proto", "242"}), "[]");
  m->Delete(ctx(), "wireguard", "wgc2");

  // No preflight work directory was left anywhere.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/wireguard")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".preflight-")) << entry.path();
  }
}

// A server on disk as its creation leaves it, enabled.
void storeServer(vpn::Manager& m, const std::string& name) {
  vpn::ServerInput in;
  in.name = name;
  in.transport = "wireguard";
  in.listen_port = 51999;
  in.server_address = "10.77.0.1/24";
  in.client_network = "10.77.0.0/24";
  vpn::ServerRecord rec;
  rec.schema = 1;
  rec.input = vpn::normalizeServerInput(in);
  rec.enabled = true;
  rec.autostart = false;
  rec.created_at = rec.updated_at = "2026-12-15T05:27:25Z";
  ASSERT_EQ(::mkdir(m.serversForTest().serverSecretPath("wireguard", name).c_str(), 0700), 0);
  m.serversForTest().createPeerServerSecrets(rec);
  statefile::Write(m.serversForTest().serverClientsPath("wireguard", name),
                   std::vector<vpn::ServerClientRecord>{});
  statefile::Write(m.serversForTest().serverRecordPath("wireguard", name), rec);
}

TEST_F(ClientTunnel, ReconcileBringsTheTunnelBackAndJoinsEveryFailure) {
  testsupport::WgPeer peer;
  m->Create(ctx(), request("wgc1", peer.clientConfig()));
  m->Toggle(ctx(), "wireguard", "wgc1", true);

  // Removed by hand: the next pass restarts the unit and activates the routes.
  mustRun({"ip", "link", "del", "wgc1"});
  mustRun({"ip", "route", "del", "10.50.0.2/32", "dev", "veth0", "proto", "242"});
  m->Reconcile(ctx());
  EXPECT_TRUE(testsupport::linkExists("", "wgc1"));
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.50.0.2/32"}),
              HasSubstr(R"("protocol":"242")"));
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.60.0.0/24"}), HasSubstr(R"("dev":"wgc1")"));
  EXPECT_TRUE(pingsSoon("10.60.0.1"));

  // The health check's repair puts a deleted endpoint route back and
  // leaves a foreign one alone.
  mustRun({"ip", "route", "del", "10.50.0.2/32", "dev", "veth0", "proto", "242"});
  m->ReconcileEndpointRoutes(ctx());
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.50.0.2/32"}),
              HasSubstr(R"("protocol":"242")"));
  mustRun({"ip", "route", "replace", "10.50.0.2/32", "dev", "veth0", "proto", "static"});
  EXPECT_EQ(codeOf([&] { m->ReconcileEndpointRoutes(ctx()); }), "VPN_ENDPOINT_ROUTE_CONFLICT");
  EXPECT_THAT(routesShown({"-4", "route", "show", "exact", "10.50.0.2/32"}),
              HasSubstr(R"("protocol":"static")"));
  mustRun({"ip", "route", "replace", "10.50.0.2/32", "dev", "veth0", "proto", "242"});

  // Three failures in one pass: a record that no longer parses, a record
  // whose endpoint prefix is held by another route, and a server that does
  // not start. The healthy tunnel is still converged.
  vpn::Record bad = m->tunnelsForTest().loadRecord("wireguard", "wgc1");
  bad.name = "bad";
  bad.config = "[Interface]\nPrivateKey = x\n";
  statefile::Write(m->tunnelsForTest().recordPath("wireguard", "bad"), bad);
  vpn::Input clash = request("clash", peer.clientConfig());
  clash.config_text = trimmed(clash.config_text);
  clash.config_text.replace(clash.config_text.find("10.50.0.2:51820"), 15, "10.50.0.9:51820");
  m->Create(ctx(), clash);
  vpn::Record clashRec = m->tunnelsForTest().loadRecord("wireguard", "clash");
  clashRec.enabled = true;
  statefile::Write(m->tunnelsForTest().recordPath("wireguard", "clash"), clashRec);
  mustRun({"ip", "route", "add", "10.50.0.9/32", "dev", "veth0"});
  storeServer(*m, "srv1");
  systemd.failVerb("restart", "wg-quick@srv1.service");
  systemd.failVerb("start", "wg-quick@srv1.service");
  mustRun({"ip", "link", "del", "wgc1"});

  const std::string report = codeOf([&] { m->Reconcile(ctx()); });
  const auto lines = common::splitString(report, "\n");
  ASSERT_EQ(lines.size(), 3u) << report;
  EXPECT_EQ(lines[0], "bad: bad: VPN_STATE_INVALID");
  EXPECT_EQ(lines[1], "clash: clash: VPN_ENDPOINT_ROUTE_CONFLICT");
  EXPECT_THAT(std::string(lines[2]), HasSubstr("VPN_RECONCILE_FAILED"));
  EXPECT_TRUE(testsupport::linkExists("", "wgc1"));
  EXPECT_TRUE(m->tunnelsForTest().loadRecord("wireguard", "clash").enabled);
}

TEST_F(ClientTunnel, JournalGivesTheFailureCodes) {
  struct Case {
    std::string transport;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"openvpn",
       {"TCP/UDP: Preserving recently used remote address", "AUTH: Received control message: AUTH_FAILED"},
       "VPN_AUTHENTICATION_FAILED"},
      {"openvpn",
       {"RESOLVE: Cannot resolve host address: vpn.example:1194 (Name or service not known)"},
       "VPN_ENDPOINT_RESOLVE_FAILED"},
      {"openvpn",
       {"TCP: connect to [AF_INET]203.0.113.1:443 failed: No route to host"},
       "VPN_ENDPOINT_UNREACHABLE"},
      {"openvpn",
       {"TLS Error: TLS handshake failed",
        "TCP: connect to [AF_INET]203.0.113.1:443 failed: Connection refused"},
       "VPN_ENDPOINT_REFUSED"},
      {"openvpn", {"VERIFY ERROR: depth=1, error=certificate has expired"}, "VPN_CERTIFICATE_FAILED"},
      {"openvpn",
       {"TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)"},
       "VPN_ENDPOINT_TIMEOUT"},
      {"openvpn", {"TLS Error: TLS handshake failed"}, "VPN_TLS_FAILED"},
      {"openvpn", {"UDPv4 link remote: [AF_INET]203.0.113.1:1194"}, "VPN_ENDPOINT_TIMEOUT"},
      {"openvpn", {}, "VPN_TUNNEL_NOT_READY"},
      {"pptp", {"MS-CHAP authentication failed: E=691 Authentication failure"}, "VPN_AUTHENTICATION_FAILED"},
      {"pptp", {"pptp: unknown host vpn.example"}, "VPN_ENDPOINT_RESOLVE_FAILED"},
      {"pptp", {"connect: Network is unreachable"}, "VPN_ENDPOINT_UNREACHABLE"},
      {"pptp", {"connect: Connection refused"}, "VPN_ENDPOINT_REFUSED"},
      {"l2tp", {"no shared key found for 203.0.113.1"}, "VPN_AUTHENTICATION_FAILED"},
      {"l2tp", {"authentication of peer", "was it failed? it failed"}, "VPN_AUTHENTICATION_FAILED"},
      {"l2tp", {"LCP: timeout sending Config-Requests"}, "VPN_ENDPOINT_TIMEOUT"},
      {"l2tp", {"Connect: ppp0 <--> /dev/pts/1"}, "VPN_TUNNEL_NOT_READY"},
  };
  const auto now = std::chrono::system_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 1;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + ": " + c.want);
    vpn::Record rec;
    rec.name = "t" + std::to_string(++n);
    rec.transport = c.transport;
    const std::string unit = c.transport == "openvpn"
                                 ? "openvpn-client@" + rec.name + ".service"
                                 : "brenix-" + c.transport + "-client@" + rec.name + ".service";
    // What was logged before the switch began is not looked at.
    systemd.addJournal(unit, "AUTH_FAILED authentication failed", now - 30s);
    for (const auto& line : c.lines) systemd.addJournal(unit, line);
    const std::string code = c.transport == "openvpn" ? m->tunnelsForTest().openVPNFailure(since, rec)
                                                      : m->tunnelsForTest().pppFailure(since, rec);
    EXPECT_EQ(code, c.want);
  }
  EXPECT_EQ(systemd.calls("journalctl").size(), std::size(cases));
  EXPECT_THAT(systemd.calls("journalctl").front(),
              HasSubstr("journalctl -u openvpn-client@t1.service --since @" + std::to_string(since) +
                        " -n 200 --no-pager -o cat"));
}

TEST_F(ClientTunnel, NameResolutionKeepsToTheDeadline) {
  // A resolver that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(53);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::unlink("/etc/resolv.conf");
  testsupport::writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n");
  testsupport::writeFile("/etc/hosts",
                         "127.0.0.1 localhost\nfd99::7 multi.example\n10.50.0.2 multi.example\n");

  auto shortCtx = common::Context::background().withTimeout(300ms);
  EXPECT_EQ(codeOf([&] { common::lookupHost(shortCtx, "silent.example"); }), common::kDeadlineExceeded);

  // A tunnel to a silent name fails its plan within the pass's deadline; a
  // name with several addresses is pinned on the first one with a path.
  testsupport::WgPeer peer;
  std::string silent = peer.clientConfig();
  silent.replace(silent.find("10.50.0.2:51820"), 15, "silent.example:51820");
  m->Create(ctx(), request("silent", silent));
  auto pass = common::Context::background().withTimeout(500ms);
  EXPECT_EQ(codeOf([&] {
              m->tunnelsForTest().prepareDefaultRoute(pass,
                                                      m->tunnelsForTest().loadRecord("wireguard", "silent"));
            }),
            "VPN_ROUTE_FAILED");

  std::string multi = peer.clientConfig();
  multi.replace(multi.find("10.50.0.2:51820"), 15, "multi.example:51820");
  m->Create(ctx(), request("multi", multi));
  m->tunnelsForTest().prepareDefaultRoute(ctx(), m->tunnelsForTest().loadRecord("wireguard", "multi"));
  vpn::RouteState st;
  statefile::Read(std::string(kStateDir) + "/vpn/routes/wireguard--multi.json", st);
  EXPECT_EQ(st.endpoint.prefix, "10.50.0.2/32");
  EXPECT_EQ(st.endpoint.device, "veth0");
  ::close(fd);
}

}  // namespace
