// The daemon's one service object: runtime.json, the VPN manager, the
// static routes and the client firewall, and the service mutex under which
// all daemon work runs after start-up. Its work is spread over one file per
// concern:
//   service/runtime_service.cpp    construction, guard, start-up, reload, save
//   service/view.cpp               the "status" view
//   service/health.cpp             the health checks
//   reconcile/reconcile.cpp        the reconcile pass and its loop
//   actions/operation.cpp          the action dispatcher and its capability test
//   actions/server_validation.cpp  server checks and the unit drop-in
//   actions/server.cpp             the server actions
//   actions/client.cpp             the client actions
//   actions/uplink.cpp             the uplink actions
//   backup/update.cpp              the update actions
//   backup/backup.cpp              the backup actions
//   http.cpp                       the socket API (ServeHTTP)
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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/host_paths.h"
#include "common/http.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/shared_mutex.h"
#include "common/resolve.h"
#include "vpngateway/service/api.h"
#include "vpngateway/service/create_journal.h"
#include "vpngateway/backup/backup.h"
#include "vpngateway/reconcile/conntrack.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/service/interfaces.h"
#include "vpngateway/service/vpn_manager.h"
#include "vpngateway/service/state.h"
#include "vpngateway/reconcile/system_routes.h"
#include "vpngateway/backup/update.h"
#include "vpngateway/static_routes.h"

namespace vpngateway {

// The account of the web server, whose uid owns policy.json and deny.json and
// may open the daemon's socket. Fixed: the -web-group flag does not change it.
inline constexpr const char* kWebUser = "zund-vpn";
inline constexpr const char* kUpdateStatusPath = common::host::kUpdateStatusPath;

// What the service is built from besides its directories. Empty members take
// the real thing; tests replace them.
struct RuntimeDeps {
  // Runs nft, systemctl and ip for the service itself.
  std::shared_ptr<common::CommandRunner> runner;
  // Builds the VPN manager over the state directory (not yet initialised).
  std::function<std::unique_ptr<RuntimeManager>(const std::string& stateDir)> manager;
  // Opens the static routes of the state directory.
  std::function<std::unique_ptr<staticRoutes>(const std::string& stateDir)> routes;
  // The uid of the web server's account.
  std::function<uid_t()> webUID;
  // The host's interfaces.
  InterfaceInventory interfaces;
  // Drops tracked connections by source; dropConnectionsFrom when empty.
  ClientConnectionFlush::Dropper dropConnections;
  // The kernel's ruleset generation for the client firewall's read-back;
  // readRulesetGeneration when empty.
  ClientFirewall::Generation rulesetGeneration;
  // The client firewall's read-back; over netlink when empty.
  ClientFirewall::ReadBack tableReadBack;
};

class RuntimeService {
 public:
  RuntimeService(const RuntimeService&) = delete;
  RuntimeService& operator=(const RuntimeService&) = delete;

  // ---- exported API ----

  void SetBuildInfo(std::string version, std::string source);
  // Installs the deny-all client firewall over every stored server and
  // every server the manager holds.
  void Guard(const common::Context& ctx);
  // -guard, and unreadable state at start: the same over every WireGuard
  // interface of the host as well, but for those of the uplinks.
  void GuardEveryInterface(const common::Context& ctx);
  // Start-up, before any other task: the guard (whose error is returned),
  // the repair of unfinished creates, then a full reconcile; failures of
  // the last two are only logged.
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
  // Held alone by every change, pass and health check; shared by the status
  // view, which changes nothing, so status calls run together.
  common::SharedMutex mu;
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
  ClientConnectionFlush clientConnections;
  // The system paths and route signatures of every server's routing.
  ServerRoutes serverRoutes;
  // The servers the last network pass denied because their own part of the
  // plans failed, with the reason; shown in the status view.
  PlanFaults planFaults;
  // The servers whose create has not reached runtime.json yet.
  CreateJournal createJournal{""};

  // ---- service/runtime_service.cpp ----

