// What the runtime service asks of the VPN manager. The daemon wraps the one
// real vpn::Manager; unit tests of the service give it a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "policy/policy_plan.h"
#include "vpn/manager.h"
#include "vpn/mutation.h"
#include "vpn/tunnel/config.h"
#include "vpn/tunnel/inventory.h"

namespace vpngateway {

class RuntimeManager {
 public:
  virtual ~RuntimeManager() = default;

  // Prepares the manager's private state tree.
  virtual void Init() = 0;
  // The manager's pass over client records and servers; `lists`, when
  // given, gets the server client lists it read (vpn::Manager::Reconcile).
  virtual void Reconcile(const common::Context& ctx, vpn::PassClientLists* lists) = 0;
  // Re-installs missing endpoint host routes of the client tunnels.
  virtual void ReconcileEndpointRoutes(const common::Context& ctx) = 0;

  virtual vpn::ServersResult Servers(const common::Context& ctx) = 0;
  // The same with the clients of each server for which withClients holds,
  // from one read of the records (the status view).
  virtual vpn::ServersResult ServersWithClients(
      const common::Context& ctx, const std::function<bool(const vpn::Server&)>& withClients) = 0;
  virtual vpn::ServerClientsResult ServerClients(const std::string& transport, const std::string& name) = 0;
  virtual std::vector<vpn::ServerPortUse> ServerPortUses(const common::Context& ctx) = 0;
  // The interfaces of the servers the manager holds, broken records included.
  virtual std::vector<std::string> ServerInterfaceNames() = 0;
  // Every server with a record file or secrets directory, and its removal
  // by name alone (vpn::Manager).
  virtual std::vector<vpn::ServerRef> ServerRemains() = 0;
  virtual void RemoveServerRemains(const common::Context& ctx, const vpn::ServerRef& ref) = 0;
  // The client tunnels, each as the manager's record.
  virtual std::vector<vpn::Tunnel> Tunnels(const common::Context& ctx) = 0;

  // Checks a server definition (empty currentName: a new server), changing nothing.
  virtual vpn::ServerPreview ServerPreview(const common::Context& ctx, const std::string& currentTransport,
                                           const std::string& currentName, const vpn::ServerInput& input) = 0;

  // Server lifecycle; each change has rolled itself back when it throws.
  virtual vpn::MutationResult CreateServer(const common::Context& ctx, const vpn::ServerInput& input) = 0;
  virtual vpn::MutationResult UpdateServer(const common::Context& ctx, const std::string& transport,
                                           const std::string& name, const vpn::ServerInput& input) = 0;
  virtual vpn::MutationResult SetServerAutostart(const common::Context& ctx, const std::string& transport,
                                                 const std::string& name, bool on) = 0;
  virtual vpn::MutationResult SetServerRunning(const common::Context& ctx, const std::string& transport,
                                               const std::string& name, bool running) = 0;
  virtual vpn::MutationResult RestartServer(const common::Context& ctx, const std::string& transport,
                                            const std::string& name) = 0;
  virtual vpn::MutationResult DeleteServer(const common::Context& ctx, const std::string& transport,
                                           const std::string& name) = 0;

  // Server clients. Issue files a one-time export for the owner, which the
  // gateway does not hand out; an export is filed and spent in one action.
  virtual void IssueServerClient(const std::string& transport, const std::string& server,
                                 const std::string& client, const std::string& owner) = 0;
  // The token of a new one-time export of the client's stored profile.
  virtual std::string PrepareServerClientExport(const std::string& transport, const std::string& server,
                                                const std::string& client, const std::string& owner) = 0;
  // The profile text the token names; the token is spent.
  virtual std::string ExportServerClient(const std::string& token, const std::string& owner) = 0;
  virtual void RevokeServerClient(const common::Context& ctx, const std::string& transport,
                                  const std::string& server, const std::string& client) = 0;
  // A revocation that keeps the client's files and record: listed again by
  // ReinstateServerClient (true also when it is listed; false when nothing
  // of it was kept), removed for good by RemoveRevokedClientFiles.
  virtual void WithdrawServerClient(const common::Context& ctx, const std::string& transport,
                                    const std::string& server, const std::string& client) = 0;
  virtual bool ReinstateServerClient(const common::Context& ctx, const std::string& transport,
                                     const std::string& server, const std::string& client) = 0;
  // The files a revocation cut off after its list was written, or a
  // withdrawal, left behind.
  virtual void RemoveRevokedClientFiles(const std::string& transport, const std::string& server,
                                        const std::string& client) = 0;

  // Client tunnel lifecycle, for the uplinks.
  virtual void CreateTunnel(const common::Context& ctx, const vpn::Input& input) = 0;
  virtual void UpdateTunnel(const common::Context& ctx, const std::string& transport, const std::string& name,
                            const vpn::Input& input) = 0;
  virtual void DeleteTunnel(const common::Context& ctx, const std::string& transport,
                            const std::string& name) = 0;
  virtual vpn::MutationResult ToggleTunnel(const common::Context& ctx, const std::string& transport,
                                           const std::string& name, bool enabled,
                                           std::optional<bool> routeAllTraffic) = 0;
};

// The daemon's manager: WireGuard only, provider preflight on.
std::unique_ptr<RuntimeManager> wireGuardManager(const std::string& stateDir);
// Any vpn::Manager behind the interface.
std::unique_ptr<RuntimeManager> managerBackend(std::unique_ptr<vpn::Manager> manager);

// The manager's client lists as the policy plans read them: those its pass
// has just read, when given, the others asked of the manager.
class ManagerClientSource : public policy::ServerClientSource {
 public:
  explicit ManagerClientSource(RuntimeManager& manager, const vpn::PassClientLists* read = nullptr)
      : manager_(manager), read_(read) {}
  std::vector<Client> ServerClients(const std::string& transport, const std::string& name) override;

 private:
  RuntimeManager& manager_;
  const vpn::PassClientLists* read_;
};

}  // namespace vpngateway
