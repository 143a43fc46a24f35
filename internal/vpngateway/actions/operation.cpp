// The action dispatcher: the simple-mode filter, the actor and its access,
// the action families, "status", "reconcile" and "policy-check", the revision, and then each
// action's capability test ahead of its handler, in exactly that order.
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/names.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/runtime_service.h"
#include "vpngateway/zund_mode.h"

namespace vpngateway {

namespace {

using common::Error;

// Which capability an action needs, and whether on the mutation's server.
struct Need {
  const char* capability;
  bool onServer;
  // A server id that names no stored server is tested without a server:
  // what only the manager holds has no owner, so only a scope over every
  // server reaches it.
  bool unrecordedAsNone = false;
};

struct ActionEntry {
  std::string_view name;
  Need (*need)(const RuntimeMutation&);
  RuntimeService::Action handler;
};

Need serversCreate(const RuntimeMutation&) { return {runtimeapi::kServersCreate, false}; }
Need serversManage(const RuntimeMutation&) { return {runtimeapi::kServersManage, true}; }
// A server the manager holds without a runtime record can be deleted.
Need serverDeleteNeed(const RuntimeMutation&) { return {runtimeapi::kServersManage, true, true}; }
// A preview with a server id previews a change of that server.
Need previewNeed(const RuntimeMutation& m) {
  return m.server_id.empty() ? Need{runtimeapi::kServersCreate, false} : Need{runtimeapi::kServersManage, true};
}
Need clientsManage(const RuntimeMutation&) { return {runtimeapi::kClientsManage, true}; }
Need clientsExport(const RuntimeMutation&) { return {runtimeapi::kClientsExport, true}; }
Need uplinksManage(const RuntimeMutation&) { return {runtimeapi::kUplinksManage, false}; }

const ActionEntry kActions[] = {
    {"server-preview", previewNeed, &RuntimeService::serverPreview},
    {"server-create", serversCreate, &RuntimeService::serverCreate},
    {"server-update", serversManage, &RuntimeService::serverUpdate},
    {"server-toggle", serversManage, &RuntimeService::serverToggle},
    {"server-restart", serversManage, &RuntimeService::serverRestart},
    {"server-delete", serverDeleteNeed, &RuntimeService::serverDelete},
    {"client-create", clientsManage, &RuntimeService::clientCreate},
    {"client-policy", clientsManage, &RuntimeService::clientPolicy},
    {"client-delete", clientsManage, &RuntimeService::clientDelete},
    {"client-export", clientsExport, &RuntimeService::clientExport},
    {"uplink-create", uplinksManage, &RuntimeService::uplinkCreate},
    {"uplink-update", uplinksManage, &RuntimeService::uplinkUpdate},
    {"uplink-toggle", uplinksManage, &RuntimeService::uplinkToggle},
    {"uplink-delete", uplinksManage, &RuntimeService::uplinkDelete},
};

const ActionEntry* findAction(std::string_view name) {
  for (const auto& entry : kActions) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

bool RuntimeService::permitted(const std::string& capability, const std::string& serverId,
                               const RuntimeEnvelope& envelope) const {
  std::string owner;
  if (!serverId.empty()) {
    auto it = state.serverMap().find(serverId);
    if (it == state.serverMap().end()) return false;
    owner = it->second.owner;
  }
  return envelope.access.Allows(envelope.actor, capability, serverId, owner);
}

common::json::Value RuntimeService::routeAction(const common::Context& ctx,
                                                const RuntimeEnvelope& envelope) {
  RouteServices services;
  services.permitted = [this, &envelope](const std::string& capability) {
    return permitted(capability, "", envelope);
  };
  services.reconcile = [this](const common::Context& c) { reconcile(c); };
  const RuntimeMutation& m = envelope.mutation;
  return routeOperation(ctx, routes.get(), services, RouteRequest{m.action, m.revision, m.route});
}

common::json::Value RuntimeService::operation(const common::Context& ctx,
                                              const RuntimeEnvelope& envelope) {
  OperationReply reply = answer(ctx, envelope);
  if (const auto* status = std::get_if<RuntimeView>(&reply)) return common::json::toValue(*status);
  return std::get<common::json::Value>(std::move(reply));
}

// The filtered envelope whose actor and access passed.
RuntimeEnvelope RuntimeService::admitted(const RuntimeEnvelope& received) const {
  RuntimeEnvelope envelope = received;
  if (simpleMode) envelope.mutation = zundMutation(received.mutation);
  if (!common::matchesIdPattern(envelope.actor) || !validAccess(envelope.access))
    throw Error(kForbidden);
  return envelope;
}

bool RuntimeService::readsOnly(const RuntimeEnvelope& envelope) {
  return envelope.mutation.action == "status";
}

RuntimeView RuntimeService::status(const common::Context& ctx, const RuntimeEnvelope& received) const {
  return view(ctx, admitted(received));
}

RuntimeService::OperationReply RuntimeService::answer(const common::Context& ctx,
                                                      const RuntimeEnvelope& received) {
  if (readsOnly(received)) return status(ctx, received);
  const RuntimeEnvelope envelope = admitted(received);

  const RuntimeMutation& m = envelope.mutation;
  // These families test their own capabilities and revisions.
  if (m.action.starts_with("route-")) return routeAction(ctx, envelope);
  if (m.action.starts_with("update-")) return updateOperation(ctx, envelope);
  if (m.action.starts_with("backup-")) return backupOperation(ctx, envelope);

  if (m.action == "reconcile") {
    if (!permitted(runtimeapi::kPoliciesManage, "", envelope)) throw Error(kForbidden);
    reconcile(ctx);
    return okReply();
  }
  if (m.action == "policy-check") {
    if (!permitted(runtimeapi::kPoliciesManage, "", envelope)) throw Error(kForbidden);
    if (!m.policy) throw Error(kInvalidRequest);
    checkPolicyChange(*m.policy);
    return okReply();
  }

  // Before any capability test, and for names that match no action too.
  if (m.revision != state.revision) throw Error(kStaleRevision);

  const ActionEntry* entry = findAction(m.action);
  if (entry == nullptr) throw Error(kInvalidRequest);
  const Need need = entry->need(m);
  const bool onServer =
      need.onServer && !(need.unrecordedAsNone && state.serverMap().count(m.server_id) == 0);
  if (!permitted(need.capability, onServer ? m.server_id : "", envelope)) throw Error(kForbidden);
  return (this->*entry->handler)(ctx, envelope);
}

}  // namespace vpngateway
