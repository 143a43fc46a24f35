// Autostart, start and stop, restart and deletion of a stored server, with
// the wait for the observed state and the unit restore they share.
#include <unistd.h>

#include "vpn/codes.h"

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/error.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/undo.h"
#include "vpn/server/vpn_servers.h"

namespace vpn {

namespace {

using namespace std::chrono_literals;

constexpr auto kStateWait = 15s;
constexpr auto kStateProbeInterval = 200ms;
constexpr auto kUnitRestore = 12s;

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

}  // namespace

std::pair<bool, bool> VPNServers::waitServerRuntimeState(const common::Context& ctx, bool active,
                                                         bool enabled, const ServerRecord& rec) {
  using Clock = common::Context::Clock;
  const common::Context waitCtx = ctx.withTimeout(kStateWait);
  const std::pair<bool, bool> wanted{active, enabled};
  auto tick = Clock::now() + kStateProbeInterval;
  std::pair<bool, bool> observed = serverRuntime(waitCtx, rec);
  while (observed != wanted) {
    if (!waitCtx.sleepFor(tick - Clock::now())) break;
    // Like a ticker, a probe that took longer than a tick skips the missed ones.
    while (tick <= Clock::now()) tick += kStateProbeInterval;
    observed = serverRuntime(waitCtx, rec);
  }
  return observed;
}

void VPNServers::rollbackServerToggle(bool active, bool enabled, const ServerRecord& rec) {
  const common::Context restore = common::Context::background().withTimeout(kUnitRestore);
  const std::string unit = serverUnit(rec);
  settings_.runner->Run(restore, "systemctl", {enabled ? "enable" : "disable", unit}).check();
  settings_.runner->Run(restore, "systemctl", {active ? "start" : "stop", unit}).check();
  if (serverRuntime(restore, rec) != std::pair<bool, bool>{active, enabled}) {
    fail(kRollbackFailed);
  }
}

MutationResult VPNServers::finishServerToggle(const std::string& state, const ServerRecord& stored,
                                              ServerRecord next, std::pair<bool, bool> previous,
                                              std::pair<bool, bool> wanted, std::pair<bool, bool> observed) {
  // The unit goes back first, then the firewall of the stored record;
  // whether a failed firewall restore counts depends on the step undone.
  auto toggleBack = [&](bool firewallCounts) {
    return [&, firewallCounts](const common::Context& undoCtx) {
      rollbackServerToggle(previous.first, previous.second, stored);
      if (firewallCounts) {
        applyServerFirewall(undoCtx, &stored);
      } else {
        // The failure of the step being undone is what the caller reports.
        common::bestEffort([&] { applyServerFirewall(undoCtx, &stored); });
      }
    };
  };
  if (observed != wanted) {
    common::UndoStack rollback(kRollbackFailed);
    rollback.push(toggleBack(false));
    rollback.rollback();
    fail(kServerLifecycleFailed);
  }

  next.updated_at = common::formatRFC3339Nano(settings_.now());
  common::UndoStack rollback(kRollbackFailed);
  rollback.push(toggleBack(true));
  rollback.run([&] { writeServerRecord(next); }, kStateWriteFailed);
  rollback.commit();
  return {state, next.input.name, next.input.transport, observed.first, observed.second};
}

MutationResult VPNServers::SetServerAutostart(const ManagerGuard&, const common::Context& ctx,
                                              const std::string& transport, const std::string& name,
                                              bool on) {
  const ServerRecord stored = loadServer(transport, name);
  if (!serverAdapterAvailable(stored.input.transport)) fail(kServerAdapterUnavailable);
  const auto previous = serverRuntime(ctx, stored);

  ServerRecord next = stored;
  next.autostart = on;
  if (on) next.enabled = true;
  writeServerProvider(next);
  applyServerFirewall(ctx, &next);
  // A failed switch puts the stored record's firewall back, best effort.
  common::UndoStack firewallBack;
  firewallBack.push([&](const common::Context& undoCtx) { applyServerFirewall(undoCtx, &stored); });

  const std::string unit = serverUnit(next);
  // Switching off keeps a running server running.
  auto run = on ? settings_.runner->Run(ctx, "systemctl", {"enable", "--now", unit})
                : settings_.runner->Run(ctx, "systemctl", {"disable", unit});
  if (!run.ok()) {
    fail(kServerLifecycleFailed);
  }
  firewallBack.commit();

  const std::pair<bool, bool> wanted{next.enabled, on};
  const auto observed = waitServerRuntimeState(ctx, wanted.first, wanted.second, next);
  return finishServerToggle("autostart-updated", stored, next, previous, wanted, observed);
}

MutationResult VPNServers::SetServerRunning(const ManagerGuard&, const common::Context& ctx,
                                            const std::string& transport, const std::string& name,
                                            bool start) {
  const ServerRecord stored = loadServer(transport, name);
  if (!start && stored.effectiveAutostart()) fail(kServerAutostartEnabled);
  const auto previous = serverRuntime(ctx, stored);

  ServerRecord next = stored;
  next.enabled = start;
  writeServerProvider(next);
  // A server starts behind its rules; a stopping one keeps them until its
  // interface is gone, or its clients would pass unchecked meanwhile.
  if (start) {
    applyServerFirewall(ctx, &next);
    // A failed start puts the stored record's firewall back, best effort.
    common::UndoStack firewallBack;
    firewallBack.push([&](const common::Context& undoCtx) { applyServerFirewall(undoCtx, &stored); });
    if (!settings_.runner->Run(ctx, "systemctl", {"start", serverUnit(next)}).ok())
      fail(kServerLifecycleFailed);
    firewallBack.commit();
  } else {
    if (!settings_.runner->Run(ctx, "systemctl", {"stop", serverUnit(next)}).ok())
      fail(kServerLifecycleFailed);
    applyServerFirewall(ctx, &next);
  }

  const std::pair<bool, bool> wanted{start, stored.effectiveAutostart()};
  const auto observed = waitServerRuntimeState(ctx, wanted.first, wanted.second, next);
  return finishServerToggle(start ? "enabled" : "disabled", stored, next, previous, wanted, observed);
}

MutationResult VPNServers::RestartServer(const ManagerGuard&, const common::Context& ctx,
                                         const std::string& transport, const std::string& name) {
  const ServerRecord stored = loadServer(transport, name);
  if (!stored.enabled || !stored.effectiveAutostart()) fail(kServerRestartNotAllowed);
  writeServerProvider(stored);
  if (!settings_.runner->Run(ctx, "systemctl", {"restart", serverUnit(stored)}).ok()) {
    fail(kServerLifecycleFailed);
  }
  if (waitServerRuntimeState(ctx, true, true, stored) != std::pair<bool, bool>{true, true}) {
    fail(kServerLifecycleFailed);
  }
  return {"restarted", stored.input.name, stored.input.transport, true, true};
}

MutationResult VPNServers::DeleteServer(const ManagerGuard& lock, const common::Context& ctx,
                                        const std::string& transport, const std::string& name) {
  try {
    return deleteStoredServer(ctx, loadServer(transport, name));
  } catch (const common::Error& e) {
    if (!common::codeIs(e, kStateInvalid)) throw;
  }
  // A record that no longer reads is taken away by its name alone.
  const ServerRef ref{common::toLowerASCII(common::trimSpace(transport)),
                      std::string(common::trimSpace(name))};
  RemoveServerRemains(lock, ctx, ref);
  return {"deleted", ref.name, ref.transport, false, false};
}

MutationResult VPNServers::deleteStoredServer(const common::Context& ctx, const ServerRecord& stored) {
  auto [active, enabledAtBoot] = serverRuntime(ctx, stored);
  if (stored.enabled || active || enabledAtBoot) fail(kServerActive);

  const std::string provider = serverProviderPath(stored);
  if (!provider.empty() && ::unlink(provider.c_str()) != 0 && errno != ENOENT) {
    fail(kServerDeleteFailed);
  }
  const std::string recordPath = serverRecordPath(stored.input.transport, stored.input.name);
  if (::unlink(recordPath.c_str()) != 0) {
    if (!provider.empty()) {
      // The record stays; the next reconcile writes the file again.
      common::bestEffort([&] { writeServerProvider(stored); });
    }
    fail(kServerDeleteFailed);
  }
  std::error_code err;
  std::filesystem::remove_all(serverSecretPath(stored.input.transport, stored.input.name), err);
  if (err) fail(kServerDeleteFailed);
  return {"deleted", stored.input.name, stored.input.transport, false, false};
}

}  // namespace vpn
