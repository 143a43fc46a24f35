/*
 * Puts client tunnels and VPN servers behind one manager and builds its settings from what the
 * host offers. The public operations take mu_ and pass the guard on to tunnels_ or servers_, which
 * do the work; listings that only read take the read guard. Work that concerns both halves, such
 * as the L2TP conflict check and Reconcile, is done here. The factory functions go from a host
 * probe to settings and then to a manager, so the same choices can be made from a probe that does
 * not describe the live machine.
 */
#include "vpn/manager.h"

#include "vpn/codes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/error.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "vpn/files.h"
#include "vpn/paths.h"
#include "vpn/transports.h"

namespace vpn {

namespace {

using namespace paths;

// True for an empty list. A path counts only as a regular file with links followed, as the probe
// defines it.
bool allExist(const HostProbe& host, std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (!host.regularFile(p)) return false;
  }
  return true;
}

}  // namespace

// Collects the questions asked of the host, so that linuxSettings needs no system calls of its own
// to choose transports. The user id is read once here; the other answers are looked up when asked.
HostProbe liveHost() {
  HostProbe host;
  host.onSearchPath = [](const std::string& program) { return common::lookPath(program).has_value(); };
  host.regularFile = pathExists;
  host.euid = ::geteuid();
  host.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and empty are kept apart: unset gives nullopt, empty gives "". The firewall switch
    // below reports the two differently.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return host;
}

// settings_ must be declared before tunnels_ and servers_ in the class, because members are built
// in declaration order and both take their values from settings_. They also get *this while it is
// still being built, so their constructors must not call back into the manager.
Manager::Manager(ManagerSettings settings)
    : settings_(std::move(settings)),
      tunnels_({settings_.runner, settings_.now, settings_.stateRoot, settings_.sources,
                settings_.providerPreflight, settings_.journalTimeout, settings_.removeFile},
               *this),
      servers_(settings_, *this) {}

namespace {

// Decides which transports this host can offer. Client sources and server adapters are chosen
// separately, so a transport may be there for one side and not for the other.
ManagerSettings linuxSettings(const HostProbe& host, const std::vector<std::string>& stateDirs) {
  ManagerSettings s;
  // Only the first directory counts: {"/a", "/b"} gives "/a/vpn". With none, stateRoot stays
  // empty, the PPTP and L2TP client sources are left out and Reconcile does nothing.
  if (!stateDirs.empty() && !stateDirs.front().empty()) {
    s.stateRoot = common::joinPath({stateDirs.front(), "vpn"});
  }

  // The unit name depends on an installed unit file. The prefix ends in "@", so the tunnel name
  // can be added as the systemd instance.
  const std::string awgUnit =
      host.regularFile(kAWGV2UserspaceUnit) ? "brenix-awg-v2-userspace@" : "awg-quick@";
  // These three rows are there even when their programs are not installed; the transports below
  // are added only after a check.
  s.sources = {
      {kTransportWireGuard, kWireGuardDir, "wg", "wg-quick", "wg-quick@"},
      {kTransportAmneziaWG, kAmneziaWGDir, "awg", "awg-quick", awgUnit},
      {kTransportAmneziaWGV3, kAmneziaWGV3Dir, "awg", "awg-quick", "brenix-awg-v3@"},
  };
  if (host.onSearchPath("openvpn")) {
    s.sources.push_back({kTransportOpenVPN, kOpenVPNClientDir, "openvpn", "", "openvpn-client@"});
  }
  // The provider directories of PPTP and L2TP lie below the state root, so without one there is no
  // place for their files.
  if (!s.stateRoot.empty()) {
    const std::string providers = common::joinPath({s.stateRoot, "client-providers"});
    if (allExist(host, {kClientProviderHelper, kPppd, kPptp})) {
      s.sources.push_back(
          {kTransportPPTP, common::joinPath({providers, kTransportPPTP}), "", "", "brenix-pptp-client@"});
    }
    // L2TP needs the IPsec and L2TP programs as well as pppd; if one of the four files is missing,
    // the transport is not offered for clients.
    if (allExist(host, {kClientProviderHelper, kPppd, kXl2tpd, kIpsec})) {
      s.sources.push_back(
          {kTransportL2TP, common::joinPath({providers, kTransportL2TP}), "", "", "brenix-l2tp-client@"});
    }
  }

  // Only available adapters are entered, so a missing key means the same as unavailable. Both
  // programs are required here, as for AmneziaWG below.
  if (host.onSearchPath("wg") && host.onSearchPath("wg-quick")) s.serverAdapters[kTransportWireGuard] = true;
  if (host.onSearchPath("awg") && host.onSearchPath("awg-quick")) {
    s.serverAdapters[kTransportAmneziaWG] = true;
    // The V3 transport uses the same two programs but also needs its own unit file, so it is never
    // offered without plain AmneziaWG.
    if (host.regularFile(kAWGV3Unit)) s.serverAdapters[kTransportAmneziaWGV3] = true;
  }
  if (host.onSearchPath("openvpn")) s.serverAdapters[kTransportOpenVPN] = true;
  if (host.onSearchPath("ipsec") && host.onSearchPath("xl2tpd")) s.serverAdapters[kTransportL2TP] = true;
  if (host.onSearchPath("pptpd")) s.serverAdapters[kTransportPPTP] = true;

  // Read from the kernel in process: nothing on PATH is needed, and a read
  // that fails reports the inventory unavailable then.
  s.serverPortInventory = std::make_shared<common::SocketDiagPorts>();

  // The firewall is enabled only for root with the variable set to exactly "1"; "true" or "yes"
  // leaves it off. Each way of being off records its own reason. The user id is tested first, so a
  // daemon without root gets that reason whatever the variable holds.
  if (host.euid != 0) {
    s.serverFirewallOffReason = "the daemon does not run as root";
  } else {
    auto apply = host.env("BRENIX_NETWORK_APPLY");
    if (apply && *apply == "1") {
      s.serverFirewallEnabled = true;
    } else if (!apply) {
      s.serverFirewallOffReason = "BRENIX_NETWORK_APPLY is not set";
    } else {
      s.serverFirewallOffReason = "BRENIX_NETWORK_APPLY is not \"1\"";
    }
  }
  return s;
}

}  // namespace

