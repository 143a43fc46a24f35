// What the runtime service asks of the VPN manager. The daemon wraps the one
// real vpn::Manager; unit tests of the service give it a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "vpn/manager.h"
#include "vpngateway/policy_plan.h"

namespace vpngateway {

class RuntimeManager {
 public:
  virtual ~RuntimeManager() = default;

  // Prepares the manager's private state tree.
  virtual void Init() = 0;
  // The manager's pass over client records and servers.
  virtual void Reconcile(const common::Context& ctx) = 0;
  // Re-installs missing endpoint host routes of the client tunnels.
  virtual void ReconcileEndpointRoutes(const common::Context& ctx) = 0;

  virtual vpn::ServersResult Servers(const common::Context& ctx) = 0;
  virtual vpn::ServerClientsResult ServerClients(const std::string& transport,
                                                 const std::string& name) = 0;
  virtual std::vector<vpn::ServerPortUse> ServerPortUses(const common::Context& ctx) = 0;
  // The client tunnels, each as the manager's record, which the status view
  // passes on unchanged.
  virtual std::vector<common::json::Value> Tunnels(const common::Context& ctx) = 0;
};

// The daemon's manager: WireGuard only, provider preflight on.
std::unique_ptr<RuntimeManager> wireGuardManager(const std::string& stateDir);
// Any vpn::Manager behind the interface.
std::unique_ptr<RuntimeManager> managerBackend(std::unique_ptr<vpn::Manager> manager);

// The manager's client lists as the policy plans read them.
class managerClientSource : public ServerClientSource {
 public:
  explicit managerClientSource(RuntimeManager& manager) : manager_(manager) {}
  std::vector<Client> ServerClients(const std::string& transport, const std::string& name) override;

 private:
  RuntimeManager& manager_;
};

}  // namespace vpngateway
