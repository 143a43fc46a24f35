// The daemon's main road for real: the program in the test's namespaces,
// every request over its socket, servers run by userspace WireGuard through
// the stand-in systemctl, client peers, a LAN host and a host the clients
// must not reach in namespaces of their own.
//
//   rcli1 198.51.100.2 --- wan0 198.51.100.1 [router: the daemon] lan0 192.168.10.1 --- rlan 192.168.10.2
//   rcli2 198.51.101.2 --- wan1 198.51.101.1                     lan1 192.168.20.1 --- rden 192.168.20.2
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "common/encoding.h"
#include "common/http.h"
#include "common/json.h"
#include "common/strings.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "support/web_browser.h"
#include "support/web_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BackgroundProcess;
using testsupport::Duration;
using testsupport::mustRun;
using testsupport::Netns;
using testsupport::pings;
using testsupport::pingsSoon;
using testsupport::run;
using testsupport::stopsPinging;
using testsupport::waitUntil;
namespace json = common::json;

namespace {

using testsupport::connects;
using testsupport::daemonPath;
using testsupport::testDaemonPath;

constexpr const char* kSocket = "/run/zund-vpn-runtime/api.sock";
constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
constexpr const char* kUnit = "wg-quick@wg0.service";
constexpr const char* kDropIn = "/etc/systemd/system/wg-quick@wg0.service.d/brenix-corporate.conf";
constexpr const char* kPolicy = testsupport::kOfficePolicy;
constexpr const char* kWebPolicy = "/var/lib/zund-vpn-server/state/policy.json";
// While this file exists, the daemon's listing of the main table for the
// system paths hangs: a pass that outlives its time.
constexpr const char* kSlowMain = "/run/zund-test-slow-main";
constexpr const char* kSlowStarted = "/run/zund-test-slow-started";
// While this file exists, nft refuses every file the daemon checks or loads.
constexpr const char* kNftRefuses = "/run/zund-test-nft-refuses";

const std::string kTable = std::to_string(awggateway::ClientRouteTable("wg0"));

// The text a TCP service at to:8080 answers, or "" when it cannot be reached.
std::string fetch(const Netns& from, const std::string& to) {
  auto r = from.run({"curl", "-sS", "--max-time", "2", "http://" + to + ":8080/"});
  return r.ok() ? r.output : "";
}

// A TCP service of the router on every address, port 8080: "ok" to anyone
// who reaches it.
class RouterService {
 public:
  RouterService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("router service: cannot listen on 8080");
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buffer[1024];
        (void)::recv(c, buffer, sizeof buffer, 0);
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RouterService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

class GatewayRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
    testsupport::vethPair({"", "wan0", "198.51.100.1/24"}, {cli1.name(), "eth0", "198.51.100.2/24"});
    testsupport::vethPair({"", "wan1", "198.51.101.1/24"}, {cli2.name(), "eth0", "198.51.101.2/24"});
    testsupport::vethPair({"", "lan0", "192.168.10.1/24"}, {lan.name(), "eth0", "192.168.10.2/24"});
    testsupport::vethPair({"", "lan1", "192.168.20.1/24"}, {denied.name(), "eth0", "192.168.20.2/24"});
    cli2.mustRun({"ip", "route", "add", "198.51.100.0/24", "via", "198.51.101.1"});
    lan.mustRun({"ip", "route", "add", "default", "via", "192.168.10.1"});
    denied.mustRun({"ip", "route", "add", "default", "via", "192.168.20.1"});
    writePolicy();
  }

  void writePolicy() { testsupport::writeWebPolicy(kPolicy); }

  // The daemon with the servers' table switched on. Without `loop` it runs
  // no periodic pass: the test's requests make every change, so a pass that
  // runs out of time on a busy machine cannot guard in between. With
  // `wrapped` its PATH begins with an `ip` that hangs on the main table while
  // kSlowMain exists and an `nft` that refuses every file while kNftRefuses
  // exists.
  enum class Loop { kOff, kOn };
  void startDaemon(Loop loop, bool wrapped = false) {
    std::vector<std::string> env = {"BRENIX_NETWORK_APPLY=1"};
    if (wrapped) {
      const std::string realIp(common::trimSpace(mustRun({"sh", "-c", "command -v ip"})));
      const std::string realNft(common::trimSpace(mustRun({"sh", "-c", "command -v nft"})));
      wrapper.write("ip",
                    "#!/bin/sh\n"
                    "if [ -e " +
                        std::string(kSlowMain) +
                        " ] && [ \"$*\" = \"-j -4 route show table main\" ]; then\n"
                        "  touch " +
                        std::string(kSlowStarted) +
                        "\n  sleep 60\nfi\n"
                        "exec " +
                        realIp + " \"$@\"\n",
                    0755);
      wrapper.write("nft",
                    "#!/bin/sh\n"
                    "if [ -e " +
                        std::string(kNftRefuses) +
                        " ]; then case \"$1\" in --check|--file)\n"
                        "  echo \"policy.nft:1:1-5: Error: refused\" >&2; exit 1;; esac; fi\n"
                        "exec " +
                        realNft + " \"$@\"\n",
                    0755);
      env.push_back("PATH=" + wrapper.path().string() + ":" + std::getenv("PATH"));
    }
    std::vector<std::string> argv = {daemonPath()};
    if (loop == Loop::kOff) argv = {testDaemonPath(), "--test-without-reconcile-loop"};
    daemon = std::make_unique<BackgroundProcess>(argv, logs.path() / "daemon.log", env);
    ASSERT_TRUE(
        waitUntil([&] { return connects(kSocket) || !daemon->running(); }, testsupport::kDaemonStartLimit))
        << daemon->output();
    ASSERT_TRUE(daemon->running()) << daemon->output();
  }

