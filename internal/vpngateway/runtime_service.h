// The daemon's one service object: runtime.json, the VPN manager, the
// static routes and the client firewall, and the service mutex under which
// all daemon work runs after start-up. Its work is spread over one file per
// concern:
//   runtime_service.cpp            construction, guard, start-up, reload, save
//   runtime_service_operation.cpp  the action dispatcher and its capability test
//   runtime_service_view.cpp       the "status" view
//   runtime_service_pending.cpp    passes and actions still to be built
//   http.cpp                       the socket API (ServeHTTP)
//   health.cpp                     the health checks
//   runtime_update.cpp             the update actions
//   runtime_backup.cpp             the backup actions
//
// C++ has no package visibility: everything below "package internals" is
// for the code of package vpngateway and its tests only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/http.h"
#include "common/json.h"
#include "vpngateway/runtime_api.h"
#include "vpngateway/runtime_backup.h"
#include "vpngateway/runtime_firewall.h"
#include "vpngateway/runtime_interfaces.h"
#include "vpngateway/runtime_manager.h"
#include "vpngateway/runtime_state.h"
#include "vpngateway/runtime_system_routes.h"
#include "vpngateway/static_routes.h"

namespace vpngateway {

// The account of the web server, whose uid owns policy.json and deny.json and
// may open the daemon's socket. Fixed: the -web-group flag does not change it.
inline constexpr const char* kWebUser = "zund-vpn";
inline constexpr const char* kUpdateStatusPath = "/var/lib/zund-vpn-update/status.json";

// What the service is built from besides its directories. Empty members take
// the real thing; tests replace them.
struct RuntimeDeps {
  // Runs nft, conntrack, systemctl and ip for the service itself.
  std::shared_ptr<common::CommandRunner> runner;
  // Builds the VPN manager over the state directory (not yet initialised).
  std::function<std::unique_ptr<RuntimeManager>(const std::string& stateDir)> manager;
  // Opens the static routes of the state directory.
  std::function<std::unique_ptr<staticRoutes>(const std::string& stateDir)> routes;
  // The uid of the web server's account.
  std::function<uid_t()> webUID;
  // The host's interfaces.
  InterfaceInventory interfaces;
};

class RuntimeService {
 public:
  RuntimeService(const RuntimeService&) = delete;
  RuntimeService& operator=(const RuntimeService&) = delete;

  // ---- exported API ----

  void SetBuildInfo(std::string version, std::string source);
  // Installs the deny-all client firewall over every stored server.
  void Guard(const common::Context& ctx);
  // Start-up, before any other task: the guard (whose error is returned),
  // then a full reconcile, whose failure is only logged.
  void Init(const common::Context& ctx);
  // A full reconcile under the service mutex; the guard after a failure.
  void Reload(const common::Context& ctx);
  // The reconcile loop; returns when the context ends.
  void Run(const common::Context& ctx);
  // The handler of the daemon's Unix socket.
  common::HttpResponse ServeHTTP(common::HttpRequest& request);

  uid_t webUID() const { return policyUID; }

  // ---- package internals: fields, in their declared order ----

  RuntimeHealth health;
  bool simpleMode = true;
  std::unique_ptr<staticRoutes> routes;
  std::map<std::string, std::string> activeUplinks;  // server id -> uplink id
  std::map<std::string, int> failCounts;            // uplink id -> failed probes
  uid_t policyUID = 0;
  std::mutex mu;
  std::string path;      // runtime.json
  std::string webState;  // the web server's state directory
  std::string runDir;    // private run directory
  RuntimeState state;
  std::unique_ptr<RuntimeManager> manager;
  std::string updateStatusPath = kUpdateStatusPath;
  // The backup actions' trees, archives and the restore tool's status file.
  BackupPaths backupPaths;
  std::shared_ptr<common::CommandRunner> runner;
  std::string buildVersion;
  std::string buildSource;
  InterfaceInventory interfaces;
  ClientFirewall firewall;
  // The system paths and route signatures of every server's routing.
  ServerRoutes serverRoutes;

  // ---- runtime_service.cpp ----

  // Raises the revision, then writes the whole state. The raise stays when
  // the write fails, so the memory may run one revision ahead of the file.
  void save();
  // The server's failover choice when it is still one of its uplinks, else
  // its primary; "" for an unknown server.
  std::string selectedUplink(const std::string& serverId) const;
  // Every stored server id, enabled or not, in byte order.
  std::vector<std::string> serverIds() const;
  // The manager's pass, then the network half; their errors joined.
  void reconcile(const common::Context& ctx);
  // The guard under its own 3 s after a failed pass; only logs a failure.
  void guardAfterFailure(const common::Context& ctx);
  // Where the policy catalog is read from, and as whom.
  PolicySource policySource() const;
  void runtimeCommand(const common::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args);

  // ---- runtime_service_operation.cpp ----

  // The dispatcher behind POST /operation; the caller holds mu.
  common::json::Value operation(const common::Context& ctx, const RuntimeEnvelope& envelope);
  // Allows of the envelope's access on a stored server (or none); false for
  // a server id that names no stored server, whatever the access.
  bool permitted(const std::string& capability, const std::string& serverId,
                 const RuntimeEnvelope& envelope) const;
  // The "route-" family, served by the static routes.
  common::json::Value routeAction(const common::Context& ctx, const RuntimeEnvelope& envelope);

  // ---- runtime_service_view.cpp ----

  RuntimeView view(const common::Context& ctx, const RuntimeEnvelope& envelope);

  // ---- runtime_update.cpp ----

  // The "update-" family (admin.full only), over the updater's status file
  // and its units.
  common::json::Value updateOperation(const common::Context& ctx, const RuntimeEnvelope& envelope);

  // ---- health.cpp ----

  // Three reconcile steps, each under its own limit; takes mu itself.
  RuntimeHealth checkHealth(const common::Context& ctx);

  // ---- runtime_service_pending.cpp: still to be built ----

  // The network half of the reconcile pass.
  void reconcileNetwork(const common::Context& ctx);
  // The action families with handlers of their own.
  common::json::Value backupOperation(const common::Context& ctx, const RuntimeEnvelope& envelope);
  // The server, client and uplink actions, called after their capability test.
  using Action = common::json::Value (RuntimeService::*)(const common::Context&,
                                                        const RuntimeEnvelope&);
  common::json::Value serverPreview(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value serverCreate(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value serverUpdate(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value serverToggle(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value serverRestart(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value serverDelete(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value clientCreate(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value clientPolicy(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value clientDelete(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value clientExport(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value uplinkCreate(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value uplinkUpdate(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value uplinkToggle(const common::Context& ctx, const RuntimeEnvelope& envelope);
  common::json::Value uplinkDelete(const common::Context& ctx, const RuntimeEnvelope& envelope);

 private:
  friend std::unique_ptr<RuntimeService> NewRuntimeService(const std::string&, const std::string&,
                                                           const std::string&, RuntimeDeps);
  RuntimeService(std::shared_ptr<common::CommandRunner> runner, std::string runDir);
};

// Builds the service: loads and checks runtime.json, opens the static
// routes, looks up the web account and initialises the VPN manager. Throws
// the first failure (see loadRuntimeState for the state's codes).
std::unique_ptr<RuntimeService> NewRuntimeService(const std::string& stateDir,
                                                  const std::string& webStateDir,
                                                  const std::string& runDir,
                                                  RuntimeDeps deps = {});

// The uid of the named account; throws when it is missing.
uid_t lookupUserID(const std::string& name);

}  // namespace vpngateway
