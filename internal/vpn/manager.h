// The VPN manager: the one owner of VPN servers and client tunnels in the
// daemon, and the front the gateway calls. It owns the lock, the runner, the
// clock and the paths (vpn/settings.h); the two sides are classes of their
// own that it calls with the lock held:
//   vpn/server/vpn_servers.h     servers, their clients and firewall
//   vpn/tunnel/client_tunnels.h  client tunnels, their routes and providers
// manager.cpp holds construction, unit state queries, what spans both sides
// (the reconcile pass, the L2TP instance rule) and the forwarders; store.cpp
// the private state tree.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/thread_annotations.h"
#include "vpn/mutation.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/settings.h"
#include "vpn/store.h"
#include "vpn/tunnel/client_tunnels.h"

namespace vpn {

// What the constructor learns about the host, once. Tests describe a host;
// the daemon uses liveHost().
struct HostProbe {
  // An executable regular file of this name lies in a directory of PATH.
  std::function<bool(const std::string&)> onSearchPath;
  // pathExists: a regular file, symbolic links followed.
  std::function<bool(const std::string&)> regularFile;
  uid_t euid = 0;
  // The environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(const std::string&)> env;
};
HostProbe liveHost();

// Locks: the sides and the settings are ZUND_GUARDED_BY(mu_). A public method
// that takes mu_ is ZUND_EXCLUDES(mu_); what the sides call back through their
// host interfaces runs under the lock they were called with, alone or (the
// reads of the status view) shared, and says which.
class Manager final : private TunnelHost, private ServerHost {
 public:
  // Without state root, sources or adapters unless the settings give them;
  // by default real programs on the system clock.
  explicit Manager(ManagerSettings settings = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- exported API (each takes mu but Init and the reads of file names) ----
  // Servers, ServerPortUses and Tunnels share mu with each other: they read
  // files and probe the host, and write nothing of the manager's.

  // Creates or verifies the private state tree. Without the lock at start-up
  // and under it from the reconcile pass: it reads only the state root and
  // the sources' directories, which nothing changes after construction.
  void Init() override ZUND_NO_THREAD_SAFETY_ANALYSIS;
  // Every readable server record with its live state and client count;
  // the unreadable ones are listed apart.
  ServersResult Servers(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // The same, with the clients of every listed server for which
  // withClients(server) holds, from the same reads.
  ServersResult Servers(const common::Context& ctx, const std::function<bool(const Server&)>& withClients)
      ZUND_EXCLUDES(mu_);
  // One server's clients, sorted by name.
  ServerClientsResult ServerClients(const std::string& transport, const std::string& name) ZUND_EXCLUDES(mu_);
  // The interface names of the WireGuard-like servers whose record files
  // exist, read from the file names alone: a record that no longer parses
  // still names an interface that may be up.
  // Without the lock, as ServerRemains: the paths read are fixed at
  // construction.
  std::vector<std::string> ServerInterfaceNames() const ZUND_NO_THREAD_SAFETY_ANALYSIS;
  // Every server with a record file or a secrets directory, whether or not
  // it parses; a secrets directory alone is a create that never finished.
  std::vector<ServerRef> ServerRemains() const ZUND_NO_THREAD_SAFETY_ANALYSIS;
  // Takes all of a server away by its name alone: unit stopped and
  // disabled, interface gone, configuration, record and secrets removed.
  // The files stay when the unit or interface cannot be stopped
  // (VPN_DISABLE_FAILED, VPN_SERVER_DELETE_FAILED).
  void RemoveServerRemains(const common::Context& ctx, const ServerRef& ref) ZUND_EXCLUDES(mu_);
  // Configured server ports and every other listening port.
  std::vector<ServerPortUse> ServerPortUses(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // Checks a definition for creation (empty currentName) or for an update of
  // the stored server currentTransport/currentName, changing nothing.
  vpn::ServerPreview ServerPreview(const common::Context& ctx, const std::string& currentTransport,
                                   const std::string& currentName, const ServerInput& input)
      ZUND_EXCLUDES(mu_);

  // Server lifecycle. Each returns the result record or throws the code;
  // every rollback the change needs has run by then.
  MutationResult CreateServer(const common::Context& ctx, const ServerInput& input) ZUND_EXCLUDES(mu_);
  MutationResult UpdateServer(const common::Context& ctx, const std::string& transport,
                              const std::string& name, const ServerInput& input) ZUND_EXCLUDES(mu_);
  MutationResult SetServerAutostart(const common::Context& ctx, const std::string& transport,
                                    const std::string& name, bool on) ZUND_EXCLUDES(mu_);
  MutationResult SetServerRunning(const common::Context& ctx, const std::string& transport,
                                  const std::string& name, bool start) ZUND_EXCLUDES(mu_);
  MutationResult RestartServer(const common::Context& ctx, const std::string& transport,
                               const std::string& name) ZUND_EXCLUDES(mu_);
  MutationResult DeleteServer(const common::Context& ctx, const std::string& transport,
                              const std::string& name) ZUND_EXCLUDES(mu_);

  // Server clients and their one-time profile exports, bound to the owner.
  ServerClientTicket IssueServerClient(const std::string& transport, const std::string& serverName,
                                       const std::string& clientName, const std::string& owner)
      ZUND_EXCLUDES(mu_);
  ServerClientTicket PrepareServerClientExport(const std::string& transport, const std::string& serverName,
                                               const std::string& clientName, const std::string& owner)
      ZUND_EXCLUDES(mu_);
  // The profile text; the token is spent whatever the outcome.
  std::string ExportServerClient(const std::string& token, const std::string& owner) ZUND_EXCLUDES(mu_);
  MutationResult RevokeServerClient(const common::Context& ctx, const std::string& transport,
                                    const std::string& serverName, const std::string& clientName)
      ZUND_EXCLUDES(mu_);
  // A revocation whose client keeps its files and record until it is
  // removed for good (RemoveRevokedClientFiles) or listed again.
  MutationResult WithdrawServerClient(const common::Context& ctx, const std::string& transport,
                                      const std::string& serverName, const std::string& clientName)
      ZUND_EXCLUDES(mu_);
  bool ReinstateServerClient(const common::Context& ctx, const std::string& transport,
                             const std::string& serverName, const std::string& clientName) ZUND_EXCLUDES(mu_);
  void RemoveRevokedClientFiles(const std::string& transport, const std::string& serverName,
                                const std::string& clientName) ZUND_EXCLUDES(mu_);

  // The client tunnels: the sources' configuration files (servers' files
  // left out) joined with the stored records, sorted by transport and name.
  TunnelsResult Tunnels(const common::Context& ctx) ZUND_EXCLUDES(mu_);
  // Puts back missing endpoint routes of enabled client tunnels; every
  // failure of the pass joined, one per line.
  void ReconcileEndpointRoutes(const common::Context& ctx) ZUND_EXCLUDES(mu_);

  // Client tunnel lifecycle. Each returns the result record or throws the
  // code; every rollback the change needs has run by then.
  MutationResult Create(const common::Context& ctx, const Input& in) ZUND_EXCLUDES(mu_);
  MutationResult Update(const common::Context& ctx, const std::string& transport, const std::string& name,
                        const Input& in) ZUND_EXCLUDES(mu_);
  MutationResult Delete(const common::Context& ctx, const std::string& transport, const std::string& name)
      ZUND_EXCLUDES(mu_);
  // Switches the tunnel on or off; a given route-all value replaces the record's.
  MutationResult Toggle(const common::Context& ctx, const std::string& transport, const std::string& name,
                        bool on, std::optional<bool> routeAllTraffic = std::nullopt) ZUND_EXCLUDES(mu_);

  // The manager's reconcile pass: every stored client record, then every
  // server; all failures joined, one per line. `lists`, when given, gets
  // every server client list the pass read, for the rest of the caller's pass.
  void Reconcile(const common::Context& ctx, PassClientLists* lists = nullptr) ZUND_EXCLUDES(mu_);

  // The start-up note on the servers' firewall switch, empty when it is on.
  // Without the lock: the switch and its reason are fixed at construction.
  std::string serverFirewallNotice() const ZUND_NO_THREAD_SAFETY_ANALYSIS;
  // Logs that note once per manager; the daemon calls it at start-up.
  void LogServerFirewallSwitch() ZUND_EXCLUDES(mu_);

  // `systemctl <verb> <unit>` output, trimmed; exit status and failures
  // ignored. states asks for many units at once, one answer per unit. The
  // sides ask under their caller's lock, shared for the status view's reads.
  std::string state(const common::Context& ctx, const std::string& verb, const std::string& unit) override
      ZUND_REQUIRES_SHARED(mu_);
  std::vector<std::string> states(const common::Context& ctx, const std::string& verb,
                                  const std::vector<std::string>& units) override ZUND_REQUIRES_SHARED(mu_);

  // kind "client" or "server": no other L2TP instance, client tunnel or
  // server, may be in use.
  void validateL2TPRuntimeConflict(const common::Context& ctx, const std::string& kind,
                                   const std::string& name) override ZUND_REQUIRES(mu_);

  // ---- settings ----

  // For start-up and the tests, before other threads use the manager.
  const ManagerSettings& settings() const ZUND_NO_THREAD_SAFETY_ANALYSIS { return settings_; }
  // Each configuration is checked with its program before it is stored.
  void setProviderPreflight(bool on) ZUND_EXCLUDES(mu_);
  // How a change of the servers' table drops its clients' tracked connections.
  void setConnectionDropper(std::function<void(const std::set<common::Addr>&)> drop) ZUND_EXCLUDES(mu_);
  // The kernel's ruleset generation, which spares the servers' table its
  // listing while nothing changed (ManagerSettings::rulesetGeneration).
  void watchRulesetGeneration(std::function<std::optional<uint32_t>()> generation) ZUND_EXCLUDES(mu_);

  // ---- test hooks ----

  // Not checked: the tests hold lockForTest() where it matters, and the
  // guard they get is released in their scope, not here.
  ManagerSettings& settingsForTest() ZUND_NO_THREAD_SAFETY_ANALYSIS { return settings_; }
  // The lock, for a test that calls a side's internals directly.
  ManagerGuard lockForTest() ZUND_NO_THREAD_SAFETY_ANALYSIS { return ManagerGuard(mu_); }
  ClientTunnels& tunnelsForTest() ZUND_NO_THREAD_SAFETY_ANALYSIS { return tunnels_; }
  VPNServers& serversForTest() ZUND_NO_THREAD_SAFETY_ANALYSIS { return servers_; }
  const VPNServers& serversForTest() const ZUND_NO_THREAD_SAFETY_ANALYSIS { return servers_; }

 private:
  // TunnelHost and ServerHost: called by a side under its caller's lock.
  void restartManagedUnit(const common::Context& ctx, const std::string& unit) override ZUND_REQUIRES(mu_);
  std::set<std::pair<std::string, std::string>> serverConfigs() const override ZUND_REQUIRES_SHARED(mu_);
  void applyServerFirewallWith(const common::Context& ctx, const Record& pendingTunnel) override
      ZUND_REQUIRES(mu_);
  const Source* sourceFor(std::string_view transport) const override ZUND_REQUIRES_SHARED(mu_);
  std::vector<Record> records() const override ZUND_REQUIRES_SHARED(mu_);
  std::string routePath(const Record& rec) const override ZUND_REQUIRES_SHARED(mu_);

  common::SharedMutex mu_;
  ManagerSettings settings_ ZUND_GUARDED_BY(mu_);
  // Declared after the settings they read.
  ClientTunnels tunnels_ ZUND_GUARDED_BY(mu_);
  VPNServers servers_ ZUND_GUARDED_BY(mu_);
};

// The full manager: every transport whose programs the host has.
std::unique_ptr<Manager> NewLinux(const std::vector<std::string>& stateDirs = {});
// The daemon's manager: NewLinux narrowed to WireGuard.
std::unique_ptr<Manager> NewLinuxWireGuard(const std::vector<std::string>& stateDirs = {});
// The same on a described host.
std::unique_ptr<Manager> newLinuxOn(const HostProbe& host, const std::vector<std::string>& stateDirs);
std::unique_ptr<Manager> newLinuxWireGuardOn(const HostProbe& host,
                                             const std::vector<std::string>& stateDirs);

}  // namespace vpn