  // Raises the revision, then writes the whole state. The raise stays when
  // the write fails, so the memory may run one revision ahead of the file.
  void save();
  // The server's failover choice when it is still one of its uplinks, else
  // its primary; "" for an unknown server.
  std::string selectedUplink(const std::string& serverId) const;
  // Every stored server id, enabled or not, in byte order.
  std::vector<std::string> serverIds() const;
  // Where the policy catalog is read from, and as whom.
  PolicySource policySource() const;
  void runtimeCommand(const common::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args);

  // ---- reconcile/reconcile.cpp ----

  // The manager's half, then the network half; their errors joined.
  void reconcile(const common::Context& ctx);
  // The same for the loop and Reload, whose failure path installs the
  // guard: after a failed manager half the network half leaves the table to
  // that guard instead of applying the plans first, so a lasting failure
  // holds one steady closed table.
  void reconcileClosingOnManagerFailure(const common::Context& ctx);
  void reconcilePass(const common::Context& ctx, bool closeOnManagerFailure);
  // The manager's own pass.
  void reconcileManager(const common::Context& ctx);
  // At start-up: a server whose create left its journal entry and never
  // reached runtime.json is removed completely (files, interface, unit and
  // its drop-in), each removal logged; a recorded one only loses the entry.
  // A server the manager holds that is neither recorded nor marked is
  // kept, denied by the firewall, and logged. Failures are joined; a server
  // that could not be removed keeps its entry and stays denied.
  void repairUnfinishedCreates(const common::Context& ctx);
  // The journal entry of a create, then the manager's create; the entry
  // goes again when the manager refuses.
  void beginServerCreate(const common::Context& ctx, const vpn::ServerInput& input);
  // The entry goes once runtime.json records the server.
  void finishServerCreate(const std::string& name);
  // Static routes, system paths, uplinks, plans, the client firewall with
  // the listeners' drops (left to the caller's guard when `closed`), every
  // server's routing, the conntrack flush; the first failure ends it.
  void reconcileNetwork(const common::Context& ctx, bool closed = false);
  // Refuses a catalog change the web server proposes when the stored
  // catalog with it is not valid or the client firewall it would give the
  // current clients cannot be rendered (FIREWALL_TOO_LARGE above all), so
  // that no pass meets it; nothing is applied.
  void checkPolicyChange(const PolicyChange& change);
  // Keeps the pass's per-server faults, logging each new or changed one once.
  void notePlanFaults(PlanFaults faults);
  // The guard under its own 3 s after a failed pass; only logs a failure.
  void guardAfterFailure(const common::Context& ctx);
  // The state as the plans, routes and uplink selection read it.
  PlanState planState() const;
  // Each server's active uplink; nothing to do while no server has a backup.
  void selectUplinks(const common::Context& ctx, bool countFailures);
  // One tick of the loop: the full pass, or the overdue route rollback.
  void reconcileTick(const common::Context& ctx);
  void routeDeadlineTick(const common::Context& ctx);

  // ---- actions/operation.cpp ----

  // What an operation answers. The status view stays a record, so that the
  // socket encodes its largest reply (every client of every server) once.
  using OperationReply = std::variant<common::json::Value, RuntimeView>;
  // The dispatcher behind POST /operation; the caller holds mu alone, or
  // shared when the envelope asks for the status view.
  OperationReply answer(const common::Context& ctx, const RuntimeEnvelope& envelope);
  // The envelope after the simple-mode filter, once its actor and access
  // passed (FORBIDDEN otherwise).
  RuntimeEnvelope admitted(const RuntimeEnvelope& received) const;
  // Whether answer only reads for this envelope: the status view.
  static bool readsOnly(const RuntimeEnvelope& envelope);
  // The dispatcher's way to the status view: the simple-mode filter, the
  // actor and its access, then the view. The caller holds mu, shared or alone.
  RuntimeView status(const common::Context& ctx, const RuntimeEnvelope& received) const;
  // The same answer as a value.
  common::json::Value operation(const common::Context& ctx, const RuntimeEnvelope& envelope);
  // Allows of the envelope's access on a stored server (or none); false for
  // a server id that names no stored server, whatever the access.
  bool permitted(const std::string& capability, const std::string& serverId,
                 const RuntimeEnvelope& envelope) const;
  // Whether the status view shows this unreadable record to the actor.
  bool seesBrokenRecord(const vpn::BrokenServerRecord& broken, const RuntimeEnvelope& envelope) const;
  // The "route-" family, served by the static routes.
  common::json::Value routeAction(const common::Context& ctx, const RuntimeEnvelope& envelope);

