// The server actions: the manager changes the server, the runtime state
// records what the gateway adds, and a failed closing reconcile of an
// update or toggle puts both back.
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/undo.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/action_families.h"
#include "vpngateway/service/job_journals.h"
#include "vpngateway/service/unit_drop_ins.h"

namespace vpngateway {

namespace {

using common::Error;

// The record a preview, create or update acts on: the request with the
// fields the gateway owns replaced.
RuntimeServer candidateOf(const RuntimeEnvelope& envelope) {
  RuntimeServer candidate = envelope.mutation.server;
  candidate.owner = envelope.actor;
  candidate.enabled = false;
  candidate.clients.clear();
  candidate.input.internet_access = false;
  candidate.input.client_isolation = true;
  return candidate;
}

// Undo steps outlive the request: no deadline, no cancellation.
common::Context undoContext() { return common::Context::background(); }

// The manager's half of an undo; when it fails, the server is in neither
// state and the table in force may be the one the failed change opened:
// `guard` shuts its clients out until a pass has put the manager in line
// with runtime.json again, then the error goes on. Both steps need mu.
template <class Undo, class Guard>
void guardOnFailedUndo([[maybe_unused]] common::SharedMutex& mu, Undo&& undo, Guard&& guard)
    ZUND_REQUIRES(mu) ZUND_NO_THREAD_SAFETY_ANALYSIS {
  try {
    undo();
  } catch (const std::exception&) {
    guard();
    throw;
  }
}

}  // namespace

std::optional<RuntimeServer> ActionCore::findServer(const std::string& id) const {
  auto it = readState().serverMap().find(id);
  if (it == readState().serverMap().end()) return std::nullopt;
  return it->second;
}

RuntimeServer ServerActions::serverCandidate(const RuntimeEnvelope& envelope, bool change) const {
  if (change) {
    const std::string& id = envelope.mutation.server_id;
    const vpn::ServerInput& requested = envelope.mutation.server.input;
    if (requested.name != id ||
        requested.transport != core_.findServer(id).value_or(RuntimeServer{}).input.transport) {
      throw Error(kVpnIdentityImmutable);
    }
  }
  return candidateOf(envelope);
}

common::json::Value ServerActions::preview(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const bool change = !envelope.mutation.server_id.empty();
  return common::json::toValue(core_.validateServer(ctx, serverCandidate(envelope, change)));
}

common::json::Value ServerActions::create(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  RuntimeServer candidate = serverCandidate(envelope, false);
  // The port the manager writes into the configuration (0 means its default).
  candidate.input.listen_port = core_.validateServer(ctx, candidate).listen_port;
  const std::string name = candidate.input.name;
  const std::string transport = candidate.input.transport;
  if (core_.state().serverMap().count(name) != 0) throw Error(kVpnServerExists);

  core_.journals().beginServerCreate(core_, ctx, candidate.input);
  // Until its first pass has succeeded, any failure takes the whole server
  // away again, under its own time: a half-made server would keep its
  // name, port and pool with settings nobody asked for, and a create
  // answered failed must leave nothing. Its journal entry goes only with
  // it, so the next start finishes an undo that failed.
  bool saved = false;
  common::UndoStack undo;
  undo.push([&]() ZUND_REQUIRES(core_.mu()) {
    // The pass that failed may have left the server's clients open or not:
    // denied until the next one.
    if (saved) {
      common::bestEffort(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) { core_.save(); });
      core_.guardAfterFailure(ctx);
    }
  });
  undo.push([&]() ZUND_REQUIRES(core_.mu()) {
    core_.state().serverMap().erase(name);
    // Its first pass may have routed its clients already; a rule left
    // keeps the entry for the next start.
    const bool unrouted = !saved || common::succeeds(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) {
      core_.serverRoutes().removeServerByName(undoContext(), name);
    });
    core_.manager().RemoveServerRemains(undoContext(), vpn::ServerRef{transport, name});
    if (unrouted) core_.journals().finishServerCreate(name);
  });
  core_.state().serverMap()[name] = candidate;
  core_.unitDropIns().serverUnitGuard(name, transport);
  undo.push([&] { core_.unitDropIns().removeServerUnitGuard(name, transport); });
  core_.runtimeCommand(ctx, "systemctl", {"daemon-reload"});
  if (candidate.autostart) {
    candidate.enabled = core_.manager().SetServerAutostart(ctx, transport, name, true).active;
    core_.state().serverMap()[name] = candidate;
  }
  core_.save();
  saved = true;
  core_.reconcile(ctx);
  undo.commit();
  core_.journals().finishServerCreate(name);
  return okReply();
}

common::json::Value ServerActions::update(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  RuntimeServer candidate = serverCandidate(envelope, true);
  candidate.input.listen_port = core_.validateServer(ctx, candidate).listen_port;
  const std::string name = candidate.input.name;
  const RuntimeServer old = core_.findServer(name).value_or(RuntimeServer{});
  const std::string& transport = old.input.transport;
  candidate.owner = old.owner;
  candidate.clients = old.clients;
  candidate.enabled = old.enabled;

  // Cut off half-way, the update is put right at the next start.
  return core_.journals().journaled(
      Journal::kServerUpdate, {transport, name}, "",
      [&]() ZUND_REQUIRES(core_.mu()) { return updateServer(ctx, old, std::move(candidate)); });
}

