// The client actions: the manager issues, revokes and exports the client,
// the runtime state keeps its policy override, and the client commit records
// a change only after a good reconcile.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "awggateway/export.h"
#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/undo.h"
#include "runtimeapi/transports.h"
#include "vpn/codes.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/action_families.h"
#include "vpngateway/service/job_journals.h"
#include "vpngateway/service/pass_planner.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

using common::Error;

void requireClientName(const std::string& name) {
  if (!common::matchesNamePattern(name)) throw Error(kVpnInvalidName);
}

// The address of a client's stored "10.8.0.2/32" (a bare address as well).
std::optional<common::Addr> clientAddress(const std::string& stored) {
  auto prefix = common::Prefix::parsePrefixOrAddr(stored);
  if (!prefix) return std::nullopt;
  return prefix->addr();
}

}  // namespace

std::string ClientActions::egressName(const RuntimeServer& server) const {
  const RuntimeUplinks uplinks = uplinksWithSystem(core_.readState().uplinkMap());
  auto found = uplinks.find(server.uplink_id);
  const RuntimeUplink uplink = found == uplinks.end() ? RuntimeUplink{} : found->second;
  return policy::uplinkName(
      policy::PlanUplink{uplink.routing, uplink.kind, uplink.interface, uplink.gateway});
}

policy::PolicyPlan ClientActions::compileClient(const RuntimeServer& server,
                                                const ClientPolicyOverride& override) const {
  const policy::LoadedPolicy loaded = policy::policy(core_.policySource());
  policy::PolicyInput input;
  input.expectedRevision = loaded.catalog.revision;
  input.serverDefaults = server.defaults;
  input.clientOverride = override;
  input.uplinkName = egressName(server);
  return policy::CompilePolicy(loaded.catalog, input);
}

// The manager's client lists without one client of one server.
class WithoutClient : public policy::ServerClientSource {
 public:
  WithoutClient(policy::ServerClientSource& lists, std::string server, std::string client)
      : lists_(lists), server_(std::move(server)), client_(std::move(client)) {}
  std::vector<Client> ServerClients(const std::string& transport, const std::string& name) override {
    std::vector<Client> out = lists_.ServerClients(transport, name);
    if (name == server_) std::erase_if(out, [&](const Client& c) { return c.name == client_; });
    return out;
  }

 private:
  policy::ServerClientSource& lists_;
  std::string server_;
  std::string client_;
};

void PassPlanner::checkClientRemoval(ActionCore& core, const std::string& serverId, const RuntimeServer& next,
                                     const std::string& clientId) {
  policy::PlanState plan = core.planState();
  plan.servers[serverId].clients = next.clients;
  ManagerClientSource listed(core.manager());
  WithoutClient remaining(listed, serverId, clientId);
  const policy::PolicySource source = core.policySource();
  const std::vector<std::string> ids = core.serverIds();
  std::optional<PassReading> reading = readPass(source, plan, remaining, ids, listenPorts(core));
  // A server whose part fails is denied by the pass: not a refusal.
  policy::PlanFaults faults;
  std::vector<policy::BoundPolicy> bound = compiledPlans(source, plan, remaining, reading, faults);
  preparedPass_.reset();
  // The pass after the revocation reads the same unless something else
  // changed meanwhile: it takes these plans instead of compiling them again.
  if (reading) preparedPass_ = PreparedPass{std::move(*reading), std::move(faults), std::move(bound), {}};
  const std::string text =
      RenderClientFirewall(ids, preparedPass_ ? preparedPass_->bound : bound, firewallLimit_);
  if (!preparedPass_) return;
  // The listeners' drops fail the pass itself, never this check.
  common::bestEffort(core.mu(), [&]() ZUND_REQUIRES(core.mu()) {
    preparedPass_->table = withListenPortDrops(text, preparedPass_->reading.listeners);
  });
}

common::json::Value ClientActions::commit(const common::Context& ctx, const std::string& serverId,
                                          RuntimeServer next, const std::function<void()>& undo,
                                          bool removal) {
  const std::optional<RuntimeServer> old = core_.findServer(serverId);
  // Any failure up to the save puts everything back, newest first; the
  // clients stay shut out until a pass succeeds. A pass refused as too
  // large stopped at the render, before the table: the kernel still holds
  // the last good one, which the restored state is again.
  bool tableUntouched = false;
  common::UndoStack rollback;
  rollback.push([&]() ZUND_REQUIRES(core_.mu()) {
    if (!tableUntouched) core_.guardAfterFailure(ctx);
  });
  if (undo) rollback.push(undo);
  rollback.push([&]() ZUND_REQUIRES(core_.mu()) {
    if (old) {
      core_.state().serverMap()[serverId] = *old;
    } else {
      core_.state().serverMap().erase(serverId);
    }
  });
  core_.state().serverMap()[serverId] = std::move(next);
  try {
    core_.reconcile(ctx);
  } catch (const Error&) {
    tableUntouched = core_.refusalKeptTable();
    if (!(removal && core_.refusalKeptTable())) throw;
  }
  // A pass that had to deny this server's clients did not apply the change.
  if (auto fault = core_.planFaults().find(serverId); fault != core_.planFaults().end()) throw fault->second;
  core_.save();
  rollback.commit();
  return okReply();
}