  // POST /operation as the administrator; the reply's status and body. The
  // daemon ends an operation at 55 s, lock wait included; the call's own
  // limit leaves room for a busy machine beyond that.
  std::pair<int, json::Value> call(json::Value mutation, Duration timeout = Duration(120'000)) {
    return testsupport::adminOperation(std::move(mutation), timeout);
  }

  json::Value status() {
    auto [code, view] = call({{"action", "status"}});
    EXPECT_EQ(code, 200);
    return view;
  }

  // An action at the current revision: "" on success, else the error code.
  std::string act(json::Value mutation) {
    mutation["revision"] = status()["revision"];
    auto [code, body] = call(std::move(mutation));
    if (code == 200) return "";
    return body.value("error", "HTTP " + std::to_string(code));
  }

  static json::Value serverRequest(bool autostart, const std::string& network = "10.8.0.0/24") {
    const std::string base = network.substr(0, network.rfind('.'));
    return {{"input",
             {{"name", "wg0"},
              {"transport", "wireguard"},
              {"listen_port", 51820},
              {"server_address", base + ".1/" + network.substr(network.find('/') + 1)},
              {"client_network", network},
              {"published_endpoint", "198.51.100.1:51820"},
              // The servers' own table lets clients reach only these.
              {"access_destinations", {"192.168.10.0/24"}}}},
            {"defaults", {{"group_ids", {"office"}}}},
            {"autostart", autostart}};
  }

  std::string createServer(bool autostart, const std::string& network = "10.8.0.0/24") {
    return act({{"action", "server-create"}, {"server", serverRequest(autostart, network)}});
  }

  std::string createClient(const std::string& name) {
    return act({{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", name}});
  }

  json::Value exportClient(const std::string& name) {
    json::Value m = {{"action", "client-export"}, {"server_id", "wg0"}, {"client_id", name}};
    m["revision"] = status()["revision"];
    auto [code, body] = call(m);
    EXPECT_EQ(code, 200) << json::encodeValue(body);
    return body;
  }

  // The configuration carried by the export's QR image, read by a scanner.
  std::string qrText(const json::Value& reply) {
    auto png = common::base64Decode(reply.at("qr_png").get<std::string>());
    if (!png) return "";
    auto file = tmp.write("qr.png", *png, 0600);
    // The scanner's complaints about a missing D-Bus go to its stderr.
    std::string text = mustRun({"sh", "-c", "zbarimg --raw -q \"$1\" 2>/dev/null", "sh", file.string()});
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Brings a profile up in the namespace as the named interface.
  void clientUp(const Netns& ns, const std::string& interface, const std::string& profile) {
    auto path = tmp.write(interface + ".conf", profile, 0600);
    ns.mustRun({"wg-quick", "up", path.string()});
  }

  // Lets the client try more than its profile allows: every network of the
  // test through its tunnel.
  void widen(const Netns& ns, const std::string& interface, const std::string& profile) {
    std::string serverKey;
    for (auto line : common::splitString(profile, "\n")) {
      if (line.rfind("PublicKey = ", 0) == 0) serverKey = std::string(line.substr(12));
    }
    ns.mustRun({"wg", "set", interface, "peer", serverKey, "allowed-ips",
                "192.168.10.0/24,192.168.20.0/24,10.8.0.0/24"});
    for (const char* net : {"192.168.20.0/24", "10.8.0.0/24"}) {
      ns.run({"ip", "route", "replace", net, "dev", interface});
    }
  }

  std::string corporateTable() { return mustRun({"nft", "list", "table", "inet", "brenix_corporate"}); }
  // The deny-all guard: server interfaces dropped, no client rule.
  bool guarded() {
    const std::string table = corporateTable();
    return table.find("iifname \"wg0\"") != std::string::npos && table.find("10.8.0.") == std::string::npos;
  }
  // A bound client appears in the table, in a rule or a set element.
  bool hasClientRules() { return corporateTable().find("10.8.0.2") != std::string::npos; }

  // Everything a failed change must leave as it was: the runtime state, the
  // manager's view of the server and its clients, and the kernel.
  std::map<std::string, std::string> snapshot(bool withClientFirewall = true) {
    json::Value server = status()["servers"]["wg0"];
    std::map<std::string, std::string> s = {
        {"runtime.json", runtimeJson()},
        {"server", json::encodeValue(server)},
        {"manager record", managerRecord()},
        {"wg0.conf", testsupport::readFile("/etc/wireguard/wg0.conf")},
        {"listen port", mustRun({"wg", "show", "wg0", "listen-port"})},
        {"peers", mustRun({"wg", "show", "wg0", "allowed-ips"})},
        {"unit", systemd.storedState(kUnit) + (systemd.enabled(kUnit) ? " enabled" : " disabled")},
        {"servers' table", mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_vpn"})},
        {"rule", rules()},
        {"routing table", table()},
    };
    if (withClientFirewall)
      s["client firewall"] = mustRun({"nft", "--stateless", "list", "table", "inet", "brenix_corporate"});
    return s;
  }

  // The manager's record of wg0 but for when it was last written: an undo
  // writes the old settings again.
  std::string managerRecord() {
    auto record =
        json::parseFirst(testsupport::readFile(std::string(kStateDir) + "/vpn/servers/wireguard--wg0.json"));
    record.erase("updated_at");
    return json::encodeValue(record);
  }

  static void expectSame(const std::map<std::string, std::string>& now,
                         const std::map<std::string, std::string>& before, const std::string& when) {
    EXPECT_EQ(now.size(), before.size()) << when;
    for (const auto& [what, value] : before) {
      auto it = now.find(what);
      EXPECT_TRUE(it != now.end() && it->second == value) << when << ": " << what << " was\n"
                                                          << value << "\nand is\n"
                                                          << (it == now.end() ? "" : it->second);
    }
  }

  // The client's tunnel afresh: a server that was restarted has forgotten
  // its session, which the client would only notice after a while.
  void reconnect(const Netns& ns, const std::string& interface) {
    const std::string path = (tmp.path() / (interface + ".conf")).string();
    ns.mustRun({"wg-quick", "down", path});
    ns.mustRun({"wg-quick", "up", path});
  }

  // A route the system paths cannot mirror: every pass fails until it goes.
  void breakPasses() {
    mustRun({"ip", "route", "add", "203.0.113.0/24", "nexthop", "via", "198.51.100.2", "dev", "wan0",
             "nexthop", "via", "192.168.10.2", "dev", "lan0"});
  }
  void repairPasses() {
    mustRun({"ip", "route", "del", "203.0.113.0/24"});
    ASSERT_EQ(act({{"action", "reconcile"}}), "") << log();
  }

  json::Value updateRequest(json::Value input, bool autostart) {
    json::Value server = serverRequest(autostart);
    for (auto& [key, value] : input.items()) server["input"][key] = value;
    return {{"action", "server-update"}, {"server_id", "wg0"}, {"server", server}};
  }

  std::string rules() { return mustRun({"ip", "-4", "rule", "show"}); }
  std::string table() {
    auto r = run({"ip", "-4", "route", "show", "table", kTable});
    return r.ok() ? r.output : "";
  }
  std::string runtimeJson() { return testsupport::readFile(std::string(kStateDir) + "/runtime.json"); }
  std::string log() const { return daemon->output(); }

  testsupport::FakeSystemd systemd;
  Netns cli1{"rcli1"}, cli2{"rcli2"}, lan{"rlan"}, denied{"rden"};
  testsupport::TempDir logs, tmp, wrapper;
  std::unique_ptr<BackgroundProcess> daemon;
};

TEST_F(GatewayRoad, ServerAndClientsFromCreateToDelete) {
  startDaemon(Loop::kOff);
  RouterService service;
  ASSERT_EQ(createServer(true), "") << log();

  // The server runs, bound to the daemon's unit, with its routing and both tables.
  EXPECT_TRUE(testsupport::linkExists("", "wg0"));
  EXPECT_EQ(systemd.storedState(kUnit), "active");
  EXPECT_TRUE(systemd.enabled(kUnit));
  EXPECT_EQ(testsupport::readFile(kDropIn),
            "[Unit]\nWants=zund-vpn-runtimed.service\nAfter=zund-vpn-runtimed.service\n\n"
            "[Service]\nExecStartPre=/usr/sbin/zund-vpn-runtimed -firewall-check\n");
  EXPECT_THAT(systemd.calls("systemctl daemon-reload"), Not(::testing::IsEmpty()));
  EXPECT_THAT(rules(), HasSubstr(kTable + ":\tfrom 10.8.0.0/24 iif wg0 lookup " + kTable));
  EXPECT_THAT(table(), HasSubstr("unreachable default"));
  EXPECT_THAT(table(), HasSubstr("192.168.10.0/24 dev lan0"));
  const std::string tables = mustRun({"nft", "list", "tables"});
  EXPECT_THAT(tables, HasSubstr("table inet brenix_vpn"));
  EXPECT_THAT(tables, HasSubstr("table inet brenix_corporate"));
  json::Value view = status();
  EXPECT_EQ(view["servers"]["wg0"]["enabled"], true);
  EXPECT_EQ(view["servers"]["wg0"]["active"], true);
  EXPECT_EQ(view["servers"]["wg0"]["owner"], "admin");

  ASSERT_EQ(createClient("phone"), "") << log();
  ASSERT_EQ(createClient("tablet"), "") << log();
  EXPECT_EQ(createClient("phone"), "VPN_SERVER_CLIENT_EXISTS");

  const json::Value phone = exportClient("phone");
  const std::string profile = phone.at("config");
  EXPECT_FALSE(phone.contains("vpn_uri"));
  EXPECT_THAT(profile, HasSubstr("\nAllowedIPs = 192.168.10.0/24, 10.8.0.1/32\n"));
  EXPECT_THAT(profile, HasSubstr("\nEndpoint = 198.51.100.1:51820\n"));
  ASSERT_EQ(qrText(phone), profile) << "the QR image carries the same profile";
  clientUp(cli1, "rcl1", qrText(phone));
  const std::string tabletProfile = exportClient("tablet").at("config");
  clientUp(cli2, "rcl2", tabletProfile);

  // The group's network and the router's address in it, nothing else.
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2")) << corporateTable();
  EXPECT_TRUE(pingsSoon(cli2, "192.168.10.2"));
  EXPECT_EQ(fetch(cli1, "192.168.10.1"), "ok");
  widen(cli1, "rcl1", profile);
  widen(cli2, "rcl2", tabletProfile);
  EXPECT_TRUE(pings(cli1, "192.168.10.2")) << "still, after widening";
  EXPECT_FALSE(pings(cli1, "192.168.20.2")) << "a network outside the group";
  EXPECT_FALSE(pings(cli1, "10.8.0.3")) << "another client";
  EXPECT_FALSE(pings(cli2, "10.8.0.2")) << "another client";
  EXPECT_EQ(fetch(cli1, "10.8.0.1"), "") << "the router's service on the tunnel address";
  EXPECT_EQ(fetch(cli1, "192.168.20.1"), "") << "the router's service on another network";
  EXPECT_FALSE(pings(denied, "10.8.0.2")) << "nobody reaches into the clients";

  // client-delete cuts the client off; the other one stays.
  ASSERT_EQ(act({{"action", "client-delete"}, {"server_id", "wg0"}, {"client_id", "phone"}}), "");
  EXPECT_TRUE(stopsPinging(cli1, "192.168.10.2"));
  EXPECT_TRUE(pings(cli2, "192.168.10.2"));
  EXPECT_THAT(corporateTable(), Not(HasSubstr("10.8.0.2")));

  // server-delete needs the server off, then takes table, rule and interface.
  EXPECT_EQ(act({{"action", "server-delete"}, {"server_id", "wg0"}}), "DISABLE_SERVER_FIRST");
  json::Value noBoot = {{"action", "server-update"}, {"server_id", "wg0"}, {"server", serverRequest(false)}};
  ASSERT_EQ(act(noBoot), "") << log();
  EXPECT_FALSE(systemd.enabled(kUnit));
  EXPECT_TRUE(pings(cli2, "192.168.10.2")) << "still running";
  ASSERT_EQ(act({{"action", "server-toggle"}, {"server_id", "wg0"}, {"enabled", false}}), "") << log();
  EXPECT_FALSE(testsupport::linkExists("", "wg0"));
  EXPECT_EQ(status()["servers"]["wg0"]["enabled"], false);
  ASSERT_EQ(act({{"action", "server-delete"}, {"server_id", "wg0"}}), "") << log();
  EXPECT_FALSE(testsupport::linkExists("", "wg0"));
  EXPECT_THAT(rules(), Not(HasSubstr(kTable + ":")));
  EXPECT_THAT(table(), Not(HasSubstr("default")));
  EXPECT_TRUE(status()["servers"].empty());
  EXPECT_THAT(corporateTable(), Not(HasSubstr("wg0")));
  EXPECT_TRUE(fs::exists(kDropIn)) << "the drop-in is kept";
  EXPECT_THAT(log(), HasSubstr("corporate route reconciled: server=wg0"));
}

// A WireGuard server the daemon has no record of (a unit a restore left
// running, one whose state was lost, one made by hand), with a client that
// reaches the LAN while nothing confines it: denied from the daemon's start,
// and one that comes up later is denied on the kernel's word alone, with no
// pass to find it.
TEST_F(GatewayRoad, AWireGuardServerTheDaemonDoesNotKnowIsDenied) {
  auto handMade = [&](const std::string& name, int port, const std::string& net, const Netns& ns,
                      const std::string& clientIf) {
    const std::string serverKey(common::trimSpace(mustRun({"wg", "genkey"})));
    const std::string clientKey(common::trimSpace(mustRun({"wg", "genkey"})));
    auto pub = [&](const std::string& key) {
      return std::string(
          common::trimSpace(mustRun({"sh", "-c", "printf '%s' \"$1\" | wg pubkey", "sh", key})));
    };
    fs::create_directories("/etc/wireguard");
    testsupport::writeFile(
        "/etc/wireguard/" + name + ".conf",
        "[Interface]\nPrivateKey = " + serverKey + "\nListenPort = " + std::to_string(port) + "\nAddress = " +
            net + ".1/24\n\n[Peer]\nPublicKey = " + pub(clientKey) + "\nAllowedIPs = " + net + ".2/32\n",
        0600);
    mustRun({"wg-quick", "up", name});
    clientUp(ns, clientIf,
             "[Interface]\nPrivateKey = " + clientKey + "\nAddress = " + net +
                 ".2/24\n\n[Peer]\nPublicKey = " + pub(serverKey) + "\nEndpoint = 198.51.100.1:" +
                 std::to_string(port) + "\nAllowedIPs = " + net + ".0/24, 192.168.10.0/24\n");
  };
  handMade("wg9", 51899, "10.77.0", cli1, "rcl9");
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2")) << "open while nothing confines it";

  startDaemon(Loop::kOff);
  EXPECT_THAT(corporateTable(), HasSubstr("iifname \"wg9\""));
  EXPECT_FALSE(pings(cli1, "192.168.10.2")) << "denied from the daemon's start";
  ASSERT_EQ(act({{"action", "reconcile"}}), "") << log();
  EXPECT_FALSE(pings(cli1, "192.168.10.2")) << "and by every pass";

  handMade("wg8", 51898, "10.78.0", cli2, "rcl8");
  ASSERT_TRUE(waitUntil([&] { return corporateTable().find("iifname \"wg8\"") != std::string::npos; },
                        Duration(60'000)))
      << corporateTable() << log();
  EXPECT_FALSE(pings(cli2, "192.168.10.2")) << "denied without a pass";
}

// Another program's `flush ruleset` (nftables.service with Debian's stock
// file) takes the client firewall away: the daemon puts it back on the
// kernel's word, with no pass, exactly as it was.
TEST_F(GatewayRoad, AFlushedRulesetGetsTheClientFirewallBackWithoutAPass) {
  startDaemon(Loop::kOff);
  ASSERT_EQ(createServer(true), "") << log();
  ASSERT_EQ(createClient("phone"), "") << log();
  const std::string profile = exportClient("phone").at("config");
  clientUp(cli1, "rcl1", profile);
  widen(cli1, "rcl1", profile);
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2")) << corporateTable();
  ASSERT_FALSE(pings(cli1, "192.168.20.2"));
  auto listing = [] {
    auto r = run({"nft", "--stateless", "list", "table", "inet", "brenix_corporate"});
    return r.ok() ? r.output : "";
  };
  const std::string before = listing();
  ASSERT_FALSE(before.empty());

  for (int round = 0; round < 2; ++round) {
    mustRun({"nft", "flush", "ruleset"});
    ASSERT_TRUE(waitUntil([&] { return listing() == before; }, Duration(60'000)))
        << "round " << round << ":\n"
        << listing() << log();
    EXPECT_FALSE(pings(cli1, "192.168.20.2")) << "round " << round;
    EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2")) << "round " << round;
  }
  EXPECT_THAT(log(), HasSubstr("corporate firewall drift detected"));
}

TEST_F(GatewayRoad, FailedServerUpdatesLeaveEverythingAsItWas) {
  startDaemon(Loop::kOff, true);
  ASSERT_EQ(createServer(true), "") << log();
  ASSERT_EQ(createClient("phone"), "") << log();
  clientUp(cli1, "rcl1", exportClient("phone").at("config"));
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2"));
  const auto before = snapshot();
  auto withoutClientFirewall = before;
  withoutClientFirewall.erase("client firewall");
  const json::Value newPort = {{"listen_port", 51821}};

  // The guard for the change cannot go in: nothing is touched.
  testsupport::writeFile(kNftRefuses, "");
  EXPECT_EQ(act(updateRequest(newPort, true)), "FIREWALL_CHECK_FAILED");
  fs::remove(kNftRefuses);
  expectSame(snapshot(), before, "failed guard");
  EXPECT_TRUE(pings(cli1, "192.168.10.2"));

  // The manager's update fails (the unit does not restart): it puts its own
  // change back, and a pass brings the client firewall back as well.
  systemd.failVerb("restart", kUnit, 1, "Job failed", 1);
  EXPECT_EQ(act(updateRequest(newPort, true)), "VPN_SERVER_LIFECYCLE_FAILED");
  expectSame(snapshot(), before, "failed update");
  reconnect(cli1, "rcl1");
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2"));

  // The autostart change fails after the update went through: the update is
  // undone; the guard put up for the change stays until the next pass.
  systemd.failVerb("disable", kUnit, 1, "Failed to disable", 1);
  EXPECT_EQ(act(updateRequest(newPort, false)), "VPN_SERVER_LIFECYCLE_FAILED");
  expectSame(snapshot(false), withoutClientFirewall, "failed autostart change");
  EXPECT_TRUE(guarded()) << "no client traffic while the server changes";
  ASSERT_EQ(act({{"action", "reconcile"}}), "");
  expectSame(snapshot(), before, "failed autostart change, next pass");
  reconnect(cli1, "rcl1");
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2"));

  // The closing pass fails: the record, the autostart and the input all go
  // back; the pass after the undo fails as well, which makes it a failed
  // rollback. Once passes work again, everything is as it was.
  breakPasses();
  EXPECT_EQ(act(updateRequest(newPort, true)), "POLICY_ROLLBACK_FAILED");
  expectSame(snapshot(false), withoutClientFirewall, "failed pass");
  EXPECT_TRUE(guarded());
  repairPasses();
  expectSame(snapshot(), before, "failed pass, next pass");
  reconnect(cli1, "rcl1");
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2"));
}

TEST_F(GatewayRoad, FailedClientCreatesLeaveEverythingAsItWas) {
  startDaemon(Loop::kOff);
  // Room for one client only.
  ASSERT_EQ(createServer(true, "10.8.0.0/30"), "") << log();
  const auto empty = snapshot();

  // The closing pass fails: the client is revoked again, its override goes,
  // and the deny-all guard is in force until a pass succeeds.
  breakPasses();
  EXPECT_EQ(createClient("phone"), "SYSTEM_ROUTE_MULTIPATH_UNSUPPORTED");
  auto expected = empty;
  expected.erase("client firewall");
  expectSame(snapshot(false), expected, "failed pass");
  EXPECT_TRUE(guarded());
  repairPasses();
  expectSame(snapshot(), empty, "failed pass, next pass");

  // The policy test fails before anything is issued.
  json::Value unknownGroup = {{"action", "client-create"},
                              {"server_id", "wg0"},
                              {"client_id", "phone"},
                              {"client", {{"groups_mode", "replace"}, {"group_ids", {"lab"}}}}};
  EXPECT_EQ(act(unknownGroup), "GROUP_NOT_FOUND");
  expectSame(snapshot(), empty, "failed policy test");

  // The issue fails: the pool is full.
  ASSERT_EQ(createClient("phone"), "") << log();
  clientUp(cli1, "rcl1", exportClient("phone").at("config"));
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2"));
  const auto one = snapshot();
  EXPECT_EQ(createClient("tablet"), "VPN_SERVER_POOL_EXHAUSTED");
  expectSame(snapshot(), one, "failed issue");
  EXPECT_TRUE(pings(cli1, "192.168.10.2"));

  // A delete whose pass fails keeps the client whole, keys and all; once
  // the way is clear the same delete goes through and frees the name.
  const json::Value deletePhone = {{"action", "client-delete"}, {"server_id", "wg0"}, {"client_id", "phone"}};
  breakPasses();
  EXPECT_NE(act(deletePhone), "");
  repairPasses();
  expectSame(snapshot(), one, "failed delete");
  EXPECT_EQ(createClient("phone"), "VPN_SERVER_CLIENT_EXISTS") << "the client is still there";
  reconnect(cli1, "rcl1");
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2")) << "the kept client reaches its group again";
  EXPECT_EQ(act(deletePhone), "") << log();
  EXPECT_EQ(createClient("phone"), "") << "the deleted client's name is free again";
}

// Single addresses two apart from 10.0.0.0 on, so that none merge, as a
// group's entries.
std::string spacedAddresses(uint32_t& next, int count) {
  std::string entries;
  for (int i = 0; i < count; ++i, next += 2) {
    entries += std::to_string(next >> 24) + "." + std::to_string((next >> 16) & 255) + "." +
               std::to_string((next >> 8) & 255) + "." + std::to_string(next & 255) + "\n";
  }
  return entries;
}

json::Value policyGroup(const std::string& id, const std::string& entries) {
  return {{"id", id}, {"name", id}, {"entries", entries}, {"uplink_id", ""}};
}

// "office", "grow" (one address) and big0..big259 of 500 addresses each: a
// client of office, grow and big0..big238 takes 119,502 of the client
// firewall's 120,000 set elements, one of every group is past them.
json::Value catalogNearTheFirewallLimit() {
  json::Value groups = {{"office", policyGroup("office", "192.168.10.0/24")}};
  uint32_t next = 10u << 24;
  groups["grow"] = policyGroup("grow", spacedAddresses(next, 1));
  for (int g = 0; g < 260; ++g)
    groups["big" + std::to_string(g)] = policyGroup("big" + std::to_string(g), spacedAddresses(next, 500));
  return {{"schema", 1}, {"revision", 0}, {"groups", groups}, {"profiles", json::Value::object()}};
}

json::Value phoneGroups(int bigGroups) {
  json::Value ids = {"office", "grow"};
  for (int g = 0; g < bigGroups; ++g) ids.push_back("big" + std::to_string(g));
  return {{"action", "client-policy"},
          {"server_id", "wg0"},
          {"client_id", "phone"},
          {"client", {{"groups_mode", "replace"}, {"group_ids", ids}}}};
}

TEST_F(GatewayRoad, ChangesTooLargeForTheClientFirewallAreRefusedAndTheClientsKeepTheirTable) {
  testsupport::writeWebPolicy(json::encodeValue(catalogNearTheFirewallLimit()));
  startDaemon(Loop::kOff);
  ASSERT_EQ(createServer(true), "") << log();
  ASSERT_EQ(createClient("phone"), "") << log();
  clientUp(cli1, "rcl1", exportClient("phone").at("config"));
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2")) << corporateTable();
  const auto small = snapshot();

  // A client change past the limit is refused, and with no pass of the loop
  // in between the client still reaches its network through the table it had.
  EXPECT_EQ(act(phoneGroups(260)), "FIREWALL_TOO_LARGE");
  expectSame(snapshot(), small, "refused client change");
  EXPECT_TRUE(pings(cli1, "192.168.10.2")) << corporateTable();

  // Just within the limit, then the web server's check of catalog changes:
  // growing "grow" to 600 addresses would pass it and is refused, to 400 it
  // passes; neither touches the catalog or the table.
  ASSERT_EQ(act(phoneGroups(239)), "") << log();
  ASSERT_TRUE(pings(cli1, "192.168.10.2"));
  const auto near = snapshot();
  const std::string catalog = testsupport::readFile(kWebPolicy);
  uint32_t next = 11u << 24;
  json::Value grow = {
      {"action", "policy-check"},
      {"policy", {{"action", "group-update"}, {"group", policyGroup("grow", spacedAddresses(next, 600))}}}};
  EXPECT_EQ(act(grow), "FIREWALL_TOO_LARGE");
  grow["policy"]["group"] = policyGroup("grow", spacedAddresses(next, 400));
  EXPECT_EQ(act(grow), "");
  EXPECT_EQ(testsupport::readFile(kWebPolicy), catalog);
  expectSame(snapshot(), near, "checked catalog changes");
  EXPECT_TRUE(pings(cli1, "192.168.10.2"));
}

// The administrator's catalog changes through the web server: a group that
// the server's defaults or a client's own override names cannot go, and a
// change the daemon cannot apply is written back; the client keeps its LAN.
TEST_F(GatewayRoad, AGroupInUseCannotBeDeletedThroughTheWebServer) {
  startDaemon(Loop::kOff);
  ASSERT_EQ(createServer(true), "") << log();
  ASSERT_EQ(createClient("phone"), "") << log();
  clientUp(cli1, "rcl1", exportClient("phone").at("config"));
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2"));
  testsupport::WebServer web({"-runtime-socket", kSocket});
  testsupport::Browser browser(web);
  browser.signIn(web);
  auto change = [&](json::Value body) {
    return browser.post("/api/network-profiles", json::encodeValue(body));
  };
  const json::Value lab = policyGroup("lab", "192.168.20.0/24");

  // No pass works: the previous catalog is back in the file, at its
  // revision, but the daemon could not apply it either. The browser learns
  // only that the change failed.
  const std::string initial = testsupport::readFile(kWebPolicy);
  breakPasses();
  testsupport::Reply refused = change({{"revision", 0}, {"action", "group-create"}, {"group", lab}});
  EXPECT_EQ(refused.status, 503) << refused.body << log();
  EXPECT_EQ(refused.error(), "ERROR");
  EXPECT_EQ(testsupport::readFile(kWebPolicy), initial);
  repairPasses();
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2"));

  testsupport::Reply created = change({{"revision", 0}, {"action", "group-create"}, {"group", lab}});
  ASSERT_EQ(created.status, 200) << created.body << log();
  json::Value override = {{"groups_mode", "replace"}, {"group_ids", {"office", "lab"}}};
  ASSERT_EQ(
      act({{"action", "client-policy"}, {"server_id", "wg0"}, {"client_id", "phone"}, {"client", override}}),
      "")
      << log();
  const auto before = snapshot();
  const std::string catalog = testsupport::readFile(kWebPolicy);
  for (const char* group : {"office", "lab"}) {
    SCOPED_TRACE(group);
    testsupport::Reply deleted = change({{"revision", 1}, {"action", "group-delete"}, {"id", group}});
    EXPECT_EQ(deleted.status, 400) << deleted.body;
    EXPECT_EQ(deleted.error(), "GROUP_IN_USE");
    EXPECT_EQ(testsupport::readFile(kWebPolicy), catalog);
    expectSame(snapshot(), before, std::string("refused delete of ") + group);
    EXPECT_TRUE(pings(cli1, "192.168.10.2")) << corporateTable();
  }
  // Nor does any other change that would leave the client without its plan.
  json::Value server = serverRequest(true);
  server["defaults"]["group_ids"] = {"office", "nosuch"};
  const std::vector<std::tuple<std::string, std::function<std::string()>, std::string>> refusals = {
      {"a group left without networks",
       [&] {
         return change(
                    {{"revision", 1}, {"action", "group-update"}, {"group", policyGroup("lab", "# none\n")}})
             .error();
       },
       "INVALID_GROUP"},
      {"a client's override naming a missing group",
       [&] {
         json::Value missing = {{"groups_mode", "replace"}, {"group_ids", {"lab", "nosuch"}}};
         return act({{"action", "client-policy"},
                     {"server_id", "wg0"},
                     {"client_id", "phone"},
                     {"client", missing}});
       },
       "GROUP_NOT_FOUND"},
      {"server defaults naming a missing group",
       [&] {
         return act({{"action", "server-update"}, {"server_id", "wg0"}, {"server", server}});
       },
       "GROUP_NOT_FOUND"},
  };
  for (const auto& [what, attempt, code] : refusals) {
    EXPECT_EQ(attempt(), code) << what;
    EXPECT_EQ(testsupport::readFile(kWebPolicy), catalog) << what;
    expectSame(snapshot(), before, what);
    EXPECT_TRUE(pings(cli1, "192.168.10.2")) << what;
  }
  auto health = testsupport::daemonRequest("POST", "/health/reconcile");
  EXPECT_EQ(json::parseOne(health.body)["checks"]["network"], "ready") << health.body;

  // Once nothing names it, it goes.
  override["group_ids"] = {"office"};
  ASSERT_EQ(
      act({{"action", "client-policy"}, {"server_id", "wg0"}, {"client_id", "phone"}, {"client", override}}),
      "");
  EXPECT_EQ(change({{"revision", 1}, {"action", "group-delete"}, {"id", "lab"}}).status, 200) << log();
  EXPECT_TRUE(pings(cli1, "192.168.10.2"));
}

// A catalog found without the server's group: its clients are denied, the
// health check says so, and the server keeps the refusals of a healthy one.
TEST_F(GatewayRoad, APlanFaultIsDegradedHealthAndKeepsTheServersRefusals) {
  startDaemon(Loop::kOff);
  ASSERT_EQ(createServer(true), "") << log();
  ASSERT_EQ(createClient("phone"), "") << log();
  clientUp(cli1, "rcl1", exportClient("phone").at("config"));
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2"));
  auto networkHealth = [] {
    auto reply = testsupport::daemonRequest("POST", "/health/reconcile");
    return json::parseOne(reply.body)["checks"].value("network", "");
  };
  EXPECT_EQ(networkHealth(), "ready");

  testsupport::writeWebPolicy(
      R"({"schema":1,"revision":0,"groups":{"lab":{"id":"lab","name":"Lab","entries":"192.168.20.0/24","uplink_id":""}},"profiles":{}})");
  EXPECT_EQ(networkHealth(), "degraded");
  EXPECT_FALSE(pings(cli1, "192.168.10.2"));
  EXPECT_EQ(status()["broken_records"],
            json::Value::array({{{"file", "runtime.json"}, {"code", "GROUP_NOT_FOUND"}, {"server", "wg0"}}}));
  EXPECT_EQ(act({{"action", "server-delete"}, {"server_id", "wg0"}}), "DISABLE_SERVER_FIRST");
  EXPECT_TRUE(status()["servers"].contains("wg0"));
  EXPECT_TRUE(testsupport::linkExists("", "wg0"));

  writePolicy();
  EXPECT_EQ(networkHealth(), "ready");
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2"));
}

TEST_F(GatewayRoad, AFailedPassGuardsEvenWhenItsTimeIsGoneAndTheNextGoodPassLiftsIt) {
  startDaemon(Loop::kOn, true);
  ASSERT_EQ(createServer(true), "") << log();
  ASSERT_EQ(createClient("phone"), "") << log();
  clientUp(cli1, "rcl1", exportClient("phone").at("config"));
  ASSERT_TRUE(pingsSoon(cli1, "192.168.10.2"));

  // A tick whose pass runs out of its 8 s: the guard still goes in.
  testsupport::writeFile(kSlowMain, "");
  ASSERT_TRUE(waitUntil([] { return fs::exists(kSlowStarted); }, Duration(60'000)));
  EXPECT_TRUE(waitUntil([&] { return guarded(); }, Duration(60'000), Duration(100))) << corporateTable();
  EXPECT_THAT(log(), HasSubstr("corporate network reconciliation failed: "));
  EXPECT_FALSE(pings(cli1, "192.168.10.2"));

  // A request whose caller gives up runs on: its pass hangs until the
  // daemon's 55 s limit for an operation, then the issued client goes again
  // and the clients stay shut out. A status queued behind it may find its
  // own 55 s spent on the wait.
  EXPECT_ANY_THROW(call({{"action", "client-create"},
                         {"revision", status()["revision"]},
                         {"server_id", "wg0"},
                         {"client_id", "tablet"}},
                        Duration(3000)));
  EXPECT_TRUE(waitUntil(
      [&] {
        auto [code, view] = call({{"action", "status"}});
        return code == 200 && view["servers"]["wg0"]["peers"].size() == 1;
      },
      Duration(180'000), Duration(500)));
  EXPECT_TRUE(guarded());

  // The next good pass of the loop lifts the guard; on a busy machine a pass
  // may still run out of its time, so the wait spans several.
  fs::remove(kSlowMain);
  EXPECT_TRUE(waitUntil([&] { return hasClientRules(); }, Duration(90'000), Duration(200))) << log();
  EXPECT_TRUE(pingsSoon(cli1, "192.168.10.2"));
  EXPECT_THAT(mustRun({"wg", "show", "wg0", "allowed-ips"}), Not(HasSubstr("10.8.0.3")));
}

TEST_F(GatewayRoad, TheOneSecondTickRollsAnUnconfirmedRouteBackAtItsDeadline) {
  startDaemon(Loop::kOn);
  auto [code, view] = call({{"action", "route-status"}});
  ASSERT_EQ(code, 200) << json::encodeValue(view);
  json::Value save = {{"action", "route-save"},
                      {"revision", view["revision"]},
                      {"route",
                       {{"id", "lab"},
                        {"name", "Lab"},
                        {"destination", "10.40.0.0/16"},
                        {"mode", "interface"},
                        {"interface", "lan0"},
                        {"metric", 10},
                        {"enabled", true}}}};
  auto [saved, reply] = call(save);
  ASSERT_EQ(saved, 200) << json::encodeValue(reply);
  EXPECT_THAT(mustRun({"ip", "-4", "route", "show", "proto", "244"}), HasSubstr("10.40.0.0/16 dev lan0"));
  const int64_t deadline = call({{"action", "route-status"}}).second["pending_until"];
  EXPECT_GT(deadline, 0);

  // Nobody confirms: within a second after the deadline it is undone.
  EXPECT_TRUE(waitUntil(
      [&] {
        return mustRun({"ip", "-4", "route", "show", "proto", "244"}).find("10.40.0.0/16") ==
               std::string::npos;
      },
      Duration(120'000), Duration(250)));
  EXPECT_GE(::time(nullptr), deadline);
  auto after = call({{"action", "route-status"}}).second;
  EXPECT_EQ(after["pending_until"], 0);
  EXPECT_TRUE(after["routes"].empty());
}

}  // namespace
