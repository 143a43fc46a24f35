// Switching a client tunnel on and off, with its rollback.
#include <chrono>
#include <exception>
#include <optional>

#include "common/error.h"
#include "statefile/statefile.h"
#include "vpn/inventory.h"
#include "vpn/lifecycle.h"
#include "vpn/manager.h"
#include "vpn/tunnel_probe.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

}  // namespace

// Leaves out the record being switched by kind and name together, so a server that shares a
// client's name is still checked. Throws at the first conflict and changes nothing.
void Manager::validateL2TPRuntimeConflict(const common::Context& ctx, const std::string& kind,
                                          const std::string& name) {
  for (const auto& rec : records()) {
    if (rec.transport != "l2tp" || (kind == "client" && rec.name == name)) continue;
    auto [active, enabled] = runtime(ctx, rec);
    // The record and the unit are both asked: a unit started by hand conflicts even when its
    // record says off.
    if (rec.enabled || active || enabled) fail("VPN_L2TP_INSTANCE_CONFLICT");
  }
  for (const auto& rec : serverRecords()) {
    if (rec.input.transport != "l2tp" || (kind == "server" && rec.input.name == name)) continue;
    auto [active, autostart] = serverRuntime(ctx, rec);
    if (rec.enabled || active || autostart) fail("VPN_L2TP_INSTANCE_CONFLICT");
  }
}

// Picks the failure code for a tunnel that did not come up. since is in whole Unix seconds and
// marks where this attempt began.
std::string Manager::comeUpFailure(std::int64_t since, const record& rec) {
  if (rec.transport == "openvpn") return openVPNFailure(since, rec);
  if (rec.transport == "pptp" || rec.transport == "l2tp") return pppFailure(since, rec);
  return "VPN_TUNNEL_NOT_READY";
}

void Manager::rememberFailure(const std::string& code, const record& rec) {
  // Works on a copy that keeps the stored enabled flag, because the switch was undone. The write
  // is best effort so that its failure cannot hide the code about to be thrown.
  record failed = rec;
  failed.last_error = code;
  failed.last_error_at = failed.updated_at = common::formatRFC3339Nano(now());
  bestEffort([&] { statefile::Write(recordPath(failed.transport, failed.name), failed); });
}

void Manager::rollbackToggle(bool wasActive, bool wasEnabled, const record& switched,
                             const record& stored) {
  // Has its own deadline and no tie to the caller's context, so a cancelled request cannot stop
  // the undoing.
  const common::Context ctx = common::Context::background().withTimeout(kToggleRollbackTimeout);
  try {
    // Uses the switched record, since the route in place was set from it and not from the stored
    // one.
    removeDefaultRoute(ctx, switched);
    const source* row = sourceFor(switched.transport);
    if (row == nullptr) fail("VPN_ADAPTER_UNAVAILABLE");
    const std::string unit = tunnelUnit(row->unit, switched.name);
    // Boot state and running state are restored separately because they can differ: wasActive true
    // and wasEnabled false gives "disable" and then "start".
    runner->Run(ctx, "systemctl", {wasEnabled ? "enable" : "disable", unit}).check();
    runner->Run(ctx, "systemctl", {wasActive ? "start" : "stop", unit}).check();
    if (stored.enabled) {
      prepareDefaultRoute(ctx, stored);
      activateDefaultRoute(ctx, stored);
    }
    writeProvider(stored);
    applyServerFirewall(ctx, nullptr, &stored);
    // Successful commands are not enough; the rollback counts only when the unit reads back as it
    // was before.
    if (runtime(ctx, stored) != std::make_pair(wasActive, wasEnabled)) fail("VPN_ROLLBACK_FAILED");
  } catch (const std::exception&) {
    fail("VPN_ROLLBACK_FAILED");
  }
}

