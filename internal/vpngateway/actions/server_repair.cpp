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
#include "vpngateway/service/job_journals.h"
#include "vpngateway/service/unit_drop_ins.h"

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

void JobJournals::beginServerCreate(ActionCore& core, const common::Context& ctx,
                                    const vpn::ServerInput& input) {
  // The entry must never mark a server that is not this create's: the
  // manager holding anything of the name already is its own refusal.
  if (holdsServerNamed(core.manager(), input.name)) throw Error(kVpnServerExists);
  createJournal_.begin({input.transport, input.name});
  try {
    core.manager().CreateServer(ctx, input);
  } catch (const std::exception&) {
    // What the manager's own undo left of the name is this create's.
    if (!holdsServerNamed(core.manager(), input.name)) {
      common::bestEffort(core.mu(), [&]() ZUND_REQUIRES(core.mu()) { createJournal_.finish(input.name); });
    }
    throw;
  }
}

void JobJournals::finishServerCreate(const std::string& name) {
  // Left behind, the entry only costs the next start a look: the server is recorded.
  try {
    createJournal_.finish(name);
  } catch (const std::exception& e) {
    common::logLine("create journal entry of server=" + name + " not cleared: " + e.what());
  }
}

const CreateJournal& JobJournals::journalOf(Journal kind) const {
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

common::json::Value JobJournals::journaled(Journal kind, const vpn::ServerRef& server,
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

void JobJournals::finishLeftJobs(ActionCore& core, const common::Context& ctx) {
  try {
    repairUnfinishedJobs(core, ctx);
    return;
  } catch (const std::exception& e) {
    common::logLine(std::string("repair of unfinished jobs incomplete: ") + e.what());
  }
  // What the job left may be what keeps its repair from working (a server
  // whose interface went with its unit): a pass mends that, then the
  // repair is tried once more.
  try {
    core.reconcile(ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("pass before a second repair failed: ") + e.what());
  }
  try {
    repairUnfinishedJobs(core, ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("repair of unfinished jobs incomplete after a pass: ") + e.what());
  }
}

void JobJournals::repairUnfinishedJobs(ActionCore& core, const common::Context& ctx) {
  std::vector<Error> failed;
  bool changed = false;
  const auto repair = [&](const CreateJournal& journal, const JournalRef& job,
                          const auto& step) ZUND_REQUIRES(core.mu()) {
    try {
      auto stored = core.state().serverMap().find(job.server.name);
      if (stored != core.state().serverMap().end()) step(stored->second);
      finishJob(journal, job);
    } catch (const std::exception& e) {
      common::logLine("runtime state repair failed: server=" + job.server.name + ": " + e.what());
      failed.push_back(Error(job.server.name + ": " + Error::from(e).text()));
    }
  };
  // runtime.json holds an update or a toggle only once it succeeded: the
  // manager follows what it holds, as the failed job's undo would.
  const auto followRecorded = [&](const JournalRef& job, const RuntimeServer& server,
                                  const char* after) ZUND_REQUIRES(core.mu()) {
    const std::string& name = job.server.name;
    core.manager().UpdateServer(ctx, server.input.transport, name, server.input);
    core.manager().SetServerAutostart(ctx, server.input.transport, name, server.autostart);
    core.manager().SetServerRunning(ctx, server.input.transport, name, server.enabled);
    common::logLine("runtime state repaired: server=" + name + " follows runtime.json after " + after);
  };
  for (const JournalRef& job : updateJournal_.unfinishedJobs()) {
    repair(updateJournal_, job, [&](const RuntimeServer& server) ZUND_REQUIRES(core.mu()) {
      followRecorded(job, server, "an update");
    });
  }
  for (const JournalRef& job : toggleJournal_.unfinishedJobs()) {
    repair(toggleJournal_, job, [&](const RuntimeServer& server) ZUND_REQUIRES(core.mu()) {
      followRecorded(job, server, "a toggle");
    });
  }
  for (const JournalRef& job : clientCreateJournal_.unfinishedJobs()) {
    repair(clientCreateJournal_, job, [&](const RuntimeServer& server) ZUND_REQUIRES(core.mu()) {
      if (server.clients.count(job.client) != 0 || !listsClient(core.manager(), job.server, job.client))
        return;
      core.manager().RevokeServerClient(ctx, server.input.transport, job.server.name, job.client);
      common::logLine("runtime state repaired: server=" + job.server.name + " client=" + job.client +
                      " was never recorded and is revoked");
    });
  }
  for (const JournalRef& job : clientDeleteJournal_.unfinishedJobs()) {
    repair(clientDeleteJournal_, job, [&](RuntimeServer& server) ZUND_REQUIRES(core.mu()) {
      // Still recorded, the delete never took effect: the client is listed
      // again with the keys it kept.
      if (server.clients.count(job.client) != 0 &&
          core.manager().ReinstateServerClient(ctx, server.input.transport, job.server.name, job.client)) {
        common::logLine("runtime state repaired: server=" + job.server.name + " client=" + job.client +
                        " was not deleted and is kept");
        return;
      }
      if (listsClient(core.manager(), job.server, job.client)) {
        core.manager().RevokeServerClient(ctx, server.input.transport, job.server.name, job.client);
      } else {
        core.manager().RemoveRevokedClientFiles(server.input.transport, job.server.name, job.client);
      }
      if (server.clients.erase(job.client) != 0) changed = true;
      common::logLine("runtime state repaired: server=" + job.server.name + " client=" + job.client +
                      " is deleted");
    });
  }
  if (changed) core.save();
  if (failed.size() == 1) throw failed.front();
  if (!failed.empty()) throw Error::join(failed);
}

void JobJournals::repairUnfinishedCreates(ActionCore& core, const common::Context& ctx) {
  std::vector<Error> failed;
  std::set<vpn::ServerRef> kept;
  for (const vpn::ServerRef& ref : createJournal_.unfinished()) {
    try {
      // Saved, then stopped before the entry went: the create is complete.
      if (core.state().serverMap().count(ref.name) == 0) {
        // An undo whose rule did not go left the entry for it.
        core.serverRoutes().removeServerByName(ctx, ref.name);
        core.manager().RemoveServerRemains(ctx, ref);
        if (std::filesystem::exists(core.unitDropIns().unitDropInDir(ref.name, ref.transport))) {
          core.unitDropIns().removeServerUnitGuard(ref.name, ref.transport);
          core.runtimeCommand(ctx, "systemctl", {"daemon-reload"});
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
  for (const vpn::ServerRef& held : core.manager().ServerRemains()) {
    if (core.state().serverMap().count(held.name) != 0 || kept.count(held) != 0) continue;
    common::logLine("runtime state: server=" + held.name + " transport=" + held.transport +
                    " is not in runtime.json and no create of it was unfinished: it is kept and its "
                    "clients are denied until it is deleted or a backup is restored");
  }
  if (failed.size() == 1) throw failed.front();
  if (!failed.empty()) throw Error::join(failed);
}

}  // namespace vpngateway
