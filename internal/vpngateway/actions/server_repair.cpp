// The journal of server creates, and the start-up repair of those that
// never reached runtime.json; the same for the updates and client jobs a
// kill cut off.
// Only a server whose create left its journal entry is taken away: a server
// that merely lacks a record (runtime.json lost, or an older copy put back)
// keeps every file and stays denied until an administrator decides.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/undo.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

using common::Error;

namespace {

bool holdsServerNamed(RuntimeManager& manager, const std::string& name) {
  for (const vpn::ServerRef& held : manager.ServerRemains()) {
    if (held.name == name) return true;
  }
  return false;
}

bool listsClient(RuntimeManager& manager, const vpn::ServerRef& server, const std::string& client) {
  for (const auto& listed : manager.ServerClients(server.transport, server.name).clients) {
    if (listed.name == client) return true;
  }
  return false;
}

// Removes the entry, logging rather than failing: the job is complete.
void finishJob(const CreateJournal& journal, const JournalRef& job) {
  try {
    journal.finish(job.server.name, job.client);
  } catch (const std::exception& e) {
    common::logLine("journal entry of server=" + job.server.name + " not cleared: " + e.what());
  }
}

}  // namespace

void RuntimeService::beginServerCreate(const common::Context& ctx, const vpn::ServerInput& input) {
  // The entry must never mark a server that is not this create's: the
  // manager holding anything of the name already is its own refusal.
  if (holdsServerNamed(*manager_, input.name)) throw Error(kVpnServerExists);
  createJournal_.begin({input.transport, input.name});
  try {
    manager_->CreateServer(ctx, input);
  } catch (const std::exception&) {
    // What the manager's own undo left of the name is this create's.
    if (!holdsServerNamed(*manager_, input.name)) {
      common::bestEffort(mu_, [&]() ZUND_REQUIRES(mu_) { createJournal_.finish(input.name); });
    }
    throw;
  }
}

void RuntimeService::finishServerCreate(const std::string& name) {
  // Left behind, the entry only costs the next start a look: the server is recorded.
  try {
    createJournal_.finish(name);
  } catch (const std::exception& e) {
    common::logLine("create journal entry of server=" + name + " not cleared: " + e.what());
  }
}

const CreateJournal& RuntimeService::journalOf(Journal kind) const {
  switch (kind) {
    case Journal::kServerUpdate:
      return updateJournal_;
    case Journal::kServerToggle:
      return toggleJournal_;
    case Journal::kClientCreate:
      return clientCreateJournal_;
    case Journal::kClientDelete:
      break;
  }
  return clientDeleteJournal_;
}

common::json::Value RuntimeService::journaled(Journal kind, const vpn::ServerRef& server,
                                              const std::string& client,
                                              const std::function<common::json::Value()>& job,
                                              const bool* undoUnsure) {
  const CreateJournal& journal = journalOf(kind);
  journal.begin(server, client);
  common::json::Value reply;
  try {
    reply = job();
  } catch (const std::exception& e) {
    // Neither state after a failed undo: the next pass puts the manager in
    // line again. The undos of a client create and of a toggle are best
    // effort, so their entries always wait for that pass.
    const bool undoFailed = Error::from(e).text() == kPolicyRollbackFailed;
    const bool bestEffortUndo = &journal == &clientCreateJournal_ || &journal == &toggleJournal_ ||
                                (undoUnsure != nullptr && *undoUnsure);
    if (!undoFailed && !bestEffortUndo) finishJob(journal, {server, client});
    throw;
  }
  finishJob(journal, {server, client});
  return reply;
}

void RuntimeService::finishLeftJobs(const common::Context& ctx) {
  try {
    repairUnfinishedJobs(ctx);
    return;
  } catch (const std::exception& e) {
    common::logLine(std::string("repair of unfinished jobs incomplete: ") + e.what());
  }
  // What the job left may be what keeps its repair from working (a server
  // whose interface went with its unit): a pass mends that, then the
  // repair is tried once more.
  try {
    reconcile(ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("pass before a second repair failed: ") + e.what());
  }
  try {
    repairUnfinishedJobs(ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("repair of unfinished jobs incomplete after a pass: ") + e.what());
  }
}

