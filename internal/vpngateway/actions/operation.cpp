// The action dispatcher: the simple-mode filter, the actor and its access,
// then one table that gives every action the daemon answers its checks, in
// one order: the route store, a revision tested first, the capability, a
// revision tested after it, the handler.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "common/error.h"
#include "common/names.h"
#include "runtimeapi/actions.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/runtime_service.h"
#include "vpngateway/zund_mode.h"

namespace vpngateway {

namespace {

using common::Error;
namespace api = runtimeapi;

// Where a capability is tested.
enum class On {
  kNoServer,
  // The mutation's server and its owner.
  kServer,
  // The same, but a server that only the manager holds is tested without a
  // server: it has no owner, so only a scope over every server reaches it.
  // An id neither knows is refused as any unknown server is.
  kRecordedServer,
};

// Which capability an action needs, and where.
struct Need {
  const char* capability = nullptr;  // null: the action tests none
  On on = On::kNoServer;
  const char* orCapability = nullptr;  // enough as well
};

Need noCapability(const RuntimeMutation&) { return {}; }
Need adminFull(const RuntimeMutation&) { return {api::kAdminFull}; }
Need policiesManage(const RuntimeMutation&) { return {api::kPoliciesManage}; }
Need policiesReadOrManage(const RuntimeMutation&) {
  return {api::kPoliciesRead, On::kNoServer, api::kPoliciesManage};
}
Need serversCreate(const RuntimeMutation&) { return {api::kServersCreate}; }
Need serversManageOnServer(const RuntimeMutation&) { return {api::kServersManage, On::kServer}; }
// A server the manager holds without a runtime record can be deleted.
Need serversManageOnRecordedServer(const RuntimeMutation&) {
  return {api::kServersManage, On::kRecordedServer};
}
// A preview with a server id previews a change of that server.
Need createOrManageOnServer(const RuntimeMutation& m) {
  return m.server_id.empty() ? Need{api::kServersCreate} : Need{api::kServersManage, On::kServer};
}
Need clientsManageOnServer(const RuntimeMutation&) { return {api::kClientsManage, On::kServer}; }
Need clientsExportOnServer(const RuntimeMutation&) { return {api::kClientsExport, On::kServer}; }
Need uplinksManage(const RuntimeMutation&) { return {api::kUplinksManage}; }

// The revision an action carries, and whether it is tested before the
// capability or after it.
enum class Revision { kNone, kState, kRoutes };
struct RevisionRule {
  Revision of = Revision::kNone;
  bool beforeCapability = false;
};
constexpr RevisionRule kNoRevision{};
// Every action that changes runtime.json, and every name no action has: a
// stale request learns so before it learns what it may not do.
constexpr RevisionRule kStateRevisionFirst{Revision::kState, true};
// The route store's own revision, once the capability held.
constexpr RevisionRule kRoutesRevision{Revision::kRoutes, false};

// How an entry's name meets the action.
enum class Match { kExact, kPrefix };

// The class whose member answers an action.
template <class Member> struct ClassOf;
template <class Family, class Result, class... Args> struct ClassOf<Result (Family::*)(Args...)> {
  using Type = Family;
};

}  // namespace

template <class Family> Family& RuntimeService::family() {
  if constexpr (std::is_same_v<Family, RuntimeService>) {
    return *this;
  } else {
    return std::get<Family>(actions_);
  }
}

// The dispatcher holds mu alone; the analysis cannot see that a family's
// core is this service.
template <auto Member>
common::json::Value RuntimeService::handle(RuntimeService& service, const common::Context& ctx,
                                           const RuntimeEnvelope& envelope) {
  using Family = typename ClassOf<decltype(Member)>::Type;
  return (service.family<Family>().*Member)(ctx, envelope);
}

struct RuntimeService::ActionEntry {
  std::string_view name;
  Match match;
  Need (*need)(const RuntimeMutation&);
  RevisionRule revision;
  // The route store must be open; tested before anything else.
  bool routes;
  // Null for the status view, which runs under the shared lock.
  Action handler;
};

const RuntimeService::ActionEntry& RuntimeService::findAction(std::string_view name) {
  constexpr bool kRoutes = true;
  constexpr bool kNoRoutes = false;
  constexpr Match kExact = Match::kExact;
  constexpr Match kPrefix = Match::kPrefix;
  static const ActionEntry kActions[] = {
      // The view tests its capabilities per server, inside.
      {api::kActionStatus, kExact, noCapability, kNoRevision, kNoRoutes, nullptr},
      {api::kActionReconcile, kExact, policiesManage, kNoRevision, kNoRoutes,
       handle<&RuntimeService::reconcileAction>},
      {api::kActionPolicyCheck, kExact, policiesManage, kNoRevision, kNoRoutes,
       handle<&RuntimeService::policyCheck>},

      {api::kActionRouteStatus, kExact, policiesReadOrManage, kNoRevision, kRoutes,
       handle<&RouteActions::status>},
      {api::kActionRouteSave, kExact, policiesManage, kRoutesRevision, kRoutes, handle<&RouteActions::save>},
      {api::kActionRouteDelete, kExact, policiesManage, kRoutesRevision, kRoutes,
       handle<&RouteActions::remove>},
      {api::kActionRouteConfirm, kExact, policiesManage, kRoutesRevision, kRoutes,
       handle<&RouteActions::confirm>},
      {api::kActionRouteRollback, kExact, policiesManage, kRoutesRevision, kRoutes,
       handle<&RouteActions::rollback>},

      {api::kActionUpdateStatus, kExact, adminFull, kNoRevision, kNoRoutes,
       handle<&JobActions::updateStatus>},
      {api::kActionUpdateCheck, kExact, adminFull, kNoRevision, kNoRoutes, handle<&JobActions::updateCheck>},
      {api::kActionUpdateInstall, kExact, adminFull, kNoRevision, kNoRoutes,
       handle<&JobActions::updateInstall>},

      {api::kActionBackupCreate, kExact, adminFull, kNoRevision, kNoRoutes,
       handle<&JobActions::backupCreate>},
      {api::kActionBackupStatus, kExact, adminFull, kNoRevision, kNoRoutes,
       handle<&JobActions::backupStatus>},
      {api::kActionBackupValidate, kExact, adminFull, kNoRevision, kNoRoutes,
       handle<&JobActions::backupValidate>},
      {api::kActionBackupRestore, kExact, adminFull, kNoRevision, kNoRoutes,
       handle<&JobActions::backupRestore>},

      {api::kActionServerPreview, kExact, createOrManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ServerActions::preview>},
      {api::kActionServerCreate, kExact, serversCreate, kStateRevisionFirst, kNoRoutes,
       handle<&ServerActions::create>},
      {api::kActionServerUpdate, kExact, serversManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ServerActions::update>},
      {api::kActionServerToggle, kExact, serversManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ServerActions::toggle>},
      {api::kActionServerRestart, kExact, serversManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ServerActions::restart>},
      {api::kActionServerDelete, kExact, serversManageOnRecordedServer, kStateRevisionFirst, kNoRoutes,
       handle<&ServerActions::remove>},
      {api::kActionClientCreate, kExact, clientsManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ClientActions::create>},
      {api::kActionClientPolicy, kExact, clientsManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ClientActions::policy>},
      {api::kActionClientDelete, kExact, clientsManageOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ClientActions::remove>},
      {api::kActionClientExport, kExact, clientsExportOnServer, kStateRevisionFirst, kNoRoutes,
       handle<&ClientActions::exportProfile>},
      {api::kActionUplinkCreate, kExact, uplinksManage, kStateRevisionFirst, kNoRoutes,
       handle<&UplinkActions::create>},
      {api::kActionUplinkUpdate, kExact, uplinksManage, kStateRevisionFirst, kNoRoutes,
       handle<&UplinkActions::update>},
      {api::kActionUplinkToggle, kExact, uplinksManage, kStateRevisionFirst, kNoRoutes,
       handle<&UplinkActions::toggle>},
      {api::kActionUplinkDelete, kExact, uplinksManage, kStateRevisionFirst, kNoRoutes,
       handle<&UplinkActions::remove>},

      // Each family answers the names of its own it does not know, after its
      // own checks.
      {api::kRouteFamily, kPrefix, policiesManage, kRoutesRevision, kRoutes, handle<&RouteActions::unknown>},
      {api::kUpdateFamily, kPrefix, adminFull, kNoRevision, kNoRoutes,
       handle<&RuntimeService::invalidRequest>},
      {api::kBackupFamily, kPrefix, adminFull, kNoRevision, kNoRoutes,
       handle<&RuntimeService::invalidRequest>},
      // Any other name: stale first, then no such action.
      {"", kPrefix, noCapability, kStateRevisionFirst, kNoRoutes, handle<&RuntimeService::invalidRequest>},
  };
  for (const auto& entry : kActions) {
    if (entry.match == Match::kExact ? name == entry.name : name.starts_with(entry.name)) return entry;
  }
  // The last entry matches every name.
  return kActions[std::size(kActions) - 1];
}

bool RuntimeService::permitted(const std::string& capability, const std::string& serverId,
                               const RuntimeEnvelope& envelope) const {
  std::string owner;
  if (!serverId.empty()) {
    auto it = state_.serverMap().find(serverId);
    if (it == state_.serverMap().end()) return false;
    owner = it->second.owner;
  }
  return envelope.access.Allows(envelope.actor, capability, serverId, owner);
}

bool RuntimeService::onlyManagerHolds(const std::string& serverId) {
  if (serverId.empty() || state_.serverMap().count(serverId) != 0) return false;
  const std::vector<vpn::ServerRef> remains = manager_->ServerRemains();
  return std::any_of(remains.begin(), remains.end(),
                     [&](const vpn::ServerRef& held) { return held.name == serverId; });
}

common::json::Value RuntimeService::operation(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  OperationReply reply = answer(ctx, envelope);
  if (const auto* status = std::get_if<RuntimeView>(&reply)) return common::json::toValue(*status);
  return std::get<common::json::Value>(std::move(reply));
}

// The filtered envelope whose actor and access passed.
RuntimeEnvelope RuntimeService::admitted(const RuntimeEnvelope& received) const {
  RuntimeEnvelope envelope = received;
  if (simpleMode_) envelope.mutation = zundMutation(received.mutation);
  if (!common::matchesIdPattern(envelope.actor) || !validAccess(envelope.access)) throw Error(kForbidden);
  return envelope;
}

bool RuntimeService::readsOnly(const RuntimeEnvelope& envelope) {
  return findAction(envelope.mutation.action).handler == nullptr;
}

RuntimeService::OperationReply RuntimeService::answer(const common::Context& ctx,
                                                      const RuntimeEnvelope& received) {
  if (readsOnly(received)) return status_.status(*this, ctx, received);
  const RuntimeEnvelope envelope = admitted(received);
  const RuntimeMutation& m = envelope.mutation;
  const ActionEntry& entry = findAction(m.action);

  if (entry.routes && !routes_) throw Error(kRuntimeUnavailable);
  auto testRevision = [&](bool beforeCapability) ZUND_REQUIRES(mu_) {
    if (entry.revision.beforeCapability != beforeCapability) return;
    if (entry.revision.of == Revision::kState && m.revision != state_.revision) throw Error(kStaleRevision);
    if (entry.revision.of == Revision::kRoutes && m.revision != routes_->state().revision)
      throw Error(kStaleRevision);
  };
  testRevision(true);
  const Need need = entry.need(m);
  if (need.capability != nullptr) {
    const bool onServer =
        need.on == On::kServer || (need.on == On::kRecordedServer && !onlyManagerHolds(m.server_id));
    const std::string serverId = onServer ? m.server_id : "";
    if (!permitted(need.capability, serverId, envelope) &&
        (need.orCapability == nullptr || !permitted(need.orCapability, serverId, envelope)))
      throw Error(kForbidden);
  }
  testRevision(false);
  return entry.handler(*this, ctx, envelope);
}

// ---- the handlers of the passes and of names no action has ----

common::json::Value RuntimeService::reconcileAction(const common::Context& ctx, const RuntimeEnvelope&) {
  journals_.finishLeftJobs(*this, ctx);
  reconcile(ctx);
  return okReply();
}

common::json::Value RuntimeService::policyCheck(const common::Context&, const RuntimeEnvelope& envelope) {
  if (!envelope.mutation.policy) throw Error(kInvalidRequest);
  planner_.checkPolicyChange(*this, *envelope.mutation.policy);
  return okReply();
}

common::json::Value RuntimeService::invalidRequest(const common::Context&, const RuntimeEnvelope&) {
  throw Error(kInvalidRequest);
}

// ---- the route actions, over the static routes ----

RouteServices RouteActions::services() {
  RouteServices services;
  services.reconcile = [this](const common::Context& c) ZUND_REQUIRES(core_.mu()) { core_.reconcile(c); };
  return services;
}

common::json::Value RouteActions::status(const common::Context& ctx, const RuntimeEnvelope&) {
  return viewRoutes(ctx, core_.routes());
}

common::json::Value RouteActions::save(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  return saveRoute(ctx, core_.routes(), services(), envelope.mutation.route);
}

common::json::Value RouteActions::remove(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  return deleteRoute(ctx, core_.routes(), services(), envelope.mutation.route.id);
}

common::json::Value RouteActions::confirm(const common::Context& ctx, const RuntimeEnvelope&) {
  return confirmRoutes(ctx, core_.routes());
}

common::json::Value RouteActions::rollback(const common::Context& ctx, const RuntimeEnvelope&) {
  return rollbackRoutes(ctx, core_.routes(), services());
}

common::json::Value RouteActions::unknown(const common::Context&, const RuntimeEnvelope&) {
  return unknownRouteAction(core_.routes());
}

}  // namespace vpngateway
