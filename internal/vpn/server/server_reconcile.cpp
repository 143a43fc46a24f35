// The server half of the manager's reconcile pass: every stored server is
// brought back to what its record says, then the servers' table is applied.
// The records are the truth; nothing here writes one.
#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "common/undo.h"
#include "vpn/codes.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/transports.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

}  // namespace

bool VPNServers::removeStrandedInterface(const common::Context& ctx, const ServerRecord& rec) {
  if (!isPeerTransport(rec.input.transport) || !settings_.interfacePresent(rec.input.name)) return false;
  // The unit does not run, yet its interface does: left by a start that
  // failed half-way or a stop that never ran. A start would fail on it for
  // ever, and a stopped server must not keep serving.
  settings_.runner->Run(ctx, "ip", {"link", "delete", "dev", rec.input.name});
  common::logLine("server=" + rec.input.name + ": removed its interface, which ran without its unit");
  return true;
}

void VPNServers::restartManagedUnit(const common::Context& ctx, const std::string& unit) {
  if (settings_.runner->Run(ctx, "systemctl", {"restart", unit}).ok()) return;
  settings_.runner->Run(ctx, "systemctl", {"reset-failed", unit});
  settings_.runner->Run(ctx, "systemctl", {"start", unit}).check();
}

namespace {

std::vector<ServerClientAddress> addressesByName(const std::vector<ServerClientRecord>& clients) {
  std::vector<ServerClientAddress> out;
  out.reserve(clients.size());
  for (const auto& c : clients) out.push_back({c.name, c.address});
  std::sort(out.begin(), out.end(),
            [](const ServerClientAddress& a, const ServerClientAddress& b) { return a.name < b.name; });
  return out;
}

}  // namespace

void VPNServers::reconcileServers(const common::Context& ctx, PassClientLists* lists) {
  // An unreadable record, or a server whose client list does not read, is
  // left as it stands: what it should be is unknown, and it concerns that
  // server alone (the gateway keeps its clients denied).
  std::vector<BrokenServerRecord> unreadable;
  const std::vector<ServerRecord> servers = serverRecords(&unreadable);
  // The probe reads each running interface whole, so that the peer check of
  // a server left alone needs no second read.
  std::vector<std::optional<WgDeviceState>> running;
  const auto runtimes = serverRuntimes(ctx, servers, &running);
  std::vector<common::Error> failures;
  for (size_t i = 0; i < servers.size(); ++i) {
    std::vector<ServerClientRecord> clients;
    if (!common::succeeds([&] { clients = serverClients(servers[i]); })) continue;
    if (lists != nullptr) {
      (*lists)[{servers[i].input.transport, servers[i].input.name}] = addressesByName(clients);
    }
    try {
      reconcileServer(ctx, servers[i], runtimes[i], std::move(clients), std::move(running[i]));
    } catch (const std::exception& e) {
      failures.push_back(common::Error::from(e));
    }
  }
  try {
    applyServerFirewall(ctx, nullptr);
  } catch (const std::exception& e) {
    failures.push_back(common::Error::from(e));
  }
  if (!failures.empty()) throw common::Error::join(failures);
}

void VPNServers::reconcileServer(const common::Context& ctx, const ServerRecord& rec) {
  reconcileServer(ctx, rec, serverRuntime(ctx, rec), std::nullopt);
}

void VPNServers::reconcileServer(const common::Context& ctx, const ServerRecord& rec,
                                 std::pair<bool, bool> observed,
                                 std::optional<std::vector<ServerClientRecord>> clients,
                                 std::optional<WgDeviceState> running) {
  try {
    normalizeServerInput(rec.input);
  } catch (const std::exception&) {
    fail(kStateInvalid);
  }
  if (rec.enabled && !serverAdapterAvailable(rec.input.transport)) {
    fail(kServerAdapterUnavailable);
  }
  PeerServerFiles rendered;
  rendered.clients = std::move(clients);
  writeServerProvider(rec, &rendered);

  const bool autostart = rec.effectiveAutostart();
  const std::string unit = serverUnit(rec);
  auto [active, enabledAtBoot] = observed;
  // Anything done to the unit may change its interface: read it again then.
  bool unitTouched = false;

  if (enabledAtBoot != autostart) {
    unitTouched = true;
    if (!settings_.runner->Run(ctx, "systemctl", {autostart ? "enable" : "disable", unit}).ok()) {
      fail(kReconcileFailed);
    }
    std::tie(active, enabledAtBoot) = serverRuntime(ctx, rec);
  }

  if (rec.enabled && !active) {
    unitTouched = true;
    const std::string unitState = host_.state(ctx, "is-active", unit);
    if (unitState == "active") {
      std::tie(active, enabledAtBoot) = serverRuntime(ctx, rec);
    } else if (unitState == "activating") {
      std::tie(active, enabledAtBoot) = waitServerRuntimeState(ctx, true, autostart, rec);
    } else {
      active = false;
      removeStrandedInterface(ctx, rec);
    }
  }
  // Not active here means the unit does not run.
  if (!rec.enabled && !active && removeStrandedInterface(ctx, rec)) unitTouched = true;

  if (active != rec.enabled) {
    unitTouched = true;
    try {
      if (rec.enabled) {
        restartManagedUnit(ctx, unit);
      } else {
        settings_.runner->Run(ctx, "systemctl", {"stop", unit}).check();
      }
    } catch (const std::exception&) {
      fail(kReconcileFailed);
    }
    std::tie(active, enabledAtBoot) = waitServerRuntimeState(ctx, rec.enabled, autostart, rec);
  }

  if (active != rec.enabled || enabledAtBoot != autostart) fail(kReconcileFailed);
  // A server whose interface already holds exactly its peers is left alone.
  if (rec.enabled && serverKindOf(rec).syncsLive) {
    const Source* src = host_.sourceFor(kTransportWireGuard);
    const WgDeviceState* seen = unitTouched || !running ? nullptr : &*running;
    if (src == nullptr || !wireGuardServerPeersMatch(ctx, src->tool, rec, &rendered, seen)) {
      syncWireGuardServer(ctx, rec, &rendered);
    }
  }
}

}  // namespace vpn
