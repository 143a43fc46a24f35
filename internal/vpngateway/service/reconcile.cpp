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

bool names(const std::vector<std::string>& groupIds, const std::string& id) {
  return std::find(groupIds.begin(), groupIds.end(), id) != groupIds.end();
}

// A group that a server's defaults or a stored client override names may
// not go, whatever else is wrong with that server: a fault found there must
// not let this change through unseen.
void refuseDeleteOfGroupInUse(const PolicyChange& change, const policy::PlanState& state) {
  if (change.action != "group-delete") return;
  for (const auto& entry : state.servers) {
    const policy::PlanServer& server = entry.second;
    const bool byAClient = std::any_of(server.clients.begin(), server.clients.end(), [&](const auto& client) {
      return names(client.second.group_ids, change.id);
    });
    if (byAClient || names(server.defaults.group_ids, change.id)) throw Error(kGroupInUse);
  }
}

// The change may not deny a server's clients that had their plans, nor
// deny them for another reason than before.
void refuseNewPlanFaults(const policy::PlanFaults& before, const policy::PlanFaults& after) {
  for (const auto& [id, fault] : after) {
    auto known = before.find(id);
    if (known == before.end() || known->second.text() != fault.text()) throw fault;
  }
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

policy::PlanState RuntimeService::planState() const {
  policy::PlanState out;
  for (const auto& [id, server] : state_.serverMap()) {
    policy::PlanServer p;
    p.transport = server.input.transport;
    p.client_network = server.input.client_network;
    p.uplink_id = server.uplink_id;
    p.backup_uplink_ids = server.backup_uplink_ids;
    p.defaults = server.defaults;
    p.clients = server.clients;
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
  uplinks_.select(ctx, planState(), countFailures, probes);
}

void RuntimeService::reconcileNetwork(const common::Context& ctx, bool closed,
                                      const vpn::PassClientLists* read) {
  refusalKeptTable_ = false;
  if (routes_) routes_->reconcile(ctx);

  serverRoutes_.loadSystemPaths(ctx, planState());
  selectUplinks(ctx, false);
  const policy::PlanState plan = planState();

  const std::vector<std::string> ids = coveredInterfaces(ctx);
  const std::vector<ListenPort> listeners = listenPorts();
  // Closed: the manager's clients are not to be trusted, so no plan is
  // built, and a restore puts back the guard. The plans are left out when
  // this pass read what the last one did: the table is the same.
  // What this pass sets, or a refused render keeps, covers these.
  std::optional<std::vector<policy::BoundPolicy>> bound;
  if (!closed) firewallCover_ = ids;
  const std::string text =
      closed ? RenderClientFirewall(ids, {}) : plannedTable(ctx, plan, read, ids, listeners, bound);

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
  serverRoutes_.reconcileServers(rest, plan, hooks);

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

std::vector<ListenPort> RuntimeService::listenPorts() const {
  std::vector<ListenPort> listeners;
  for (const auto& [id, server] : state_.serverMap()) {
    listeners.push_back({vpn::effectiveListenPort(server.input), server.input.listen_address});
  }
  return listeners;
}

std::vector<policy::BoundPolicy> RuntimeService::compiledPlans(policy::PolicySource source,
                                                               const policy::PlanState& plan,
                                                               policy::ServerClientSource& clients,
                                                               const std::optional<PassReading>& reading,
                                                               policy::PlanFaults& faults) {
  if (!reading) return policy::plans(source, plan, clients, &faults, &compileMemo_);
  source.proposed = reading->policy.catalog;
  ReadClients lists(*reading);
  return policy::plans(source, plan, lists, &faults, &compileMemo_);
}

std::string RuntimeService::plannedTable(const common::Context& ctx, const policy::PlanState& plan,
                                         const vpn::PassClientLists* read,
                                         const std::vector<std::string>& ids,
                                         const std::vector<ListenPort>& listeners,
                                         std::optional<std::vector<policy::BoundPolicy>>& bound) {
  ManagerClientSource clients(*manager_, read);
  policy::PolicySource source = policySource();
  std::optional<PassReading> reading = readPass(source, plan, clients, ids, listeners);
  std::optional<PreparedPass> prepared = std::exchange(preparedPass_, std::nullopt);
  if (prepared && !(reading && prepared->reading == *reading)) prepared.reset();
  if (reading && lastReading_ && *reading == *lastReading_) {
    planFaults_ = lastFaults_;
    if (lastTable_) return *lastTable_;
    if (firewallRefusal_) {
      // Refused as last time: the table is settled the same way.
      firewall_.keepOrGuard(ctx, ids);
      refusalKeptTable_ = true;
      throw *firewallRefusal_;
    }
  }
  lastReading_.reset();
  lastTable_.reset();
  // A server whose part fails stays denied; the others keep their plans.
  policy::PlanFaults faults;
  if (prepared) {
    bound = std::move(prepared->bound);
    faults = std::move(prepared->faults);
  } else {
    bound = compiledPlans(source, plan, clients, reading, faults);
  }
  compileMemo_.keepUsed();
  notePlanFaults(std::move(faults));
  lastFaults_ = planFaults_;
  try {
    if (prepared && prepared->table) {
      firewallRefusal_.reset();
      lastTable_ = std::move(prepared->table);
    } else {
      lastTable_ = renderedTable(ctx, ids, *bound, listeners);
    }
  } catch (const Error&) {
    if (refusalKeptTable_) lastReading_ = std::move(reading);
    throw;
  }
  lastReading_ = std::move(reading);
  return *lastTable_;
}

std::string RuntimeService::renderedTable(const common::Context& ctx, const std::vector<std::string>& ids,
                                          const std::vector<policy::BoundPolicy>& bound,
                                          const std::vector<ListenPort>& listeners) {
  try {
    std::string text = withListenPortDrops(RenderClientFirewall(ids, bound, firewallLimit_), listeners);
    firewallRefusal_.reset();
    return text;
  } catch (const Error& e) {
    if (e.text() != kFirewallTooLarge) throw;
    // The table in force stays, proved and covering every server, or the
    // guard goes in; either way the pass's failure path has nothing to add.
    firewallRefusal_ = e;
    firewall_.keepOrGuard(ctx, ids);
    refusalKeptTable_ = true;
    throw;
  }
}

void RuntimeService::checkPolicyChange(const PolicyChange& change) {
  const policy::PolicySource current = policySource();
  policy::PolicySource source = current;
  source.proposed = policy::applyPolicyChange(policy::policy(current).catalog, change);
  policy::validateCatalog(*source.proposed);
  const policy::PlanState state = planState();
  refuseDeleteOfGroupInUse(change, state);
  std::vector<policy::BoundPolicy> bound;
  if (manager_) {
    ManagerClientSource clients(*manager_);
    // A server already denied (its records unread, say) stays so and does
    // not hold the change up; one the change would deny refuses it.
    policy::PlanFaults before;
    policy::plans(current, state, clients, &before);
    policy::PlanFaults after;
    bound = policy::plans(source, state, clients, &after);
    refuseNewPlanFaults(before, after);
  }
  RenderClientFirewall(serverIds(), bound, firewallLimit_);
}

void RuntimeService::notePlanFaults(policy::PlanFaults faults) {
  for (const auto& [id, fault] : faults) {
    auto known = planFaults_.find(id);
    if (known != planFaults_.end() && known->second.text() == fault.text()) continue;
    common::logLine("corporate clients denied: server=" + id + ": " + fault.text());
  }
  planFaults_ = std::move(faults);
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
    guardUnlessTableSettled(pass);
  }
}

void RuntimeService::guardUnlessTableSettled(const common::Context& ctx) {
  if (!refusalKeptTable_) guardAfterFailure(ctx);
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
    guardUnlessTableSettled(pass);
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