common::json::Value ServerActions::updateServer(const common::Context& ctx, const RuntimeServer& old,
                                                RuntimeServer candidate) {
  const std::string name = candidate.input.name;
  const std::string& transport = old.input.transport;
  // No client traffic passes while a running server changes.
  if (old.enabled) core_.guardLocked(ctx);

  // Field by field: the encoded forms would take an absent list for an empty one.
  const bool inputChanged = old.input != candidate.input;
  common::UndoStack undo;  // best effort, up to the policy pass
  if (inputChanged) {
    // A change that failed half-way is put right by a policy pass.
    common::UndoStack mend;
    mend.push([&]() ZUND_REQUIRES(core_.mu()) { core_.reconcile(ctx); });
    core_.manager().UpdateServer(ctx, transport, name, candidate.input);
    mend.commit();
    undo.push([&]() ZUND_REQUIRES(core_.mu()) {
      core_.manager().UpdateServer(undoContext(), transport, name, old.input);
    });
  }
  if (candidate.autostart != old.autostart) {
    candidate.enabled = core_.manager().SetServerAutostart(ctx, transport, name, candidate.autostart).active;
  }
  undo.commit();

  common::UndoStack policyUndo(kPolicyRollbackFailed);
  policyUndo.push([&]() ZUND_REQUIRES(core_.mu()) {
    core_.state().serverMap()[name] = old;
    guardOnFailedUndo(
        core_.mu(),
        [&]() ZUND_REQUIRES(core_.mu()) {
          core_.manager().SetServerAutostart(undoContext(), transport, name, old.autostart);
          if (!old.enabled) core_.manager().SetServerRunning(undoContext(), transport, name, false);
          if (inputChanged) core_.manager().UpdateServer(undoContext(), transport, name, old.input);
          core_.reconcile(ctx);
        },
        [&]() ZUND_REQUIRES(core_.mu()) { core_.guardAfterFailure(ctx); });
  });
  core_.state().serverMap()[name] = candidate;
  // Not recorded is not done: the manager goes back with the state.
  policyUndo.run(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) {
    core_.reconcile(ctx);
    core_.save();
  });
  policyUndo.commit();
  return okReply();
}

common::json::Value ServerActions::toggle(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  const std::optional<RuntimeServer> old = core_.findServer(m.server_id);
  if (!old) throw Error(kVpnServerNotFound);
  if (!m.enabled && old->autostart) throw Error(kVpnServerAutostartEnabled);
  const std::string& transport = old->input.transport;

  // Cut off half-way, or left by an undo that failed (a full disk), the
  // manager follows runtime.json again at the next start or pass.
  return core_.journals().journaled(
      Journal::kServerToggle, {transport, m.server_id}, "", [&]() ZUND_REQUIRES(core_.mu()) {
        RuntimeServer next = *old;
        next.enabled = core_.manager().SetServerRunning(ctx, transport, m.server_id, m.enabled).active;
        common::UndoStack undo(kPolicyRollbackFailed);
        undo.push([&]() ZUND_REQUIRES(core_.mu()) {
          core_.state().serverMap()[m.server_id] = *old;
          guardOnFailedUndo(
              core_.mu(),
              [&]() ZUND_REQUIRES(core_.mu()) {
                core_.manager().SetServerRunning(undoContext(), transport, m.server_id, old->enabled);
              },
              [&]() ZUND_REQUIRES(core_.mu()) { core_.guardAfterFailure(ctx); });
        });
        core_.state().serverMap()[m.server_id] = next;
        // Not recorded is not done.
        undo.run(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) {
          core_.reconcile(ctx);
          core_.save();
        });
        undo.commit();
        return okReply();
      });
}

common::json::Value ServerActions::restart(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const std::string& id = envelope.mutation.server_id;
  const std::optional<RuntimeServer> stored = core_.findServer(id);
  if (!stored) throw Error(kVpnServerNotFound);
  if (!stored->autostart || !stored->enabled) throw Error(kVpnServerRestartNotAllowed);
  core_.manager().RestartServer(ctx, stored->input.transport, id);
  return okReply();
}

std::optional<vpn::ServerRef> ServerActions::brokenServer(const std::string& id,
                                                          const std::optional<RuntimeServer>& stored) {
  if (stored) {
    // Its record and client list read: an ordinary server, whatever its
    // plans, so it keeps every refusal a healthy one has.
    if (common::succeeds(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) {
          core_.manager().ServerClients(stored->input.transport, id);
        })) {
      return std::nullopt;
    }
    return vpn::ServerRef{stored->input.transport, id};
  }
  for (const vpn::ServerRef& held : core_.manager().ServerRemains()) {
    if (held.name == id) return held;
  }
  return std::nullopt;
}

common::json::Value ServerActions::remove(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const std::string& id = envelope.mutation.server_id;
  const std::optional<RuntimeServer> found = core_.findServer(id);
  // A server whose records cannot be read (or that runtime.json does not
  // name) cannot be stopped the ordinary way: it goes by its name alone,
  // whatever it was set to.
  if (const std::optional<vpn::ServerRef> broken = brokenServer(id, found)) {
    if (found) core_.serverRoutes().removeServer(ctx, id, found->input.client_network);
    core_.manager().RemoveServerRemains(ctx, *broken);
    if (found) {
      core_.state().serverMap().erase(id);
      core_.save();
    }
    core_.reconcile(ctx);
    return okReply();
  }

  const RuntimeServer stored = found.value_or(RuntimeServer{});
  if (stored.enabled || stored.autostart) throw Error(kDisableServerFirst);

  // The routing goes first; a failed delete leaves the record, and the next
  // reconcile builds the routing again.
  core_.serverRoutes().removeServer(ctx, id, stored.input.client_network);
  core_.manager().DeleteServer(ctx, stored.input.transport, id);
  core_.state().serverMap().erase(id);
  core_.save();
  core_.reconcile(ctx);
  return okReply();
}

}  // namespace vpngateway