// Takes the probe as an argument, so the choice of transports can be tried without the live host.
std::unique_ptr<Manager> newLinuxOn(const HostProbe& host, const std::vector<std::string>& stateDirs) {
  return std::make_unique<Manager>(linuxSettings(host, stateDirs));
}

// Starts from the full settings and then removes what is not WireGuard, so the two managers cannot
// differ in how they detect WireGuard.
std::unique_ptr<Manager> newLinuxWireGuardOn(const HostProbe& host,
                                             const std::vector<std::string>& stateDirs) {
  ManagerSettings s = linuxSettings(host, stateDirs);
  std::erase_if(s.sources, [](const Source& row) { return row.transport != kTransportWireGuard; });
  std::erase_if(s.serverAdapters, [](const auto& kv) { return kv.first != kTransportWireGuard; });
  // The WireGuard-only manager gets its own run directory in place of the default one.
  s.serverRunDir = kWireGuardServerRunDir;
  return std::make_unique<Manager>(std::move(s));
}

std::unique_ptr<Manager> NewLinux(const std::vector<std::string>& stateDirs) {
  return newLinuxOn(liveHost(), stateDirs);
}

std::unique_ptr<Manager> NewLinuxWireGuard(const std::vector<std::string>& stateDirs) {
  return newLinuxWireGuardOn(liveHost(), stateDirs);
}

std::string Manager::serverFirewallNotice() const { return servers_.serverFirewallNotice(); }

void Manager::LogServerFirewallSwitch() {
  ManagerGuard lock(mu_);
  // Handing over the guard shows the callee that mu_ is held. The operations below follow the same
  // pattern; a new one should take the guard first and pass it on.
  servers_.LogServerFirewallSwitch(lock);
}

void Manager::setProviderPreflight(bool on) {
  ManagerGuard lock(mu_);
  settings_.providerPreflight = on;
}

// Set under the guard because an operation on another thread may be using the settings. The same
// goes for the two setters beside it.
void Manager::setConnectionDropper(std::function<void(const std::set<common::Addr>&)> drop) {
  ManagerGuard lock(mu_);
  settings_.dropConnections = std::move(drop);
}

