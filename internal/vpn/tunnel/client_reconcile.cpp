// The reconcile of one stored client record.
#include <exception>
#include <vector>
#include "vpn/codes.h"

#include "common/error.h"
#include "statefile/statefile.h"
#include "vpn/tunnel/client_tunnels.h"
#include "vpn/tunnel/inventory.h"
#include "vpn/tunnel/lifecycle.h"
#include "vpn/tunnel/tunnel_probe.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

}  // namespace

Record normalizeManagedRecord(const Record& rec) {
  // A transport outside the known ones is not parsed, so its record passes through unchanged.
  if (!knownClientTransport(rec.transport)) return rec;
  Record out = rec;
  try {
    out.config = ParseInput(recordInput(rec)).config;
  } catch (const std::exception&) {
    fail(kStateInvalid);
  }
  return out;
}

void ClientTunnels::reconcileClientLocked(const common::Context& ctx, const Record& stored) {
  // The report of the pass adds the name as well, so an error wrapped here carries it twice, as in
  // "bad: bad: VPN_STATE_INVALID", while one thrown by a bare fail carries it once.
  const auto named = [&](const std::exception& e) { return common::Error::prefixed(stored.name + ": ", e); };
  Record rec;
  try {
    rec = normalizeManagedRecord(stored);
  } catch (const std::exception& e) {
    throw named(e);
  }
  const std::string path = recordPath(stored.transport, stored.name);
  // Comparing the texts keeps a settled record untouched: its updated_at moves when the parser's
  // form differs from what is stored.
  const bool rewritten = rec.config != stored.config;
  if (rewritten) {
    rec.updated_at = common::formatRFC3339Nano(settings_.now());
    try {
      statefile::Write(path, rec);
    } catch (const std::exception& e) {
      throw named(e);
    }
  }
  try {
    writeProvider(rec);
  } catch (const std::exception& e) {
    // Puts the old text back, so that the next pass finds the same difference and repeats the
    // rewrite.
    if (rewritten) bestEffort([&] { statefile::Write(path, stored); });
    throw named(e);
  }

  const Source* row = sourceFor(rec.transport);
  if (row == nullptr) {
    // A disabled record without a source has no unit to stop, so this is not an error.
    if (!rec.enabled) return;
    fail(kAdapterUnavailable);
  }
  const std::string unit = tunnelUnit(row->unit, rec.name);
  auto [active, enabled] = runtime(ctx, rec);
  // The probe also asks for an address, so an enabled unit may look down while it is still
  // starting. Systemd's own word decides: active is probed again, activating is waited for, and
  // other states go on to the restart below.
  if (rec.enabled && !active && enabled) {
    const std::string unitState = host_.state(ctx, "is-active", unit);
    if (unitState == "active") {
      std::tie(active, enabled) = runtime(ctx, rec);
    } else if (unitState == "activating") {
      std::tie(active, enabled) = waitTunnelRuntime(ctx, rec);
    }
  }

  if (rec.enabled) {
    try {
      // The endpoint route has to be pinned before the tunnel's own routes exist; otherwise a
      // default route through the tunnel could catch the packets that carry it.
      prepareDefaultRoute(ctx, rec);
    } catch (const std::exception& e) {
      throw named(e);
    }
    try {
      host_.applyServerFirewallWith(ctx, rec);
    } catch (const std::exception& e) {
      bestEffort([&] { removeDefaultRoute(ctx, rec); });
      throw named(e);
    }
    if (!(active && enabled)) {
      bool started = true;
      // A unit enabled but down is restarted. The other branch takes units not enabled at boot,
      // including one already running, because enable --now sets both.
      if (!active && enabled) {
        try {
          host_.restartManagedUnit(ctx, unit);
        } catch (const std::exception&) {
          started = false;
        }
      } else {
        started = settings_.runner->Run(ctx, "systemctl", {"enable", "--now", unit}).ok();
      }
      if (!started) {
        bestEffort([&] { removeDefaultRoute(ctx, rec); });
        fail(kReconcileFailed);
      }
      auto up = runtime(ctx, rec);
      // The addressed transports get time to come up; for the others the single probe is final.
      if (up != std::make_pair(true, true) && addressedTransport(rec.transport)) {
        up = waitTunnelRuntime(ctx, rec);
      }
      if (up != std::make_pair(true, true)) {
        bestEffort([&] { removeDefaultRoute(ctx, rec); });
        fail(kReconcileFailed);
      }
    }
    try {
      activateDefaultRoute(ctx, rec);
    } catch (const std::exception& e) {
      // A tunnel without its planned routes is not left running or enabled at boot.
      settings_.runner->Run(ctx, "systemctl", {"disable", "--now", unit});
      bestEffort([&] { removeDefaultRoute(ctx, rec); });
      throw named(e);
    }
    return;
  }

  try {
    removeDefaultRoute(ctx, rec);
  } catch (const std::exception& e) {
    throw named(e);
  }
  if (!active && !enabled) return;
  if (!settings_.runner->Run(ctx, "systemctl", {"disable", "--now", unit}).ok()) fail(kReconcileFailed);
  // A successful systemctl is not taken as proof: both flags have to read false afterwards.
  if (runtime(ctx, rec) != std::make_pair(false, false)) fail(kReconcileFailed);
}

}  // namespace vpn
