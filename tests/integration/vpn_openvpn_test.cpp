// An OpenVPN server the manager wrote, run by the real openvpn under the
// stand-in for openvpn-server@, and real OpenVPN clients in a second
// namespace holding certificates of the server's authority: one pings the
// server through the tunnel, a revoked one is turned away by crl.pem.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "statefile/statefile.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpn/server/pki.h"
#include "vpn/server/server_openvpn.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::mustRun;

constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
constexpr const char* kServerDir = "/etc/openvpn/server";

// How Debian's openvpn-server@ unit runs the server, with the log in a file
// (the stand-in's journal only gets a program's output once it has ended).
constexpr const char* kServerUnitScript =
    "#!/bin/sh\n"
    "mkdir -p /run/openvpn-server\n"
    "cd /etc/openvpn/server || exit 1\n"
    "exec openvpn --status /run/openvpn-server/status-$1.log --status-version 2 "
    "--suppress-timestamps --log /run/openvpn-server/$1.log --config $1.conf\n";
constexpr const char* kServerLog = "/run/openvpn-server/ovs1.log";

std::string serverLog() {
  try {
    return testsupport::readFile(kServerLog);
  } catch (const std::exception&) {
    return "";
  }
}

std::string trimmed(std::string_view s) { return std::string(common::trimSpace(s)); }

// The profile a client device imports (inline authority, certificate, key).
std::string clientProfile(const std::string& remote, const vpn::OpenVpnPki& pki,
                          const vpn::OpenVpnClientCert& client) {
  return "client\ndev tun\nproto udp\nremote " + remote +
         "\nremote-cert-tls server\nnobind\npersist-key\npersist-tun\n"
         "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\ncipher AES-256-GCM\n"
         "auth SHA256\nauth-nocache\nverb 3\n<ca>\n" +
         trimmed(pki.caCert) + "\n</ca>\n<cert>\n" + trimmed(client.cert) + "\n</cert>\n<key>\n" +
         trimmed(client.key) + "\n</key>\n";
}

class OpenVPNRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    ASSERT_TRUE(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::chmod(kStateDir, 0700), 0);
    testsupport::mountTmpfs(kServerDir, 0755);
    m = vpn::NewLinux({kStateDir});
    m->Init();
  }

  // A server on disk as creation leaves it, with a key set made now.
  vpn::ServerRecord createOnDisk() {
    vpn::ServerInput in;
    in.name = "ovs1";
    in.transport = "openvpn";
    in.listen_address = "192.0.2.1";
    in.server_address = "10.8.0.1/24";
    in.client_network = "10.8.0.0/24";
    in.published_endpoint = "192.0.2.1:1194";
    vpn::ServerRecord rec;
    rec.schema = 1;
    rec.input = vpn::normalizeServerInput(in);
    rec.autostart = false;
    rec.created_at = rec.updated_at = "2026-12-15T05:27:25Z";
    const std::string secrets = m->serversForTest().serverSecretPath("openvpn", "ovs1");
    EXPECT_EQ(::mkdir(secrets.c_str(), 0700), 0);
    pki = vpn::generateOpenVPNPKI(m->settingsForTest().now(), "ovs1");
    statefile::Bytes(secrets + "/ca.crt", pki.caCert, 0600);
    statefile::Bytes(secrets + "/ca.key", pki.caKey, 0600);
    statefile::Bytes(secrets + "/server.crt", pki.serverCert, 0600);
    statefile::Bytes(secrets + "/server.key", pki.serverKey, 0600);
    statefile::Write(m->serversForTest().serverClientsPath("openvpn", "ovs1"),
                     std::vector<vpn::ServerClientRecord>{});
    statefile::Write(m->serversForTest().serverRevocationsPath("openvpn", "ovs1"),
                     std::vector<vpn::ServerRevocationRecord>{});
    statefile::Write(m->serversForTest().serverRecordPath("openvpn", "ovs1"), rec);
    return rec;
  }

  std::unique_ptr<testsupport::BackgroundProcess> startClient(const std::string& name,
                                                              const vpn::OpenVpnClientCert& cert) {
    auto file = tmp.write(name + ".ovpn", clientProfile("192.0.2.1 1194", pki, cert), 0600);
    return std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{"ip", "netns", "exec", "cli", "openvpn", "--config", file.string()},
        tmp.path() / (name + ".log"));
  }

  std::unique_ptr<vpn::Manager> m;
  vpn::OpenVpnPki pki;
  testsupport::TempDir tmp;
  // A deadline of its own for every step: a whole test may outlast one on a loaded machine.
  static common::Context ctx() { return common::Context::background().withTimeout(60s); }
};

