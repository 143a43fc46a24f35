// Server creation and update. Both write the record last; creation removes
// what it wrote on failure, and an update puts back the old profiles,
// configuration, firewall and running server.
#include <sys/stat.h>
#include <unistd.h>
#include "vpn/codes.h"

#include <cerrno>
#include <filesystem>

#include "common/error.h"
#include "common/timefmt.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/server/pki.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/server_profiles.h"
#include "vpn/server/vpn_servers.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// VPN_SERVER_EXISTS when anything, a dangling link included, has the name.
void requireAbsent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) fail(kServerExists);
  // Only ENOENT shows that the name is free. With another errno, such as EACCES, the path may
  // exist unseen, so creation stops here.
  if (errno != ENOENT) common::throwSystem("lstat", path);
}

}  // namespace

void VPNServers::writeServerRecord(const ServerRecord& rec) const {
  try {
    statefile::Write(serverRecordPath(rec.input.transport, rec.input.name), rec);
  } catch (const std::exception&) {
    fail(kStateWriteFailed);
  }
}

// Runs after CreateServer has made the secrets directory. The kind's hook gets rec by non-const
// reference, so what it fills in reaches the provider configuration and the record, both written
// afterwards.
void VPNServers::createServerSecrets(ServerRecord& rec, common::SysTime created) const {
  const std::string& transport = rec.input.transport;
  const ServerKind& kind = serverKindOf(rec);
  if (kind.createSecrets != nullptr) kind.createSecrets(*this, rec, created);

  writeSecret(serverClientsPath(transport, rec.input.name), "[]", kStateWriteFailed);
  if (kind.family == ServerFamily::kOpenVPN) {
    writeSecret(serverRevocationsPath(transport, rec.input.name), "[]", kStateWriteFailed);
  }
}

MutationResult VPNServers::CreateServer(const ManagerGuard&, const common::Context& ctx,
                                        const ServerInput& input) {
  const vpn::ServerPreview preview = normalizeServerInput(input);

  ServerRecord rec;
  rec.schema = 1;
  rec.input = static_cast<const ServerInput&>(preview);
  const std::string& transport = rec.input.transport;
  const std::string& name = rec.input.name;

  const std::string recordPath = serverRecordPath(transport, name);
  // Checked before cleanup exists: its undo step deletes these very paths, so an existing server's
  // files must be found here and not later.
  requireAbsent(recordPath);
  const std::string providerPath = serverProviderPath(rec);
  if (!providerPath.empty()) requireAbsent(providerPath);
  validateServerConflicts(nullptr, preview);
  serverPortAvailable(ctx, nullptr, preview);

  const common::SysTime created = settings_.now();
  // A server is created switched off; the disable call and the runtime check below hold systemd to
  // the same state.
  rec.enabled = false;
  rec.autostart = false;
  rec.created_at = rec.updated_at = common::formatRFC3339Nano(created);

  // The parent must exist and the directory must be new: a leftover one is
  // not ours to take over.
  const std::string secrets = serverSecretPath(transport, name);
  if (::mkdir(secrets.c_str(), 0700) != 0) fail(kStateWriteFailed);
  // Removes the half-created server; removal failures are ignored.
  common::UndoStack cleanup;
  // Pushed only after mkdir succeeded, so the undo step cannot remove a directory that was there
  // before. It captures locals declared above the stack, which therefore outlive it.
  cleanup.push([&] {
    std::error_code ignored;
    std::filesystem::remove_all(secrets, ignored);
    ::unlink(recordPath.c_str());
    if (!providerPath.empty()) ::unlink(providerPath.c_str());
  });

  createServerSecrets(rec, created);
  writeServerProvider(rec);

  // The command's result is dropped because serverRuntime decides: a unit that is neither active
  // nor enabled at boot passes, even when systemctl reported an error.
  settings_.runner->Run(ctx, "systemctl", {"disable", "--now", serverUnit(rec)});
  auto [active, enabledAtBoot] = serverRuntime(ctx, rec);
  if (active || enabledAtBoot) fail(kDisableFailed);

  writeServerRecord(rec);
  cleanup.commit();
  return {"created", name, transport, false, false};
}

