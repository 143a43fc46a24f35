#include "vpngateway/service/runtime_service.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>
#include <vector>

#include "common/dirs.h"
#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/path.h"
#include "statefile/statefile.h"
#include "vpngateway/command.h"
#include "vpngateway/reconcile/firewall_health.h"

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
    try {
      listed = manager.ServerClients(server.input.transport, id).clients;
    } catch (const std::exception&) {
      continue;  // the reconcile reports an unreadable server
    }
    std::set<std::string> names;
    for (const auto& client : listed) {
      names.insert(client.name);
      if (server.clients.count(client.name) != 0) continue;
      ClientPolicyOverride none;
      none.groups_mode = "replace";
      server.clients.emplace(client.name, none);
      common::logLine("runtime state repaired: server=" + id + " client=" + client.name +
                      " has no policy and reaches no network");
    }
    for (auto it = server.clients.begin(); it != server.clients.end();) {
      if (names.count(it->first) != 0) {
        ++it;
        continue;
      }
      common::logLine("runtime state repaired: server=" + id + " client=" + it->first + " no longer exists");
      it = server.clients.erase(it);
    }
  }
}

// runtime.json missing is a fresh installation only while the manager holds
// no server but those of unfinished creates; otherwise the state was lost,
// and starting empty would leave every server without its record.
void refuseLostState(RuntimeManager& manager, const CreateJournal& journal) {
  const std::vector<vpn::ServerRef> marked = journal.unfinished();
  std::string held;
  for (const vpn::ServerRef& ref : manager.ServerRemains()) {
    if (std::find(marked.begin(), marked.end(), ref) != marked.end()) continue;
    held += (held.empty() ? "" : ", ") + ref.name;
  }
  if (held.empty()) return;
  throw Error("runtime.json is missing while the VPN manager holds servers (" + held +
              "): put it back or restore a backup; nothing was changed");
}

std::unique_ptr<StaticRoutes> openStaticRoutes(const std::string& stateDir, RuntimeDeps& deps,
                                               common::CommandRunner& runner) {
  if (deps.routes) return deps.routes(stateDir);
  return newStaticRoutes(stateDir, StaticRouteDeps{&runner, deps.interfaces, {}});
}

