/*
 * Puts a vpn::Manager behind the interface the service uses, passing calls, results and exceptions
 * straight through; only the tunnels are converted, each to a JSON value. The WireGuard manager is
 * configured here and returned before its Init, which the service calls. The policy plans get a
 * narrower view of the same manager, with just client names and addresses.
 */
#include "vpngateway/runtime_manager.h"

#include "common/error.h"

namespace vpngateway {

namespace {

class backend : public RuntimeManager {
 public:
  explicit backend(std::unique_ptr<vpn::Manager> manager) : m_(std::move(manager)) {}

  void Init() override { m_->Init(); }
  void Reconcile(const common::Context& ctx) override { m_->Reconcile(ctx); }
  void ReconcileEndpointRoutes(const common::Context& ctx) override {
    m_->ReconcileEndpointRoutes(ctx);
  }

  vpn::ServersResult Servers(const common::Context& ctx) override { return m_->Servers(ctx); }
  vpn::ServerClientsResult ServerClients(const std::string& transport,
                                         const std::string& name) override {
    return m_->ServerClients(transport, name);
  }
  std::vector<vpn::ServerPortUse> ServerPortUses(const common::Context& ctx) override {
    return m_->ServerPortUses(ctx);
  }
  std::vector<common::json::Value> Tunnels(const common::Context& ctx) override {
    std::vector<common::json::Value> out;
    for (const auto& t : m_->Tunnels(ctx).tunnels) out.push_back(common::json::toValue(t));
    return out;
  }

 private:
  std::unique_ptr<vpn::Manager> m_;
};

}  // namespace

std::unique_ptr<RuntimeManager> managerBackend(std::unique_ptr<vpn::Manager> manager) {
  return std::make_unique<backend>(std::move(manager));
}

std::unique_ptr<RuntimeManager> wireGuardManager(const std::string& stateDir) {
  auto manager = vpn::NewLinuxWireGuard({stateDir});
  // Set while the concrete type is at hand; once wrapped, the interface offers no way to reach it.
  manager->providerPreflight = true;
  // Says once at start-up when the servers' table stays off, and why.
  manager->LogServerFirewallSwitch();
  return managerBackend(std::move(manager));
}

// An error from the manager passes to the caller, so an unreadable list is not mistaken for a
// server without clients.
std::vector<ServerClientSource::Client> managerClientSource::ServerClients(
    const std::string& transport, const std::string& name) {
  std::vector<Client> out;
  for (const auto& c : manager_.ServerClients(transport, name).clients)
    out.push_back({c.name, c.address});
  return out;
}

}  // namespace vpngateway