TEST_F(OpenVPNRoad, ClientPingsThroughTheTunnelAndARevokedOneIsRefused) {
  ASSERT_TRUE(m->serversForTest().serverAdapterAvailable("openvpn")) << "openvpn is not installed";
  testsupport::FakeSystemd systemd;
  systemd.setDaemon("openvpn-server@.service", kServerUnitScript);
  testsupport::Netns cli("cli");
  testsupport::vethPair({"", "ovpn-wan", "192.0.2.1/24"}, {"cli", "ovpn-cl", "192.0.2.2/24"});

  auto rec = createOnDisk();
  m->serversForTest().writeServerProvider(rec);
  const std::string secrets = m->serversForTest().serverSecretPath("openvpn", "ovs1");
  const std::string firstList = testsupport::readFile(secrets + "/crl.pem");

  // A long-running server, as under its real unit: start returns once it runs.
  mustRun({"systemctl", "start", "openvpn-server@ovs1.service"});
  const auto journal = serverLog;
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return m->serversForTest().serverRuntime(ctx(), rec).first; }, 15'000ms))
      << journal();
  EXPECT_THAT(mustRun({"ip", "-4", "address", "show", "dev", "ovs1"}), HasSubstr("10.8.0.1/24"));

  // A client of this authority gets the first address and reaches the server.
  auto laptopCert = vpn::issueOpenVPNClient(m->settingsForTest().now(), "laptop", pki);
  auto laptop = startClient("laptop", laptopCert);
  bool pinged = testsupport::pingsSoon(cli, "10.8.0.1");
  ASSERT_TRUE(pinged) << laptop->output() << "\n--- server ---\n" << journal();
  EXPECT_THAT(cli.mustRun({"ip", "-4", "address", "show", "dev", "tun0"}), HasSubstr("10.8.0.2/24"));
  laptop->stop();

  // The tablet is revoked before it ever connects; the server reloads its list.
  auto tabletCert = vpn::issueOpenVPNClient(m->settingsForTest().now(), "tablet", pki);
  const std::string serial = vpn::certificateSerialHex(vpn::parsePEMCertificate(tabletCert.cert).get());
  statefile::Write(m->serversForTest().serverRevocationsPath("openvpn", "ovs1"),
                   std::vector<vpn::ServerRevocationRecord>{{serial, "2026-12-15T05:27:25Z"}});
  m->serversForTest().writeServerProvider(rec);
  EXPECT_NE(testsupport::readFile(secrets + "/crl.pem"), firstList);

  auto tablet = startClient("tablet", tabletCert);
  bool refused = testsupport::waitUntil(
      [&] { return journal().find("certificate revoked") != std::string::npos; }, 30'000ms, 200ms);
  EXPECT_TRUE(refused) << journal();
  EXPECT_FALSE(testsupport::pings(cli, "10.8.0.1"));
  tablet->stop();

  // The list names only the tablet: the laptop still comes in.
  laptop = startClient("laptop-again", laptopCert);
  pinged = testsupport::pingsSoon(cli, "10.8.0.1");
  EXPECT_TRUE(pinged) << laptop->output() << "\n--- server ---\n" << journal();
  laptop->stop();

  mustRun({"systemctl", "stop", "openvpn-server@ovs1.service"});
}

}  // namespace
