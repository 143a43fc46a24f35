/*
 * Runs the server listing, the runtime probe, the client list and the preview against scripted
 * systemctl and wg commands, a fake port inventory and fake control sockets. A test first scripts
 * the commands it expects and sets up links, ports and socket answers, then calls the manager and
 * compares the result. The probe asks for the boot state on a second thread, so those commands are
 * scripted as ones that may come at the same time as others. Links, ports and socket answers stay
 * as they are until changed, so later steps in a test build on earlier ones.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path.h"
#include "support/ns.h"
#include "vpn/fixture_test.h"
#include "vpn/server/wg_socket_fake_test.h"
#include "vpn/trust.h"

namespace vpn {
namespace {

using common::SocketProtocol;
using ::testing::ElementsAre;
using testing::errorOf;
using testsupport::FakeRunner;

// Holds the fake control sockets and their answers on top of the common manager fixture. The
// helpers script one whole probe each, so a case only states how it differs from a healthy server.
class Inventory : public testing::ManagerTest {
 protected:
  static std::string unitOf(const ServerRecord& rec) { return "wg-quick@" + rec.input.name + ".service"; }
  // The probe of a server that is really up: its interface exists and its
  // control socket reports this key and port.
  void expectRunning(const ServerRecord& rec, int port, const std::string& privateKey,
                     const std::string& enabled = "enabled") {
    runner->expect("systemctl", {"is-active", unitOf(rec)}).output("active\n");
    // The boot state is asked from another thread, so its place among the other commands is not
    // fixed.
    runner->expectMeanwhile("systemctl", {"is-enabled", unitOf(rec)}).output(enabled + "\n");
    links.insert(rec.input.name);
    answer(rec, device(privateKey, port));
  }
  // Scripts a unit that is not active. The command fails but still prints its word, and the probe
  // has to go by the word. No link or socket is set up, because the probe ends at the unit state.
  void expectStopped(const ServerRecord& rec, const std::string& active = "inactive",
                     const std::string& enabled = "disabled") {
    runner->expect("systemctl", {"is-active", unitOf(rec)}).output(active + "\n").fails(3);
    runner->expectMeanwhile("systemctl", {"is-enabled", unitOf(rec)}).output(enabled + "\n").fails(1);
  }
  // Builds the answer of a device that holds this private key and listens on this port, with the
  // other fields left at their defaults.
  static std::string device(const std::string& privateKey, int port) {
    WgDeviceState d;
    d.listenPort = port;
    return testing::uapiAnswer(privateKey, d);
  }
  // What the interface's control socket answers from now on; nothing
  // closes the connection unanswered.
  void answer(const ServerRecord& rec, std::optional<std::string> reply) {
    // The socket's handler takes the same lock, so an answer can be replaced while the fake is
    // serving.
    std::lock_guard lock(mu);
    replies[rec.input.name] = std::move(reply);
    // One fake serves a name for the whole test. A later call only swaps the answer, and so the
    // request count goes on across cases.
    if (sockets.contains(rec.input.name)) return;
    const std::string name = rec.input.name;
    sockets[name] = std::make_unique<testing::FakeWgSocket>(
        common::joinPath({m.settingsForTest().wireguardSocketDir, name + ".sock"}),
        [this, name](const std::string&) {
          std::lock_guard lock(mu);
          // The answer is looked up when the request arrives, not when the fake is made, so the
          // latest one is given.
          return replies[name];
        });
  }
  // A name that never got an answer has no fake, and at() throws for it.
  size_t socketReads(const std::string& name) { return sockets.at(name)->requests().size(); }
  std::string priv(const ServerRecord& rec) { return servers().loadPeerServerKeys(rec).first; }
  std::string pub(const ServerRecord& rec) { return servers().loadPeerServerKeys(rec).second; }

  std::mutex mu;
  std::map<std::string, std::optional<std::string>> replies;
  // Declared after the lock and the answers so that the fakes are destroyed first: their handlers
  // use both.
  std::map<std::string, std::unique_ptr<testing::FakeWgSocket>> sockets;
  common::Context ctx = common::Context::background();
};

// Each case scripts one probe and names the wanted pair, live first and boot state second. The two
// are independent: a wrong port or key makes the server count as down but leaves its boot state
// true.
TEST_F(Inventory, WireGuardProbe) {
  auto rec = storeServer(wgInput("office"));
  const std::string unit = unitOf(rec);
  struct Case {
    std::string what;
    std::function<void()> script;
    std::pair<bool, bool> want;
  } cases[] = {
      {"up with its port and key", [&] { expectRunning(rec, 51820, priv(rec)); }, {true, true}},
      {"reconfigured to another port", [&] { expectRunning(rec, 51999, priv(rec)); }, {false, true}},
      {"another key", [&] { expectRunning(rec, 51820, generateWGKeypair().first); }, {false, true}},
      {"enabled only for this boot",
       [&] { expectRunning(rec, 51820, priv(rec), "enabled-runtime"); },
       {true, false}},
      {"activating", [&] { expectStopped(rec, "activating", "enabled"); }, {false, true}},
      {"failed, static", [&] { expectStopped(rec, "failed", "static"); }, {false, false}},
      {"interface missing",
       [&] {
         expectRunning(rec, 51820, priv(rec));
         // Takes away the link that expectRunning has just added, leaving an active unit without
         // an interface. The next case adds it again.
         links.clear();
       },
       {false, true}},
      {"control socket does not answer",
       [&] {
         expectRunning(rec, 51820, priv(rec), "disabled");
         // Replaces the good answer set one line above; the probe must treat silence as down
         // rather than fail.
         answer(rec, std::nullopt);
       },
       {false, false}},
      {"control socket reports an error",
       [&] {
         expectRunning(rec, 51820, priv(rec));
         // The answer is well formed but carries an error number instead of a device.
         answer(rec, "errno=19\n\n");
       },
       {false, true}},
      {"control socket answers garbage",
       [&] {
         expectRunning(rec, 51820, priv(rec));
         // The closing errno=0 claims success, so it is the unreadable key that must make the
         // answer count as none.
         answer(rec, "private_key=zz\nerrno=0\n\n");
       },
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    EXPECT_EQ(servers().serverRuntime(ctx, rec), c.want);
    // Checked for each case, so that a command left over from one case cannot be used up by the
    // next.
    runner->verify();
  }
  // A missing interface is not asked about; the control socket is asked
  // once per probe that gets that far, and no program reads the interface.
  EXPECT_EQ(socketReads("office"), 7u);
  for (const auto& call : runner->calls()) EXPECT_EQ(call.program, "systemctl") << call.text();

  // Keys that no longer load make a running server count as down.
  const std::string live = priv(rec);
  // The new public key belongs to another pair, so it does not fit the private key file.
  statefile::Bytes(servers().peerServerPublicKeyPath(rec), generateWGKeypair().second + "\n", 0600);
  expectRunning(rec, 51820, live);
  EXPECT_EQ(servers().serverRuntime(ctx, rec), std::make_pair(false, true));
}

// The running servers' control sockets are asked while systemctl tells
// the boot state, not after it.
TEST_F(Inventory, ControlSocketsAnswerWhileTheBootStateIsAsked) {
  auto rec = storeServer(wgInput("office"));
  runner->expect("systemctl", {"is-active", unitOf(rec)}).output("active\n");
  bool askedMeanwhile = false;
  // The boot state answer is held back until the socket has been asked. A probe that waited for
  // systemctl first would use up the ten seconds and leave the flag false.
  runner->expectMeanwhile("systemctl", {"is-enabled", unitOf(rec)})
      .output("enabled\n")
      .then([&](const auto&) {
        askedMeanwhile =
            testsupport::waitUntil([&] { return socketReads("office") > 0; }, std::chrono::seconds(10));
      });
  links.insert(rec.input.name);
  // The fake must exist before the probe starts, since the callback above looks it up by name.
  answer(rec, device(priv(rec), 51820));
  EXPECT_EQ(servers().serverRuntime(ctx, rec), std::make_pair(true, true));
  EXPECT_TRUE(askedMeanwhile);
  // The request seen while waiting is also the only one: the probe does not ask again once the
  // boot state is known.
  EXPECT_EQ(socketReads("office"), 1u);
}

// The boot state is asked while the live state is, not after it: at many
// servers the two program runs would otherwise add up.
TEST_F(Inventory, BootStateIsAskedWhileTheLiveStateIs) {
  auto rec = storeServer(wgInput("office"));
  // Set by the callback of one command and polled by that of the other, on two threads, hence
  // atomic.
  std::atomic<bool> bootAsked{false};
  bool askedMeanwhile = false;
  // The live state answer waits for the boot state command to have run. If the two ran one after
  // the other, in this order, the wait would time out.
  runner->expect("systemctl", {"is-active", unitOf(rec)}).output("active\n").then([&](const auto&) {
    askedMeanwhile = testsupport::waitUntil([&] { return bootAsked.load(); }, std::chrono::seconds(10));
  });
  runner->expectMeanwhile("systemctl", {"is-enabled", unitOf(rec)})
      .output("enabled\n")
      .then([&](const auto&) { bootAsked = true; });
  links.insert(rec.input.name);
  answer(rec, device(priv(rec), 51820));
  EXPECT_EQ(servers().serverRuntime(ctx, rec), std::make_pair(true, true));
  EXPECT_TRUE(askedMeanwhile);
}

// A kernel interface has no control socket: `wg show dump` answers for it.
TEST_F(Inventory, WireGuardProbeWithoutControlSocket) {
  auto rec = storeServer(wgInput("office"));
  // Only the link is added. No answer is registered, so there is no socket file and the probe has
  // to turn to the dump.
  links.insert("office");
  // The interface line of the dump starts with the private key, the public key and the listen
  // port, parted by tabs. The cases add the port and the firewall mark.
  const std::string head = priv(rec) + "\t" + pub(rec) + "\t";
  struct Case {
    std::string what;
    std::function<void()> dump;
    bool want;
  } cases[] = {
      {"its key and port",
       [&] {
         runner->expect("wg", {"show", "office", "dump"}).output(head + "51820\toff\n");
       },
       true},
      {"another port",
       [&] {
         runner->expect("wg", {"show", "office", "dump"}).output(head + "51821\toff\n");
       },
       false},
      {"unreachable",
       [&] {
         // A dump that fails is no error of the probe: the server counts as down and its boot
         // state is still reported.
         runner->expect("wg", {"show", "office", "dump"}).fails(1, "Unable to access interface\n");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Unit and boot state are the same in every case, so only the dump decides the live flag.
    runner->expect("systemctl", {"is-active", unitOf(rec)}).output("active\n");
    runner->expectMeanwhile("systemctl", {"is-enabled", unitOf(rec)}).output("enabled\n");
    c.dump();
    EXPECT_EQ(servers().serverRuntime(ctx, rec), std::make_pair(c.want, true));
    runner->verify();
  }
}

// Covers the kinds that are judged by listening ports instead of a key. They share one port
// inventory, which each step sets anew before it probes.
TEST_F(Inventory, OtherKindsProbe) {
  ServerRecord l2tp = recordOf(wgInput("dial"));
  l2tp.input.transport = "l2tp";
  l2tp.input.listen_port = 1701;
  runner->expect("systemctl", {"is-active", "brenix-l2tp-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "brenix-l2tp-server@dial.service"}).output("enabled");
  // All three UDP ports are there, and no link was added: this kind is not asked for an interface.
  ports->set(SocketProtocol::kUdp, {{500, 4500, 1701}});
  EXPECT_EQ(servers().serverRuntime(ctx, l2tp), std::make_pair(true, true));

  // Every port must be listed.
  runner->expect("systemctl", {"is-active", "brenix-l2tp-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "brenix-l2tp-server@dial.service"}).output("disabled");
  // 1500 takes the place of 500, so the set has the same size and only the missing port can make
  // the server count as down.
  ports->set(SocketProtocol::kUdp, {{1500, 4500, 1701}});
  EXPECT_EQ(servers().serverRuntime(ctx, l2tp), std::make_pair(false, false));
  runner->expect("systemctl", {"is-active", "brenix-l2tp-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "brenix-l2tp-server@dial.service"}).output("enabled");
  // An inventory that cannot be read gives no set at all, and the probe treats that like an empty
  // one.
  ports->set(SocketProtocol::kUdp, std::nullopt);
  EXPECT_EQ(servers().serverRuntime(ctx, l2tp), std::make_pair(false, true));
  // Without an inventory nothing counts as listening either.
  m.settingsForTest().serverPortInventory = nullptr;
  // The ports are all present again, so a live result here would mean that the removed inventory
  // was still being read.
  ports->set(SocketProtocol::kUdp, {{500, 4500, 1701}});
  runner->expect("systemctl", {"is-active", "brenix-l2tp-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "brenix-l2tp-server@dial.service"}).output("enabled");
  EXPECT_EQ(servers().serverRuntime(ctx, l2tp), std::make_pair(false, true));
  m.settingsForTest().serverPortInventory = ports;

  // The record still carries listen port 1701 from the copy, yet TCP 1723 alone makes the server
  // live.
  ServerRecord pptp = l2tp;
  pptp.input.transport = "pptp";
  runner->expect("systemctl", {"is-active", "brenix-pptp-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "brenix-pptp-server@dial.service"}).output("enabled");
  ports->set(SocketProtocol::kTcp, {{1723}});
  EXPECT_EQ(servers().serverRuntime(ctx, pptp), std::make_pair(true, true));

  ServerRecord ovpn = l2tp;
  ovpn.input.transport = "openvpn";
  ovpn.input.listen_port = 1194;
  // Unlike the two kinds before, this one needs its interface as well as its port.
  links.insert("dial");
  runner->expect("systemctl", {"is-active", "openvpn-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "openvpn-server@dial.service"}).output("enabled");
  ports->set(SocketProtocol::kUdp, {{1194}});
  EXPECT_EQ(servers().serverRuntime(ctx, ovpn), std::make_pair(true, true));
  // Without its tun interface the server is down, whatever listens.
  links.clear();
  runner->expect("systemctl", {"is-active", "openvpn-server@dial.service"}).output("active");
  runner->expectMeanwhile("systemctl", {"is-enabled", "openvpn-server@dial.service"}).output("enabled");
  EXPECT_EQ(servers().serverRuntime(ctx, ovpn), std::make_pair(false, true));

  ServerRecord unknown = l2tp;
  unknown.input.transport = "ikev2";
  // No command is scripted: a transport without a known kind has no unit, so systemctl is not
  // asked and both flags stay false.
  EXPECT_EQ(servers().serverRuntime(ctx, unknown), std::make_pair(false, false));
  runner->verify();
}

// Many servers: one systemctl call per question and one port read per protocol,
// whatever their number; a batch answer that does not give one line per
// unit is asked again unit by unit.
TEST_F(Inventory, ManyServersAskOnce) {
  std::vector<ServerRecord> recs;
  std::vector<std::string> units;
  for (int i = 0; i < 4; ++i) {
    ServerRecord r = recordOf(wgInput("dial" + std::to_string(i)));
    // Servers 0 and 2 use UDP ports and servers 1 and 3 a TCP port, so each protocol has two
    // servers that could share one read.
    r.input.transport = i % 2 == 0 ? "l2tp" : "pptp";
    recs.push_back(r);
    units.push_back(serverUnit(r));
  }
  // Builds the argument list of one command that names all four units in record order.
  auto batch = [&](const std::string& verb) {
    std::vector<std::string> args = {verb};
    args.insert(args.end(), units.begin(), units.end());
    return args;
  };
  // The exit code is a failure because one unit is inactive, but there are four lines for four
  // units, so the answer is used as it is.
  runner->expect("systemctl", batch("is-active")).output("active\nactive\ninactive\nactive\n").fails(3);
  // One line for four units cannot be matched to them, which leads to the four single questions
  // scripted below.
  runner->expectMeanwhile("systemctl", batch("is-enabled")).output("enabled\n").fails(1);
  for (size_t i = 0; i < units.size(); ++i) {
    runner->expectMeanwhile("systemctl", {"is-enabled", units[i]})
        .output(i == 1 ? "disabled\n" : "enabled\n");
  }
  ports->set(SocketProtocol::kUdp, {{500, 4500, 1701}});
  ports->set(SocketProtocol::kTcp, {{1723}});
  using P = std::pair<bool, bool>;
  // Server 1 differs only in its boot state and server 2 only in its live state, so an answer
  // given to the wrong record would show.
  EXPECT_THAT(servers().serverRuntimes(ctx, recs),
              ElementsAre(P{true, true}, P{true, false}, P{false, true}, P{true, true}));
  // Server 0 causes the UDP read and server 1 the TCP read. Server 2 is already down and asks
  // nothing, and server 3 finds the TCP ports kept.
  EXPECT_THAT(ports->reads(), ElementsAre(SocketProtocol::kUdp, SocketProtocol::kTcp));
  runner->verify();
}

TEST_F(Inventory, ServersListsEveryRecordWithLiveState) {
  auto office = storeServer(wgInput("office"));
  auto branch = storeServer(wgInput("branch", 51821, "10.78.0.0/24"));
  addPeerClient(office, "phone", "10.77.0.2/32");
  addPeerClient(office, "laptop", "10.77.0.3/32");
  // Branch comes first although it was stored second: the listing, and with it the command line,
  // has the servers in this order.
  const std::vector<std::string> units = {unitOf(branch), unitOf(office)};
  // Scripts one command for both units. The boot state may come at any time, the live state in its
  // turn, and a code of 0 leaves the command successful.
  auto both = [&](const std::string& verb, const std::string& out, int code) {
    const std::vector<std::string> args = {verb, units[0], units[1]};
    auto& reply = (verb == "is-enabled" ? runner->expectMeanwhile("systemctl", args)
                                        : runner->expect("systemctl", args))
                      .output(out);
    if (code != 0) reply.fails(code);
  };
  // The code 3 stands for the one inactive unit; the second line must still make office live.
  both("is-active", "inactive\nactive\n", 3);
  both("is-enabled", "disabled\nenabled\n", 0);
  links.insert("office");
  // Branch gets no fake, since its unit is inactive and its socket is not asked.
  answer(office, device(priv(office), 51820));

  ServersResult r = m.Servers(ctx);
  EXPECT_TRUE(r.any);
  EXPECT_EQ(r.readAt, "2026-12-15T05:27:25.5Z");
  ASSERT_EQ(r.servers.size(), 2u);
  EXPECT_EQ(r.servers[0].name, "branch");
  EXPECT_FALSE(r.servers[0].active);
  EXPECT_EQ(r.servers[0].clients_total, 0);
  const Server& s = r.servers[1];
  EXPECT_EQ(s.name, "office");
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(s.managed);
  EXPECT_TRUE(s.can_enable);
  EXPECT_EQ(s.enable_blocker, "");
  EXPECT_EQ(s.clients_total, 2);
  // An empty blocker is left out of the encoded server altogether rather than written as an empty
  // string.
  EXPECT_THAT(common::json::encode(s), ::testing::Not(::testing::HasSubstr("enable_blocker")));

  // Without the adapter every server carries the blocker.
  m.settingsForTest().serverAdapters.clear();
  // Both units are down now, so no socket is needed; this listing is about the blocker alone.
  both("is-active", "inactive\ninactive\n", 3);
  both("is-enabled", "disabled\ndisabled\n", 1);
  r = m.Servers(ctx);
  EXPECT_FALSE(r.servers[1].can_enable);
  EXPECT_EQ(r.servers[1].enable_blocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  runner->verify();
}

TEST_F(Inventory, ABrokenServerIsListedApartFromTheOthers) {
  auto office = storeServer(wgInput("office"));
  storeServer(wgInput("lab", 51821, "10.78.0.0/24"));
  // A client entry without a public key: the server is listed apart, by its
  // client list, and the other server as ever.
  testsupport::writeFile(
      servers().serverClientsPath("wireguard", "office"),
      R"([{"name":"a","serial":"","address":"10.77.0.2/32","created_at":"x","expires_at":""}])", 0600);
  // Every command succeeds with empty output. No unit counts as active, which is enough here
  // because the test is about stored files.
  runner->otherwise([](const testsupport::Call&) { return common::CommandResult{}; });
  // The filter accepts every server it is given, so a missing client list for office can only come
  // from the fault.
  const ServersResult listed = m.Servers(ctx, [](const Server&) { return true; });
  ASSERT_EQ(listed.servers.size(), 1u);
  EXPECT_EQ(listed.servers[0].name, "lab");
  ASSERT_EQ(listed.broken.size(), 1u);
  EXPECT_EQ(listed.broken[0].file, "wireguard--office/clients.json");
  EXPECT_EQ(listed.broken[0].code, "VPN_STATE_INVALID");
  EXPECT_EQ(listed.broken[0].ref, (ServerRef{"wireguard", "office"}));
  EXPECT_EQ(listed.clients.count("office"), 0u);
  // Asked for by name, the same client list is an error for the caller instead of an entry in
  // broken.
  EXPECT_EQ(errorOf([&] { m.ServerClients("wireguard", "office"); }), "VPN_STATE_INVALID");
  // With lab gone, office is the only record left and the counts below speak for it alone.
  std::filesystem::remove(servers().serverRecordPath("wireguard", "lab"));

  // A stored record whose settings no longer pass the input rules is
  // listed apart, by file name, instead of hiding the other servers.
  statefile::Write(servers().serverClientsPath("wireguard", "office"), std::vector<ServerClientRecord>{});
  auto bad = office;
  // The file stays readable JSON with a proper network in it; it is the settings taken together
  // that are refused.
  bad.input.client_network = "10.99.0.0/24";
  statefile::Write(servers().serverRecordPath("wireguard", "office"), bad);
  const ServersResult r = m.Servers(ctx);
  EXPECT_TRUE(r.servers.empty());
  ASSERT_EQ(r.broken.size(), 1u);
  EXPECT_EQ(r.broken[0].file, "wireguard--office.json");
  EXPECT_EQ(r.broken[0].code, "VPN_STATE_INVALID");

  // Such a record's client list is never judged: a broken one changes nothing.
  testsupport::writeFile(servers().serverClientsPath("wireguard", "office"), "{", 0600);
  const ServersResult again = m.Servers(ctx, [](const Server&) { return true; });
  EXPECT_TRUE(again.servers.empty());
  // One entry and not two: the settings are judged first and the client list fault is then passed
  // over.
  ASSERT_EQ(again.broken.size(), 1u);
  EXPECT_EQ(again.broken[0].file, "wireguard--office.json");
  EXPECT_TRUE(again.clients.empty());
}

TEST_F(Inventory, EmptyStateRoot) {
  Manager none;
  // The time is still needed, since readAt is filled in before the empty state root ends the
  // listing.
  none.settingsForTest().now = [] { return testing::fixedTime(); };
  ServersResult r = none.Servers(ctx);
  EXPECT_TRUE(r.servers.empty());
  EXPECT_FALSE(r.any);
  EXPECT_EQ(r.readAt, "2026-12-15T05:27:25.5Z");
  // The fixture's manager has a state root but no servers yet, and gives the same answer.
  EXPECT_FALSE(m.Servers(ctx).any);
}

TEST_F(Inventory, ServerClientsSortedWithDownloadFlags) {
  auto office = storeServer(wgInput("office"));
  // Added as c, a, b, so the order wanted below can only come from sorting.
  addPeerClient(office, "c", "10.77.0.4/32");
  addPeerClient(office, "a", "10.77.0.2/32");
  addPeerClient(office, "b", "10.77.0.3/32");
  statefile::Bytes(servers().serverClientProfilePath(office, "a"), "[Interface]\n", 0600);
  // Mode 0664 lets the group write, which rules out a download. Client c gets no profile file at
  // all.
  testsupport::writeFile(servers().serverClientProfilePath(office, "b"), "[Interface]\n", 0664);

  // Spaces and capitals in the transport are accepted, and the result carries the stored spelling.
  ServerClientsResult r = m.ServerClients(" WireGuard ", "office");
  EXPECT_EQ(r.name, "office");
  EXPECT_EQ(r.transport, "wireguard");
  EXPECT_EQ(r.readAt, "2026-12-15T05:27:25.5Z");
  std::vector<std::string> got;
  for (const auto& c : r.clients) got.push_back(c.name + (c.can_download ? "+" : "-") + c.address);
  EXPECT_THAT(got, ElementsAre("a+10.77.0.2/32", "b-10.77.0.3/32", "c-10.77.0.4/32"));
  // Listing clients works from files alone and runs no command.
  EXPECT_TRUE(runner->calls().empty());

  // A name that breaks the naming rule is refused as such, while a proper but unused name is
  // reported as not found.
  EXPECT_EQ(errorOf([&] { m.ServerClients("wireguard", "my office"); }), "VPN_INVALID_NAME");
  EXPECT_EQ(errorOf([&] { m.ServerClients("wireguard", "nope"); }), "VPN_SERVER_NOT_FOUND");
}

// Whether a client's profile shows as downloadable is what a download finds:
// the listing judges each profile by its status alone, the download reads it.
TEST_F(Inventory, DownloadFlagIsWhatTheDownloadFinds) {
  auto office = storeServer(wgInput("office"));
  addPeerClient(office, "phone", "10.77.0.2/32");
  const std::string profile = servers().serverClientProfilePath(office, "phone");
  // This file lies outside the server's secrets and is itself acceptable, so the two link cases
  // fail because of the link and not because of the content.
  const std::string sound = root + "/sound.profile";
  statefile::Bytes(sound, "[Interface]\n", 0600);
  // Each case plants one kind of file at the profile's path. The size bound itself is still
  // allowed, and one byte more is not.
  struct Case {
    std::string what;
    std::function<void()> plant;
    bool want;
  } cases[] = {
      {"its own, private", [&] { statefile::Bytes(profile, "[Interface]\n", 0600); }, true},
      {"at the size bound", [&] { statefile::Bytes(profile, std::string(kTrustedConfigLimit, '#'), 0600); },
       true},
      {"missing", [] {}, false},
      {"past the size bound",
       [&] { statefile::Bytes(profile, std::string(kTrustedConfigLimit + 1, '#'), 0600); }, false},
      {"group-writable", [&] { testsupport::writeFile(profile, "[Interface]\n", 0620); }, false},
      {"writable by others", [&] { testsupport::writeFile(profile, "[Interface]\n", 0602); }, false},
      {"another owner",
       [&] {
         statefile::Bytes(profile, "[Interface]\n", 0600);
         // Giving a file to another owner needs privileges, so without them this case fails at the
         // assertion. The assertion leaves only the lambda, and the loop goes on.
         ASSERT_EQ(::chown(profile.c_str(), 65534, 65534), 0);
       },
       false},
      {"a link to a sound profile", [&] { ASSERT_EQ(::symlink(sound.c_str(), profile.c_str()), 0); }, false},
      {"a second name of another file", [&] { ASSERT_EQ(::link(sound.c_str(), profile.c_str()), 0); }, false},
      {"a directory", [&] { ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(profile.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever the last case planted, a directory included. A link is removed without
    // touching the sound file it points to.
    std::filesystem::remove_all(profile);
    c.plant();
    const auto listed = m.ServerClients("wireguard", "office").clients;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].can_download, c.want);
    bool downloads = true;
    try {
      // Any exception counts as a refused download; which one it is does not matter here.
      m.PrepareServerClientExport("wireguard", "office", "phone", "alice");
    } catch (const std::exception&) {
      downloads = false;
    }
    // The listing and the download are held to the same wanted value, so the test fails if either
    // changes its rules alone.
    EXPECT_EQ(downloads, c.want);
  }
}

TEST_F(Inventory, Preview) {
  storeServer(wgInput("office", 51820));

  // An empty current name previews a new server. Its port and network differ from those of office,
  // so no conflict is raised.
  vpn::ServerPreview p = m.ServerPreview(ctx, "", "", wgInput("branch", 51821, "10.78.0.0/24"));
  EXPECT_TRUE(p.can_enable);
  EXPECT_THAT(common::json::encode(p), ::testing::Not(::testing::HasSubstr("enable_blocker")));
  // Only the OpenVPN family gets certificate dates; a WireGuard preview leaves them empty.
  EXPECT_EQ(p.ca_expires_at, "");

  m.settingsForTest().serverAdapters.clear();
  // A current name of blanks counts as none, so no stored server is looked up. The missing adapter
  // is reported in the preview and is not an error.
  p = m.ServerPreview(ctx, "", "  ", wgInput("branch", 51821, "10.78.0.0/24"));
  EXPECT_FALSE(p.can_enable);
  EXPECT_EQ(p.enable_blocker, "VPN_SERVER_ADAPTER_UNAVAILABLE");
  m.settingsForTest().serverAdapters = {{"wireguard", true}};

  // Only the port is shared with office; the network is a different one, so it is the port that
  // causes the conflict.
  EXPECT_EQ(errorOf([&] { m.ServerPreview(ctx, "", "", wgInput("branch", 51820, "10.78.0.0/24")); }),
            "VPN_SERVER_LISTEN_CONFLICT");
  // A current name that is given must exist: the preview does not fall back to treating the input
  // as a new server.
  EXPECT_EQ(errorOf([&] { m.ServerPreview(ctx, "wireguard", "nope", wgInput("branch")); }),
            "VPN_SERVER_NOT_FOUND");
  EXPECT_EQ(errorOf([&] { m.ServerPreview(ctx, "", "", wgInput("bad name")); }), "VPN_INVALID_NAME");

  // Editing a server that keeps its port and network: no conflict, no port read.
  auto before = runner->calls().size();
  // Both counts are taken just before the edit, because the previews above may already have run
  // commands or read ports.
  auto portReads = ports->reads().size();
  ServerInput edit = wgInput("office", 51820);
  // The one changed setting has to show up in the preview, which proves that the input is used and
  // not the stored record.
  edit.internet_access = true;
  p = m.ServerPreview(ctx, "wireguard", "office", edit);
  EXPECT_TRUE(p.internet_access);
  EXPECT_EQ(runner->calls().size(), before);
  EXPECT_EQ(ports->reads().size(), portReads);

  ServerInput ovpn = wgInput("ovpn", 0, "10.79.0.0/24");
  ovpn.transport = "openvpn";
  p = m.ServerPreview(ctx, "", "", ovpn);
  // The fixed clock stands at 2026-12-15T05:27:25.5Z; 100 and 50 years are added and the half
  // second is dropped.
  EXPECT_EQ(p.ca_expires_at, "2126-12-15T05:27:25Z");
  EXPECT_EQ(p.certificate_expires_at, "2076-12-15T05:27:25Z");
}

}  // namespace
}  // namespace vpn
