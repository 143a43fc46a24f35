// The status view over a real VPN manager: every program it starts goes
// through the scripted runner, the listening ports through a test inventory,
// and their number does not grow with the number of servers.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path.h"
#include "support/fake_listening_ports.h"
#include "vpn/manager.h"
#include "vpn/server/wg_socket_fake_test.h"
#include "vpngateway/service/runtime_fixture_test.h"
#include "vpngateway/service/vpn_manager.h"

namespace vpngateway {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RuntimeFixture;
using ::testing::StartsWith;

class ScaledView : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    root = (dir.path() / "vpn").string();
    for (const char* sub : {"/state", "/wireguard", "/sockets"}) {
      std::filesystem::create_directories(root + sub);
      std::filesystem::permissions(root + sub, std::filesystem::perms::owner_all);
    }
    auto m = std::make_unique<vpn::Manager>();
    m->settingsForTest().stateRoot = root + "/state/vpn";
    m->settingsForTest().runner = runner;
    m->settingsForTest().now = [] { return common::SysTime{}; };
    m->settingsForTest().sources = {{"wireguard", root + "/wireguard", "wg", "wg-quick", "wg-quick@"}};
    m->settingsForTest().serverWGDir = root + "/wireguard";
    m->settingsForTest().wireguardSocketDir = root + "/sockets";
    m->settingsForTest().interfacePresent = [](const std::string&) { return true; };
    m->settingsForTest().serverAdapters = {{"wireguard", true}};
    m->settingsForTest().serverPortInventory = ports;
    m->Init();
    vpnManager = m.get();
    realManager = managerBackend(std::move(m));
    // Once created, every unit runs and starts at boot; systemctl answers a
    // line per unit.
    runner->otherwise([this](const testsupport::Call& c) -> std::optional<common::CommandResult> {
      if (beforeAnswer) beforeAnswer(c);
      common::CommandResult r;
      r.exitCode = 0;
      if (c.program == "systemctl" && !c.args.empty() && c.args[0].starts_with("is-")) {
        const char* on = c.args[0] == "is-active" ? "active\n" : "enabled\n";
        const char* off = c.args[0] == "is-active" ? "inactive\n" : "disabled\n";
        for (size_t i = 1; i < c.args.size(); ++i) r.output += unitsUp ? on : off;
      }
      return r;
    });
  }

  // Servers wg0..wg<n-1>, each with `clients` clients and a control socket
  // that reports its key and port.
  void addServers(int from, int to, int clients) {
    unitsUp = false;
    RuntimeState st;
    if (service) st = service->forTest().state();
    for (int i = from; i < to; ++i) {
      const std::string name = "wg" + std::to_string(i);
      vpn::ServerInput in;
      in.name = name;
      in.transport = "wireguard";
      in.listen_port = 51820 + i;
      in.server_address = "10." + std::to_string(100 + i) + ".0.1/24";
      in.client_network = "10." + std::to_string(100 + i) + ".0.0/24";
      in.published_endpoint = "192.0.2.1:" + std::to_string(in.listen_port);
      vpnManager->CreateServer(common::Context::background(), in);
      for (int c = 0; c < clients; ++c) {
        vpnManager->IssueServerClient("wireguard", name, "c" + std::to_string(c), "alice");
      }
      const vpn::ServerRecord rec = vpnManager->serversForTest().loadServer("wireguard", name);
      vpn::WgDeviceState device;
      device.listenPort = in.listen_port;
      sockets.push_back(std::make_unique<vpn::testing::FakeWgSocket>(
          common::joinPath({root + "/sockets", name + ".sock"}),
          [answer = vpn::testing::uapiAnswer(vpnManager->serversForTest().loadPeerServerKeys(rec).first,
                                             device)](const std::string&) { return answer; }));
      auto stored = testing::storedServer(name, "alice");
      stored.input = in;
      st.serverMap().insert_or_assign(name, stored);
    }
    if (service) {
      service->forTest().state() = st;
    } else {
      writeState(st);
      start();
    }
    unitsUp = true;
  }

  // The programs one status call starts, as "program verb" in name order,
  // and then the port tables it read.
  std::vector<std::string> programsOfOneView(RuntimeView& v) {
    const size_t before = runner->calls().size();
    const size_t portsBefore = ports->reads().size();
    v = service->forTest().view(common::Context::background(), envelope("status", testing::admin(), "carol"));
    std::vector<std::string> out;
    const auto calls = runner->calls();
    for (size_t i = before; i < calls.size(); ++i)
      out.push_back(calls[i].program + " " + calls[i].args.front());
    // The two systemctl queries run at once, in either order.
    std::sort(out.begin(), out.end());
    const auto reads = ports->reads();
    for (size_t i = portsBefore; i < reads.size(); ++i) {
      out.push_back(reads[i] == common::SocketProtocol::kUdp ? "ports udp" : "ports tcp");
    }
    return out;
  }

  // The status call as the socket answers it.
  common::HttpResponse statusOverSocket(const Access& access = testing::admin()) {
    common::HttpRequest r;
    r.method = "POST";
    r.target = "/operation";
    r.headers.set("Content-Type", "application/json");
    r.body = common::json::encode(envelope("status", access, "carol"));
    return service->ServeHTTP(r);
  }

  // Holds the next status call inside the manager's probe (its first
  // is-active) until release(); inside() returns once it is there.
  void holdNextProbe() {
    held = std::make_unique<Hold>();
    beforeAnswer = [this](const testsupport::Call& c) {
      if (c.program == "systemctl" && c.args.front() == "is-active" && held->first.exchange(false)) {
        held->inside.set_value();
        held->released.wait();
      }
    };
  }
  void waitInside() { held->inside.get_future().wait(); }
  void release() { held->release.set_value(); }

  // Until each of the calls is answered or waits for a view another caller
  // makes (a call that shares nothing is answered while the held one waits).
  void waitAnsweredOrJoined(const std::vector<std::future<common::HttpResponse>*>& calls) {
    for (;;) {
      size_t answered = 0;
      for (auto* call : calls)
        answered += call->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      if (answered + service->forTest().statusCallersJoined() >= calls.size()) return;
      std::this_thread::yield();
    }
  }

  // The programs the scripted runner has started so far of one kind.
  size_t started(const std::string& program, const std::string& verb) {
    size_t n = 0;
    for (const auto& c : runner->calls()) n += c.program == program && !c.args.empty() && c.args[0] == verb;
    return n;
  }

  struct Hold {
    std::atomic<bool> first{true};
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::unique_ptr<Hold> held;

  std::string root;
  bool unitsUp = false;
  // Runs at each program call, before its answer (set while no call runs).
  std::function<void(const testsupport::Call&)> beforeAnswer;
  vpn::Manager* vpnManager = nullptr;
  std::vector<std::unique_ptr<vpn::testing::FakeWgSocket>> sockets;
  std::shared_ptr<testsupport::FakeListeningPorts> ports = [] {
    auto p = std::make_shared<testsupport::FakeListeningPorts>();
    p->set(common::SocketProtocol::kUdp, {{53}});
    p->set(common::SocketProtocol::kTcp, {{53}});
    return p;
  }();
};

