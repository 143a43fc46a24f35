// What the action families ask of the service they run in: its state under
// its mutex, the VPN manager, the save, the passes, the guard, the jobs'
// journals and the servers' unit drop-ins, and the few pieces of the
// service a family of its own needs.
// RuntimeService provides it; every member but mu() needs mu, as the
// service's own steps do. The mutex and the reads are the readers' core's
// (ServiceReads), which this one adds to; the pass planner works over it too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/shared_mutex.h"
#include "common/thread_annotations.h"
#include "policy/policy_plan.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/reconcile/system_routes.h"
#include "vpngateway/service/service_reads.h"
#include "vpngateway/service/state.h"
#include "vpngateway/service/uplink_checks.h"
#include "vpngateway/service/vpn_manager.h"
#include "vpngateway/static_routes.h"

namespace vpngateway {

class JobJournals;
class UnitDropIns;

class ActionCore : public ServiceReads {
 public:
  virtual RuntimeState& state() ZUND_REQUIRES(mu_) = 0;
  // The stored record of a server, or nothing.
  std::optional<RuntimeServer> findServer(const std::string& id) const ZUND_REQUIRES_SHARED(mu_);
  virtual RuntimeManager& manager() ZUND_REQUIRES(mu_) = 0;
  // Raises the revision, then writes the whole state.
  virtual void save() ZUND_REQUIRES(mu_) = 0;
  // The full pass: the manager's half, then the network half.
  virtual void reconcile(const common::Context& ctx) ZUND_REQUIRES(mu_) = 0;
  // The deny-all client firewall, for callers that hold mu.
  virtual void guardLocked(const common::Context& ctx) ZUND_REQUIRES(mu_) = 0;
  // The guard under its own 3 s after a failed pass; only logs a failure.
  virtual void guardAfterFailure(const common::Context& ctx) ZUND_REQUIRES(mu_) = 0;
  // The jobs' journals (see JobJournals::journaled).
  virtual JobJournals& journals() ZUND_REQUIRES(mu_) = 0;

  // ---- for the server actions ----
  virtual ServerRoutes& serverRoutes() ZUND_REQUIRES(mu_) = 0;
  virtual vpn::ServerPreview validateServer(const common::Context& ctx, const RuntimeServer& server)
      ZUND_REQUIRES(mu_) = 0;
  // The drop-ins that bind the servers' units to the daemon's.
  virtual UnitDropIns& unitDropIns() = 0;
  virtual void runtimeCommand(const common::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) = 0;

  // ---- for the client actions ----
  virtual policy::PolicySource policySource() const ZUND_REQUIRES_SHARED(mu_) = 0;
  virtual policy::PlanState planState() const ZUND_REQUIRES_SHARED(mu_) = 0;
  // The last pass ended at a refused render with the table settled.
  virtual bool refusalKeptTable() const ZUND_REQUIRES_SHARED(mu_) = 0;
  // Before a client is revoked: the pass without it prepared, or what that
  // pass would meet thrown.
  virtual void checkClientRemoval(const std::string& serverId, const RuntimeServer& next,
                                  const std::string& clientId) ZUND_REQUIRES(mu_) = 0;

  // ---- for the uplink, route and job actions ----
  virtual UplinkChecks& uplinks() ZUND_REQUIRES(mu_) = 0;
  virtual StaticRoutes& routes() ZUND_REQUIRES(mu_) = 0;
  virtual common::CommandRunner& runner() = 0;

  // ---- for the pass planner ----
  // Whether the service holds a VPN manager.
  virtual bool hasManager() const ZUND_REQUIRES_SHARED(mu_) = 0;
  // Every stored server id, enabled or not, in byte order.
  virtual std::vector<std::string> serverIds() const ZUND_REQUIRES_SHARED(mu_) = 0;
  virtual ClientFirewall& firewall() ZUND_REQUIRES(mu_) = 0;

 protected:
  ActionCore() = default;
  ~ActionCore() = default;
  ActionCore(const ActionCore&) = delete;
  ActionCore& operator=(const ActionCore&) = delete;
};

}  // namespace vpngateway
