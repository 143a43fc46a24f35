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
#include "runtimeapi/transports.h"
#include "vpn/tunnel/config.h"
#include "vpngateway/codes.h"
#include "vpngateway/reconcile/failover.h"
#include "vpngateway/service/action_families.h"

namespace vpngateway {

namespace {

using common::Error;

// Hands back a copy, not a reference into the map. change() relies on that: its undo step puts the
// old record back after the entry was overwritten.
std::optional<RuntimeUplink> findUplink(const RuntimeUplinks& uplinks, const std::string& id) {
  auto it = uplinks.find(id);
  if (it == uplinks.end()) return std::nullopt;
  return it->second;
}

// Only the id is checked here, before it serves as a map key or a tunnel name; the kind is left to
// the caller. The reference points into the caller's envelope and lives no longer than it.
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
    // A flag rather than out.empty(): a kept blank first line leaves the text empty but still
    // needs its newline.
    if (!first) out += "\n";
    first = false;
    out += line;
  }
  return out;
}

// A tunnel's running and boot state from the manager's listing.
bool tunnelBusy(const std::vector<vpn::Tunnel>& tunnels, const std::string& name) {
  for (const vpn::Tunnel& t : tunnels) {
    // A tunnel that is down but starts at boot counts as busy too.
    if (t.name == name) return t.active || t.autostart;
  }
  // A tunnel the manager does not list counts as idle, so an update is not held up by it.
  return false;
}

}  // namespace

// Switches the tunnel of a stored "vpn" uplink and replies with the manager's own result. The
// uplink's record does not change, so nothing is saved.
common::json::Value UplinkActions::toggle(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const RuntimeMutation& m = envelope.mutation;
  const std::string& id = checkedUplink(m).id;
  const std::optional<RuntimeUplink> stored = findUplink(core_.state().uplinkMap(), id);
  if (!stored || stored->kind != "vpn") throw Error(kInvalidUplink);

  const vpn::MutationResult result =
      core_.manager().ToggleTunnel(ctx, stored->transport, id, m.enabled, false);
  // Failover takes it as usable, or as failed, at once.
  core_.uplinks().toggled(id, m.enabled);
  // What earlier passes remembered about routes is dropped before the reconcile, so that pass
  // starts without it.
  core_.serverRoutes().forgetRouteSignatures();
  core_.reconcile(ctx);
  return common::json::toValue(result);
}

// Refuses while a server names the uplink, as its main way out or as a backup. This is asked
// before the lookup, so a dangling id still in use reports kUplinkInUse.
common::json::Value UplinkActions::remove(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  const std::string& id = checkedUplink(envelope.mutation).id;
  for (const auto& [name, server] : core_.state().serverMap()) {
    const auto& backups = server.backup_uplink_ids;
    if (server.uplink_id == id || std::find(backups.begin(), backups.end(), id) != backups.end())
      throw Error(kUplinkInUse);
  }
  const std::optional<RuntimeUplink> stored = findUplink(core_.state().uplinkMap(), id);
  if (!stored) throw Error(kInvalidUplink);
  // The tunnel goes first: if the manager throws, the stored record is still there and the delete
  // can be asked for again.
  if (stored->kind == "vpn") core_.manager().DeleteTunnel(ctx, stored->transport, id);
  core_.state().uplinkMap().erase(id);
  core_.save();
  return okReply();
}

common::json::Value UplinkActions::create(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  return change(ctx, envelope, false);
}

common::json::Value UplinkActions::update(const common::Context& ctx, const RuntimeEnvelope& envelope) {
  return change(ctx, envelope, true);
}

// Checks come first, then the tunnel change, the new state, the reconcile and the save. The copy
// `next` collects derived fields along the way and enters the map only when they are complete.
common::json::Value UplinkActions::change(const common::Context& ctx, const RuntimeEnvelope& envelope,
                                          bool update) {
  const RuntimeMutation& m = envelope.mutation;
  RuntimeUplink next = checkedUplink(m);
  const std::string id = next.id;
  const std::optional<RuntimeUplink> old = findUplink(core_.state().uplinkMap(), id);
  if (update) {
    // An update needs an existing record and cannot turn one kind into another.
    if (!old || next.kind != old->kind) throw Error(kInvalidUplink);
    if (old->kind == "vpn" && tunnelBusy(core_.manager().Tunnels(ctx), id)) throw Error(kVpnTunnelActive);
  } else if (old) {
    throw Error(kObjectExists);
  }
  // Servers and uplinks share one set of names, because a tunnel uplink's id is also its interface
  // name. With a server "wg0", no uplink may be "wg0".
  if (core_.state().serverMap().count(id) != 0) throw Error(kObjectExists);

  if (next.kind == "vpn") {
    prepareTunnel(ctx, m.import, old, next);
  } else if (next.kind == "interface") {
    core_.uplinks().checkInterface(next, update, core_.state().serverMap());
  } else {
    throw Error(kInvalidUplink);
  }

  // A failed pass: the tunnel change stays; only the state goes back, and
  // the pass runs again on it under the caller's context, as before.
  common::UndoStack rollback;
  // Pushed first so that it runs last: the pass has to see the state already put back.
  rollback.push([&]() ZUND_REQUIRES(core_.mu()) { core_.reconcile(ctx); });
  rollback.push([&]() ZUND_REQUIRES(core_.mu()) {
    if (old) {
      core_.state().uplinkMap()[id] = *old;
    } else {
      core_.state().uplinkMap().erase(id);
    }
  });
  core_.state().uplinkMap()[id] = next;
  rollback.run(core_.mu(), [&]() ZUND_REQUIRES(core_.mu()) { core_.reconcile(ctx); });
  // The undo steps cover the reconcile alone; from here on the new record stays.
  rollback.commit();
  core_.save();
  return okReply();
}

// Refusals come before the manager is called, so a refused request leaves no tunnel behind. On
// success it fills in the transport, interface and gateway of `next`.
void UplinkActions::prepareTunnel(const common::Context& ctx, const vpn::Input& requested,
                                  const std::optional<RuntimeUplink>& old, RuntimeUplink& next) {
  if (requested.transport != runtimeapi::kTransportWireGuard) throw Error(kVpnMethodNotAllowed);
  vpn::Input input = requested;
  input.name = next.id;
  // Forced off whatever the request says.
  input.route_all_traffic = false;
  const vpn::ImportResult parsed = vpn::ParseInput(input);

  core_.uplinks().checkTunnelEndpoint(ctx, parsed.preview.endpoint, core_.state().serverMap());

  // The manager gets the parsed and filtered text, so the method must say "text" and the URI must
  // go; otherwise the input would still describe the unfiltered original.
  input.method = "text";
  input.vpn_uri.clear();
  input.config_text = withoutDNS(parsed.config);
  if (old) {
    // The existing tunnel is addressed by its stored transport and id.
    core_.manager().UpdateTunnel(ctx, old->transport, old->id, input);
  } else {
    core_.manager().CreateTunnel(ctx, input);
  }
  next.transport = input.transport;
  next.interface = next.id;
  next.gateway.clear();
}

}  // namespace vpngateway
