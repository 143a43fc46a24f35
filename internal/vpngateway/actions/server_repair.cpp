// The journal of server creates, and the start-up repair of those that
// never reached runtime.json.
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
      common::bestEffort(mu_, [&]() REQUIRES(mu_) { createJournal_.finish(input.name); });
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

void RuntimeService::repairUnfinishedCreates(const common::Context& ctx) {
  std::vector<Error> failed;
  std::set<vpn::ServerRef> kept;
  for (const vpn::ServerRef& ref : createJournal_.unfinished()) {
    try {
      // Saved, then stopped before the entry went: the create is complete.
      if (state_.serverMap().count(ref.name) == 0) {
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
