// The client tunnel side of the VPN manager: the tunnels' records, provider
// files, routes, lifecycle and reconcile. The manager (vpn/manager.h) is its
// front: it owns the lock, the runner, the clock and the paths, and calls the
// operations below with the lock held (they take its guard). Its methods live
// in one file per concern:
//   records.cpp           client record store
//   inventory.cpp         client tunnel inventory
//   tunnel_probe.cpp      runtime probe and its wait
//   provider.cpp          provider files and preflight
//   routes.cpp            route state, endpoint route planning
//   routes_apply.cpp      network and default routes, removal, endpoint repair
//   lifecycle.cpp         create, update and delete
//   lifecycle_toggle.cpp  toggle and its rollback
//   tunnel_failure.cpp    failure codes from the tunnel programs' journal
//   client_reconcile.cpp  the reconcile of one stored record
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/timefmt.h"
#include "vpn/mutation.h"
#include "vpn/settings.h"
#include "vpn/store.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/inventory.h"
#include "vpn/tunnel/routes.h"

namespace vpn {

// The manager's settings the tunnel side reads. The manager owns them (the
// daemon and the tests set them on it), so these are references.
struct TunnelSettings {
  const std::shared_ptr<common::CommandRunner>& runner;
  const std::function<common::SysTime()>& now;
  const std::string& stateRoot;
  const std::vector<Source>& sources;
  const bool& providerPreflight;
  const std::chrono::milliseconds& journalTimeout;
  // How Delete removes a file.
  const std::function<void(const std::string&)>& removeFile;
};

// What the tunnel side asks of the manager around it: the state tree, unit
// queries and the server side.
class TunnelHost {
 public:
  // Creates or verifies the private state tree.
  virtual void Init() = 0;
  // `systemctl <verb> <unit>` output, trimmed; exit status and failures
  // ignored.
  virtual std::string state(const common::Context& ctx, const std::string& verb, const std::string& unit) = 0;
  // "restart", and after a failure "reset-failed" then "start".
  virtual void restartManagedUnit(const common::Context& ctx, const std::string& unit) = 0;
  // kind "client" or "server": no other L2TP instance may be in use.
  virtual void validateL2TPRuntimeConflict(const common::Context& ctx, const std::string& kind,
                                           const std::string& name) = 0;
  // The servers by (transport, name): their configuration files lie in the
  // sources' directories too, and the tunnel listing leaves them out.
  virtual std::set<std::pair<std::string, std::string>> serverConfigs() const = 0;
  // The servers' firewall with the tunnel's record in place of the stored one.
  virtual void applyServerFirewallWith(const common::Context& ctx, const Record& pendingTunnel) = 0;

 protected:
  ~TunnelHost() = default;
};

class ClientTunnels {
 public:
  ClientTunnels(const TunnelSettings& settings, TunnelHost& host);
  ClientTunnels(const ClientTunnels&) = delete;
  ClientTunnels& operator=(const ClientTunnels&) = delete;

  // ---- the operations the manager offers, called with its lock held ----

  TunnelsResult Tunnels(const ManagerReadGuard&, const common::Context& ctx);
  void ReconcileEndpointRoutes(const ManagerGuard&, const common::Context& ctx);
  MutationResult Create(const ManagerGuard&, const common::Context& ctx, const Input& in);
  MutationResult Update(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                        const std::string& name, const Input& in);
  MutationResult Delete(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                        const std::string& name);
  MutationResult Toggle(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                        const std::string& name, bool on, std::optional<bool> routeAllTraffic);

  // ---- for the manager, the server side and the tests ----

  // The source row of a transport (exact match), or nothing.
  const Source* sourceFor(std::string_view transport) const;

  // records.cpp
  std::string recordsDir() const;
  std::string routesDir() const;
  std::string clientProvidersDir() const;
  std::string recordPath(std::string_view transport, std::string_view name) const;
  Record loadRecord(std::string_view transport, std::string_view name) const;
  std::vector<Record> records() const;