void Manager::watchRulesetGeneration(std::function<std::optional<uint32_t>()> generation) {
  ManagerGuard lock(mu_);
  settings_.rulesetGeneration = std::move(generation);
}

const Source* Manager::sourceFor(std::string_view transport) const { return tunnels_.sourceFor(transport); }

std::vector<Record> Manager::records() const { return tunnels_.records(); }

std::string Manager::routePath(const Record& rec) const { return tunnels_.routePath(rec); }

// The exit status is deliberately not tested: "systemctl is-active" exits non-zero for a stopped
// unit, yet its output, such as "inactive", is the answer wanted. The line end is trimmed so that
// callers can compare the word directly.
std::string Manager::state(const common::Context& ctx, const std::string& verb, const std::string& unit) {
  auto result = settings_.runner->Run(ctx, "systemctl", {verb, unit});
  return std::string(common::trimSpace(result.output));
}

// Spans both halves, which is why it sits here: a client must not clash with a server, nor a
// server with a client. An empty result of both loops means the way is free.
void Manager::validateL2TPRuntimeConflict(const common::Context& ctx, const std::string& kind,
                                          const std::string& name) {
  for (const auto& rec : tunnels_.records()) {
    // kind keeps the exemption to the right half. With kind "client" and name "office", the client
    // "office" is skipped, but a server called "office" is still tested below.
    if (rec.transport != kTransportL2TP || (kind == "client" && rec.name == name)) continue;
    auto [active, enabled] = tunnels_.runtime(ctx, rec);
    if (rec.enabled || active || enabled) throw common::Error(kL2TPInstanceConflict);
  }
  for (const auto& rec : servers_.serverRecords()) {
    if (rec.input.transport != kTransportL2TP || (kind == "server" && rec.input.name == name)) continue;
    auto [active, autostart] = servers_.serverRuntime(ctx, rec);
    if (rec.enabled || active || autostart) throw common::Error(kL2TPInstanceConflict);
  }
}

// Gives transport and name pairs, because a name alone may occur under more than one transport.
// The set folds a pair that turns up twice.
std::set<std::pair<std::string, std::string>> Manager::serverConfigs() const {
  std::set<std::pair<std::string, std::string>> out;
  // A record that does not read still claims its server's files by its name.
  std::vector<BrokenServerRecord> unreadable;
  for (const auto& rec : servers_.serverRecords(&unreadable))
    out.emplace(rec.input.transport, rec.input.name);
  for (const auto& broken : unreadable) {
    // A broken record can claim files only if its transport and name could still be told; without
    // a ref there is nothing to enter.
    if (broken.ref) out.emplace(broken.ref->transport, broken.ref->name);
  }
  return out;
}

// The null argument means that no server change is pending. The tunnel is passed as it is about to
// be, not as it is stored.
void Manager::applyServerFirewallWith(const common::Context& ctx, const Record& pendingTunnel) {
  servers_.applyServerFirewall(ctx, nullptr, &pendingTunnel);
}

TunnelsResult Manager::Tunnels(const common::Context& ctx) {
  // The read guard suffices as this is a listing; the changing operations below take the full
  // guard.
  ManagerReadGuard lock(mu_);
  return tunnels_.Tunnels(lock, ctx);
}

void Manager::ReconcileEndpointRoutes(const common::Context& ctx) {
  ManagerGuard lock(mu_);
  tunnels_.ReconcileEndpointRoutes(lock, ctx);
}

MutationResult Manager::Create(const common::Context& ctx, const Input& in) {
  ManagerGuard lock(mu_);
  return tunnels_.Create(lock, ctx, in);
}

MutationResult Manager::Update(const common::Context& ctx, const std::string& transport,
                               const std::string& name, const Input& in) {
  ManagerGuard lock(mu_);
  return tunnels_.Update(lock, ctx, transport, name, in);
}

MutationResult Manager::Delete(const common::Context& ctx, const std::string& transport,
                               const std::string& name) {
  ManagerGuard lock(mu_);
  return tunnels_.Delete(lock, ctx, transport, name);
}