  // ---- service/view.cpp ----

  RuntimeView view(const common::Context& ctx, const RuntimeEnvelope& envelope) const;
  // The view's host part, for those who manage uplinks or create servers.
  void hostView(const common::Context& ctx, RuntimeView& out) const;

  // ---- backup/update.cpp ----

  // The "update-" family (admin.full only), over the updater's status file
  // and its units.
  common::json::Value updateOperation(const common::Context& ctx, const RuntimeEnvelope& envelope);
  // The update control over updateStatusPath and runtimeCommand.
  UpdateControl updateControl();

  // ---- backup/backup.cpp ----

  // The "backup-" family (admin.full only), over backupPaths.
  common::json::Value backupOperation(const common::Context& ctx, const RuntimeEnvelope& envelope);
  // The backup control over backupPaths and runtimeCommand.
  BackupControl backupControl();

  // ---- service/health.cpp ----

  // Three reconcile steps, each under its own limit; takes mu itself.
  RuntimeHealth checkHealth(const common::Context& ctx);

  // ---- actions/server_validation.cpp ----

  // Whether the server may be created or applied here; the manager's
  // preview of it. Changes nothing.
  vpn::ServerPreview validateServer(const common::Context& ctx, const RuntimeServer& server);
  // The drop-in that binds the server's unit to the daemon's.
  void serverUnitGuard(const std::string& name, const std::string& transport);
  // Takes that drop-in away again, and its directory once empty.
  void removeServerUnitGuard(const std::string& name, const std::string& transport);
  // The directory of the drop-ins of the server's unit.
  std::string unitDropInDir(const std::string& name, const std::string& transport) const;
  // Where systemd's unit drop-ins live.
  std::string unitDir = common::host::kSystemdUnitDir;

  // ---- actions/server.cpp ----

  // The stored record of a server, or nothing.
  std::optional<RuntimeServer> findServer(const std::string& id) const;
  // The record a preview, create or update acts on: the request with owner,
  // enabled, clients, internet access and isolation the gateway's. A change
  // keeps the stored name and transport (VPN_IDENTITY_IMMUTABLE).
  RuntimeServer serverCandidate(const RuntimeEnvelope& envelope, bool change) const;

  // The server to remove by name alone: one whose manager record or client
  // list does not read, whose clients the last pass denied for a fault of
  // its own, or one the manager holds without a runtime record.
  std::optional<vpn::ServerRef> brokenServer(const std::string& id,
                                             const std::optional<RuntimeServer>& stored);

  // ---- actions/client.cpp ----

  // The egress name the compiler sees for the server's configured uplink.
  std::string egressName(const RuntimeServer& server) const;
  // The client's plan from the current catalog, the server's defaults and
  // the override; only the revision, defaults, override and egress are set.
  PolicyPlan compileClient(const RuntimeServer& server, const ClientPolicyOverride& override) const;
  // Stores the changed server record and reconciles; on failure the stored
  // record comes back, `undo` runs and the deny guard goes in.
  common::json::Value clientCommit(const common::Context& ctx, const std::string& serverId,
                                   RuntimeServer next, const std::function<void()>& undo);

  // ---- actions/uplink.cpp ----

  // uplink-create and uplink-update.
  common::json::Value uplinkChange(const common::Context& ctx, const RuntimeEnvelope& envelope,
                                   bool update);
  // A tunnel uplink: its import parsed, checked against the client
  // networks, written without DNS lines, created or updated.
  void prepareTunnelUplink(const common::Context& ctx, const vpn::Input& requested,
                           const std::optional<RuntimeUplink>& old, RuntimeUplink& next);
  // An interface uplink: system routing, or a host interface and a gateway on it.
  void checkInterfaceUplink(RuntimeUplink& next, bool update) const;
  // A host name's addresses, under the context.
  std::function<std::vector<common::Addr>(const common::Context&, std::string_view)> resolveHost =
      common::lookupHost;

  // ---- the server, client and uplink actions, each in the file of its kind ----

  // Each is called after the dispatcher's capability test.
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
