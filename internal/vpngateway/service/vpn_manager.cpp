/*
 * Puts a vpn::Manager behind the RuntimeManager interface and sets up the one the daemon runs.
 * Calls pass through an adapter whose only state is the manager it owns, so exceptions reach the
 * service unchanged, while a few results are cut down on the way. The daemon's manager gets its
 * setup before it is wrapped, because the setters are not part of the interface and cannot be
 * reached afterwards. On top of the interface, ManagerClientSource gives the policy plans client
 * names and addresses, from lists already read where it has them.
 */
#include "vpngateway/service/vpn_manager.h"

#include "vpngateway/reconcile/conntrack.h"
#include "vpngateway/reconcile/table_readback.h"

#include "common/error.h"

namespace vpngateway {

namespace {

// Adds no locking, caching or error handling, so whatever order or exclusion the manager needs
// between calls is up to the caller. The wrapped pointer must not be null, since the methods use
// it unchecked. A pure virtual method added to RuntimeManager needs an override here too, or
// managerBackend stops compiling.
class Backend : public RuntimeManager {
 public:
  explicit Backend(std::unique_ptr<vpn::Manager> manager) : m_(std::move(manager)) {}

  void Init() override { m_->Init(); }
  void Reconcile(const common::Context& ctx, vpn::PassClientLists* lists) override {
    m_->Reconcile(ctx, lists);
  }
  void ReconcileEndpointRoutes(const common::Context& ctx) override { m_->ReconcileEndpointRoutes(ctx); }

  vpn::ServersResult Servers(const common::Context& ctx) override { return m_->Servers(ctx); }
  vpn::ServersResult ServersWithClients(const common::Context& ctx,
                                        const std::function<bool(const vpn::Server&)>& withClients) override {
    // Picks the manager's Servers overload by its second argument; the interface has two names for
    // what is one name in vpn::Manager.
    return m_->Servers(ctx, withClients);
  }
  vpn::ServerClientsResult ServerClients(const std::string& transport, const std::string& name) override {
    return m_->ServerClients(transport, name);
  }
  std::vector<std::string> ServerInterfaceNames() override { return m_->ServerInterfaceNames(); }
  std::vector<vpn::ServerRef> ServerRemains() override { return m_->ServerRemains(); }
  void RemoveServerRemains(const common::Context& ctx, const vpn::ServerRef& ref) override {
    m_->RemoveServerRemains(ctx, ref);
  }
  std::vector<vpn::ServerPortUse> ServerPortUses(const common::Context& ctx) override {
    return m_->ServerPortUses(ctx);
  }
  // Passes on only the tunnel list; the rest of the manager's result ends here and cannot be seen
  // through the interface.
  std::vector<vpn::Tunnel> Tunnels(const common::Context& ctx) override { return m_->Tunnels(ctx).tunnels; }

  vpn::ServerPreview ServerPreview(const common::Context& ctx, const std::string& currentTransport,
                                   const std::string& currentName, const vpn::ServerInput& input) override {
    return m_->ServerPreview(ctx, currentTransport, currentName, input);
  }

