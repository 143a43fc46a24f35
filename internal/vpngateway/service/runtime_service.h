// The daemon's one service object: runtime.json, the VPN manager, the
// static routes and the client firewall, and the service mutex under which
// all daemon work runs after start-up. Its work is spread over one file per
// concern:
//   service/runtime_service.cpp    construction, guard, start-up, reload, save
//   service/view.cpp               the "status" view (StatusViews, over ServiceReads)
//   service/shared_views.cpp       one view for concurrent status callers of one access
//   service/health.cpp             the health checks
//   service/reconcile.cpp          the reconcile pass and its loop
//   service/pass_planner.cpp       the pass's plans and client firewall text (PassPlanner)
//   actions/operation.cpp          the action table and its dispatcher
//   actions/server_validation.cpp  server checks
//   actions/server_repair.cpp      the jobs' journals and the repairs at start-up (JobJournals)
//   service/unit_drop_ins.cpp      the servers' unit drop-ins (UnitDropIns)
//   http.cpp                       the socket API (ServeHTTP) and the status replies
// The actions themselves are the members of their families
// (service/action_families.h), over the core the service provides them
// (service/action_core.h): the server, client, uplink, route and job actions.
// The pass planner (service/pass_planner.h) keeps what passes remember of
// their plans; the status view (service/status_views.h) reads through the
// readers' part of the core (service/service_reads.h).
//
// Its state is private behind the operations the daemon's main, its socket
// and its loop call; the unit tests and benches reach the state and the
// inner steps through forTest() (RuntimeServiceTestAccess).
//
// Locks: the fields marked ZUND_GUARDED_BY(mu_) are read and written only under
// mu_; a method marked ZUND_REQUIRES(mu_) needs it alone, ZUND_REQUIRES_SHARED(mu_)
// shared at least, ZUND_EXCLUDES(mu_) takes it itself. A lambda run under the
// caller's lock says so too; one handed to common's templates (bestEffort,
// succeeds, UndoStack::run) goes through their forms that take the mutex
// (bestEffort(mu_, ...)), which the caller must hold. clang checks all of
// it in the fuzz build's thread_safety_check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/error.h"
#include "common/host_paths.h"
#include "common/http.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/resolve.h"
#include "common/shared_mutex.h"
#include "common/thread_annotations.h"
#include "vpngateway/backup/backup.h"
#include "vpngateway/backup/update.h"
#include "vpngateway/reconcile/conntrack.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/reconcile/system_routes.h"
#include "vpngateway/service/action_core.h"
#include "vpngateway/service/action_families.h"
#include "vpngateway/service/api.h"
#include "vpngateway/service/interfaces.h"
#include "vpngateway/service/job_journals.h"
#include "vpngateway/service/pass_planner.h"
#include "vpngateway/service/pass_reading.h"
#include "vpngateway/service/service_reads.h"
#include "vpngateway/service/shared_views.h"
#include "vpngateway/service/state.h"
#include "vpngateway/service/status_views.h"
#include "vpngateway/service/unit_drop_ins.h"
#include "vpngateway/service/uplink_checks.h"
#include "vpngateway/service/vpn_manager.h"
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
  std::function<std::unique_ptr<StaticRoutes>(const std::string& stateDir)> routes;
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
  // The set elements a client firewall may cost (tests lower it).
  size_t clientFirewallLimit = kMaxClientFirewallElements;
};

class RuntimeServiceTestAccess;

class RuntimeService final : private ActionCore {
 public:
  RuntimeService(const RuntimeService&) = delete;
  RuntimeService& operator=(const RuntimeService&) = delete;

  // ---- exported API ----