void RuntimeService::repairUnfinishedJobs(const common::Context& ctx) {
  std::vector<Error> failed;
  bool changed = false;
  const auto repair = [&](const CreateJournal& journal, const JournalRef& job,
                          const auto& step) ZUND_REQUIRES(mu_) {
    try {
      auto stored = state_.serverMap().find(job.server.name);
      if (stored != state_.serverMap().end()) step(stored->second);
      finishJob(journal, job);
    } catch (const std::exception& e) {
      common::logLine("runtime state repair failed: server=" + job.server.name + ": " + e.what());
      failed.push_back(Error(job.server.name + ": " + Error::from(e).text()));
    }
  };
  // runtime.json holds an update or a toggle only once it succeeded: the
  // manager follows what it holds, as the failed job's undo would.
  const auto followRecorded = [&](const JournalRef& job, const RuntimeServer& server,
                                  const char* after) ZUND_REQUIRES(mu_) {
    const std::string& name = job.server.name;
    manager_->UpdateServer(ctx, server.input.transport, name, server.input);
    manager_->SetServerAutostart(ctx, server.input.transport, name, server.autostart);
    manager_->SetServerRunning(ctx, server.input.transport, name, server.enabled);
    common::logLine("runtime state repaired: server=" + name + " follows runtime.json after " + after);
  };
  for (const JournalRef& job : updateJournal_.unfinishedJobs()) {
    repair(updateJournal_, job,
           [&](const RuntimeServer& server) ZUND_REQUIRES(mu_) { followRecorded(job, server, "an update"); });
  }
  for (const JournalRef& job : toggleJournal_.unfinishedJobs()) {
    repair(toggleJournal_, job,
           [&](const RuntimeServer& server) ZUND_REQUIRES(mu_) { followRecorded(job, server, "a toggle"); });
  }
  for (const JournalRef& job : clientCreateJournal_.unfinishedJobs()) {
    repair(clientCreateJournal_, job, [&](const RuntimeServer& server) ZUND_REQUIRES(mu_) {
      if (server.clients.count(job.client) != 0 || !listsClient(*manager_, job.server, job.client)) return;
      manager_->RevokeServerClient(ctx, server.input.transport, job.server.name, job.client);
      common::logLine("runtime state repaired: server=" + job.server.name + " client=" + job.client +
                      " was never recorded and is revoked");
    });
  }
  for (const JournalRef& job : clientDeleteJournal_.unfinishedJobs()) {
    repair(clientDeleteJournal_, job, [&](RuntimeServer& server) ZUND_REQUIRES(mu_) {
      // Still recorded, the delete never took effect: the client is listed
      // again with the keys it kept.
      if (server.clients.count(job.client) != 0 &&
          manager_->ReinstateServerClient(ctx, server.input.transport, job.server.name, job.client)) {
        common::logLine("runtime state repaired: server=" + job.server.name + " client=" + job.client +
                        " was not deleted and is kept");
        return;
      }
      if (listsClient(*manager_, job.server, job.client)) {
        manager_->RevokeServerClient(ctx, server.input.transport, job.server.name, job.client);
      } else {
        manager_->RemoveRevokedClientFiles(server.input.transport, job.server.name, job.client);
      }
      if (server.clients.erase(job.client) != 0) changed = true;
      common::logLine("runtime state repaired: server=" + job.server.name + " client=" + job.client +
                      " is deleted");
    });
  }
  if (changed) save();
  if (failed.size() == 1) throw failed.front();
  if (!failed.empty()) throw Error::join(failed);
}

void RuntimeService::repairUnfinishedCreates(const common::Context& ctx) {
  std::vector<Error> failed;
  std::set<vpn::ServerRef> kept;
  for (const vpn::ServerRef& ref : createJournal_.unfinished()) {
    try {
      // Saved, then stopped before the entry went: the create is complete.
      if (state_.serverMap().count(ref.name) == 0) {
        // An undo whose rule did not go left the entry for it.
        serverRoutes_.removeServerByName(ctx, ref.name);
        manager_->RemoveServerRemains(ctx, ref);
        if (std::filesystem::exists(unitDropInDir(ref.name, ref.transport))) {
          removeServerUnitGuard(ref.name, ref.transport);
          runtimeCommand(ctx, "systemctl", {"daemon-reload"});
        }
        common::logLine("runtime state repaired: server=" + ref.name + " transport=" + ref.transport +
                        " was never recorded and is removed");
      }
      createJournal_.finish(ref.name);
    } catch (const std::exception& e) {
      common::logLine("runtime state repair failed: server=" + ref.name + ": " + e.what());
      failed.push_back(Error(ref.name + ": " + Error::from(e).text()));
      kept.insert(ref);
    }
  }
  for (const vpn::ServerRef& held : manager_->ServerRemains()) {
    if (state_.serverMap().count(held.name) != 0 || kept.count(held) != 0) continue;
    common::logLine("runtime state: server=" + held.name + " transport=" + held.transport +
                    " is not in runtime.json and no create of it was unfinished: it is kept and its "
                    "clients are denied until it is deleted or a backup is restored");
  }
  if (failed.size() == 1) throw failed.front();
  if (!failed.empty()) throw Error::join(failed);
}

}  // namespace vpngateway