  vpn::MutationResult CreateServer(const common::Context& ctx, const vpn::ServerInput& input) override {
    return m_->CreateServer(ctx, input);
  }
  vpn::MutationResult UpdateServer(const common::Context& ctx, const std::string& transport,
                                   const std::string& name, const vpn::ServerInput& input) override {
    return m_->UpdateServer(ctx, transport, name, input);
  }
  vpn::MutationResult SetServerAutostart(const common::Context& ctx, const std::string& transport,
                                         const std::string& name, bool on) override {
    return m_->SetServerAutostart(ctx, transport, name, on);
  }
  vpn::MutationResult SetServerRunning(const common::Context& ctx, const std::string& transport,
                                       const std::string& name, bool running) override {
    return m_->SetServerRunning(ctx, transport, name, running);
  }
  vpn::MutationResult RestartServer(const common::Context& ctx, const std::string& transport,
                                    const std::string& name) override {
    return m_->RestartServer(ctx, transport, name);
  }
  vpn::MutationResult DeleteServer(const common::Context& ctx, const std::string& transport,
                                   const std::string& name) override {
    return m_->DeleteServer(ctx, transport, name);
  }
  void IssueServerClient(const std::string& transport, const std::string& server, const std::string& client,
                         const std::string& owner) override {
    m_->IssueServerClient(transport, server, client, owner);
  }
  std::string PrepareServerClientExport(const std::string& transport, const std::string& server,
                                        const std::string& client, const std::string& owner) override {
    // Cuts the prepared export down to its token, the string ExportServerClient takes back
    // together with an owner.
    return m_->PrepareServerClientExport(transport, server, client, owner).token;
  }
  std::string ExportServerClient(const std::string& token, const std::string& owner) override {
    return m_->ExportServerClient(token, owner);
  }
  void RevokeServerClient(const common::Context& ctx, const std::string& transport, const std::string& server,
                          const std::string& client) override {
    m_->RevokeServerClient(ctx, transport, server, client);
  }
  void WithdrawServerClient(const common::Context& ctx, const std::string& transport,
                            const std::string& server, const std::string& client) override {
    m_->WithdrawServerClient(ctx, transport, server, client);
  }
  bool ReinstateServerClient(const common::Context& ctx, const std::string& transport,
                             const std::string& server, const std::string& client) override {
    return m_->ReinstateServerClient(ctx, transport, server, client);
  }
  void RemoveRevokedClientFiles(const std::string& transport, const std::string& server,
                                const std::string& client) override {
    m_->RemoveRevokedClientFiles(transport, server, client);
  }
  // In vpn::Manager the plain names Create, Update, Delete and Toggle are the client tunnel calls;
  // the server calls have Server in their names.
  void CreateTunnel(const common::Context& ctx, const vpn::Input& input) override { m_->Create(ctx, input); }
  void UpdateTunnel(const common::Context& ctx, const std::string& transport, const std::string& name,
                    const vpn::Input& input) override {
    m_->Update(ctx, transport, name, input);
  }
  void DeleteTunnel(const common::Context& ctx, const std::string& transport,
                    const std::string& name) override {
    m_->Delete(ctx, transport, name);
  }
  vpn::MutationResult ToggleTunnel(const common::Context& ctx, const std::string& transport,
                                   const std::string& name, bool enabled,
                                   std::optional<bool> routeAllTraffic) override {
    // An unset routeAllTraffic stays unset on the way through, so the manager can tell "not given"
    // from false.
    return m_->Toggle(ctx, transport, name, enabled, routeAllTraffic);
  }

 private:
  std::unique_ptr<vpn::Manager> m_;
};

}  // namespace

// Takes ownership: the manager lives as long as the returned object, and the caller keeps no
// handle for later setup.
std::unique_ptr<RuntimeManager> managerBackend(std::unique_ptr<vpn::Manager> manager) {
  return std::make_unique<Backend>(std::move(manager));
}

std::unique_ptr<RuntimeManager> wireGuardManager(const std::string& stateDir) {
  auto manager = vpn::NewLinuxWireGuard({stateDir});
  manager->setProviderPreflight(true);
  // The lambda captures nothing, so the manager can hold it for its whole life without a dangling
  // reference.
  manager->setConnectionDropper([](const std::set<common::Addr>& sources) { dropConnectionsFrom(sources); });
  // Hands over the function itself, not a generation read now, so the manager can read the current
  // one whenever it needs it.
  manager->watchRulesetGeneration(readRulesetGeneration);
  // Says once at start-up when the servers' table stays off, and why.
  manager->LogServerFirewallSwitch();
  return managerBackend(std::move(manager));
}

// Answers for one server from the lists of the pass if they have it, otherwise from the manager.
// Both are borrowed, so they must outlive this object, and a source kept beyond its pass would go
// on giving that pass's clients.
std::vector<policy::ServerClientSource::Client> ManagerClientSource::ServerClients(
    const std::string& transport, const std::string& name) {
  std::vector<Client> out;
  if (read_ != nullptr) {
    // An entry with no clients is still an answer: the result is empty and the manager is not
    // asked. Only a missing key falls through. With lists for server a alone, a query for a is
    // served from them and one for b goes to the manager.
    if (auto it = read_->find({transport, name}); it != read_->end()) {
      out.reserve(it->second.size());
      for (const auto& c : it->second) out.push_back({c.name, c.address});
      return out;
    }
  }
  for (const auto& c : manager_.ServerClients(transport, name).clients) out.push_back({c.name, c.address});
  return out;
}

}  // namespace vpngateway
