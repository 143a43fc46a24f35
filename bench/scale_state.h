// The state of a daemon at many servers and clients, made fast: the runtime
// service in process creates the servers (real wireguard-go interfaces
// through the stand-in systemctl) and issues the clients without the pass
// after each change, which would make the setup quadratic. For the
// benchmarks that need root and re-run themselves in fresh namespaces.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/host_paths.h"
#include "common/json.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpngateway/http.h"
#include "vpngateway/reconcile/table_readback.h"
#include "vpngateway/service/runtime_service.h"
#include "vpngateway/service/vpn_manager.h"

namespace bench {

namespace json = common::json;
using common::Context;

inline constexpr const char* kStateDir = common::host::kRuntimeStateDir;
inline constexpr const char* kWebState = common::host::kWebStateDir;
inline constexpr const char* kRunDir = common::host::kRuntimePrivateRunDir;

// Runs the real programs, counting them.
class CountingRunner : public common::CommandRunner {
 public:
  common::CommandResult Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    ++runs_;
    return exec_.Run(ctx, program, args);
  }
  common::CommandResult RunStdout(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    ++runs_;
    return exec_.RunStdout(ctx, program, args);
  }
  int take() { return runs_.exchange(0); }

 private:
  common::ExecRunner exec_;
  std::atomic<int> runs_{0};
};

inline json::Value envelope(json::Value mutation) {
  return {{"actor", "admin"},
          {"access", {{"capabilities", {"admin.full"}}, {"scope", {{"mode", "all"}}}}},
          {"mutation", std::move(mutation)}};
}

class Gateway {
 public:
  explicit Gateway(std::shared_ptr<CountingRunner> runner) : runner_(std::move(runner)) {
    vpngateway::RuntimeDeps deps;
    deps.runner = runner_;
    deps.manager = [r = runner_](const std::string& stateDir) {
      auto manager = vpn::NewLinuxWireGuard({stateDir});
      manager->setProviderPreflight(true);
      manager->watchRulesetGeneration(vpngateway::readRulesetGeneration);
      manager->settingsForTest().runner = r;
      manager->LogServerFirewallSwitch();
      return vpngateway::managerBackend(std::move(manager));
    };
    service_ = vpngateway::NewRuntimeService(kStateDir, kWebState, kRunDir, std::move(deps));
    service_->Init(ctx());
  }

  static Context ctx() { return Context::background().withTimeout(std::chrono::minutes(10)); }

  // An administrator's action at the current revision; throws its error.
  json::Value act(json::Value mutation) {
    std::lock_guard lock(service_->forTest().mu());
    vpngateway::RuntimeEnvelope e = current(std::move(mutation));
    return service_->forTest().operation(ctx(), e);
  }

  // The status call as the daemon's socket handler answers it, without the
  // transport: the view, encoded once into the body its callers share.
  std::string status() {
    vpngateway::RuntimeEnvelope e = current({{"action", "status"}});
    return *service_->forTest().encodedStatus(ctx(), e).body;
  }

  // What server-create does, without the pass after each (that pass makes
  // a setup of many servers quadratic): checked, created, autostarted.
  void createServer(json::Value mutation) {
    std::lock_guard lock(service_->forTest().mu());
    vpngateway::RuntimeEnvelope e;
    json::decodeStrictValue(envelope(std::move(mutation)), e);
    vpngateway::RuntimeServer server = service_->forTest().serverCandidate(e, false);
    server.input.listen_port = service_->forTest().validateServer(ctx(), server).listen_port;
    const std::string name = server.input.name;
    service_->forTest().manager()->CreateServer(ctx(), server.input);
    service_->forTest().state().serverMap()[name] = server;
    service_->forTest().serverUnitGuard(name, server.input.transport);
    server.enabled =
        service_->forTest().manager()->SetServerAutostart(ctx(), server.input.transport, name, true).active;
    service_->forTest().state().serverMap()[name] = server;
  }

  // What client-create does for each of `clients`, without its pass, with
  // the server's client list and configuration written once (seedPeerClients).
  void issueClients(const std::string& server, const std::vector<std::string>& clients);

  void save() {
    std::lock_guard lock(service_->forTest().mu());
    service_->forTest().save();
  }

  void reconcileManager() {
    std::lock_guard lock(service_->forTest().mu());
    service_->forTest().reconcileManager(ctx());
  }
  void reconcile() {
    std::lock_guard lock(service_->forTest().mu());
    service_->forTest().reconcile(ctx());
  }

 private:
  vpngateway::RuntimeEnvelope current(json::Value mutation) {
    mutation["revision"] = service_->forTest().state().revision;
    vpngateway::RuntimeEnvelope e;
    json::decodeStrictValue(envelope(std::move(mutation)), e);
    return e;
  }
  std::shared_ptr<CountingRunner> runner_;
  std::unique_ptr<vpngateway::RuntimeService> service_;
};

inline std::string octets(int s) {
  return "10." + std::to_string(100 + s / 250) + "." + std::to_string(s % 250) + ".";
}

// Server s: a /24 of its own, or with more than 250 clients a /20.
inline json::Value serverCreate(int s, int clients) {
  const std::string name = "wg" + std::to_string(s);
  const bool large = clients > 250;
  const std::string net = large ? "10." + std::to_string(100 + s) + ".0." : octets(s);
  const std::string bits = large ? "/20" : "/24";
  return {{"action", "server-create"},
          {"server",
           {{"input",
             {{"name", name},
              {"transport", "wireguard"},
              {"listen_port", 51820 + s},
              {"server_address", net + "1" + bits},
              {"client_network", net + "0" + bits},
              {"published_endpoint", "198.51.100.1:" + std::to_string(51820 + s)}}},
            {"defaults", {{"group_ids", {"office"}}}},
            {"autostart", true}}}};
}

// The compiled stand-in answers as systemctl first on PATH; the new PATH.
inline std::string standinFirst(const testsupport::TempDir& bin) {
  namespace fs = std::filesystem;
  fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "systemctl_standin",
                     bin.path() / "systemctl");
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("BRENIX_NETWORK_APPLY", "1", 1);
  return path;
}

// Issues clients to the stopped daemon's WireGuard server `server` as
// client-create would (keys, pre-shared key, profile, address), but writes
// the client list and the server's configuration once at the end, not once
// per client: at 10,000 clients the per-client rewrite is quadratic. The
// daemon's first pass then brings the interface to the list.
// The first figure of /proc/loadavg.
double loadNow();

// The CPU seconds of a process and its reaped children, from /proc.
double processCPU(pid_t pid);

// One admin operation through the daemon's socket at the current revision;
// throws its error. Returns the seconds of the operation itself, without
// the status call that reads the revision.
double timedOperation(json::Value mutation);

void seedPeerClients(const std::string& stateDir, const std::string& server,
                     const std::vector<std::string>& clients);

// Servers wg0..wg<servers-1>, autostarted, each with clients c0..c<clients-1>,
// saved and settled by one pass; prints how long the setup took.
void makeServersAndClients(Gateway& gw, int servers, int clients);

}  // namespace bench
