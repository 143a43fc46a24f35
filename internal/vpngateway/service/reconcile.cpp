// The reconcile pass and its loop: the manager's pass, then the network
// half (static routes, system paths, uplinks, plans, the client firewall
// with the listeners' drops, every server's routing, the conntrack flush),
// every 10 s, with a 1 s look at the static routes' confirm deadline.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "vpn/server/server.h"
#include "vpn/tunnel/inventory.h"
#include "vpngateway/codes.h"
#include "vpngateway/reconcile/failover.h"
#include "vpngateway/reconcile/reconcile.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

using common::Error;
using namespace std::chrono_literals;

constexpr auto kReconcilePeriod = 10s;
constexpr auto kRouteDeadlinePeriod = 1s;
constexpr auto kTickLimit = 8s;
constexpr auto kCoverListLimit = 1s;

// Nothing, one error as it is, or all of them joined.
void throwFailures(const std::vector<Error>& failed) {
  if (failed.size() == 1) throw failed.front();
  if (!failed.empty()) throw Error::join(failed);
}

}  // namespace

void RuntimeService::reconcile(const common::Context& ctx) { reconcilePass(ctx, false); }

void RuntimeService::reconcileClosingOnManagerFailure(const common::Context& ctx) {
  reconcilePass(ctx, true);
}

void RuntimeService::reconcilePass(const common::Context& ctx, bool closeOnManagerFailure) {
  std::vector<Error> failed;
  // What the manager's half reads of the client lists serves the network
  // half of this pass, and goes with it.
  vpn::PassClientLists lists;
  if (manager_) {
    try {
      reconcileManager(ctx, &lists);
    } catch (const std::exception& e) {
      failed.push_back(Error::from(e));
    }
  }
  try {
    reconcileNetwork(ctx, closeOnManagerFailure && !failed.empty(), &lists);
  } catch (const std::exception& e) {
    failed.push_back(Error::from(e));
  }
  // A pass builds listings, plans and the table text of every client; the
  // allocator would keep their pages. Hand them back so the daemon stays
  // small between passes.
  ::malloc_trim(0);
  throwFailures(failed);
}

void RuntimeService::reconcileManager(const common::Context& ctx, vpn::PassClientLists* lists) {
  manager_->Reconcile(ctx, lists);
}

policy::PlanState RuntimeService::planState() const { return planStateOf(true); }

policy::PlanState RuntimeService::routingPlanState() const { return planStateOf(false); }

policy::PlanState RuntimeService::planStateOf(bool withClients) const {
  policy::PlanState out;
  for (const auto& [id, server] : state_.serverMap()) {
    policy::PlanServer p;
    p.transport = server.input.transport;
    p.client_network = server.input.client_network;
    p.uplink_id = server.uplink_id;
    p.backup_uplink_ids = server.backup_uplink_ids;
    p.defaults = server.defaults;
    if (withClients) p.clients = server.clients;
    p.enabled = server.enabled;
    out.servers.emplace(id, std::move(p));
  }
  for (const auto& [id, uplink] : state_.uplinkMap()) {
    out.uplinks.emplace(id,
                        policy::PlanUplink{uplink.routing, uplink.kind, uplink.interface, uplink.gateway});
  }
  out.activeUplinks = uplinks_.activeUplinks();
  out.systemEgress = serverRoutes_.systemEgress();
  return out;
}

void RuntimeService::selectUplinks(const common::Context& ctx, bool countFailures) {
  UplinkProbes probes;
  probes.tunnels = [this](const common::Context& c) ZUND_REQUIRES(mu_) { return manager_->Tunnels(c); };
  uplinks_.select(ctx, routingPlanState(), countFailures, probes);
}

