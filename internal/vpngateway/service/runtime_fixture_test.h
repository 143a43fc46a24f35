// A runtime service over temporary directories, a fake VPN manager and a
// scripted runner whose nft always succeeds, for the service's unit tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "awggateway/source_routing.h"
#include "common/error.h"
#include "common/json.h"
#include "statefile/statefile.h"
#include "support/errors.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"
#include "vpngateway/reconcile/firewall_health.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway::testing {

// The manager as the service sees it, with answers the test sets.
class FakeManager : public RuntimeManager {
 public:
  std::vector<vpn::Server> servers;
  std::vector<vpn::BrokenServerRecord> broken;                    // records the listing cannot read
  std::map<std::string, std::vector<vpn::ServerClient>> clients;  // by server name
  std::vector<vpn::ServerPortUse> ports;
  std::vector<vpn::Tunnel> tunnels;
  std::function<void()> reconcile;  // throws to fail the pass
  std::function<void()> endpointRoutes;
  std::function<void()> listTunnels;                   // throws to fail the tunnel listing
  std::set<std::string> unreadableClients;             // servers whose client list fails
  std::map<std::string, vpn::ServerClient> withdrawn;  // by "server/client"
  int reconciles = 0;
  int inits = 0;

  void Init() override { ++inits; }
  void Reconcile(const common::Context&, vpn::PassClientLists*) override {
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
    r.broken = broken;
    return r;
  }
  vpn::ServersResult ServersWithClients(const common::Context& ctx,
                                        const std::function<bool(const vpn::Server&)>& withClients) override {
    vpn::ServersResult r = Servers(ctx);
    // As the manager does: a server whose client list fails is listed apart.
    std::erase_if(r.servers, [&](const vpn::Server& s) {
      if (unreadableClients.count(s.name) == 0) return false;
      r.broken.push_back({s.transport + "--" + s.name + "/clients.json", "VPN_STATE_INVALID",
                          vpn::ServerRef{s.transport, s.name}});
      return true;
    });
    for (const auto& s : r.servers) {
      if (withClients(s)) r.clients[s.name] = ServerClients(s.transport, s.name).clients;
    }
    return r;
  }
  vpn::ServerClientsResult ServerClients(const std::string& transport, const std::string& name) override {
    if (unreadableClients.count(name) != 0) throw common::Error("VPN_STATE_INVALID");
    auto it = clients.find(name);
    if (it == clients.end()) throw common::Error("VPN_SERVER_NOT_FOUND");
    vpn::ServerClientsResult r;
    r.name = name;
    r.transport = transport;
    r.clients = it->second;
    return r;
  }
  std::vector<vpn::ServerPortUse> ServerPortUses(const common::Context&) override { return ports; }
  std::vector<std::string> ServerInterfaceNames() override { return held; }
  std::vector<std::string> held;  // the servers the manager holds, by interface
  std::vector<vpn::ServerRef> ServerRemains() override { return remains; }
  std::vector<vpn::ServerRef> remains;  // servers with a record or secrets directory
  void RemoveServerRemains(const common::Context&, const vpn::ServerRef& ref) override {
    step("RemoveServerRemains", ref.transport + "--" + ref.name);
    std::erase(remains, ref);
    std::erase(held, ref.name);
  }
  std::vector<vpn::Tunnel> Tunnels(const common::Context&) override {
    if (listTunnels) listTunnels();
    return tunnels;
  }

  // ---- the changes: each recorded in `calls`, failing when `failures` names it ----

  std::vector<std::string> calls;                   // "CreateServer wg0", "SetServerRunning wg0 false", ...
  std::map<std::string, std::string> failures;      // method name -> code it throws
  std::vector<std::string> previews;                // "<current transport>/<current name>/<name>"
  std::map<std::string, std::string> profiles;      // "server/client" -> exported profile text
  std::map<std::string, std::string> exportTokens;  // live token -> "owner server/client"