MutationResult Manager::Toggle(const common::Context& ctx, const std::string& transport,
                               const std::string& name, bool on, std::optional<bool> routeAll) {
  std::lock_guard lock(mu);
  const record stored = loadRecord(transport, name);
  const source* row = sourceFor(stored.transport);
  if (row == nullptr) fail("VPN_ADAPTER_UNAVAILABLE");
  if (on && stored.transport == "l2tp") validateL2TPRuntimeConflict(ctx, "client", stored.name);

  // stored stays untouched as the rollback target, while work carries the requested changes.
  record work = stored;
  if (routeAll) work.route_all_traffic = *routeAll;
  if (stored.transport == "openvpn" && !ParseInput(recordInput(stored)).preview.Missing.empty()) {
    fail("VPN_REQUIRED_INPUT_MISSING");
  }
  work = normalizeManagedRecord(work);
  writeProvider(work);

  // Must be read before the unit is touched, because the rollback returns to this pair.
  const auto [wasActive, wasEnabled] = runtime(ctx, stored);
  // Goes back one second so that cutting to whole seconds cannot put the mark after the start: an
  // attempt at 10.2 s gives 9.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  const std::string unit = tunnelUnit(row->unit, stored.name);
  // Undoes the provider file when a step before the unit changes fails.
  auto restoreProvider = [&] { bestEffort([&] { writeProvider(stored); }); };

  // The route setting changes while the tunnel is up, so the old route is removed by the stored
  // record before the new one is prepared.
  if (on && wasActive && work.route_all_traffic != stored.route_all_traffic) {
    try {
      removeDefaultRoute(ctx, stored);
    } catch (const std::exception&) {
      restoreProvider();
      throw;
    }
  }

  bool stepFailed = false;
  if (on) {
    try {
      prepareDefaultRoute(ctx, work);
    } catch (const std::exception&) {
      restoreProvider();
      throw;
    }
    // The firewall gets the state about to be reached, so its rules are in place before the unit
    // starts. Up to here only the route and the provider file need undoing.
    record pending = work;
    pending.enabled = true;
    try {
      applyServerFirewall(ctx, nullptr, &pending);
    } catch (const std::exception&) {
      bestEffort([&] { removeDefaultRoute(ctx, work); });
      restoreProvider();
      throw;
    }
    // If just one of the two holds, "enable --now" brings in the other; if both hold, the running
    // tunnel is not disturbed.
    if (!(wasActive && wasEnabled)) {
      stepFailed = !runner->Run(ctx, "systemctl", {"enable", "--now", unit}).ok();
    }
  } else {
    try {
      // The default route goes first, before the tunnel that carries it is stopped.
      removeDefaultRoute(ctx, work);
    } catch (const std::exception&) {
      restoreProvider();
      throw;
    }
    if (wasActive || wasEnabled) {
      stepFailed = !runner->Run(ctx, "systemctl", {"disable", "--now", unit}).ok();
    }
  }

  // Success is judged by what the unit reports, not by the command's result alone.
  auto [active, enabled] = runtime(ctx, work);
  std::string failureCode;
  // Addressed transports may need time after the start, so they are waited for. Others are judged
  // on the first reading.
  if (on && !stepFailed && addressedTransport(work.transport) && !(active && enabled)) {
    std::tie(active, enabled) = waitTunnelRuntime(ctx, work);
    if (!(active && enabled)) failureCode = comeUpFailure(since, work);
  }
  if (on && !stepFailed && active && enabled) {
    try {
      activateDefaultRoute(ctx, work);
    } catch (const std::exception&) {
      stepFailed = true;
    }
  }
  // Both flags must match the request: switching on with active true but enabled false is rolled
  // back.
  if (stepFailed || active != on || enabled != on) {
    rollbackToggle(wasActive, wasEnabled, work, stored);
    if (!failureCode.empty()) {
      // Reached only if the rollback did not throw. The stored record is used, so the error is
      // noted beside the earlier settings.
      rememberFailure(failureCode, stored);
      throw common::Error(failureCode);
    }
    fail("VPN_LIFECYCLE_FAILED");
  }

  if (!on) {
    // Switching off runs the other way round: the firewall is told only after the unit is seen to
    // be down.
    record pending = work;
    pending.enabled = false;
    try {
      applyServerFirewall(ctx, nullptr, &pending);
    } catch (const std::exception&) {
      // Kept so that the caller gets the firewall's own error after a successful rollback.
      const std::exception_ptr firewallError = std::current_exception();
      rollbackToggle(wasActive, wasEnabled, work, stored);
      std::rethrow_exception(firewallError);
    }
  }

  // The record changes last, when the system already matches it, and old errors are cleared with
  // it.
  work.enabled = on;
  work.last_error.clear();
  work.last_error_at.clear();
  work.updated_at = common::formatRFC3339Nano(now());
  try {
    statefile::Write(recordPath(work.transport, work.name), work);
  } catch (const std::exception&) {
    rollbackToggle(wasActive, wasEnabled, work, stored);
    fail("VPN_STATE_WRITE_FAILED");
  }
  return {on ? "enabled" : "disabled", work.name, work.transport, active, enabled};
}

}  // namespace vpn