  // inventory.cpp: one configuration file of a source row, read by the
  // row's transport.
  Tunnel readTunnel(const common::Context& ctx, const std::string& name, const std::string& path,
                    const Source& row);
  Tunnel readWireGuardTunnel(const common::Context& ctx, const std::string& name, const std::string& path,
                             const Source& row);
  Tunnel readOpenVPNTunnel(const common::Context& ctx, const std::string& name, const std::string& path,
                           const Source& row);
  Tunnel readPPPTunnel(const common::Context& ctx, const std::string& name, const std::string& path,
                       const Source& row);

  // tunnel_probe.cpp
  // (active, enabled at boot): active needs the unit active and, for the
  // known transports, an address of other than link scope on the
  // interface. Never fails.
  std::pair<bool, bool> runtime(const common::Context& ctx, const Record& rec);
  // Probes every 200 ms for at most 15 s until both flags hold; otherwise
  // (false, enabled of the last probe).
  std::pair<bool, bool> waitTunnelRuntime(const common::Context& ctx, const Record& rec);

  // provider.cpp
  // The provider file (and for OpenVPN the credentials file) of the record.
  void writeProvider(const Record& rec);
  // Checks a configuration with the source's own program in a private work
  // directory (PPP transports are parsed again instead).
  void preflight(const common::Context& ctx, const std::string& name, const std::string& config,
                 const Source& row, const Manual& form);
  // Writes the credentials file when the record has both values; returns
  // its path, or empty when there is none.
  std::string writeOpenVPNAuth(const Record& rec);
  std::string authPath(const Record& rec) const;

  // routes.cpp
  std::string routePath(const Record& rec) const;
  // Plans the record's routes and pins its endpoint route.
  void prepareDefaultRoute(const common::Context& ctx, const Record& rec);
  EndpointRoute selectEndpointRoute(const common::Context& ctx, const std::vector<Record>& records,
                                    const std::string& prefix, bool allowConnected);
  bool endpointDirectlyConnected(const common::Context& ctx, const std::string& family,
                                 const std::string& address, const std::string& device);
  void replaceSavedEndpointRoute(const common::Context& ctx, const Record& rec, const RouteState& saved,
                                 const EndpointRoute& selected);
  void installEndpointRoute(const common::Context& ctx, bool replace, const std::string& family,
                            const std::string& prefix, const std::string& gateway, const std::string& device);

  // routes_apply.cpp
  // The planned networks and default routes through the tunnel's interface.
  void activateDefaultRoute(const common::Context& ctx, const Record& rec);
  // Default, network and endpoint routes removed and verified gone, then
  // the route state file.
  void removeDefaultRoute(const common::Context& ctx, const Record& rec);

  // lifecycle.cpp
  // Puts the stored configuration back and, for an enabled tunnel, restarts
  // it with its routes, under the context of its own 20 s it is given.
  void rollbackUpdate(const common::Context& ctx, const Record& stored, const Record& next);

  // lifecycle_toggle.cpp
  // Why a tunnel switched on at `since` (Unix seconds) did not come up: the
  // journal's word for OpenVPN and PPP, VPN_TUNNEL_NOT_READY for the rest.
  std::string comeUpFailure(std::int64_t since, const Record& rec);
  // Stores the code with the time in the record; a failed write is ignored.
  void rememberFailure(const std::string& code, const Record& rec);
  // Puts unit, routes, provider file and servers' firewall back as they
  // were, under its own 45 s; VPN_ROLLBACK_FAILED on any failure.
  void rollbackToggle(bool wasActive, bool wasEnabled, const Record& switched, const Record& stored);

  // tunnel_failure.cpp
  // The unit's journal since the Unix time, under its own journal time-out.
  common::CommandResult journalSince(std::int64_t since, const std::string& unit);
  std::string openVPNFailure(std::int64_t since, const Record& rec);
  std::string pppFailure(std::int64_t since, const Record& rec);

  // client_reconcile.cpp
  // Brings one tunnel in line with its stored record.
  void reconcileClientLocked(const common::Context& ctx, const Record& rec);

 private:
  TunnelSettings settings_;
  TunnelHost& host_;
};

}  // namespace vpn