  // Drops the recorded calls.
  void clearCalls() { calls.clear(); }

  // Where the calls go when the fake is destroyed: a refused start drops
  // the manager with the service.
  std::vector<std::string>* callsAtDestruction = nullptr;
  ~FakeManager() override {
    if (callsAtDestruction != nullptr) *callsAtDestruction = calls;
  }

  vpn::ServerPreview ServerPreview(const common::Context&, const std::string& currentTransport,
                                   const std::string& currentName, const vpn::ServerInput& input) override {
    previews.push_back(currentTransport + "/" + currentName + "/" + input.name);
    step("ServerPreview", input.name);
    vpn::ServerPreview p;
    static_cast<vpn::ServerInput&>(p) = input;
    p.listen_port = vpn::effectiveListenPort(input);
    p.can_enable = true;
    return p;
  }
  vpn::MutationResult CreateServer(const common::Context&, const vpn::ServerInput& input) override {
    step("CreateServer", input.name);
    clients.emplace(input.name, std::vector<vpn::ServerClient>{});
    return result("created", input.name, false);
  }
  vpn::MutationResult UpdateServer(const common::Context&, const std::string&, const std::string& name,
                                   const vpn::ServerInput& input) override {
    step("UpdateServer", name + " " + input.client_network);
    return result("updated", name, false);
  }
  vpn::MutationResult SetServerAutostart(const common::Context&, const std::string&, const std::string& name,
                                         bool on) override {
    step("SetServerAutostart", name + (on ? " true" : " false"));
    return result("autostart-updated", name, on);
  }
  vpn::MutationResult SetServerRunning(const common::Context&, const std::string&, const std::string& name,
                                       bool running) override {
    step("SetServerRunning", name + (running ? " true" : " false"));
    return result(running ? "enabled" : "disabled", name, running);
  }
  vpn::MutationResult RestartServer(const common::Context&, const std::string&,
                                    const std::string& name) override {
    step("RestartServer", name);
    return result("restarted", name, true);
  }
  vpn::MutationResult DeleteServer(const common::Context&, const std::string&,
                                   const std::string& name) override {
    step("DeleteServer", name);
    clients.erase(name);
    return result("deleted", name, false);
  }
  void IssueServerClient(const std::string&, const std::string& server, const std::string& client,
                         const std::string& owner) override {
    step("IssueServerClient", server + " " + client + " " + owner);
    auto& list = clients.at(server);
    for (const auto& c : list) {
      if (c.name == client) throw common::Error("VPN_SERVER_CLIENT_EXISTS");
    }
    list.push_back(
        vpn::ServerClient{client, "10.8.0." + std::to_string(list.size() + 2) + "/32", "", "", true});
  }
  std::string PrepareServerClientExport(const std::string&, const std::string& server,
                                        const std::string& client, const std::string& owner) override {
    step("PrepareServerClientExport", server + " " + client + " " + owner);
    const std::string token = "token" + std::to_string(calls.size());
    exportTokens[token] = owner + " " + server + "/" + client;
    return token;
  }
  std::string ExportServerClient(const std::string& token, const std::string& owner) override {
    step("ExportServerClient", owner);
    auto it = exportTokens.find(token);
    if (it == exportTokens.end() || it->second.rfind(owner + " ", 0) != 0)
      throw common::Error("VPN_CLIENT_EXPORT_NOT_FOUND");
    const std::string key = it->second.substr(owner.size() + 1);
    exportTokens.erase(it);
    return profiles.at(key);
  }
  void RemoveRevokedClientFiles(const std::string&, const std::string& server,
                                const std::string& client) override {
    step("RemoveRevokedClientFiles", server + " " + client);
    withdrawn.erase(server + "/" + client);
  }
  void WithdrawServerClient(const common::Context&, const std::string&, const std::string& server,
                            const std::string& client) override {
    step("WithdrawServerClient", server + " " + client);
    auto& list = clients.at(server);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->name == client) {
        withdrawn[server + "/" + client] = *it;
        list.erase(it);
        return;
      }
    }
    throw common::Error("VPN_SERVER_CLIENT_NOT_FOUND");
  }
  bool ReinstateServerClient(const common::Context&, const std::string&, const std::string& server,
                             const std::string& client) override {
    step("ReinstateServerClient", server + " " + client);
    auto& list = clients.at(server);
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.name == client; });
    auto kept = withdrawn.find(server + "/" + client);
    if (kept == withdrawn.end()) return listed;
    if (!listed) list.push_back(kept->second);
    withdrawn.erase(kept);
    return true;
  }
  void RevokeServerClient(const common::Context&, const std::string&, const std::string& server,
                          const std::string& client) override {
    step("RevokeServerClient", server + " " + client);
    auto& list = clients.at(server);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->name == client) {
        list.erase(it);
        return;
      }
    }
    throw common::Error("VPN_SERVER_CLIENT_NOT_FOUND");
  }
  void CreateTunnel(const common::Context&, const vpn::Input& input) override {
    step("CreateTunnel", input.name);
    tunnelTexts[input.name] = input.config_text;
  }
  void UpdateTunnel(const common::Context&, const std::string&, const std::string& name,
                    const vpn::Input& input) override {
    step("UpdateTunnel", name);
    tunnelTexts[name] = input.config_text;
  }
  void DeleteTunnel(const common::Context&, const std::string&, const std::string& name) override {
    step("DeleteTunnel", name);
  }
  vpn::MutationResult ToggleTunnel(const common::Context&, const std::string&, const std::string& name,
                                   bool enabled, std::optional<bool> routeAll) override {
    step("ToggleTunnel",
         name + (enabled ? " true" : " false") + (routeAll ? (*routeAll ? " all" : " split") : ""));
    return result(enabled ? "enabled" : "disabled", name, enabled);
  }
  std::map<std::string, std::string> tunnelTexts;  // by tunnel name: the config text written

 private:
  void step(const std::string& method, const std::string& args) {
    calls.push_back(method + " " + args);
    auto failure = failures.find(method);
    if (failure != failures.end()) throw common::Error(failure->second);
  }
  static vpn::MutationResult result(const std::string& state, const std::string& name, bool active) {
    vpn::MutationResult r;
    r.state = state;
    r.name = name;
    r.transport = "wireguard";
    r.active = active;
    return r;
  }
};

