#include "vpngateway/service/runtime_service.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/path.h"
#include "common/tree.h"
#include "common/undo.h"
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
// A client whose create or delete was cut off is left to the start-up
// repair of that job (`journaled`).
void repairClientOverrides(RuntimeState& state, RuntimeManager& manager,
                           const std::vector<JournalRef>& journaled) {
  for (auto& [id, server] : state.serverMap()) {
    std::vector<vpn::ServerClient> listed;
    try {
      listed = manager.ServerClients(server.input.transport, id).clients;
    } catch (const std::exception&) {
      continue;  // the reconcile reports an unreadable server
    }
    std::set<std::string> names;
    const auto isJournaled = [&, &id = id](const std::string& client) {
      return std::any_of(journaled.begin(), journaled.end(),
                         [&](const JournalRef& j) { return j.server.name == id && j.client == client; });
    };
    for (const auto& client : listed) {
      names.insert(client.name);
      if (server.clients.count(client.name) != 0 || isJournaled(client.name)) continue;
      ClientPolicyOverride none;
      none.groups_mode = "replace";
      server.clients.emplace(client.name, none);
      common::logLine("runtime state repaired: server=" + id + " client=" + client.name +
                      " has no policy and reaches no network");
    }
    for (auto it = server.clients.begin(); it != server.clients.end();) {
      if (names.count(it->first) != 0 || isJournaled(it->first)) {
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

// The host's WireGuard interfaces, kernel or userspace; nothing when wg fails.
std::optional<std::vector<std::string>> hostWireGuardInterfaces(const common::Context& ctx,
                                                                common::CommandRunner& runner) {
  std::vector<std::string> names;
  std::optional<common::CommandResult> listed;
  common::bestEffort([&] { listed = runner.Run(ctx, "wg", {"show", "interfaces"}); });
  if (!listed || !listed->ok()) return std::nullopt;
  std::istringstream words(listed->output);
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
  s->planner_ = PassPlanner(deps.clientFirewallLimit);
  s->uplinks_ = UplinkChecks(deps.interfaces);
  if (deps.dropConnections) s->clientConnections_ = ClientConnectionFlush(deps.dropConnections);
  s->firewall_.watchGeneration(deps.rulesetGeneration ? std::move(deps.rulesetGeneration)
                                                      : ClientFirewall::Generation(readRulesetGeneration));
  if (deps.tableReadBack) s->firewall_.readBackWith(std::move(deps.tableReadBack));

  common::makeDirs(stateDir, 0700);
  const std::string journalDir = common::joinPath({stateDir, kCreateJournalDir});
  s->journals_ = JobJournals(journalDir);
  s->manager_ = deps.manager ? deps.manager(stateDir) : wireGuardManager(stateDir);
  try {
    // Anyone who may write here could take runtime.json away.
    statefile::CheckDirectory(stateDir);
    s->journals_.creates().check();
    bool missing = false;
    s->state_ = loadRuntimeState(s->path_, &missing);
    s->routes_ = openStaticRoutes(stateDir, deps, *s->runner_);
    s->policyUID_ = deps.webUID ? deps.webUID() : lookupUserID(kWebUser);
    s->manager_->Init();
    if (missing) refuseLostState(*s->manager_, s->journals_.creates());
  } catch (const std::exception& e) {
    // The daemon will not start; what the last run left in the kernel must
    // not stay open meanwhile.
    common::logLine(std::string("runtime state unreadable: ") + e.what() +
                    "; installing the deny guard over every VPN server interface");
    try {
      s->Guard(common::Context::background().withTimeout(std::chrono::seconds(3)));
    } catch (const std::exception& failed) {
      common::logLine(std::string("deny guard failed: ") + failed.what());
    }
    throw;
  }
  std::vector<JournalRef> clientJobs = s->journals_.journalOf(Journal::kClientCreate).unfinishedJobs();
  for (JournalRef& job : s->journals_.journalOf(Journal::kClientDelete).unfinishedJobs())
    clientJobs.push_back(std::move(job));
  repairClientOverrides(s->state_, *s->manager_, clientJobs);
  return s;
}

void RuntimeService::SetBuildInfo(std::string version, std::string source) {
  std::get<JobActions>(actions_).setBuildInfo(std::move(version), std::move(source));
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

void RuntimeService::guardLocked(const common::Context& ctx) {
  firewallCover_ = coveredInterfaces(ctx);
  firewall_.Guard(ctx, firewallCover_);
}

std::vector<std::string> RuntimeService::coveredInterfaces(const common::Context& ctx) const {
  std::vector<std::string> ids = serverIds();
  // Uplinks and the devices the system paths leave by carry what the
  // clients may reach; every other WireGuard interface is a server of
  // somebody's making whose clients nothing here confines.
  std::set<std::string> egress;
  for (const auto& [id, uplink] : state_.uplinkMap()) egress.insert(uplink.interface);
  for (const auto& [id, devices] : serverRoutes_.systemEgress())
    egress.insert(devices.begin(), devices.end());
  // Unlisted this time, the interfaces covered so far stay covered.
  const std::vector<std::string> host = hostWireGuardInterfaces(ctx, *runner_).value_or(firewallCover_);
  // Userspace WireGuard lists the interfaces of every network namespace.
  const std::set<std::string> here = linkNames();
  for (const std::string& name : host) {
    if (egress.count(name) == 0 && (here.empty() || here.count(name) != 0)) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::set<std::string> RuntimeService::linkNames() const {
  std::set<std::string> names;
  // Unknown, every listed interface counts as here.
  common::bestEffort([&] {
    for (const RuntimeInterface& link : interfaces_()) names.insert(link.name);
  });
  return names;
}

void RuntimeService::KeepFirewall(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  // Only a network pass below may find the table settled by a refused render.
  planner_.forgetSettledTable();
  try {
    const std::vector<std::string> cover = coveredInterfaces(ctx);
    const std::string last = firewall_.lastFirewall();
    // Nothing proved in force, or the guard: the guard, over what there is now.
    if (last.empty() || last == RenderClientFirewall(firewallCover_, {})) {
      guardLocked(ctx);
    } else if (cover == firewallCover_) {
      firewall_.firewall(ctx, last, firewallCover_);
    } else {
      reconcileNetwork(ctx, false, nullptr);
    }
  } catch (const std::exception& e) {
    common::logLine(std::string("corporate firewall restore failed: ") + e.what());
    planner_.guardUnlessTableSettled(*this, ctx);
  }
}

void RuntimeService::Init(const common::Context& ctx) {
  common::WriterLock lock(mu_);
  guardLocked(ctx);
  try {
    unitDropIns_.refreshServerUnitGuards(*this, ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("server unit drop-ins not refreshed: ") + e.what());
  }
  try {
    journals_.repairUnfinishedCreates(*this, ctx);
  } catch (const std::exception& e) {
    common::logLine(std::string("startup repair incomplete: ") + e.what());
  }
  journals_.finishLeftJobs(*this, ctx);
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
    planner_.guardUnlessTableSettled(*this, ctx);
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

policy::PolicySource RuntimeService::policySource() const { return {webState_, policyUID_, simpleMode_}; }

void RuntimeService::runtimeCommand(const common::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  vpngateway::runtimeCommand(ctx, *runner_, program, args);
}

}  // namespace vpngateway