common::json::Value ClientActions::create(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  RuntimeServer next = core_.findServer(m.server_id).value_or(RuntimeServer{});
  if (next.clients.count(m.client_id) != 0) throw Error(kVpnServerClientExists);
  compileClient(next, m.client);

  const std::string transport = next.input.transport;
  // Cut off before its save, the client is revoked at the next start.
  return core_.journals().journaled(
      Journal::kClientCreate, {transport, m.server_id}, m.client_id, [&]() ZUND_REQUIRES(core_.mu()) {
        core_.manager().IssueServerClient(transport, m.server_id, m.client_id, envelope.actor);
        next.clients[m.client_id] = m.client;
        return commit(ctx, m.server_id, std::move(next), [&]() ZUND_REQUIRES(core_.mu()) {
          // Every client the manager lists needs an override: the issued one goes.
          common::bestEffort(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) {
            core_.manager().RevokeServerClient(common::Context::background(), transport, m.server_id,
                                               m.client_id);
          });
        });
      });
}

common::json::Value ClientActions::policy(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  RuntimeServer next = core_.findServer(m.server_id).value_or(RuntimeServer{});
  compileClient(next, m.client);
  if (next.clients.count(m.client_id) == 0) throw Error(kClientNotFound);
  next.clients[m.client_id] = m.client;
  return commit(ctx, m.server_id, std::move(next), nullptr);
}

common::json::Value ClientActions::remove(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  RuntimeServer next = core_.findServer(m.server_id).value_or(RuntimeServer{});
  if (next.clients.count(m.client_id) == 0) throw Error(kClientNotFound);
  next.clients.erase(m.client_id);
  // What the pass after the withdrawal would refuse is refused before it,
  // and before its journal entry: taken out and put back, the client would
  // lose its session for nothing.
  try {
    core_.checkClientRemoval(m.server_id, next, m.client_id);
  } catch (const Error& e) {
    if (e.text() != kFirewallTooLarge) throw;
  }
  // The client keeps its keys until runtime.json records the delete: a
  // failure before that lists it again, and one that cut the delete off is
  // settled by the journal the way runtime.json says.
  const std::string transport = next.input.transport;
  bool withdrawn = false;
  return core_.journals().journaled(
      Journal::kClientDelete, {transport, m.server_id}, m.client_id,
      [&]() ZUND_REQUIRES(core_.mu()) {
        try {
          core_.manager().WithdrawServerClient(ctx, transport, m.server_id, m.client_id);
        } catch (const Error& e) {
          // Its own rollback failed: the manager may hold it half out.
          withdrawn = e.text() == vpn::kRollbackFailed;
          throw;
        }
        withdrawn = true;
        common::json::Value reply = commit(
            ctx, m.server_id, std::move(next),
            [&]() ZUND_REQUIRES(core_.mu()) {
              common::bestEffort(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) {
                core_.manager().ReinstateServerClient(common::Context::background(), transport, m.server_id,
                                                      m.client_id);
              });
            },
            true);
        withdrawn = false;
        // Recorded: the keys go. Answered done, a failure here is only logged.
        try {
          core_.manager().RemoveRevokedClientFiles(transport, m.server_id, m.client_id);
        } catch (const std::exception& e) {
          common::logLine("files of deleted client server=" + m.server_id + " client=" + m.client_id +
                          " not removed: " + e.what());
        }
        return reply;
      },
      &withdrawn);
}

common::json::Value ClientActions::exportProfile(const common::Context&, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  const RuntimeServer server = core_.findServer(m.server_id).value_or(RuntimeServer{});
  auto override = server.clients.find(m.client_id);
  if (override == server.clients.end()) throw Error(kClientNotFound);
  const std::string& transport = server.input.transport;

  const std::string token =
      core_.manager().PrepareServerClientExport(transport, m.server_id, m.client_id, envelope.actor);
  const std::string profile = core_.manager().ExportServerClient(token, envelope.actor);

  ManagerClientSource source(core_.manager());
  // Another server's fault does not concern this export; one of this
  // server's fails the fresh compile below.
  policy::PlanFaults faults;
  const std::vector<policy::BoundPolicy> bound =
      policy::plans(core_.policySource(), core_.planState(), source, &faults);
  std::optional<common::Addr> address;
  for (const auto& client : core_.manager().ServerClients(transport, m.server_id).clients) {
    if (client.name == m.client_id) address = clientAddress(client.address);
  }
  std::optional<policy::PolicyPlan> plan;
  for (const policy::BoundPolicy& b : bound) {
    if (b.server == m.server_id && address && !b.plan.sources.empty() && b.plan.sources.front() == *address) {
      plan = b.plan;
      break;
    }
  }
  if (!plan) plan = compileClient(server, override->second);

  // The profile's Endpoint and DNS lines come only from checked values.
  const vpn::ServerPreview checked = vpn::normalizeServerInput(server.input);
  awggateway::ExportValues values;
  values.forward = plan->forward;
  values.server_address = checked.server_address;
  values.published_endpoint = checked.published_endpoint;
  values.dns = checked.dns;
  std::map<std::string, std::string> reply =
      awggateway::clientExport(awggateway::exportProfile(profile, values));
  if (transport == runtimeapi::kTransportWireGuard) reply.erase("vpn_uri");
  return common::json::toValue(reply);
}

}  // namespace vpngateway