inline vpn::Server listedServer(const std::string& name, bool active = false) {
  vpn::Server s;
  s.name = name;
  s.transport = "wireguard";
  s.active = active;
  s.managed = true;
  return s;
}

// A client tunnel as the manager lists it, with what the service looks at.
inline vpn::Tunnel listedTunnel(const std::string& name, bool active = false, bool autostart = false) {
  vpn::Tunnel t;
  t.name = name;
  t.transport = "wireguard";
  t.active = active;
  t.autostart = autostart;
  return t;
}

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

// A new server beside the stored wg0, as a create request carries it.
inline RuntimeServer newServer(const std::string& name) {
  RuntimeServer s;
  s.input.name = name;
  s.input.transport = "wireguard";
  s.input.listen_port = 51821;
  s.input.server_address = "10.9.0.1/24";
  s.input.client_network = "10.9.0.0/24";
  s.input.published_endpoint = "vpn.example.com:51821";
  s.defaults.group_ids = {"office"};
  return s;
}

inline Access accessOf(std::vector<std::string> caps, std::string mode,
                       std::optional<std::vector<std::string>> ids = std::nullopt) {
  return Access{std::move(caps), Scope{std::move(mode), std::move(ids)}};
}

inline Access admin() { return accessOf({"admin.full"}, "all"); }