MutationResult Manager::Toggle(const common::Context& ctx, const std::string& transport,
                               const std::string& name, bool on, std::optional<bool> routeAllTraffic) {
  ManagerGuard lock(mu_);
  return tunnels_.Toggle(lock, ctx, transport, name, on, routeAllTraffic);
}

// Every stored client record first, then the servers.
void Manager::Reconcile(const common::Context& ctx, PassClientLists* lists) {
  // The calls below go to tunnels_ and servers_ and not to the manager's public methods, which
  // would take mu_ again while it is held.
  ManagerGuard lock(mu_);
  if (settings_.stateRoot.empty()) return;
  Init();
  // The list is taken once before the loop, so changes made while reconciling a record do not
  // disturb the iteration.
  const std::vector<Record> clients = tunnels_.records();
  std::vector<common::Error> failures;
  for (const auto& rec : clients) {
    try {
      tunnels_.reconcileClientLocked(ctx, rec);
    } catch (const std::exception& e) {
      // One broken tunnel must not keep the others down, so its error is stored with the tunnel's
      // name in front and the loop goes on.
      failures.push_back(common::Error::prefixed(rec.name + ": ", e));
    }
  }
  // Runs even if clients failed. Its errors join the same list, so the caller gets one exception
  // with all of them after the whole pass is done.
  try {
    servers_.reconcileServers(ctx, lists);
  } catch (const std::exception& e) {
    failures.push_back(common::Error::from(e));
  }
  if (!failures.empty()) throw common::Error::join(failures);
}

std::vector<std::string> Manager::states(const common::Context& ctx, const std::string& verb,
                                         const std::vector<std::string>& units) {
  // Without units there is nothing to ask, and systemctl is not started. A single unit goes
  // straight to state(), which spares the line counting.
  if (units.empty()) return {};
  if (units.size() == 1) return {state(ctx, verb, units.front())};
  // One process answers for the whole list. The verb comes first and the units keep their order,
  // since the answers are matched to them by position alone.
  std::vector<std::string> args = {verb};
  args.insert(args.end(), units.begin(), units.end());
  // One line per unit, in order, on standard output; anything else (a unit
  // systemd cannot answer for stops the list) is asked again unit by unit.
  auto result = settings_.runner->RunStdout(ctx, "systemctl", args);
  std::vector<std::string> lines;
  for (auto line : common::splitString(common::trimSpace(result.output), "\n")) {
    lines.emplace_back(common::trimSpace(line));
  }
  // The count is the only check that lines and units belong together. Three units with two lines
  // cannot be matched, so the partial answer is dropped and each unit is asked alone.
  if (lines.size() == units.size()) return lines;
  lines.clear();
  for (const auto& unit : units) lines.push_back(state(ctx, verb, unit));
  return lines;
}

void Manager::restartManagedUnit(const common::Context& ctx, const std::string& unit) {
  servers_.restartManagedUnit(ctx, unit);
}

ServersResult Manager::Servers(const common::Context& ctx) { return Servers(ctx, nullptr); }

// The predicate is handed on to servers_; the shorter overload passes an empty function, so the
// callee must test it before calling it.
ServersResult Manager::Servers(const common::Context& ctx,
                               const std::function<bool(const Server&)>& withClients) {
  ManagerReadGuard lock(mu_);
  return servers_.Servers(lock, ctx, withClients);
}

ServerClientsResult Manager::ServerClients(const std::string& transport, const std::string& name) {
  // Takes the full guard even though it returns a listing, unlike Servers above.
  ManagerGuard lock(mu_);
  return servers_.ServerClients(lock, transport, name);
}

std::vector<std::string> Manager::ServerInterfaceNames() const { return servers_.ServerInterfaceNames(); }

std::vector<ServerRef> Manager::ServerRemains() const { return servers_.ServerRemains(); }

void Manager::RemoveServerRemains(const common::Context& ctx, const ServerRef& ref) {
  ManagerGuard lock(mu_);
  servers_.RemoveServerRemains(lock, ctx, ref);
}

std::vector<ServerPortUse> Manager::ServerPortUses(const common::Context& ctx) {
  ManagerReadGuard lock(mu_);
  return servers_.ServerPortUses(lock, ctx);
}

