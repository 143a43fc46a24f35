// A runtime service over temporary directories, a fake VPN manager and a
// scripted runner whose nft always succeeds, for the service's unit tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "statefile/statefile.h"
#include "support/errors.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"
#include "vpngateway/runtime_service.h"

namespace vpngateway::testing {

// The manager as the service sees it, with answers the test sets.
class FakeManager : public RuntimeManager {
 public:
  std::vector<vpn::Server> servers;
  std::map<std::string, std::vector<vpn::ServerClient>> clients;  // by server name
  std::vector<vpn::ServerPortUse> ports;
  std::vector<common::json::Value> tunnels;
  std::function<void()> reconcile;  // throws to fail the pass
  std::function<void()> endpointRoutes;
  std::set<std::string> unreadableClients;  // servers whose client list fails
  int reconciles = 0;
  int inits = 0;

  void Init() override { ++inits; }
  void Reconcile(const common::Context&) override {
    // Counted before the hook runs, so a pass that the hook fails by throwing still shows in the
    // count.
    ++reconciles;
    if (reconcile) reconcile();
  }
  void ReconcileEndpointRoutes(const common::Context&) override {
    if (endpointRoutes) endpointRoutes();
  }
  vpn::ServersResult Servers(const common::Context&) override {
    vpn::ServersResult r;
    r.servers = servers;
    r.any = !servers.empty();
    return r;
  }
  vpn::ServerClientsResult ServerClients(const std::string& transport,
                                         const std::string& name) override {
    // Tested before the lookup, so a name listed here fails this way whether or not clients has an
    // entry for it.
    if (unreadableClients.count(name) != 0) throw common::Error("VPN_STATE_INVALID");
    auto it = clients.find(name);
    // A server without clients needs an empty entry in the map; a missing key means an unknown
    // server and throws. The service's override repair skips a server on either error.
    if (it == clients.end()) throw common::Error("VPN_SERVER_NOT_FOUND");
    vpn::ServerClientsResult r;
    r.name = name;
    r.transport = transport;
    r.clients = it->second;
    return r;
  }
  std::vector<vpn::ServerPortUse> ServerPortUses(const common::Context&) override { return ports; }
  std::vector<common::json::Value> Tunnels(const common::Context&) override { return tunnels; }
};

inline vpn::Server listedServer(const std::string& name, bool active = false) {
  vpn::Server s;
  s.name = name;
  s.transport = "wireguard";
  s.active = active;
  s.managed = true;
  return s;
}

// Each record gets the same port and client network, so a test that stores two servers which must
// not collide has to change one of them.
inline RuntimeServer storedServer(const std::string& name, const std::string& owner) {
  RuntimeServer s;
  s.input.name = name;
  s.input.transport = "wireguard";
  s.input.listen_port = 51820;
  s.input.client_network = "10.8.0.0/24";
  s.owner = owner;
  s.defaults.group_ids = {"office"};
  return s;
}

// Leaving ids out passes no list at all, which the scope keeps distinct from an empty list.
inline Access accessOf(std::vector<std::string> caps, std::string mode,
                       std::optional<std::vector<std::string>> ids = std::nullopt) {
  return Access{std::move(caps), Scope{std::move(mode), std::move(ids)}};
}

inline Access admin() { return accessOf({"admin.full"}, "all"); }

using testsupport::codeOf;

// A test sets up the manager, the interfaces and, if wanted, the stored state first, then calls
// start(), and builds its envelopes after that so that they carry the loaded revision.
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only named here: writeState or the service's construction creates it, so a test can also
    // begin with no state directory. The web directory is created below.
    stateDir = (dir.path() / "state").string();
    webDir = (dir.path() / "web").string();
    runDir = (dir.path() / "run").string();
    std::filesystem::create_directory(webDir);
    runner->otherwise([this](const testsupport::Call& call) -> std::optional<common::CommandResult> {
      // Other programs get no result from this handler, which leaves them to the runner.
      if (call.program != "nft") return std::nullopt;
      common::CommandResult ok;
      ok.exitCode = 0;
      // The file is read during the call, so guardText keeps what nft was given even if the file
      // is later rewritten or removed. The size test protects args[1].
      if (call.args.size() > 1 && call.args[0] == "--file") guardText = testsupport::readFile(call.args[1]);
      if (call.args.size() > 1 && call.args[0] == "-j")
        ok.output = R"({"nftables":[{"table":{"family":"inet","name":"brenix_corporate","handle":1}}]})";
      return ok;
    });
  }

  // Writes runtime.json as the daemon would find it.
  void writeState(const RuntimeState& state) {
    std::filesystem::create_directories(stateDir);
    // Owner-only, the same mode the service's construction asks for.
    std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all);
    statefile::Write(stateDir + "/runtime.json", state);
  }

  // Call it once per test: the manager factory moves ownedManager out, so a second service would
  // receive a null manager and construction calls Init on it.
  RuntimeService& start() {
    RuntimeDeps deps;
    deps.runner = runner;
    // The test's own uid stands in, so the web server's account need not exist on the machine.
    deps.webUID = [] { return ::geteuid(); };
    // Reads the member at each call, so a test may change the interfaces after start().
    deps.interfaces = [this] { return interfaces; };
    deps.manager = [this](const std::string&) -> std::unique_ptr<RuntimeManager> {
      return std::move(ownedManager);
    };
    service = NewRuntimeService(stateDir, webDir, runDir, deps);
    return *service;
  }

  RuntimeEnvelope envelope(std::string action, Access access, std::string actor = "alice") {
    RuntimeEnvelope e;
    e.actor = std::move(actor);
    e.access = std::move(access);
    e.mutation.action = std::move(action);
    // Copies the revision at this moment; an envelope built before a later save carries the older
    // number. Without a service the field keeps its default.
    if (service) e.mutation.revision = service->state.revision;
    return e;
  }

  testsupport::TempDir dir;
  std::string stateDir, webDir, runDir;
  std::shared_ptr<testsupport::FakeRunner> runner = std::make_shared<testsupport::FakeRunner>();
  std::string guardText;  // the last table given to nft --file
  std::unique_ptr<FakeManager> ownedManager = std::make_unique<FakeManager>();
  // Stays usable after start() has moved the ownership into the service, for as long as that
  // service lives.
  FakeManager* manager = ownedManager.get();  // set it up before start()
  std::vector<RuntimeInterface> interfaces = {{"eth0", {"192.0.2.1/24"}, true}};
  // Declared last so that it is destroyed first, while the members its callbacks reach through the
  // fixture still exist.
  std::unique_ptr<RuntimeService> service;
};

}  // namespace vpngateway::testing
