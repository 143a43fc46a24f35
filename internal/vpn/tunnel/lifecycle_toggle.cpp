// Switching a client tunnel on and off, with its rollback.
#include <chrono>
#include <optional>
#include "vpn/codes.h"

#include "common/error.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/transports.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/inventory.h"
#include "vpn/tunnel/lifecycle.h"
#include "vpn/tunnel/tunnel_probe.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

}  // namespace

// The code depends on the transport: OpenVPN and the two PPP transports have their own lookups,
// which get the start time in since, and every other transport gets the general kTunnelNotReady.
std::string ClientTunnels::comeUpFailure(std::int64_t since, const Record& rec) {
  if (rec.transport == kTransportOpenVPN) return openVPNFailure(since, rec);
  if (rec.transport == kTransportPPTP || rec.transport == kTransportL2TP) return pppFailure(since, rec);
  return kTunnelNotReady;
}

// Works on a copy, so the caller's record stays as it is. Toggle passes the stored record, so the
// saved file keeps its earlier enabled flag and route choice and gains only the error and the new
// times.
void ClientTunnels::rememberFailure(const std::string& code, const Record& rec) {
  Record failed = rec;
  failed.last_error = code;
  failed.last_error_at = failed.updated_at = common::formatRFC3339Nano(settings_.now());
  bestEffort([&] { statefile::Write(recordPath(failed.transport, failed.name), failed); });
}

// Puts the tunnel back as it was before a toggle changed its unit; any
// failure here is VPN_ROLLBACK_FAILED (see Toggle's UndoStack).
void ClientTunnels::rollbackToggle(bool wasActive, bool wasEnabled, const Record& switched,
                                   const Record& stored) {
  // Built from the background context, not the toggle's, so a request that was cancelled or ran
  // out of time can still be rolled back within its own limit.
  const common::Context ctx = common::Context::background().withTimeout(kToggleRollbackTimeout);
  removeDefaultRoute(ctx, switched);
  const Source* row = sourceFor(switched.transport);
  if (row == nullptr) fail(kAdapterUnavailable);
  const std::string unit = tunnelUnit(row->unit, switched.name);
  // Enablement and run state are restored separately because they can differ: a unit that was
  // active but not enabled gets disable, then start.
  settings_.runner->Run(ctx, "systemctl", {wasEnabled ? "enable" : "disable", unit}).check();
  settings_.runner->Run(ctx, "systemctl", {wasActive ? "start" : "stop", unit}).check();
  if (stored.enabled) {
    prepareDefaultRoute(ctx, stored);
    activateDefaultRoute(ctx, stored);
  }
  writeProvider(stored);
  host_.applyServerFirewallWith(ctx, stored);
  // Successful commands are not enough; the pair read back, active first and enabled second, must
  // equal the one seen before the toggle.
  if (runtime(ctx, stored) != std::make_pair(wasActive, wasEnabled)) fail(kRollbackFailed);
}

MutationResult ClientTunnels::Toggle(const ManagerGuard&, const common::Context& ctx,
                                     const std::string& transport, const std::string& name, bool on,
                                     std::optional<bool> routeAll) {
  const Record stored = loadRecord(transport, name);
  const Source* row = sourceFor(stored.transport);
  if (row == nullptr) fail(kAdapterUnavailable);
  if (on && stored.transport == kTransportL2TP) host_.validateL2TPRuntimeConflict(ctx, "client", stored.name);

  Record work = stored;
  if (routeAll) work.route_all_traffic = *routeAll;
  // Checked before the first write, so a profile with missing input leaves the provider file
  // untouched.
  if (stored.transport == kTransportOpenVPN && !ParseInput(recordInput(stored)).preview.missing.empty()) {
    fail(kRequiredInputMissing);
  }
  work = normalizeManagedRecord(work);
  writeProvider(work);

  const auto [wasActive, wasEnabled] = runtime(ctx, stored);
  // Going back one second and then cutting to whole seconds puts the mark before the unit is
  // touched: 100.4 becomes 99.4 and then 99.
  const auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  const std::string unit = tunnelUnit(row->unit, stored.name);
  // Undoes the steps before the unit changes, best effort.
  common::UndoStack undo;
  undo.push([&] { writeProvider(stored); });

  // With the tunnel already up, the old default route must go by the stored record, since work
  // already carries the new choice.
  if (on && wasActive && work.route_all_traffic != stored.route_all_traffic) {
    removeDefaultRoute(ctx, stored);
  }

  bool stepFailed = false;
  if (on) {
    prepareDefaultRoute(ctx, work);
    undo.push([&] { removeDefaultRoute(ctx, work); });
    Record pending = work;
    pending.enabled = true;
    host_.applyServerFirewallWith(ctx, pending);
    undo.commit();
    // Skipped only when both hold; a unit that is active but not enabled still needs the command.
    // A failure is kept in stepFailed, not thrown, so that the rollback below is reached.
    if (!(wasActive && wasEnabled)) {
      stepFailed = !settings_.runner->Run(ctx, "systemctl", {"enable", "--now", unit}).ok();
    }
  } else {
    removeDefaultRoute(ctx, work);
    undo.commit();
    if (wasActive || wasEnabled) {
      stepFailed = !settings_.runner->Run(ctx, "systemctl", {"disable", "--now", unit}).ok();
    }
  }

  auto [active, enabled] = runtime(ctx, work);
  std::string failureCode;
  // Only these transports get a second, waiting look. It is also the one place that sets
  // failureCode, so other failures end as kLifecycleFailed.
  if (on && !stepFailed && addressedTransport(work.transport) && !(active && enabled)) {
    std::tie(active, enabled) = waitTunnelRuntime(ctx, work);
    if (!(active && enabled)) failureCode = comeUpFailure(since, work);
  }
  if (on && !stepFailed && active && enabled) {
    stepFailed = !common::succeeds([&] { activateDefaultRoute(ctx, work); });
  }
  // From here on a failure puts the unit, routes, provider and firewall back.
  common::UndoStack unitUndo(kRollbackFailed);
  // Copies: clang 14 cannot capture structured bindings.
  unitUndo.push([&, wasActive = wasActive, wasEnabled = wasEnabled] {
    rollbackToggle(wasActive, wasEnabled, work, stored);
  });
  // Both values must match the request: switching off with active false but enabled still true
  // counts as a failure.
  if (stepFailed || active != on || enabled != on) {
    unitUndo.rollback();
    if (!failureCode.empty()) {
      rememberFailure(failureCode, stored);
      throw common::Error(failureCode);
    }
    fail(kLifecycleFailed);
  }

  // Switching off changes the firewall only after the unit is seen down, while switching on does
  // so before the start.
  if (!on) {
    Record pending = work;
    pending.enabled = false;
    unitUndo.run([&] { host_.applyServerFirewallWith(ctx, pending); });
  }

  work.enabled = on;
  work.last_error.clear();
  work.last_error_at.clear();
  work.updated_at = common::formatRFC3339Nano(settings_.now());
  // Written last, so the record says enabled or disabled only once the runtime state agreed.
  unitUndo.run([&] { statefile::Write(recordPath(work.transport, work.name), work); }, kStateWriteFailed);
  unitUndo.commit();
  return {on ? "enabled" : "disabled", work.name, work.transport, active, enabled};
}

}  // namespace vpn