// Follows the order of the update itself, with the restart last so that the unit starts on the
// restored files. The stored record is not rewritten, because UpdateServer replaces it only as the
// final step under this rollback.
void VPNServers::rollbackServerUpdate(const common::Context& ctx, const ServerUpdateUndo& undo) {
  if (undo.replanned) writePeerClientState(undo.clients, undo.storedProfiles, undo.stored);
  writeServerProvider(undo.stored);
  applyServerFirewall(ctx, &undo.stored);
  if (undo.stored.enabled) {
    settings_.runner->Run(ctx, "systemctl", {"restart", serverUnit(undo.stored)}).check();
  }
}

MutationResult VPNServers::UpdateServer(const ManagerGuard&, const common::Context& ctx,
                                        const std::string& transportIn, const std::string& nameIn,
                                        const ServerInput& input) {
  const ServerRecord stored = loadServer(transportIn, nameIn);
  const vpn::ServerPreview preview = normalizeServerInput(input);
  if (preview.name != stored.input.name || preview.transport != stored.input.transport) {
    fail(kIdentityImmutable);
  }
  validateServerConflicts(&stored, preview);
  serverPortAvailable(ctx, &stored, preview);

  // Taken before the first write. The outer rollback reads undo by reference, so the profiles
  // filled in further down are part of it.
  ServerUpdateUndo undo{stored, serverClients(stored), {}, false};
  const std::string& transport = stored.input.transport;
  const bool readdresses = serverKindOf(stored).syncsLive;
  const bool networkChanged = preview.server_address != stored.input.server_address ||
                              preview.client_network != stored.input.client_network;
  if (!undo.clients.empty() && networkChanged && !readdresses) {
    fail(kServerClientNetworkConflict);
  }

  ServerRecord next = stored;
  next.input = static_cast<const ServerInput&>(preview);
  next.updated_at = common::formatRFC3339Nano(settings_.now());

  if (readdresses && !undo.clients.empty()) {
    PeerClientPlan plan = planPeerClientProfiles(undo.clients, networkChanged, stored, next);
    // Covers the client state alone while it is being rewritten; the wider rollback does not exist
    // yet at this point.
    common::UndoStack profilesBack(kRollbackFailed);
    profilesBack.push([&] { writePeerClientState(undo.clients, plan.storedProfiles, stored); });
    profilesBack.run([&] { writePeerClientState(plan.clients, plan.newProfiles, next); });
    profilesBack.commit();
    // Moved only after the commit, since the undo step of profilesBack reads plan.storedProfiles
    // by reference until then.
    undo.storedProfiles = std::move(plan.storedProfiles);
    undo.replanned = true;
  }

  common::UndoStack rollback(kRollbackFailed);
  rollback.push([&](const common::Context& undoCtx) { rollbackServerUpdate(undoCtx, undo); });
  rollback.run([&] {
    writeServerProvider(next);
    // The disk still holds the old record, so next is handed over as the pending one to get the
    // new rules rendered.
    applyServerFirewall(ctx, &next);
    if (stored.enabled) {
      if (!settings_.runner->Run(ctx, "systemctl", {"restart", serverUnit(next)}).ok()) {
        fail(kServerLifecycleFailed);
      }
      auto [active, enabledAtBoot] = serverRuntime(ctx, next);
      // A successful restart is not enough: the unit must be running and its start at boot must
      // match next, or the update is rolled back.
      if (!active || enabledAtBoot != next.effectiveAutostart()) fail(kServerLifecycleFailed);
    }
    writeServerRecord(next);
  });
  rollback.commit();

  // Pending exports were rendered from the old settings.
  if (undo.replanned) dropServerExports(next);
  return {"updated", next.input.name, transport, next.enabled, next.effectiveAutostart()};
}

}  // namespace vpn
