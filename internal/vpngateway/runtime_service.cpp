/*
 * Builds the daemon's service and drives its start-up, reload and saving. Construction loads the
 * stored state, opens the static routes, finds the web account, initialises the manager and then
 * squares the client overrides with the manager's lists. After that, Init puts the deny-all
 * firewall in place before the first reconcile, and Reload repeats the reconcile under the mutex,
 * with the guard as fallback. These steps work on one state object in memory, whose revision goes
 * up with each save.
 */
#include "vpngateway/runtime_service.h"

#include <pwd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "common/dirs.h"
#include "common/error.h"
#include "common/log.h"
#include "common/path.h"
#include "statefile/statefile.h"
#include "vpngateway/runtime_command.h"

namespace vpngateway {

namespace {

using common::Error;

// A client the manager lists must have an override, or no plan compiles; an
// override of a client the manager no longer lists blocks that name. Both
// are left behind when a save fails after the manager issued or revoked a
// client. The orphan client gets an override that reaches no network until
// an administrator gives it one, and the stale override is dropped.
void repairClientOverrides(RuntimeState& state, RuntimeManager& manager) {
  for (auto& [id, server] : state.serverMap()) {
    std::vector<vpn::ServerClient> listed;
    // A failed read must skip the server: going on with an empty list would treat all its clients
    // as gone and erase their overrides.
    try {
      listed = manager.ServerClients(server.input.transport, id).clients;
    } catch (const std::exception&) {
      continue;  // the reconcile reports an unreadable server
    }
    std::set<std::string> names;
    for (const auto& client : listed) {
      names.insert(client.name);
      // An existing override is left as it is, even one that grants nothing.
      if (server.clients.count(client.name) != 0) continue;
      ClientPolicyOverride none;
      none.groups_mode = "replace";
      server.clients.emplace(client.name, none);
      common::logLine("runtime state repaired: server=" + id + " client=" + client.name +
                      " has no policy and reaches no network");
    }
    // Runs after the additions, whose names are all in the set. With a and c listed and overrides
    // for a and b, c is added above and b erased here. The iterator advances by hand because erase
    // already returns the next element.
    for (auto it = server.clients.begin(); it != server.clients.end();) {
      if (names.count(it->first) != 0) {
        ++it;
        continue;
      }
      common::logLine("runtime state repaired: server=" + id + " client=" + it->first +
                      " no longer exists");
      it = server.clients.erase(it);
    }
  }
}

// The default routes take deps.interfaces as it stands, so it must be filled in before this call.
// They get a plain pointer to the runner, not a share in it.
std::unique_ptr<staticRoutes> openStaticRoutes(const std::string& stateDir, RuntimeDeps& deps,
                                               common::CommandRunner& runner) {
  if (deps.routes) return deps.routes(stateDir);
  return newStaticRoutes(stateDir, staticRouteDeps{&runner, deps.interfaces, {}});
}

}  // namespace

uid_t lookupUserID(const std::string& name) { return lookupAccount(name).uid; }

// The firewall and the server routes are built from the members, not the parameters, which have
// been moved from by then. That relies on runDir and runner being declared before them in the
// class.
RuntimeService::RuntimeService(std::shared_ptr<common::CommandRunner> commandRunner,
                               std::string privateRunDir)
    : runDir(std::move(privateRunDir)),
      runner(std::move(commandRunner)),
      firewall(*runner, runDir),
      serverRoutes(*runner) {}

std::unique_ptr<RuntimeService> NewRuntimeService(const std::string& stateDir,
                                                  const std::string& webStateDir,
                                                  const std::string& runDir, RuntimeDeps deps) {
  // Filled in before the constructor runs, since it dereferences the runner.
  if (!deps.runner) deps.runner = std::make_shared<common::ExecRunner>();
  if (!deps.interfaces) deps.interfaces = runtimeInterfaces;
  // The constructor is private and open to this friend only, so make_unique cannot call it.
  std::unique_ptr<RuntimeService> s(new RuntimeService(deps.runner, runDir));
  s->path = common::joinPath({stateDir, "runtime.json"});
  s->webState = webStateDir;
  s->interfaces = deps.interfaces;

  common::makeDirs(stateDir, 0700);
  s->state = loadRuntimeState(s->path);
  s->routes = openStaticRoutes(stateDir, deps, *s->runner);
  s->policyUID = deps.webUID ? deps.webUID() : lookupUserID(kWebUser);
  s->manager = deps.manager ? deps.manager(stateDir) : wireGuardManager(stateDir);
  s->manager->Init();
  // Needs the loaded state and an initialised manager. It changes memory only: the revision stays,
  // and the repair reaches the file with the next save or is made again at the next start.
  repairClientOverrides(s->state, *s->manager);
  return s;
}

void RuntimeService::SetBuildInfo(std::string version, std::string source) {
  buildVersion = std::move(version);
  buildSource = std::move(source);
}

std::vector<std::string> RuntimeService::serverIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, server] : state.serverMap()) ids.push_back(id);
  return ids;
}

// Takes no lock itself.
void RuntimeService::Guard(const common::Context& ctx) { firewall.Guard(ctx, serverIds()); }

void RuntimeService::Init(const common::Context& ctx) {
  // Outside the try, so when the deny-all table cannot be installed the error leaves Init and no
  // reconcile is attempted.
  Guard(ctx);
  try {
    reconcile(ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("startup degraded: ") + e.what());
  }
}

void RuntimeService::Reload(const common::Context& ctx) {
  std::lock_guard lock(mu);
  try {
    reconcile(ctx);
  } catch (const std::exception&) {
    // Still under the lock, so no other holder of the mutex runs between the failed pass and the
    // guard. The rethrow then hands the caller the reconcile's own error.
    guardAfterFailure(ctx);
    throw;
  }
}

void RuntimeService::save() {
  // Raised first so that the file carries the new number: a state loaded at 7 is written as 8.
  ++state.revision;
  statefile::Write(path, state);
}

std::string RuntimeService::selectedUplink(const std::string& serverId) const {
  auto it = state.serverMap().find(serverId);
  if (it == state.serverMap().end()) return "";
  // Qualified because the member of the same name hides the free function that makes the choice.
  return vpngateway::selectedUplink(activeUplinks, serverId, it->second.uplink_id,
                                    it->second.backup_uplink_ids);
}

// Put together on each call, so a change of simpleMode takes effect at the next read of the
// catalog.
PolicySource RuntimeService::policySource() const { return {webState, policyUID, simpleMode}; }

void RuntimeService::runtimeCommand(const common::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  vpngateway::runtimeCommand(ctx, *runner, program, args);
}

}  // namespace vpngateway