void RuntimeService::reconcileNetwork(const common::Context& ctx, bool closed,
                                      const vpn::PassClientLists* read) {
  planner_.forgetSettledTable();
  if (routes_) routes_->reconcile(ctx);

  serverRoutes_.loadSystemPaths(ctx, routingPlanState());
  selectUplinks(ctx, false);

  const std::vector<std::string> ids = coveredInterfaces(ctx);
  const std::vector<ListenPort> listeners = planner_.listenPorts(*this);
  // Closed: the manager's clients are not to be trusted, so no plan is
  // built, and a restore puts back the guard. The plans are left out when
  // this pass read what the last one did: the table is the same.
  // What this pass sets, or a refused render keeps, covers these.
  std::optional<std::vector<policy::BoundPolicy>> bound;
  if (!closed) firewallCover_ = ids;
  const std::string text = closed
                               ? RenderClientFirewall(ids, {})
                               : planner_.plannedTable(*this, ctx, planState(), read, ids, listeners, bound);

  const uint64_t generation = firewall_.firewallGeneration();
  // A whole-table load takes the time its size needs, apart from the pass:
  // what the pass had left before it is still the pass's own after it.
  const auto left = ctx.remaining();
  // Closed, the caller's guard (own time, caller gone or not) sets the table.
  if (!closed) firewall_.firewall(ctx, text, ids);
  const bool outlived = ctx.done() && ctx.err() && ctx.err()->text() == common::kDeadlineExceeded;
  const common::Context rest = outlived ? common::Context::background().withTimeout(left) : ctx;

  FirewallHooks hooks;
  hooks.guard = [this](const common::Context& c) ZUND_REQUIRES(mu_) { guardLocked(c); };
  hooks.restore = [this, &text, &ids](const common::Context& c)
                      ZUND_REQUIRES(mu_) { firewall_.firewall(c, text, ids); };
  serverRoutes_.reconcileServers(rest, routingPlanState(), hooks);

  // The table changed during this pass: no client keeps a connection the
  // new rules would refuse. The flush has no deadline of its own; a failed
  // one is owed and tried again on the next pass.
  if (firewall_.firewallGeneration() != generation || clientConnections_.owed()) {
    try {
      // The same plans as last time grant what they granted: only a drop
      // still owed is left to do.
      if (bound) {
        clientConnections_.afterChange(*bound);
      } else {
        clientConnections_.retryOwed();
      }
    } catch (const std::exception& e) {
      common::logLine(std::string("corporate connection flush failed: ") + e.what());
    }
  }
}

void RuntimeService::guardAfterFailure(const common::Context& ctx) {
  // The failed step may have used up ctx; the interfaces are listed on time of their own.
  firewallCover_ = coveredInterfaces(common::Context::background().withTimeout(kCoverListLimit));
  firewall_.guardAfterFailure(ctx, firewallCover_);
}

void RuntimeService::reconcileTick(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  const common::Context pass = ctx.withTimeout(kTickLimit);
  try {
    selectUplinks(pass, true);
  } catch (const std::exception& e) {
    common::logLine(std::string("corporate uplink reconciliation failed: ") + e.what());
    guardAfterFailure(pass);
    return;
  }
  journals_.finishLeftJobs(*this, pass);
  try {
    reconcileClosingOnManagerFailure(pass);
  } catch (const std::exception& e) {
    common::logLine(std::string("corporate network reconciliation failed: ") + e.what());
    planner_.guardUnlessTableSettled(*this, pass);
  }
}

void RuntimeService::routeDeadlineTick(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  if (!routes_ || !routes_->pendingOverdue()) return;
  const common::Context pass = ctx.withTimeout(kTickLimit);
  try {
    // Its first step rolls the overdue change back.
    reconcileClosingOnManagerFailure(pass);
  } catch (const std::exception& e) {
    common::logLine(std::string("corporate route rollback failed: ") + e.what());
    planner_.guardUnlessTableSettled(*this, pass);
  }
}

void RuntimeService::Run(const common::Context& ctx) {
  const auto start = common::Context::Clock::now();
  Ticker reconcileTicker(start, kReconcilePeriod);
  Ticker deadlineTicker(start, kRouteDeadlinePeriod);
  while (!ctx.done()) {
    const auto now = common::Context::Clock::now();
    const bool reconcileDue = reconcileTicker.take(now);
    const bool deadlineDue = deadlineTicker.take(now);
    if (reconcileDue) reconcileTick(ctx);
    if (deadlineDue && !ctx.done()) routeDeadlineTick(ctx);
    if (reconcileDue || deadlineDue) continue;
    const auto wake = std::min(reconcileTicker.next(), deadlineTicker.next());
    if (!ctx.sleepFor(wake - common::Context::Clock::now())) return;
  }
}

}  // namespace vpngateway
