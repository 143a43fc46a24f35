// Switching a client tunnel on and off, with its rollback.
#include <chrono>
#include <optional>

#include "common/error.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/inventory.h"
#include "vpn/lifecycle.h"
#include "vpn/manager.h"
#include "vpn/tunnel_probe.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

}  // namespace

void Manager::validateL2TPRuntimeConflict(const common::Context& ctx, const std::string& kind,
                                          const std::string& name) {
  for (const auto& rec : records()) {
    if (rec.transport != "l2tp" || (kind == "client" && rec.name == name)) continue;
    auto [active, enabled] = runtime(ctx, rec);
    if (rec.enabled || active || enabled) fail("VPN_L2TP_INSTANCE_CONFLICT");
  }
  for (const auto& rec : serverRecords()) {
    if (rec.input.transport != "l2tp" || (kind == "server" && rec.input.name == name)) continue;
    auto [active, autostart] = serverRuntime(ctx, rec);
    if (rec.enabled || active || autostart) fail("VPN_L2TP_INSTANCE_CONFLICT");
  }
}

std::string Manager::comeUpFailure(std::int64_t since, const record& rec) {
  if (rec.transport == "openvpn") return openVPNFailure(since, rec);
  if (rec.transport == "pptp" || rec.transport == "l2tp") return pppFailure(since, rec);
  return "VPN_TUNNEL_NOT_READY";
}

void Manager::rememberFailure(const std::string& code, const record& rec) {
  record failed = rec;
  failed.last_error = code;
  failed.last_error_at = failed.updated_at = common::formatRFC3339Nano(now());
  bestEffort([&] { statefile::Write(recordPath(failed.transport, failed.name), failed); });
}

// Puts the tunnel back as it was before a toggle changed its unit; any
// failure here is VPN_ROLLBACK_FAILED (see Toggle's UndoStack).
void Manager::rollbackToggle(bool wasActive, bool wasEnabled, const record& switched,
                             const record& stored) {
  const common::Context ctx = common::Context::background().withTimeout(kToggleRollbackTimeout);
  removeDefaultRoute(ctx, switched);
  const source* row = sourceFor(switched.transport);
  if (row == nullptr) fail("VPN_ADAPTER_UNAVAILABLE");
  const std::string unit = tunnelUnit(row->unit, switched.name);
  runner->Run(ctx, "systemctl", {wasEnabled ? "enable" : "disable", unit}).check();
  runner->Run(ctx, "systemctl", {wasActive ? "start" : "stop", unit}).check();
  if (stored.enabled) {
    prepareDefaultRoute(ctx, stored);
    activateDefaultRoute(ctx, stored);
  }
  writeProvider(stored);
  applyServerFirewall(ctx, nullptr, &stored);
  if (runtime(ctx, stored) != std::make_pair(wasActive, wasEnabled)) fail("VPN_ROLLBACK_FAILED");
}

MutationResult Manager::Toggle(const common::Context& ctx, const std::string& transport,
                               const std::string& name, bool on, std::optional<bool> routeAll) {
  std::lock_guard lock(mu);
  const record stored = loadRecord(transport, name);
  const source* row = sourceFor(stored.transport);
  if (row == nullptr) fail("VPN_ADAPTER_UNAVAILABLE");
  if (on && stored.transport == "l2tp") validateL2TPRuntimeConflict(ctx, "client", stored.name);

  record work = stored;
  if (routeAll) work.route_all_traffic = *routeAll;
  if (stored.transport == "openvpn" && !ParseInput(recordInput(stored)).preview.Missing.empty()) {
    fail("VPN_REQUIRED_INPUT_MISSING");
  }
  work = normalizeManagedRecord(work);
  writeProvider(work);

  const auto [wasActive, wasEnabled] = runtime(ctx, stored);
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  const std::string unit = tunnelUnit(row->unit, stored.name);
  // Undoes the steps before the unit changes, best effort.
  common::UndoStack undo;
  undo.push([&] { writeProvider(stored); });

  if (on && wasActive && work.route_all_traffic != stored.route_all_traffic) {
    removeDefaultRoute(ctx, stored);
  }

  bool stepFailed = false;
  if (on) {
    prepareDefaultRoute(ctx, work);
    undo.push([&] { removeDefaultRoute(ctx, work); });
    record pending = work;
    pending.enabled = true;
    applyServerFirewall(ctx, nullptr, &pending);
    undo.commit();
    if (!(wasActive && wasEnabled)) {
      stepFailed = !runner->Run(ctx, "systemctl", {"enable", "--now", unit}).ok();
    }
  } else {
    removeDefaultRoute(ctx, work);
    undo.commit();
    if (wasActive || wasEnabled) {
      stepFailed = !runner->Run(ctx, "systemctl", {"disable", "--now", unit}).ok();
    }
  }

  auto [active, enabled] = runtime(ctx, work);
  std::string failureCode;
  if (on && !stepFailed && addressedTransport(work.transport) && !(active && enabled)) {
    std::tie(active, enabled) = waitTunnelRuntime(ctx, work);
    if (!(active && enabled)) failureCode = comeUpFailure(since, work);
  }
  if (on && !stepFailed && active && enabled) {
    stepFailed = !common::succeeds([&] { activateDefaultRoute(ctx, work); });
  }
  // From here on a failure puts the unit, routes, provider and firewall back.
  common::UndoStack unitUndo("VPN_ROLLBACK_FAILED");
  // Copies: clang 14 cannot capture structured bindings.
  unitUndo.push([&, wasActive = wasActive, wasEnabled = wasEnabled] {
    rollbackToggle(wasActive, wasEnabled, work, stored);
  });
  if (stepFailed || active != on || enabled != on) {
    unitUndo.rollback();
    if (!failureCode.empty()) {
      rememberFailure(failureCode, stored);
      throw common::Error(failureCode);
    }
    fail("VPN_LIFECYCLE_FAILED");
  }

  if (!on) {
    record pending = work;
    pending.enabled = false;
    unitUndo.run([&] { applyServerFirewall(ctx, nullptr, &pending); });
  }

  work.enabled = on;
  work.last_error.clear();
  work.last_error_at.clear();
  work.updated_at = common::formatRFC3339Nano(now());
  unitUndo.run([&] { statefile::Write(recordPath(work.transport, work.name), work); },
               "VPN_STATE_WRITE_FAILED");
  unitUndo.commit();
  return {on ? "enabled" : "disabled", work.name, work.transport, active, enabled};
}

}  // namespace vpn
