// The network pass's plans and client firewall text, and what passes keep
// of them between each other: what the last pass read and the table it
// gave, the pass a check before a client's removal prepared, the compile
// memory, and the faults and refusal the status view shows. The pass
// itself runs on the service (service/reconcile.cpp) and asks this for its
// table.
//
// Locks: the service holds it guarded by its mutex, so every member runs
// under that mutex; those that reach the service need it of the core they
// are handed, as the service's own steps did.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "policy/policy_plan.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/service/action_core.h"
#include "vpngateway/service/pass_reading.h"
#include "vpngateway/service/state.h"

namespace vpngateway {

class PassPlanner {
 public:
  explicit PassPlanner(size_t firewallLimit = kMaxClientFirewallElements) : firewallLimit_(firewallLimit) {}

  // ---- service/pass_planner.cpp ----

  // Refuses a catalog change the web server proposes when the stored
  // catalog with it is not valid or the client firewall it would give the
  // current clients cannot be rendered (FIREWALL_TOO_LARGE above all), so
  // that no pass meets it; nothing is applied.
  void checkPolicyChange(ActionCore& core, const PolicyChange& change) ZUND_REQUIRES(core.mu());
  // The plans and client firewall's text for the pass, from what it reads
  // now; `bound` stays empty when that equals what the last pass read, and
  // so does the table. The state goes into the reading kept for the next
  // pass, uncopied.
  std::string plannedTable(ActionCore& core, const common::Context& ctx, policy::PlanState plan,
                           const vpn::PassClientLists* read, const std::vector<std::string>& ids,
                           const std::vector<ListenPort>& listeners,
                           std::optional<std::vector<policy::BoundPolicy>>& bound) ZUND_REQUIRES(core.mu());
  // Each server's WireGuard listener, servers ascending.
  std::vector<ListenPort> listenPorts(ActionCore& core) const ZUND_REQUIRES_SHARED(core.mu());
  // The guard after a failed pass, unless the pass ended at a refused
  // render that already settled the table.
  void guardUnlessTableSettled(ActionCore& core, const common::Context& ctx) ZUND_REQUIRES(core.mu());

  // ---- actions/client.cpp: the pass prepared for a client's removal ----

  // Before a client is revoked: the plans and client firewall the state
  // would give without it, as the pass will build them; throws what that
  // pass would meet. FIREWALL_TOO_LARGE is no refusal here: a client fewer
  // never costs more, so the table was past the limit already.
  void checkClientRemoval(ActionCore& core, const std::string& serverId, const RuntimeServer& next,
                          const std::string& clientId) ZUND_REQUIRES(core.mu());

  // ---- what the last pass found ----

  const policy::PlanFaults& planFaults() const { return planFaults_; }
  const std::optional<common::Error>& firewallRefusal() const { return firewallRefusal_; }
  bool refusalKeptTable() const { return refusalKeptTable_; }
  // Only a pass after this may find the table settled by a refused render.
  void forgetSettledTable() { refusalKeptTable_ = false; }

  policy::PlanFaults& planFaultsForTest() { return planFaults_; }

 private:
  // The plans of what was read (nothing: the catalogs did not read, so the
  // plans read them again and meet that themselves), as a pass compiles them.
  // `unread` is the state when nothing was read: a reading holds its own.
  std::vector<policy::BoundPolicy> compiledPlans(policy::PolicySource source, const policy::PlanState& unread,
                                                 policy::ServerClientSource& clients,
                                                 const std::optional<PassReading>& reading,
                                                 policy::PlanFaults& faults);
  // The client firewall's text for the pass. A text refused as too large
  // keeps the table in force (or the guard) before its refusal is thrown.
  std::string renderedTable(ActionCore& core, const common::Context& ctx, const std::vector<std::string>& ids,
                            const std::vector<policy::BoundPolicy>& bound,
                            const std::vector<ListenPort>& listeners) ZUND_REQUIRES(core.mu());
  // Keeps the pass's per-server faults, logging each new or changed one once.
  void notePlanFaults(policy::PlanFaults faults);

  // The set elements a client firewall may cost.
  size_t firewallLimit_ = kMaxClientFirewallElements;
  // The servers the last network pass denied because their own part of the
  // plans failed, with the reason; shown in the status view.
  policy::PlanFaults planFaults_;
  // Why the last pass that reached the client firewall's render found it
  // refused (FIREWALL_TOO_LARGE); shown in the status view until a render
  // passes again.
  std::optional<common::Error> firewallRefusal_;
  // What the last network pass read for its plans, and the table they gave
  // (none when it was refused), for the next pass to compare its own with.
  std::optional<PassReading> lastReading_;
  std::optional<std::string> lastTable_;
  policy::PlanFaults lastFaults_;
  // What a check before a change that cannot be undone built from what it
  // read: the next pass takes its plans (and its table, when it has one)
  // only when what that pass reads equals it, and drops it either way.
  struct PreparedPass {
    PassReading reading;
    policy::PlanFaults faults;
    std::vector<policy::BoundPolicy> bound;
    std::optional<std::string> table;  // with the listeners' drops
  };
  std::optional<PreparedPass> preparedPass_;
  // What the plans were compiled from, for the next plans to take what
  // still holds instead of compiling every client again.
  policy::CompileMemo compileMemo_;
  // The last network pass ended at that refusal with the table settled: the
  // one in force kept, or the guard.
  bool refusalKeptTable_ = false;
};

}  // namespace vpngateway