vpn::ServerPreview Manager::ServerPreview(const common::Context& ctx, const std::string& currentTransport,
                                          const std::string& currentName, const ServerInput& input) {
  ManagerGuard lock(mu_);
  // Also runs under the full guard. The current transport and name are passed beside the input so
  // that a server being edited can be told apart from the others.
  return servers_.ServerPreview(lock, ctx, currentTransport, currentName, input);
}

MutationResult Manager::CreateServer(const common::Context& ctx, const ServerInput& input) {
  ManagerGuard lock(mu_);
  return servers_.CreateServer(lock, ctx, input);
}

MutationResult Manager::UpdateServer(const common::Context& ctx, const std::string& transport,
                                     const std::string& name, const ServerInput& input) {
  ManagerGuard lock(mu_);
  return servers_.UpdateServer(lock, ctx, transport, name, input);
}

MutationResult Manager::SetServerAutostart(const common::Context& ctx, const std::string& transport,
                                           const std::string& name, bool on) {
  ManagerGuard lock(mu_);
  return servers_.SetServerAutostart(lock, ctx, transport, name, on);
}

MutationResult Manager::SetServerRunning(const common::Context& ctx, const std::string& transport,
                                         const std::string& name, bool start) {
  ManagerGuard lock(mu_);
  return servers_.SetServerRunning(lock, ctx, transport, name, start);
}

MutationResult Manager::RestartServer(const common::Context& ctx, const std::string& transport,
                                      const std::string& name) {
  ManagerGuard lock(mu_);
  return servers_.RestartServer(lock, ctx, transport, name);
}

MutationResult Manager::DeleteServer(const common::Context& ctx, const std::string& transport,
                                     const std::string& name) {
  ManagerGuard lock(mu_);
  return servers_.DeleteServer(lock, ctx, transport, name);
}

// Gives back a ticket and not the client's configuration; the text itself is fetched later through
// ExportServerClient with a token and the owner.
ServerClientTicket Manager::IssueServerClient(const std::string& transport, const std::string& serverName,
                                              const std::string& clientName, const std::string& owner) {
  ManagerGuard lock(mu_);
  return servers_.IssueServerClient(lock, transport, serverName, clientName, owner);
}

ServerClientTicket Manager::PrepareServerClientExport(const std::string& transport,
                                                      const std::string& serverName,
                                                      const std::string& clientName,
                                                      const std::string& owner) {
  ManagerGuard lock(mu_);
  return servers_.PrepareServerClientExport(lock, transport, serverName, clientName, owner);
}

// Takes no server or client name: the token and the owner alone must lead to the export.
std::string Manager::ExportServerClient(const std::string& token, const std::string& owner) {
  ManagerGuard lock(mu_);
  return servers_.ExportServerClient(lock, token, owner);
}

MutationResult Manager::RevokeServerClient(const common::Context& ctx, const std::string& transport,
                                           const std::string& serverName, const std::string& clientName) {
  ManagerGuard lock(mu_);
  return servers_.RevokeServerClient(lock, ctx, transport, serverName, clientName);
}

// The guard is released when this returns, so another operation may run before a following
// ReinstateServerClient or RemoveRevokedClientFiles. A caller that chains them must not assume
// that the server is unchanged in between.
MutationResult Manager::WithdrawServerClient(const common::Context& ctx, const std::string& transport,
                                             const std::string& serverName, const std::string& clientName) {
  ManagerGuard lock(mu_);
  return servers_.WithdrawServerClient(lock, ctx, transport, serverName, clientName);
}

// Reports through its result and not through a MutationResult, so the caller has to look at the
// returned bool.
bool Manager::ReinstateServerClient(const common::Context& ctx, const std::string& transport,
                                    const std::string& serverName, const std::string& clientName) {
  ManagerGuard lock(mu_);
  return servers_.ReinstateServerClient(lock, ctx, transport, serverName, clientName);
}

// Takes no context, unlike the revoking calls above, so a caller cannot cancel it or set a
// deadline.
void Manager::RemoveRevokedClientFiles(const std::string& transport, const std::string& serverName,
                                       const std::string& clientName) {
  ManagerGuard lock(mu_);
  servers_.RemoveRevokedClientFiles(lock, transport, serverName, clientName);
}

}  // namespace vpn