  void SetBuildInfo(std::string version, std::string source);
  // Installs the deny-all client firewall over every stored server, every
  // server the manager holds and every other WireGuard interface of the
  // host but the uplinks (coveredInterfaces).
  void Guard(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // After the kernel told of a change of the client firewall's table or of
  // a link: the table in force put back at once when another program took
  // it away or changed it, and a WireGuard interface it does not cover yet
  // denied (the guard while the guard stands, else a network pass). A
  // failure installs the guard.
  void KeepFirewall(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // Start-up, before any other task: the guard (whose error is returned),
  // the repair of unfinished creates, then a full reconcile; failures of
  // the last two are only logged.
  void Init(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // A full reconcile under the service mutex; the guard after a failure.
  void Reload(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // The reconcile loop; returns when the context ends.
  void Run(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // The handler of the daemon's Unix socket.
  common::HttpResponse ServeHTTP(common::HttpRequest& request) ZUND_EXCLUDES(mu_);

  uid_t webUID() const { return policyUID_; }

  // The state and inner steps behind this face, for tests and benches only.
  RuntimeServiceTestAccess forTest();

 private:
  friend class RuntimeServiceTestAccess;

  // ---- fields, in their declared order ----

  RuntimeHealth health_ ZUND_GUARDED_BY(mu_);
  bool simpleMode_ ZUND_GUARDED_BY(mu_) = true;
  std::unique_ptr<StaticRoutes> routes_ ZUND_GUARDED_BY(mu_);
  // The uplinks' input checks and the failover's health memory.
  UplinkChecks uplinks_ ZUND_GUARDED_BY(mu_);
  uid_t policyUID_ = 0;
  // mu_, the service mutex, is the core's (ActionCore, ServiceReads): held
  // alone by every change, pass and health check; shared by the status
  // view, which changes nothing, so status calls run together.
  // The status view, with the views being made.
  StatusViews status_;
  std::string path_;      // runtime.json
  std::string webState_;  // the web server's state directory
  std::string runDir_;    // private run directory
  RuntimeState state_ ZUND_GUARDED_BY(mu_);
  std::unique_ptr<RuntimeManager> manager_ ZUND_GUARDED_BY(mu_);
  std::shared_ptr<common::CommandRunner> runner_;
  InterfaceInventory interfaces_;
  ClientFirewall firewall_ ZUND_GUARDED_BY(mu_);
  // The interfaces the table last rendered for the kernel covers.
  std::vector<std::string> firewallCover_ ZUND_GUARDED_BY(mu_);
  ClientConnectionFlush clientConnections_ ZUND_GUARDED_BY(mu_);
  // The system paths and route signatures of every server's routing.
  ServerRoutes serverRoutes_ ZUND_GUARDED_BY(mu_);
  // The pass's plans and client firewall text, with what passes keep of
  // them between each other and the faults the status view shows.
  PassPlanner planner_ ZUND_GUARDED_BY(mu_);
  // The server creates, updates and toggles and client creates and deletes
  // in progress, and the repairs of what they left.
  JobJournals journals_ ZUND_GUARDED_BY(mu_){""};
  // The drop-ins that bind the servers' units to the daemon's.
  UnitDropIns unitDropIns_;

  // ---- service/runtime_service.cpp ----

  // Guard's work, for callers that hold mu.
  void guardLocked(const common::Context& ctx) override ZUND_REQUIRES(mu_);

  // Raises the revision, then writes the whole state. The raise stays when
  // the write fails, so the memory may run one revision ahead of the file.
  void save() override ZUND_REQUIRES(mu_);
  // The server's failover choice when it is still one of its uplinks, else
  // its primary; "" for an unknown server.
  std::string selectedUplink(const std::string& serverId) const override ZUND_REQUIRES_SHARED(mu_);
  // Every stored server id, enabled or not, in byte order.
  std::vector<std::string> serverIds() const override ZUND_REQUIRES_SHARED(mu_);
  // The interfaces the client firewall denies by default: serverIds and
  // every WireGuard interface of the host that is no uplink or system-path
  // device, in byte order.
  std::vector<std::string> coveredInterfaces(const common::Context& ctx) const ZUND_REQUIRES_SHARED(mu_);
  // The names of the links of this network namespace; none when unknown.
  std::set<std::string> linkNames() const;
  // Where the policy catalog is read from, and as whom.
  policy::PolicySource policySource() const override ZUND_REQUIRES_SHARED(mu_);
  void runtimeCommand(const common::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override;

  // ---- service/reconcile.cpp ----

  // The manager's half, then the network half; their errors joined.
  void reconcile(const common::Context& ctx) override ZUND_REQUIRES(mu_);
  // The same for the loop and Reload, whose failure path installs the
  // guard: after a failed manager half the network half leaves the table to
  // that guard instead of applying the plans first, so a lasting failure
  // holds one steady closed table.
  void reconcileClosingOnManagerFailure(const common::Context& ctx) ZUND_REQUIRES(mu_);
  void reconcilePass(const common::Context& ctx, bool closeOnManagerFailure) ZUND_REQUIRES(mu_);
  // The manager's own pass; `lists` gets the client lists it read.
  void reconcileManager(const common::Context& ctx, vpn::PassClientLists* lists = nullptr) ZUND_REQUIRES(mu_);
  // Static routes, system paths, uplinks, plans, the client firewall with
  // the listeners' drops (left to the caller's guard when `closed`), every
  // server's routing, the conntrack flush; the first failure ends it. The
  // plans take the client lists the same pass's manager half read (`read`),
  // and ask the manager for any other.
  void reconcileNetwork(const common::Context& ctx, bool closed = false,
                        const vpn::PassClientLists* read = nullptr) ZUND_REQUIRES(mu_);
  // The guard under its own 3 s after a failed pass; only logs a failure.
  void guardAfterFailure(const common::Context& ctx) override ZUND_REQUIRES(mu_);
  // The state as the plans, routes and uplink selection read it.
  policy::PlanState planState() const override ZUND_REQUIRES_SHARED(mu_);
  // The same without the clients' policies, which only the plans read: at
  // thousands of clients each copy of them costs the pass more than the
  // uplink selection and the system paths that read this.
  policy::PlanState routingPlanState() const ZUND_REQUIRES_SHARED(mu_);
  policy::PlanState planStateOf(bool withClients) const ZUND_REQUIRES_SHARED(mu_);
  // Each server's active uplink; nothing to do while no server has a backup.
  void selectUplinks(const common::Context& ctx, bool countFailures) ZUND_REQUIRES(mu_);
  // One tick of the loop: the full pass, or the overdue route rollback.
  void reconcileTick(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  void routeDeadlineTick(const common::Context& ctx) ZUND_EXCLUDES(mu_);

  // ---- actions/operation.cpp ----

  // What an operation answers. The status view stays a record, so that the
  // socket encodes its largest reply (every client of every server) once.
  using OperationReply = std::variant<common::json::Value, RuntimeView>;
  // The dispatcher behind POST /operation; the caller holds mu alone, or
  // shared when the envelope asks for the status view.
  OperationReply answer(const common::Context& ctx, const RuntimeEnvelope& envelope) ZUND_REQUIRES(mu_);
  // The envelope after the simple-mode filter, once its actor and access
  // passed (FORBIDDEN otherwise).
  RuntimeEnvelope admitted(const RuntimeEnvelope& received) const override ZUND_REQUIRES_SHARED(mu_);
  // Whether answer only reads for this envelope: the status view.
  static bool readsOnly(const RuntimeEnvelope& envelope);
  // The same answer as a value.
  common::json::Value operation(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(mu_);
  // Allows of the envelope's access on a stored server (or none); false for
  // a server id that names no stored server, whatever the access.
  bool permitted(const std::string& capability, const std::string& serverId,
                 const RuntimeEnvelope& envelope) const override ZUND_REQUIRES_SHARED(mu_);
  // A server id that runtime.json lacks and the manager still holds.
  bool onlyManagerHolds(const std::string& serverId) ZUND_REQUIRES(mu_);

  // ---- service/health.cpp ----

  // Three reconcile steps, each under its own limit; takes mu itself.
  RuntimeHealth checkHealth(const common::Context& ctx) ZUND_EXCLUDES(mu_);

  // ---- actions/server_validation.cpp ----

  // Whether the server may be created or applied here; the manager's
  // preview of it. Changes nothing.
  vpn::ServerPreview validateServer(const common::Context& ctx, const RuntimeServer& server) override
      ZUND_REQUIRES(mu_);

  // ---- the core's pieces the families, the planner and the status view reach ----

  RuntimeState& state() override ZUND_REQUIRES(mu_) { return state_; }
  const RuntimeState& readState() const override ZUND_REQUIRES_SHARED(mu_) { return state_; }
  RuntimeManager& manager() override ZUND_REQUIRES(mu_) { return *manager_; }
  RuntimeManager& readManager() const override ZUND_REQUIRES_SHARED(mu_) { return *manager_; }
  bool hasManager() const override ZUND_REQUIRES_SHARED(mu_) { return manager_ != nullptr; }
  std::vector<RuntimeInterface> hostInterfaces() const override { return interfaces_(); }
  ServerRoutes& serverRoutes() override ZUND_REQUIRES(mu_) { return serverRoutes_; }
  ClientFirewall& firewall() override ZUND_REQUIRES(mu_) { return firewall_; }
  const policy::PlanFaults& planFaults() const override ZUND_REQUIRES_SHARED(mu_) {
    return planner_.planFaults();
  }
  const std::optional<common::Error>& firewallRefusal() const override ZUND_REQUIRES_SHARED(mu_) {
    return planner_.firewallRefusal();
  }
  bool refusalKeptTable() const override ZUND_REQUIRES_SHARED(mu_) { return planner_.refusalKeptTable(); }
  void checkClientRemoval(const std::string& serverId, const RuntimeServer& next,
                          const std::string& clientId) override ZUND_REQUIRES(mu_) {
    planner_.checkClientRemoval(*this, serverId, next, clientId);
  }
  UplinkChecks& uplinks() override ZUND_REQUIRES(mu_) { return uplinks_; }
  StaticRoutes& routes() override ZUND_REQUIRES(mu_) { return *routes_; }
  common::CommandRunner& runner() override { return *runner_; }
  JobJournals& journals() override ZUND_REQUIRES(mu_) { return journals_; }
  UnitDropIns& unitDropIns() override { return unitDropIns_; }
  ActionCore& core() { return *this; }

  // ---- the actions ----

  // Each is called after the dispatcher's checks of its table entry, with
  // the service; its member answers, the service's own or a family's.
  using Action = common::json::Value (*)(RuntimeService&, const common::Context&, const RuntimeEnvelope&);
  template <auto Member>
  static common::json::Value handle(RuntimeService& service, const common::Context& ctx,
                                    const RuntimeEnvelope& envelope) ZUND_NO_THREAD_SAFETY_ANALYSIS;
  template <class Family> Family& family();
  // The table of every action (actions/operation.cpp): name, capability,
  // revision, route store, handler. Every name finds an entry: the
  // family's, or at last the one for names no action has.
  struct ActionEntry;
  static const ActionEntry& findAction(std::string_view name);
  // actions/operation.cpp: the passes and unknown names.
  common::json::Value reconcileAction(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(mu_);
  common::json::Value policyCheck(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(mu_);
  common::json::Value invalidRequest(const common::Context& ctx, const RuntimeEnvelope& envelope)
      ZUND_REQUIRES(mu_);

  // The families, over this service's core.
  std::tuple<ServerActions, ClientActions, UplinkActions, RouteActions, JobActions> actions_{
      core(), core(), core(), core(), core()};

  // Fills the fields before any other thread sees the service.
  friend std::unique_ptr<RuntimeService> NewRuntimeService(const std::string&, const std::string&,
                                                           const std::string&,
                                                           RuntimeDeps) ZUND_NO_THREAD_SAFETY_ANALYSIS;
  RuntimeService(std::shared_ptr<common::CommandRunner> runner, std::string runDir);
};

// The seam of the unit tests and benches: the service's state and the steps
// behind its public face. The analysis does not follow them: the caller
// holds mu where the step needs it.
class RuntimeServiceTestAccess {
 public:
  explicit RuntimeServiceTestAccess(RuntimeService& service) : s_(service) {}

  common::SharedMutex& mu() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.mu_; }
  RuntimeState& state() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.state_; }
  std::unique_ptr<RuntimeManager>& manager() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.manager_; }
  std::unique_ptr<StaticRoutes>& routes() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.routes_; }
  std::string& path() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.path_; }
  std::string& unitDir() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.unitDropIns_.unitDirForTest(); }
  std::string& updateStatusPath() { return std::get<JobActions>(s_.actions_).updateStatusPath(); }
  BackupPaths& backupPaths() { return std::get<JobActions>(s_.actions_).backupPaths(); }
  ServerRoutes& serverRoutes() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.serverRoutes_; }
  policy::PlanFaults& planFaults() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.planner_.planFaultsForTest(); }
  CreateJournal& createJournal() ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.journals_.createJournalForTest();
  }
  bool& simpleMode() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.simpleMode_; }
  std::map<std::string, int>& failCounts() ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.uplinks_.failCountsForTest();
  }
  std::map<std::string, std::string>& activeUplinks() ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.uplinks_.activeUplinksForTest();
  }
  auto& resolveHost() ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.uplinks_.resolveHostForTest(); }

  void save() ZUND_NO_THREAD_SAFETY_ANALYSIS { s_.save(); }
  void reconcile(const common::Context& ctx) ZUND_NO_THREAD_SAFETY_ANALYSIS { s_.reconcile(ctx); }
  void reconcileManager(const common::Context& ctx) ZUND_NO_THREAD_SAFETY_ANALYSIS {
    s_.reconcileManager(ctx);
  }
  void reconcileTick(const common::Context& ctx) ZUND_NO_THREAD_SAFETY_ANALYSIS { s_.reconcileTick(ctx); }
  void routeDeadlineTick(const common::Context& ctx) ZUND_NO_THREAD_SAFETY_ANALYSIS {
    s_.routeDeadlineTick(ctx);
  }
  RuntimeHealth checkHealth(const common::Context& ctx) ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.checkHealth(ctx);
  }
  // Under the mutex alone, as the dispatcher runs them (a job's wait lets it go).
  RuntimeService::OperationReply answer(const common::Context& ctx, const RuntimeEnvelope& e) {
    common::WriterLock lock(s_.mu_);
    return s_.answer(ctx, e);
  }
  common::json::Value operation(const common::Context& ctx, const RuntimeEnvelope& e) {
    common::WriterLock lock(s_.mu_);
    return s_.operation(ctx, e);
  }
  RuntimeView view(const common::Context& ctx,
                   const RuntimeEnvelope& e) const ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.status_.view(s_, ctx, e);
  }
  // The status callers that wait for a view another caller makes.
  size_t statusCallersJoined() { return s_.status_.joinedForTest(); }
  // The status reply as the socket encodes it, under the shared mutex.
  EncodedReply encodedStatus(const common::Context& ctx, const RuntimeEnvelope& e) const {
    common::ReaderLock lock(s_.mu_);
    return s_.status_.encodedStatus(s_, ctx, e);
  }
  std::string selectedUplink(const std::string& serverId) const ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.selectedUplink(serverId);
  }
  policy::PolicySource policySource() const ZUND_NO_THREAD_SAFETY_ANALYSIS { return s_.policySource(); }
  RuntimeServer serverCandidate(const RuntimeEnvelope& e, bool change) const ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return std::get<ServerActions>(s_.actions_).serverCandidate(e, change);
  }
  vpn::ServerPreview validateServer(const common::Context& ctx,
                                    const RuntimeServer& server) ZUND_NO_THREAD_SAFETY_ANALYSIS {
    return s_.validateServer(ctx, server);
  }
  void serverUnitGuard(const std::string& name, const std::string& transport) ZUND_NO_THREAD_SAFETY_ANALYSIS {
    s_.unitDropIns_.serverUnitGuard(name, transport);
  }

 private:
  RuntimeService& s_;
};

inline RuntimeServiceTestAccess RuntimeService::forTest() { return RuntimeServiceTestAccess(*this); }

// Builds the service: loads and checks runtime.json, opens the static
// routes, looks up the web account and initialises the VPN manager. Throws
// the first failure (see loadRuntimeState for the state's codes).
std::unique_ptr<RuntimeService> NewRuntimeService(const std::string& stateDir, const std::string& webStateDir,
                                                  const std::string& runDir,
                                                  RuntimeDeps deps = {}) ZUND_NO_THREAD_SAFETY_ANALYSIS;

// The uid of the named account; throws when it is missing.
uid_t lookupUserID(const std::string& name);

}  // namespace vpngateway
