// The VPN manager against the real tools: a server configuration file that
// the manager writes is brought up by wg-quick with userspace WireGuard, and
// the manager's probe reads the real state back through wg, ip, ss and the
// stand-in systemctl.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "support/errors.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpn/server/server_peers.h"

namespace {

using ::testing::HasSubstr;
using testsupport::mustRun;

// Every manager in these tests is built on this fixed path, so the fixture must prepare it before
// the first one is used.
constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";

// The explicit std::string gives the result its own characters, so it stays valid when the
// argument is a temporary such as the output of mustRun.
std::string trimmed(const std::string& s) { return std::string(common::trimSpace(s)); }

using testsupport::codeOf;

// Tests lay out server files through serversForTest() and then check them through the manager's
// public calls or the real tools. Each test gets its own manager, while the state directory path
// is shared.
class VPNServer : public ::testing::Test {
 protected:
  // The namespace check comes first because the later steps and the tests write to fixed system
  // paths.
  void SetUp() override {
    testsupport::requireTestNamespaces();
    // errno is read only when mkdir fails, and EEXIST is accepted because the directory may
    // already be there. In that case mkdir leaves the old mode alone, hence the separate chmod.
    ASSERT_EQ(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::chmod(kStateDir, 0700), 0);
    m = vpn::NewLinuxWireGuard({kStateDir});
    m->Init();
  }

  // A server on disk as creation leaves it: record, secrets directory with
  // keys and client list, and its configuration file.
  vpn::ServerRecord createOnDisk(const std::string& name, int port, const std::string& network) {
    vpn::ServerInput in;
    in.name = name;
    in.transport = "wireguard";
    in.listen_port = port;
    in.server_address = network.substr(0, network.rfind('.')) + ".1/24";
    in.client_network = network;
    vpn::ServerRecord rec;
    rec.schema = 1;
    rec.input = vpn::normalizeServerInput(in);
    rec.autostart = false;
    rec.created_at = rec.updated_at = "2026-12-15T05:27:25Z";
    const std::string secrets = m->serversForTest().serverSecretPath("wireguard", name);
    // A name can be used once per state directory, since an existing secrets directory fails this
    // check. It is an EXPECT because ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(::mkdir(secrets.c_str(), 0700), 0);
    m->serversForTest().createPeerServerSecrets(rec);
    statefile::Write(m->serversForTest().serverClientsPath("wireguard", name),
                     std::vector<vpn::ServerClientRecord>{});
    statefile::Write(m->serversForTest().serverRecordPath("wireguard", name), rec);
    return rec;
  }

  // Adds to the stored list and leaves the configuration file alone, so call it before
  // writeServerProvider for the peer to appear there. The private half of the key pair is dropped:
  // these tests never connect as the client.
  vpn::ServerClientRecord addClient(const vpn::ServerRecord& rec, const std::string& name,
                                    const std::string& address) {
    auto list = m->serversForTest().serverClients(rec);
    vpn::ServerClientRecord c{name, "", address, vpn::generateWGKeypair().second, "2026-12-15T05:27:25Z", ""};
    list.push_back(c);
    statefile::Bytes(m->serversForTest().peerClientPSKPath(name, rec), vpn::generatePSK() + "\n", 0600);
    statefile::Write(m->serversForTest().serverClientsPath("wireguard", rec.input.name), list);
    return c;
  }

  // The reference points into the argument. Use it within the same expression or copy it, as "auto
  // stopped" does, when the result is a temporary.
  const vpn::Server& onlyServer(const vpn::ServersResult& r) {
    EXPECT_EQ(r.servers.size(), 1u);
    return r.servers.front();
  }