TEST_F(ScaledView, ProgramsPerStatusCallDoNotGrowWithTheServers) {
  addServers(0, 2, 3);
  RuntimeView v;
  const auto few = programsOfOneView(v);
  EXPECT_THAT(few, ElementsAre("systemctl is-active", "systemctl is-enabled", "ports udp", "ports tcp"));
  ASSERT_EQ(v.servers.size(), 2u);
  for (const auto& [id, entry] : v.servers) {
    EXPECT_TRUE(entry.active) << id;
    EXPECT_EQ(entry.peers.size(), 3u) << id;
  }

  addServers(2, 12, 3);
  EXPECT_EQ(programsOfOneView(v), few);
  ASSERT_EQ(v.servers.size(), 12u);
  for (const auto& [id, entry] : v.servers) {
    EXPECT_TRUE(entry.active) << id;
    EXPECT_EQ(entry.peers.size(), 3u) << id;
  }
  ASSERT_TRUE(v.ports);
  EXPECT_EQ(v.ports->size(), 14u) << "twelve servers and the system's port 53 of each protocol";
}

// The socket encodes the view straight from its record: byte for byte what
// the value of the same view encodes to, for a viewer of everything and one
// who sees only the servers.
TEST_F(ScaledView, TheSocketAnswersTheViewItsValueEncodes) {
  addServers(0, 3, 3);
  ClientPolicyOverride replaced;
  replaced.groups_mode = "replace";
  replaced.group_ids = {"office", "<lab & \"guests\">"};
  service->forTest().state().serverMap()["wg1"].clients["c1"] = replaced;
  service->forTest().state().serverMap()["wg1"].clients["c2"] = ClientPolicyOverride{};

  for (const Access& access : {testing::admin(), testing::accessOf({"servers.read"}, "all")}) {
    const RuntimeEnvelope status = envelope("status", access, "carol");
    const std::string want =
        common::json::encodeValue(service->forTest().operation(common::Context::background(), status)) + "\n";
    ASSERT_THAT(want, HasSubstr("\"wg1\""));
    common::HttpRequest r;
    r.method = "POST";
    r.target = "/operation";
    r.headers.set("Content-Type", "application/json");
    r.body = common::json::encode(status);
    const common::HttpResponse got = service->ServeHTTP(r);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.text(), want);
  }
}

