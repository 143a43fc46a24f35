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
#include "vpn/codes.h"
#include "vpngateway/codes.h"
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

std::string RuntimeService::egressName(const RuntimeServer& server) const {
  const RuntimeUplinks uplinks = uplinksWithSystem(state_.uplinkMap());
  auto found = uplinks.find(server.uplink_id);
  const RuntimeUplink uplink = found == uplinks.end() ? RuntimeUplink{} : found->second;
  return policy::uplinkName(
      policy::PlanUplink{uplink.routing, uplink.kind, uplink.interface, uplink.gateway});
}

policy::PolicyPlan RuntimeService::compileClient(const RuntimeServer& server,
                                                 const ClientPolicyOverride& override) const {
  const policy::LoadedPolicy loaded = policy::policy(policySource());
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

void RuntimeService::checkClientRemoval(const std::string& serverId, const RuntimeServer& next,
                                        const std::string& clientId) {
  policy::PlanState plan = planState();
  plan.servers[serverId].clients = next.clients;
  ManagerClientSource listed(*manager_);
  WithoutClient remaining(listed, serverId, clientId);
  const policy::PolicySource source = policySource();
  const std::vector<std::string> ids = serverIds();
  std::optional<PassReading> reading = readPass(source, plan, remaining, ids, listenPorts());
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
  common::bestEffort(mu_, [&]() REQUIRES(mu_) {
    preparedPass_->table = withListenPortDrops(text, preparedPass_->reading.listeners);
  });
}

common::json::Value RuntimeService::clientCommit(const common::Context& ctx, const std::string& serverId,
                                                 RuntimeServer next, const std::function<void()>& undo,
                                                 bool removal) {
  const std::optional<RuntimeServer> old = findServer(serverId);
  // Any failure up to the save puts everything back, newest first; the
  // clients stay shut out until a pass succeeds. A pass refused as too
  // large stopped at the render, before the table: the kernel still holds
  // the last good one, which the restored state is again.
  bool tableUntouched = false;
  common::UndoStack rollback;
  rollback.push([&]() REQUIRES(mu_) {
    if (!tableUntouched) guardAfterFailure(ctx);
  });
  if (undo) rollback.push(undo);
  rollback.push([&]() REQUIRES(mu_) {
    if (old) {
      state_.serverMap()[serverId] = *old;
    } else {
      state_.serverMap().erase(serverId);
    }
  });
  state_.serverMap()[serverId] = std::move(next);
  try {
    reconcile(ctx);
  } catch (const Error&) {
    tableUntouched = refusalKeptTable_;
    if (!(removal && refusalKeptTable_)) throw;
  }
  // A pass that had to deny this server's clients did not apply the change.
  if (auto fault = planFaults_.find(serverId); fault != planFaults_.end()) throw fault->second;
  save();
  rollback.commit();
  return okReply();
}

common::json::Value RuntimeService::clientCreate(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  RuntimeServer next = findServer(m.server_id).value_or(RuntimeServer{});
  if (next.clients.count(m.client_id) != 0) throw Error(kVpnServerClientExists);
  compileClient(next, m.client);

  const std::string transport = next.input.transport;
  // Cut off before its save, the client is revoked at the next start.
  return journaled(clientCreateJournal_, {transport, m.server_id}, m.client_id, [&]() REQUIRES(mu_) {
    manager_->IssueServerClient(transport, m.server_id, m.client_id, envelope.actor);
    next.clients[m.client_id] = m.client;
    return clientCommit(ctx, m.server_id, std::move(next), [&]() REQUIRES(mu_) {
      // Every client the manager lists needs an override: the issued one goes.
      common::bestEffort(mu_, [&]() REQUIRES(mu_) {
        manager_->RevokeServerClient(common::Context::background(), transport, m.server_id, m.client_id);
      });
    });
  });
}

common::json::Value RuntimeService::clientPolicy(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  RuntimeServer next = findServer(m.server_id).value_or(RuntimeServer{});
  compileClient(next, m.client);
  if (next.clients.count(m.client_id) == 0) throw Error(kClientNotFound);
  next.clients[m.client_id] = m.client;
  return clientCommit(ctx, m.server_id, std::move(next), nullptr);
}

common::json::Value RuntimeService::clientDelete(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  RuntimeServer next = findServer(m.server_id).value_or(RuntimeServer{});
  if (next.clients.count(m.client_id) == 0) throw Error(kClientNotFound);
  next.clients.erase(m.client_id);
  // What the pass after the withdrawal would refuse is refused before it,
  // and before its journal entry: taken out and put back, the client would
  // lose its session for nothing.
  try {
    checkClientRemoval(m.server_id, next, m.client_id);
  } catch (const Error& e) {
    if (e.text() != kFirewallTooLarge) throw;
  }
  // The client keeps its keys until runtime.json records the delete: a
  // failure before that lists it again, and one that cut the delete off is
  // settled by the journal the way runtime.json says.
  const std::string transport = next.input.transport;
  bool withdrawn = false;
  return journaled(
      clientDeleteJournal_, {transport, m.server_id}, m.client_id,
      [&]() REQUIRES(mu_) {
        try {
          manager_->WithdrawServerClient(ctx, transport, m.server_id, m.client_id);
        } catch (const Error& e) {
          // Its own rollback failed: the manager may hold it half out.
          withdrawn = e.text() == vpn::kRollbackFailed;
          throw;
        }
        withdrawn = true;
        common::json::Value reply = clientCommit(
            ctx, m.server_id, std::move(next),
            [&]() REQUIRES(mu_) {
              common::bestEffort(mu_, [&]() REQUIRES(mu_) {
                manager_->ReinstateServerClient(common::Context::background(), transport, m.server_id,
                                                m.client_id);
              });
            },
            true);
        withdrawn = false;
        // Recorded: the keys go. Answered done, a failure here is only logged.
        try {
          manager_->RemoveRevokedClientFiles(transport, m.server_id, m.client_id);
        } catch (const std::exception& e) {
          common::logLine("files of deleted client server=" + m.server_id + " client=" + m.client_id +
                          " not removed: " + e.what());
        }
        return reply;
      },
      &withdrawn);
}

common::json::Value RuntimeService::clientExport(const common::Context&, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  requireClientName(m.client_id);
  const RuntimeServer server = findServer(m.server_id).value_or(RuntimeServer{});
  auto override = server.clients.find(m.client_id);
  if (override == server.clients.end()) throw Error(kClientNotFound);
  const std::string& transport = server.input.transport;

  const std::string token =
      manager_->PrepareServerClientExport(transport, m.server_id, m.client_id, envelope.actor);
  const std::string profile = manager_->ExportServerClient(token, envelope.actor);

  ManagerClientSource source(*manager_);
  // Another server's fault does not concern this export; one of this
  // server's fails the fresh compile below.
  policy::PlanFaults faults;
  const std::vector<policy::BoundPolicy> bound = policy::plans(policySource(), planState(), source, &faults);
  std::optional<common::Addr> address;
  for (const auto& client : manager_->ServerClients(transport, m.server_id).clients) {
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
  if (transport == "wireguard") reply.erase("vpn_uri");
  return common::json::toValue(reply);
}

}  // namespace vpngateway