  std::unique_ptr<vpn::Manager> m;
  // A deadline of its own for every step: a whole test may outlast one on a loaded machine.
  static common::Context ctx() { return common::Context::background().withTimeout(std::chrono::seconds(30)); }
};

TEST_F(VPNServer, WrittenConfigurationComesUpAndIsReadBack) {
  testsupport::FakeSystemd systemd;
  ASSERT_TRUE(m->serversForTest().serverAdapterAvailable("wireguard"));
  auto rec = createOnDisk("wgs1", 51820, "10.77.0.0/24");
  auto phone = addClient(rec, "phone", "10.77.0.2/32");
  m->serversForTest().writeServerProvider(rec);

  const std::string conf = "/etc/wireguard/wgs1.conf";
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file carries the server's
  // private key, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Stopped: the unit is inactive, nothing else is asked.
  auto stopped = onlyServer(m->Servers(ctx()));
  EXPECT_FALSE(stopped.active);
  EXPECT_FALSE(stopped.autostart);
  EXPECT_EQ(stopped.clients_total, 1);

  mustRun({"systemctl", "start", "wg-quick@wgs1.service"});
  ASSERT_TRUE(testsupport::linkExists("", "wgs1"));

  auto up = onlyServer(m->Servers(ctx()));
  EXPECT_TRUE(up.active);
  // Starting a unit does not enable it, so autostart stays false until the enable call below.
  EXPECT_FALSE(up.autostart);
  EXPECT_TRUE(up.can_enable);
  EXPECT_EQ(up.listen_port, 51820);

  // What wg reads from the file: port, key pair and the client's peer.
  const auto [priv, pub] = m->serversForTest().loadPeerServerKeys(rec);
  EXPECT_EQ(trimmed(mustRun({"wg", "show", "wgs1", "listen-port"})), "51820");
  EXPECT_EQ(trimmed(mustRun({"wg", "show", "wgs1", "public-key"})), pub);
  const std::string dump = mustRun({"wg", "show", "wgs1", "dump"});
  auto lines = common::splitString(common::trimSpace(dump), "\n");
  // The dump has one line for the interface and one for each peer, so a single client gives two
  // lines.
  ASSERT_EQ(lines.size(), 2u);
  auto peer = common::splitString(lines[1], "\t");
  // Peer fields are tab-separated: public key, preshared key, endpoint, allowed addresses. Index 3
  // is the last one read here, hence at least four.
  ASSERT_GE(peer.size(), 4u);
  EXPECT_EQ(peer[0], phone.public_key);
  EXPECT_EQ(peer[1], trimmed(testsupport::readFile(m->serversForTest().peerClientPSKPath("phone", rec))));
  EXPECT_EQ(peer[3], "10.77.0.2/32");
  EXPECT_THAT(mustRun({"ip", "-4", "address", "show", "dev", "wgs1"}), HasSubstr("10.77.0.1/24"));

  mustRun({"systemctl", "enable", "wg-quick@wgs1.service"});
  EXPECT_TRUE(onlyServer(m->Servers(ctx())).autostart);

  // Reconfigured to another port: the unit still runs, the server does not match.
  mustRun({"wg", "set", "wgs1", "listen-port", "51999"});
  EXPECT_EQ(trimmed(mustRun({"systemctl", "is-active", "wg-quick@wgs1.service"})), "active");
  EXPECT_FALSE(onlyServer(m->Servers(ctx())).active);
  // Putting the port back must make the server active again, which shows that the port alone
  // caused the mismatch and leaves only the key to differ in the next step.
  mustRun({"wg", "set", "wgs1", "listen-port", "51820"});
  EXPECT_TRUE(onlyServer(m->Servers(ctx())).active);

  // A foreign key on the interface.
  testsupport::TempDir tmp;
  // wg takes a private key from a file, not as an argument.
  auto foreign = tmp.write("foreign.key", vpn::generateWGKeypair().first + "\n", 0600);
  mustRun({"wg", "set", "wgs1", "private-key", foreign.string()});
  EXPECT_FALSE(onlyServer(m->Servers(ctx())).active);

  // Gone interface: not active, and the unit turns failed.
  mustRun({"ip", "link", "del", "wgs1"});
  EXPECT_FALSE(onlyServer(m->Servers(ctx())).active);
}

TEST_F(VPNServer, DerivedPublicKeyEqualsWgPubkey) {
  testsupport::TempDir tmp;
  // Ours against wg's, in both directions.
  for (int i = 0; i < 3; ++i) {
    auto [priv, pub] = vpn::generateWGKeypair();
    auto file = tmp.write("k" + std::to_string(i), priv + "\n", 0600);
    // wg pubkey reads the key from standard input, so a shell does the redirection. The second
    // "sh" fills $0 and the path arrives as $1, which needs no quoting of its own.
    EXPECT_EQ(trimmed(mustRun({"sh", "-c", "wg pubkey < \"$1\"", "sh", file.string()})), pub);

    std::string theirs = trimmed(mustRun({"wg", "genkey"}));
    // wgPublicKey works on the raw key bytes, while wg genkey prints base64.
    auto raw = common::base64Decode(theirs);
    ASSERT_TRUE(raw);
    auto theirFile = tmp.write("w" + std::to_string(i), theirs + "\n", 0600);
    EXPECT_EQ(vpn::wgPublicKey(*raw),
              trimmed(mustRun({"sh", "-c", "wg pubkey < \"$1\"", "sh", theirFile.string()})));
  }
}

TEST_F(VPNServer, HeldUDPPortIsRefused) {
  ASSERT_TRUE(m->settingsForTest().serverPortInventory);
  // A bound UDP socket holds its port without listening, and it stays held until the close below.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(40123);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  vpn::ServerInput in;
  in.name = "held";
  in.transport = "wireguard";
  in.listen_port = 40123;
  in.server_address = "10.88.0.1/24";
  in.client_network = "10.88.0.0/24";
  EXPECT_EQ(codeOf([&] { m->ServerPreview(ctx(), "", "", in); }), "VPN_SERVER_LISTEN_CONFLICT");

  bool listed = false;
  for (const auto& use : m->ServerPortUses(ctx())) {
    // The port counts as listed only when its owner is "system", meaning the socket is not
    // attributed to a server of the manager.
    if (use.protocol == "udp" && use.port == 40123) listed = use.owner == "system";
  }
  EXPECT_TRUE(listed);

  ::close(fd);
  // The same input now passes, so the earlier refusal came from the open socket and not from
  // another field.
  auto preview = m->ServerPreview(ctx(), "", "", in);
  EXPECT_TRUE(preview.can_enable);
  EXPECT_EQ(preview.listen_port, 40123);
}

// The AmneziaWG v2 unit is looked up at each call, not once at start.
TEST_F(VPNServer, AmneziaUnitFollowsTheInstalledTemplate) {
  const std::string units = "/usr/lib/systemd/system";
  // The empty mount hides any templates the host has, so the first checks see none installed and
  // expect the awg-quick unit.
  testsupport::mountTmpfs(units);
  vpn::ServerRecord rec;
  rec.input.name = "awg1";
  rec.input.transport = "amneziawg";
  EXPECT_EQ(vpn::serverUnit(rec), "awg-quick@awg1.service");
  EXPECT_EQ(vpn::NewLinux({kStateDir})->settings().sources[1].unit, "awg-quick@");

  // The presence of this file is enough to switch the unit name, with no systemd reload. The
  // unchanged record now gives the other unit, and a newly built manager picks up the same prefix
  // in its source row.
  testsupport::writeFile(units + "/brenix-awg-v2-userspace@.service", "[Unit]\n", 0644);
  EXPECT_EQ(vpn::serverUnit(rec), "brenix-awg-v2-userspace@awg1.service");
  EXPECT_EQ(vpn::NewLinux({kStateDir})->settings().sources[1].unit, "brenix-awg-v2-userspace@");
}

}  // namespace