// A status call that waits on the host's answer holds up no status call of
// another access, even of the same actor: the second is answered with only
// what its access shows while the first still waits inside the manager's
// probe, and the first then gets the clients the second could not see.
// (Queued behind the first, the second never comes back and the test's
// time-out tells; a view shared by the actor alone shows the clients to
// both.)
TEST_F(ScaledView, AStatusCallOfAnotherAccessIsAnsweredWhileAnotherWaitsOnTheHost) {
  addServers(0, 2, 3);
  holdNextProbe();
  auto waiting = std::async(std::launch::async, [&] { return statusOverSocket(); });
  waitInside();

  auto lesserCall = std::async(std::launch::async,
                               [&] { return statusOverSocket(testing::accessOf({"servers.read"}, "all")); });
  waitAnsweredOrJoined({&lesserCall});
  release();
  const common::HttpResponse lesser = lesserCall.get();
  const common::HttpResponse full = waiting.get();
  ASSERT_EQ(lesser.status, 200);
  ASSERT_EQ(full.status, 200);
  const auto seen = common::json::parseOne(lesser.text());
  const auto all = common::json::parseOne(full.text());
  for (const char* id : {"wg0", "wg1"}) {
    EXPECT_TRUE(seen["servers"][id]["clients"].is_null()) << id;
    EXPECT_EQ(seen["servers"][id]["peers"].size(), 0u) << id;
    EXPECT_FALSE(all["servers"][id]["clients"].is_null()) << id;
    EXPECT_EQ(all["servers"][id]["peers"].size(), 3u) << id;
  }
  EXPECT_TRUE(seen["ports"].is_null()) << "no host part for a reader of servers";
  EXPECT_FALSE(all["ports"].is_null());
}

// Callers of one access that come while its view is being made wait for
// it: one probe of the host for all of them, and each gets the whole view,
// the same text as a call on its own gets.
TEST_F(ScaledView, CallersOfOneAccessWhileItsViewIsMadeShareIt) {
  addServers(0, 3, 4);
  const std::string alone(statusOverSocket().text());
  const size_t probesBefore = started("systemctl", "is-active");

  holdNextProbe();
  auto maker = std::async(std::launch::async, [&] { return statusOverSocket(); });
  waitInside();
  constexpr size_t kJoining = 6;
  std::vector<std::future<common::HttpResponse>> joined;
  std::vector<std::future<common::HttpResponse>*> calls;
  for (size_t i = 0; i < kJoining; ++i) {
    joined.push_back(std::async(std::launch::async, [&] { return statusOverSocket(); }));
  }
  for (auto& call : joined) calls.push_back(&call);
  waitAnsweredOrJoined(calls);
  release();

  const common::HttpResponse made = maker.get();
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.text(), alone);
  for (auto& call : joined) {
    const common::HttpResponse got = call.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.text(), alone);
    EXPECT_EQ(got.headers.get("Content-Type").value_or(""), "application/json");
  }
  EXPECT_EQ(started("systemctl", "is-active"), probesBefore + 1)
      << "one view for the maker and those who joined it";
}

// A view is shared only while it is made, never kept: a change committed
// while the shared view waited is in no answer of that view (its callers
// asked before), and a call that starts after the change sees it, though
// it asks with the same access right after the shared view was handed out.
TEST_F(ScaledView, ACallAfterAChangeSeesItWhateverViewWasMadeBefore) {
  addServers(0, 2, 3);
  const uint64_t before = common::json::parseOne(statusOverSocket().text())["revision"].get<uint64_t>();

  holdNextProbe();
  auto maker = std::async(std::launch::async, [&] { return statusOverSocket(); });
  waitInside();
  auto joining = std::async(std::launch::async, [&] { return statusOverSocket(); });
  waitAnsweredOrJoined({&joining});
  // A change waits for the view's shared hold and commits once it is let go.
  std::promise<void> committed;
  auto change = std::async(std::launch::async, [&] {
    common::WriterLock lock(service->forTest().mu());
    service->forTest().state().revision = before + 1;
    service->forTest().state().serverMap()["wg1"].owner = "dave";
    committed.set_value();
  });
  release();
  for (auto* call : {&maker, &joining}) {
    const auto doc = common::json::parseOne(call->get().text());
    EXPECT_EQ(doc["revision"].get<uint64_t>(), before) << "made before the change";
    EXPECT_EQ(doc["servers"]["wg1"]["owner"], "alice");
  }
  committed.get_future().wait();
  change.get();

  const auto after = common::json::parseOne(statusOverSocket().text());
  EXPECT_EQ(after["revision"].get<uint64_t>(), before + 1);
  EXPECT_EQ(after["servers"]["wg1"]["owner"], "dave");
}

}  // namespace
}  // namespace vpngateway
