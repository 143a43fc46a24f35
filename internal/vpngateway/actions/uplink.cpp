// The uplink actions: the stored ways out of the gateway and the client
// tunnels behind them. Simple mode refuses them all before they get here;
// they are complete for a gateway that runs without it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/names.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/undo.h"
#include "vpn/tunnel/config.h"
#include "vpngateway/codes.h"
#include "vpngateway/reconcile/failover.h"
#include "vpngateway/service/runtime_service.h"

namespace vpngateway {

namespace {

using common::Error;

std::optional<RuntimeUplink> findUplink(const RuntimeUplinks& uplinks, const std::string& id) {
  auto it = uplinks.find(id);
  if (it == uplinks.end()) return std::nullopt;
  return it->second;
}

const RuntimeUplink& checkedUplink(const RuntimeMutation& m) {
  if (!common::matchesNamePattern(m.uplink.id)) throw Error(kInvalidUplink);
  return m.uplink;
}

// The configuration without its DNS lines: a tunnel uplink must not take
// over the host's resolver.
std::string withoutDNS(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : common::splitString(text, "\n")) {
    const std::string_view key = common::trimSpace(line.substr(0, line.find('=')));
    if (key == "DNS") continue;
    if (!first) out += "\n";
    first = false;
    out += line;
  }
  return out;
}

// A tunnel's running and boot state from the manager's listing.
bool tunnelBusy(const std::vector<vpn::Tunnel>& tunnels, const std::string& name) {
  for (const vpn::Tunnel& t : tunnels) {
    if (t.name == name) return t.active || t.autostart;
  }
  return false;
}

}  // namespace

common::json::Value RuntimeService::uplinkToggle(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  const std::string& id = checkedUplink(m).id;
  const std::optional<RuntimeUplink> stored = findUplink(state_.uplinkMap(), id);
  if (!stored || stored->kind != "vpn") throw Error(kInvalidUplink);

  const vpn::MutationResult result = manager_->ToggleTunnel(ctx, stored->transport, id, m.enabled, false);
  // Failover takes it as usable, or as failed, at once.
  failCounts_[id] = m.enabled ? 0 : kUplinkFailLimit;
  serverRoutes_.forgetRouteSignatures();
  reconcile(ctx);
  return common::json::toValue(result);
}

common::json::Value RuntimeService::uplinkDelete(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  const std::string& id = checkedUplink(envelope.mutation).id;
  for (const auto& [name, server] : state_.serverMap()) {
    const auto& backups = server.backup_uplink_ids;
    if (server.uplink_id == id || std::find(backups.begin(), backups.end(), id) != backups.end())
      throw Error(kUplinkInUse);
  }
  const std::optional<RuntimeUplink> stored = findUplink(state_.uplinkMap(), id);
  if (!stored) throw Error(kInvalidUplink);
  if (stored->kind == "vpn") manager_->DeleteTunnel(ctx, stored->transport, id);
  state_.uplinkMap().erase(id);
  save();
  return okReply();
}

common::json::Value RuntimeService::uplinkCreate(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  return uplinkChange(ctx, envelope, false);
}

common::json::Value RuntimeService::uplinkUpdate(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope) {
  return uplinkChange(ctx, envelope, true);
}

common::json::Value RuntimeService::uplinkChange(const common::Context& ctx,
                                                 const RuntimeEnvelope& envelope, bool update) {
  const RuntimeMutation& m = envelope.mutation;
  RuntimeUplink next = checkedUplink(m);
  const std::string id = next.id;
  const std::optional<RuntimeUplink> old = findUplink(state_.uplinkMap(), id);
  if (update) {
    if (!old || next.kind != old->kind) throw Error(kInvalidUplink);
    if (old->kind == "vpn" && tunnelBusy(manager_->Tunnels(ctx), id)) throw Error(kVpnTunnelActive);
  } else if (old) {
    throw Error(kObjectExists);
  }
  if (state_.serverMap().count(id) != 0) throw Error(kObjectExists);

  if (next.kind == "vpn") {
    prepareTunnelUplink(ctx, m.import, old, next);
  } else if (next.kind == "interface") {
    checkInterfaceUplink(next, update);
  } else {
    throw Error(kInvalidUplink);
  }

  state_.uplinkMap()[id] = next;
  try {
    reconcile(ctx);
  } catch (const std::exception&) {
    // The tunnel change stays; only the state goes back.
    if (old) {
      state_.uplinkMap()[id] = *old;
    } else {
      state_.uplinkMap().erase(id);
    }
    common::bestEffort([&]() NO_THREAD_SAFETY_ANALYSIS { reconcile(ctx); });
    throw;
  }
  save();
  return okReply();
}

void RuntimeService::prepareTunnelUplink(const common::Context& ctx, const vpn::Input& requested,
                                         const std::optional<RuntimeUplink>& old,
                                         RuntimeUplink& next) {
  if (requested.transport != "wireguard") throw Error(kVpnMethodNotAllowed);
  vpn::Input input = requested;
  input.name = next.id;
  input.route_all_traffic = false;
  const vpn::ImportResult parsed = vpn::ParseInput(input);

  std::string host, port;
  if (!common::splitHostPort(parsed.preview.Endpoint, host, port)) throw Error(kInvalidUplink);
  std::vector<common::Addr> addresses;
  try {
    addresses = resolveHost_(ctx, host);
  } catch (const std::exception&) {
    throw Error(kInvalidUplink);
  }
  // A tunnel whose endpoint lies in a client network would route itself.
  for (const common::Addr& address : addresses) {
    for (const auto& [name, server] : state_.serverMap()) {
      auto network = common::Prefix::parse(server.input.client_network);
      if (!network || network->contains(address.unmap())) throw Error(kUplinkRouteLoop);
    }
  }

  input.method = "text";
  input.vpn_uri.clear();
  input.config_text = withoutDNS(parsed.config);
  if (old) {
    manager_->UpdateTunnel(ctx, old->transport, old->id, input);
  } else {
    manager_->CreateTunnel(ctx, input);
  }
  next.transport = input.transport;
  next.interface = next.id;
  next.gateway.clear();
}

void RuntimeService::checkInterfaceUplink(RuntimeUplink& next, bool update) const {
  if (!update && next.routing.empty() && next.gateway.empty()) next.routing = "system";
  if (!next.routing.empty() && next.routing != "system") throw Error(kInvalidUplink);
  if (next.routing == "system") {
    next.gateway.clear();
    if (next.interface.empty()) return;
  }

  const std::vector<RuntimeInterface> host = interfaces_();
  const RuntimeInterface* found = nullptr;
  for (const auto& iface : host) {
    if (iface.name == next.interface) found = &iface;
  }
  // The inventory leaves the loopback out.
  if (found == nullptr || !common::matchesNamePattern(next.interface) ||
      state_.serverMap().count(next.interface) != 0) {
    throw Error(kInvalidUplink);
  }
  if (next.gateway.empty()) return;
  auto gateway = common::Addr::parse(next.gateway);
  if (!gateway || !gateway->is4()) throw Error(kInvalidUplink);
  for (const auto& a : found->addresses) {
    auto prefix = common::Prefix::parse(a);
    if (prefix && prefix->contains(*gateway)) return;
  }
  throw Error(kInvalidUplink);
}

}  // namespace vpngateway
