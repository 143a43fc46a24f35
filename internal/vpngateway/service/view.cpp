// The "status" view: every server the actor may see, with its clients only
// for those who may read them, and the host part only for those who manage
// servers or uplinks. It changes nothing.
#include <future>
#include <set>
#include <string>

#include "vpngateway/codes.h"
#include "vpngateway/http.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

RuntimeServerView serverView(const RuntimeServer& stored, std::string activeUplink, bool active,
                             bool withClients) {
  RuntimeServerView entry;
  entry.active_uplink_id = std::move(activeUplink);
  entry.backup_uplink_ids = stored.backup_uplink_ids;
  entry.input = stored.input;
  entry.owner = stored.owner;
  entry.uplink_id = stored.uplink_id;
  entry.defaults = stored.defaults;
  if (withClients) entry.clients = stored.clients;
  entry.enabled = stored.enabled;
  entry.autostart = stored.autostart;
  entry.active = active;
  return entry;
}

}  // namespace

// A record of a known server is shown to whoever may see that server; one
// that names none only to those who may create servers.
bool RuntimeService::seesBrokenRecord(const vpn::BrokenServerRecord& broken,
                                      const RuntimeEnvelope& envelope) const {
  if (broken.ref && state_.serverMap().count(broken.ref->name) != 0) {
    return permitted(runtimeapi::kServersRead, broken.ref->name, envelope) ||
           permitted(runtimeapi::kClientsRead, broken.ref->name, envelope);
  }
  return permitted(runtimeapi::kServersCreate, "", envelope);
}

RuntimeView RuntimeService::view(const common::Context& ctx, const RuntimeEnvelope& envelope) const {
  RuntimeView out;
  out.revision = state_.revision;
  // The host part (tunnels, interfaces, listening ports) is read while the
  // servers are; its fault, if any, counts only after theirs.
  std::future<void> hostPart;
  if (permitted(runtimeapi::kUplinksRead, "", envelope) ||
      permitted(runtimeapi::kServersCreate, "", envelope)) {
    hostPart = std::async(std::launch::async, [&]() ZUND_REQUIRES_SHARED(mu_) { hostView(ctx, out); });
  }

  // One read of the records gives the listing and the clients shown.
  auto inventory =
      manager_->ServersWithClients(ctx, [&](const vpn::Server& listed) ZUND_REQUIRES_SHARED(mu_) {
        return state_.serverMap().count(listed.name) != 0 &&
               permitted(runtimeapi::kClientsRead, listed.name, envelope);
      });
  for (const vpn::Server& listed : inventory.servers) {
    const std::string& id = listed.name;
    auto stored = state_.serverMap().find(id);
    if (stored == state_.serverMap().end()) continue;
    auto clients = inventory.clients.find(id);
    const bool readsClients = clients != inventory.clients.end();
    if (!readsClients && !permitted(runtimeapi::kServersRead, id, envelope)) continue;
    RuntimeServerView entry = serverView(stored->second, selectedUplink(id), listed.active, readsClients);
    if (readsClients) entry.peers = std::move(clients->second);
    out.servers.insert_or_assign(id, std::move(entry));
  }
  // Each server once: the manager's reason first, then the plans'.
  std::set<std::string> listedBroken;
  auto listBroken = [&](const vpn::BrokenServerRecord& broken) ZUND_REQUIRES_SHARED(mu_) {
    const std::string server = broken.ref ? broken.ref->name : "";
    if (!server.empty() && !listedBroken.insert(server).second) return;
    if (seesBrokenRecord(broken, envelope)) out.broken_records.push_back({broken.file, broken.code, server});
  };
  for (const vpn::BrokenServerRecord& broken : inventory.broken) listBroken(broken);
  for (const vpn::Server& listed : inventory.servers) {
    if (state_.serverMap().count(listed.name) != 0) continue;
    listBroken({listed.transport + "--" + listed.name + ".json", kServerNotInRuntimeState,
                vpn::ServerRef{listed.transport, listed.name}});
  }
  for (const auto& [id, fault] : planFaults_) {
    auto stored = state_.serverMap().find(id);
    if (stored == state_.serverMap().end()) continue;
    listBroken({"runtime.json", operationErrorCode(fault.text()),
                vpn::ServerRef{stored->second.input.transport, id}});
  }

  // The whole client firewall kept as it was: no server of it is spared.
  if (firewallRefusal_) listBroken({"policy.nft", firewallRefusal_->text(), std::nullopt});

  if (hostPart.valid()) hostPart.get();
  return out;
}

void RuntimeService::hostView(const common::Context& ctx, RuntimeView& out) const {
  out.uplinks = state_.uplinkMap();
  for (const vpn::Tunnel& tunnel : manager_->Tunnels(ctx)) {
    if (out.uplinks.count(tunnel.name) == 0) continue;
    if (!out.tunnels) out.tunnels.emplace();
    out.tunnels->push_back(common::json::toValue(tunnel));
  }
  out.interfaces = interfaces_();
  out.ports = manager_->ServerPortUses(ctx);
}

}  // namespace vpngateway