using testsupport::codeOf;

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir = (dir.path() / "state").string();
    webDir = (dir.path() / "web").string();
    runDir = (dir.path() / "run").string();
    std::filesystem::create_directory(webDir);
    runner->otherwise([this](const testsupport::Call& call) -> std::optional<common::CommandResult> {
      common::CommandResult ok;
      ok.exitCode = 0;
      // An empty routing system that takes every change: enough for servers
      // that are disabled, whose routing is only ever removed.
      if (call.program == "ip") {
        ok.output = ipListing(call.args);
        return ok;
      }
      if (call.program == "conntrack") {
        conntrackCalls.push_back(call.text());
        return ok;
      }
      if (call.program == "systemctl") {
        systemctlCalls.push_back(call.text());
        return ok;
      }
      if (call.program == "wg") {
        if (hostWireGuardFails) return testsupport::exitedWith(1, "Unable to list interfaces\n");
        ok.output = hostWireGuard;
        return ok;
      }
      if (call.program != "nft") return std::nullopt;
      if (call.args.size() > 1 && call.args[0] == "--file") ++firewallApplies;
      // The policy file holds the whole table also when only elements load.
      if (call.args.size() > 1 && call.args[0] == "--file")
        guardText = testsupport::readFile(std::filesystem::path(call.args[1]).replace_filename("policy.nft"));
      if (call.args.size() > 1 && call.args[0] == "-j" && tableGoneReads > 0) {
        --tableGoneReads;
        return testsupport::exitedWith(1, "Error: No such file or directory\n");
      }
      if (call.args.size() > 1 && call.args[0] == "-j")
        ok.output = R"({"nftables":[{"table":{"family":"inet","name":"brenix_corporate","handle":1}}]})";
      return ok;
    });
  }

  // What `ip` lists: nothing, except the tables and rules of routedServers
  // as a healthy system path over an empty main table leaves them.
  std::string ipListing(const std::vector<std::string>& a) const {
    if (std::find(a.begin(), a.end(), "show") == a.end()) return "";
    if (a.size() == 6 && a[2] == "route" && a[4] == "table") {
      std::string all;
      for (const auto& [id, network] : routedServers) {
        const std::string t = std::to_string(awggateway::ClientRouteTable(id));
        if (a[5] == t)
          return R"([{"type":"unreachable","dst":"default","protocol":"243","metric":32767,"flags":[]}])";
        if (!all.empty()) all += ",";
        all += R"({"type":"unreachable","dst":"default","table":")" + t +
               R"(","protocol":"243","metric":32767,"flags":[]})";
      }
      if (a[5] == "all") return "[" + all + "]";
    }
    if (a.size() == 4 && a[2] == "rule") {
      std::string rules;
      for (const auto& [id, network] : routedServers) {
        const std::string t = std::to_string(awggateway::ClientRouteTable(id));
        const std::string addr = network.substr(0, network.find('/'));
        const std::string len = network.substr(network.find('/') + 1);
        if (!rules.empty()) rules += ",";
        rules += R"({"priority":)" + t + R"(,"src":")" + addr + R"(","srclen":)" + len + R"(,"iif":")" + id +
                 R"(","table":")" + t + R"(","protocol":"243"})";
      }
      return "[" + rules + "]";
    }
    return "[]";
  }

  // Writes runtime.json as the daemon would find it.
  void writeState(const RuntimeState& state) {
    std::filesystem::create_directories(stateDir);
    std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all);
    statefile::Write(stateDir + "/runtime.json", state);
  }

  // The web server's catalog with the one group "office" (192.168.10.0/24).
  void writeOfficeCatalog() {
    testsupport::writeFile(webDir + "/policy.json",
                           R"({"schema":1,"revision":0,"groups":{"office":{"id":"office","name":"Office",)"
                           R"("entries":"192.168.10.0/24","uplink_id":""}},"profiles":{}})",
                           0600);
  }

  // `count` more clients of wg0 ("c0", ...) with the server's defaults,
  // from 10.8.0.10 on, listed by the manager and in the stored state.
  void addClients(int count) {
    auto& overrides = service->forTest().state().serverMap().at("wg0").clients;
    for (int i = 0; i < count; ++i) {
      const std::string name = "c" + std::to_string(i);
      manager->clients["wg0"].push_back(
          vpn::ServerClient{name, "10.8.0." + std::to_string(10 + i) + "/32", "", "", true});
      overrides[name] = ClientPolicyOverride{};
    }
  }

  RuntimeService& start() {
    RuntimeDeps deps;
    deps.runner = runner;
    deps.webUID = [] { return ::geteuid(); };
    deps.dropConnections = [this](const std::set<common::Addr>& sources) {
      for (const common::Addr& a : sources) conntrackCalls.push_back("drop " + a.toString());
      if (dropFails) throw common::Error("CONNTRACK_FLUSH_FAILED");
      return sources.size();
    };
    deps.interfaces = [this] { return interfaces; };
    // The scripted nft listings stand for the kernel: every pass reads back.
    deps.rulesetGeneration = [] { return std::optional<uint32_t>(); };
    deps.tableReadBack = [r = runner](const common::Context& ctx) {
      return readFirewallFingerprint(ctx, *r);
    };
    deps.clientFirewallLimit = firewallLimit;
    deps.manager = [this](const std::string&) -> std::unique_ptr<RuntimeManager> {
      if (realManager) return std::move(realManager);
      return std::move(ownedManager);
    };
    service = NewRuntimeService(stateDir, webDir, runDir, deps);
    // Never the host's units.
    service->forTest().unitDir() = (dir.path() / "systemd").string();
    return *service;
  }

  RuntimeEnvelope envelope(std::string action, Access access, std::string actor = "alice") {
    RuntimeEnvelope e;
    e.actor = std::move(actor);
    e.access = std::move(access);
    e.mutation.action = std::move(action);
    if (service) e.mutation.revision = service->forTest().state().revision;
    return e;
  }

  // The code the operation throws; empty when it succeeds.
  std::string run(const RuntimeEnvelope& e) {
    return codeOf([&] { service->forTest().operation(common::Context::background(), e); });
  }

  // runtime.json as last saved.
  RuntimeState stateOnDisk() const {
    RuntimeState st;
    statefile::Read(stateDir + "/runtime.json", st);
    return st;
  }

  // Only the manager's next pass fails.
  void failNextReconcile() {
    manager->reconcile = [this] {
      manager->reconcile = nullptr;
      throw common::Error("VPN_RECONCILE_FAILED");
    };
  }

  testsupport::TempDir dir;
  std::string stateDir, webDir, runDir;
  std::shared_ptr<testsupport::FakeRunner> runner = std::make_shared<testsupport::FakeRunner>();
  std::string guardText;      // the last table given to nft --file
  std::string hostWireGuard;  // what "wg show interfaces" prints
  bool hostWireGuardFails = false;
  int tableGoneReads = 0;  // listings of the client firewall that find no table
  int firewallApplies = 0;
  // Servers whose routing table and rule the fake `ip` lists as healthy:
  // server id -> client network.
  std::map<std::string, std::string> routedServers;
  std::vector<std::string> conntrackCalls;  // "drop ADDR" per flushed client
  bool dropFails = false;
  std::vector<std::string> systemctlCalls;
  std::unique_ptr<FakeManager> ownedManager = std::make_unique<FakeManager>();
  FakeManager* manager = ownedManager.get();  // set it up before start()
  // A real manager to run instead of the fake one, when set before start().
  std::unique_ptr<RuntimeManager> realManager;
  std::vector<RuntimeInterface> interfaces = {{"eth0", {"192.0.2.1/24"}, true}};
  // The client firewall's limit; a named set of 16 or more clients (the
  // peer networks' drop of a server's clients, here) counts its elements.
  size_t firewallLimit = kMaxClientFirewallElements;
  std::unique_ptr<RuntimeService> service;
};

}  // namespace vpngateway::testing
