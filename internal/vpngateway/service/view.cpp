// The "status" view: every server the actor may see, with its clients only
// for those who may read them, and the host part only for those who manage
// servers or uplinks. It changes nothing.
#include <future>
#include <set>
#include <string>

#include "vpngateway/codes.h"
#include "vpngateway/http.h"
#include "vpngateway/service/status_views.h"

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
bool StatusViews::seesBrokenRecord(ServiceReads& core, const vpn::BrokenServerRecord& broken,
                                   const RuntimeEnvelope& envelope) const {
  if (broken.ref && core.readState().serverMap().count(broken.ref->name) != 0) {
    return core.permitted(runtimeapi::kServersRead, broken.ref->name, envelope) ||
           core.permitted(runtimeapi::kClientsRead, broken.ref->name, envelope);
  }
  return core.permitted(runtimeapi::kServersCreate, "", envelope);
}

RuntimeView StatusViews::status(ServiceReads& core, const common::Context& ctx,
                                const RuntimeEnvelope& received) const {
  return view(core, ctx, core.admitted(received));
}

RuntimeView StatusViews::view(ServiceReads& core, const common::Context& ctx,
                              const RuntimeEnvelope& envelope) const {
  RuntimeView out;
  out.revision = core.readState().revision;
  // The host part (tunnels, interfaces, listening ports) is read while the
  // servers are; its fault, if any, counts only after theirs.
  std::future<void> hostPart;
  if (core.permitted(runtimeapi::kUplinksRead, "", envelope) ||
      core.permitted(runtimeapi::kServersCreate, "", envelope)) {
    hostPart =
        std::async(std::launch::async, [&]() ZUND_REQUIRES_SHARED(core.mu()) { hostView(core, ctx, out); });
  }

  // One read of the records gives the listing and the clients shown.
  auto inventory = core.readManager().ServersWithClients(
      ctx, [&](const vpn::Server& listed) ZUND_REQUIRES_SHARED(core.mu()) {
        return core.readState().serverMap().count(listed.name) != 0 &&
               core.permitted(runtimeapi::kClientsRead, listed.name, envelope);
      });
  for (const vpn::Server& listed : inventory.servers) {
    const std::string& id = listed.name;
    auto stored = core.readState().serverMap().find(id);
    if (stored == core.readState().serverMap().end()) continue;
    auto clients = inventory.clients.find(id);
    const bool readsClients = clients != inventory.clients.end();
    if (!readsClients && !core.permitted(runtimeapi::kServersRead, id, envelope)) continue;
    RuntimeServerView entry =
        serverView(stored->second, core.selectedUplink(id), listed.active, readsClients);
    if (readsClients) entry.peers = std::move(clients->second);
    out.servers.insert_or_assign(id, std::move(entry));
  }
  // Each server once: the manager's reason first, then the plans'.
  std::set<std::string> listedBroken;
  auto listBroken = [&](const vpn::BrokenServerRecord& broken) ZUND_REQUIRES_SHARED(core.mu()) {
    const std::string server = broken.ref ? broken.ref->name : "";
    if (!server.empty() && !listedBroken.insert(server).second) return;
    if (seesBrokenRecord(core, broken, envelope))
      out.broken_records.push_back({broken.file, broken.code, server});
  };
  for (const vpn::BrokenServerRecord& broken : inventory.broken) listBroken(broken);
  for (const vpn::Server& listed : inventory.servers) {
    if (core.readState().serverMap().count(listed.name) != 0) continue;
    listBroken({listed.transport + "--" + listed.name + ".json", kServerNotInRuntimeState,
                vpn::ServerRef{listed.transport, listed.name}});
  }
  for (const auto& [id, fault] : core.planFaults()) {
    auto stored = core.readState().serverMap().find(id);
    if (stored == core.readState().serverMap().end()) continue;
    listBroken({"runtime.json", operationErrorCode(fault.text()),
                vpn::ServerRef{stored->second.input.transport, id}});
  }

  // The whole client firewall kept as it was: no server of it is spared.
  if (core.firewallRefusal()) listBroken({"policy.nft", core.firewallRefusal()->text(), std::nullopt});

  if (hostPart.valid()) hostPart.get();
  return out;
}

void StatusViews::hostView(ServiceReads& core, const common::Context& ctx, RuntimeView& out) const {
  out.uplinks = core.readState().uplinkMap();
  for (const vpn::Tunnel& tunnel : core.readManager().Tunnels(ctx)) {
    if (out.uplinks.count(tunnel.name) == 0) continue;
    if (!out.tunnels) out.tunnels.emplace();
    out.tunnels->push_back(common::json::toValue(tunnel));
  }
  out.interfaces = core.hostInterfaces();
  out.ports = core.readManager().ServerPortUses(ctx);
}

}  // namespace vpngateway