// The host's WireGuard interfaces, kernel or userspace; none when wg fails.
std::vector<std::string> hostWireGuardInterfaces(const common::Context& ctx, common::CommandRunner& runner) {
  std::vector<std::string> names;
  const common::CommandResult listed = runner.Run(ctx, "wg", {"show", "interfaces"});
  if (!listed.ok()) return names;
  std::istringstream words(listed.output);
  for (std::string name; words >> name;) {
    if (common::matchesNamePattern(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

uid_t lookupUserID(const std::string& name) { return lookupAccount(name).uid; }

RuntimeService::RuntimeService(std::shared_ptr<common::CommandRunner> commandRunner,
                               std::string privateRunDir)
    : runDir_(std::move(privateRunDir)),
      runner_(std::move(commandRunner)),
      firewall_(*runner_, runDir_),
      serverRoutes_(*runner_) {}

std::unique_ptr<RuntimeService> NewRuntimeService(const std::string& stateDir, const std::string& webStateDir,
                                                  const std::string& runDir, RuntimeDeps deps) {
  if (!deps.runner) deps.runner = std::make_shared<common::ExecRunner>();
  if (!deps.interfaces) deps.interfaces = runtimeInterfaces;
  std::unique_ptr<RuntimeService> s(new RuntimeService(deps.runner, runDir));
  s->path_ = common::joinPath({stateDir, "runtime.json"});
  s->webState_ = webStateDir;
  s->interfaces_ = deps.interfaces;
  s->firewallLimit_ = deps.clientFirewallLimit;
  s->uplinks_ = UplinkChecks(deps.interfaces);
  if (deps.dropConnections) s->clientConnections_ = ClientConnectionFlush(deps.dropConnections);
  s->firewall_.watchGeneration(deps.rulesetGeneration ? std::move(deps.rulesetGeneration)
                                                      : ClientFirewall::Generation(readRulesetGeneration));
  if (deps.tableReadBack) s->firewall_.readBackWith(std::move(deps.tableReadBack));

  common::makeDirs(stateDir, 0700);
  s->createJournal_ = CreateJournal(common::joinPath({stateDir, kCreateJournalDir}));
  s->manager_ = deps.manager ? deps.manager(stateDir) : wireGuardManager(stateDir);
  try {
    // Anyone who may write here could take runtime.json away.
    statefile::CheckDirectory(stateDir);
    s->createJournal_.check();
    bool missing = false;
    s->state_ = loadRuntimeState(s->path_, &missing);
    s->routes_ = openStaticRoutes(stateDir, deps, *s->runner_);
    s->policyUID_ = deps.webUID ? deps.webUID() : lookupUserID(kWebUser);
    s->manager_->Init();
    if (missing) refuseLostState(*s->manager_, s->createJournal_);
  } catch (const std::exception& e) {
    // The daemon will not start; what the last run left in the kernel must
    // not stay open meanwhile.
    common::logLine(std::string("runtime state unreadable: ") + e.what() +
                    "; installing the deny guard over every VPN server interface");
    try {
      s->GuardEveryInterface(common::Context::background().withTimeout(std::chrono::seconds(3)));
    } catch (const std::exception& failed) {
      common::logLine(std::string("deny guard failed: ") + failed.what());
    }
    throw;
  }
  repairClientOverrides(s->state_, *s->manager_);
  return s;
}

void RuntimeService::SetBuildInfo(std::string version, std::string source) {
  buildVersion_ = std::move(version);
  buildSource_ = std::move(source);
}

std::vector<std::string> RuntimeService::serverIds() const {
  std::set<std::string> ids;
  for (const auto& [id, server] : state_.serverMap()) ids.insert(id);
  // A server the manager holds without a stored record (an unfinished
  // create, a lost runtime.json) has no plan: the firewall denies its
  // clients everything instead of leaving its interface uncovered.
  if (manager_) {
    try {
      for (const std::string& name : manager_->ServerInterfaceNames()) {
        if (common::matchesNamePattern(name)) ids.insert(name);
      }
    } catch (const std::exception& e) {
      common::logLine(std::string("server records unreadable: ") + e.what());
    }
  }
  return {ids.begin(), ids.end()};
}

void RuntimeService::Guard(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  guardLocked(ctx);
}

void RuntimeService::guardLocked(const common::Context& ctx) { firewall_.Guard(ctx, serverIds()); }

void RuntimeService::GuardEveryInterface(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  std::vector<std::string> ids = serverIds();
  std::set<std::string> uplinks;
  for (const auto& [id, uplink] : state_.uplinkMap()) uplinks.insert(uplink.interface);
  for (const std::string& name : hostWireGuardInterfaces(ctx, *runner_)) {
    if (uplinks.count(name) == 0) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  firewall_.Guard(ctx, ids);
}

void RuntimeService::Init(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  guardLocked(ctx);
  try {
    repairUnfinishedCreates(ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("startup repair incomplete: ") + e.what());
  }
  try {
    reconcile(ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("startup degraded: ") + e.what());
  }
}

void RuntimeService::Reload(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  try {
    reconcileClosingOnManagerFailure(ctx);
  } catch (const std::exception&) {
    guardUnlessTableSettled(ctx);
    throw;
  }
}

void RuntimeService::save() {
  ++state_.revision;
  statefile::Write(path_, state_);
}

std::string RuntimeService::selectedUplink(const std::string& serverId) const {
  return uplinks_.selected(serverId, state_.serverMap());
}

PolicySource RuntimeService::policySource() const { return {webState_, policyUID_, simpleMode_}; }

void RuntimeService::runtimeCommand(const common::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  vpngateway::runtimeCommand(ctx, *runner_, program, args);
}

}  // namespace vpngateway
