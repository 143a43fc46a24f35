// The network pass's plans and client firewall text, with what passes keep
// between each other to compare with and to take again, and the check of a
// catalog change against the stored clients.
#include "vpngateway/service/pass_planner.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "policy/policy.h"
#include "vpn/server/server.h"
#include "vpngateway/codes.h"

namespace vpngateway {

namespace {

using common::Error;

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

std::vector<ListenPort> PassPlanner::listenPorts(ActionCore& core) const {
  std::vector<ListenPort> listeners;
  for (const auto& [id, server] : core.readState().serverMap()) {
    listeners.push_back({vpn::effectiveListenPort(server.input), server.input.listen_address});
  }
  return listeners;
}

std::vector<policy::BoundPolicy> PassPlanner::compiledPlans(policy::PolicySource source,
                                                            const policy::PlanState& unread,
                                                            policy::ServerClientSource& clients,
                                                            const std::optional<PassReading>& reading,
                                                            policy::PlanFaults& faults) {
  if (!reading) return policy::plans(source, unread, clients, &faults, &compileMemo_);
  source.proposed = reading->policy.catalog;
  ReadClients lists(*reading);
  return policy::plans(source, reading->state, lists, &faults, &compileMemo_);
}

std::string PassPlanner::plannedTable(ActionCore& core, const common::Context& ctx, policy::PlanState plan,
                                      const vpn::PassClientLists* read, const std::vector<std::string>& ids,
                                      const std::vector<ListenPort>& listeners,
                                      std::optional<std::vector<policy::BoundPolicy>>& bound) {
  ManagerClientSource clients(core.manager(), read);
  policy::PolicySource source = core.policySource();
  std::optional<PassReading> reading = readPass(source, plan, clients, ids, listeners);
  std::optional<PreparedPass> prepared = std::exchange(preparedPass_, std::nullopt);
  if (prepared && !(reading && prepared->reading == *reading)) prepared.reset();
  if (reading && lastReading_ && *reading == *lastReading_) {
    planFaults_ = lastFaults_;
    if (lastTable_) return *lastTable_;
    if (firewallRefusal_) {
      // Refused as last time: the table is settled the same way.
      core.firewall().keepOrGuard(ctx, ids);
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
      lastTable_ = renderedTable(core, ctx, ids, *bound, listeners);
    }
  } catch (const Error&) {
    if (refusalKeptTable_) lastReading_ = std::move(reading);
    throw;
  }
  lastReading_ = std::move(reading);
  return *lastTable_;
}

std::string PassPlanner::renderedTable(ActionCore& core, const common::Context& ctx,
                                       const std::vector<std::string>& ids,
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
    core.firewall().keepOrGuard(ctx, ids);
    refusalKeptTable_ = true;
    throw;
  }
}

void PassPlanner::checkPolicyChange(ActionCore& core, const PolicyChange& change) {
  const policy::PolicySource current = core.policySource();
  policy::PolicySource source = current;
  source.proposed = policy::applyPolicyChange(policy::policy(current).catalog, change);
  policy::validateCatalog(*source.proposed);
  const policy::PlanState state = core.planState();
  refuseDeleteOfGroupInUse(change, state);
  std::vector<policy::BoundPolicy> bound;
  if (core.hasManager()) {
    ManagerClientSource clients(core.manager());
    // A server already denied (its records unread, say) stays so and does
    // not hold the change up; one the change would deny refuses it.
    policy::PlanFaults before;
    policy::plans(current, state, clients, &before);
    policy::PlanFaults after;
    bound = policy::plans(source, state, clients, &after);
    refuseNewPlanFaults(before, after);
  }
  RenderClientFirewall(core.serverIds(), bound, firewallLimit_);
}

void PassPlanner::notePlanFaults(policy::PlanFaults faults) {
  for (const auto& [id, fault] : faults) {
    auto known = planFaults_.find(id);
    if (known != planFaults_.end() && known->second.text() == fault.text()) continue;
    common::logLine("corporate clients denied: server=" + id + ": " + fault.text());
  }
  planFaults_ = std::move(faults);
}

void PassPlanner::guardUnlessTableSettled(ActionCore& core, const common::Context& ctx) {
  if (!refusalKeptTable_) core.guardAfterFailure(ctx);
}

}  // namespace vpngateway
