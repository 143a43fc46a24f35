/*
 * Reduces the replies of systemctl and ip to an (active, enabled) pair. runtime() finds the
 * record's unit, asks whether it is active, confirms that by the interface's addresses and then
 * asks whether it is enabled. waitTunnelRuntime() repeats this until both hold or the time is up.
 * A failed or unreadable address report counts as down and raises no error.
 */
#include "vpn/tunnel/tunnel_probe.h"

#include "common/json.h"
#include "vpn/tunnel/client_tunnels.h"

namespace vpn {

bool addressedTransport(std::string_view transport) { return knownClientTransport(transport); }

bool tunnelHasAddress(std::string_view report) {
  common::json::Value doc;
  try {
    doc = common::json::parseOne(report);
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_array()) return false;
  for (const auto& iface : doc) {
    // A wrongly typed element ends the search with false, while a missing or null addr_info merely
    // skips that interface.
    if (!iface.is_object()) return false;
    auto info = iface.find("addr_info");
    if (info == iface.end() || info->is_null()) continue;
    if (!info->is_array()) return false;
    for (const auto& entry : *info) {
      if (!entry.is_object()) return false;
      auto local = entry.find("local");
      auto scope = entry.find("scope");
      if (local != entry.end() && !local->is_null() && !local->is_string()) return false;
      if (scope != entry.end() && !scope->is_null() && !scope->is_string()) return false;
      bool hasLocal =
          local != entry.end() && local->is_string() && !local->get_ref<const std::string&>().empty();
      bool linkScope =
          scope != entry.end() && scope->is_string() && scope->get_ref<const std::string&>() == "link";
      if (hasLocal && !linkScope) return true;
    }
  }
  return false;
}

std::string tunnelUnit(std::string_view unitPrefix, std::string_view name) {
  return std::string(unitPrefix) + std::string(name) + ".service";
}

std::pair<bool, bool> ClientTunnels::runtime(const common::Context& ctx, const Record& rec) {
  const Source* row = sourceFor(rec.transport);
  if (row == nullptr) return {false, false};
  const std::string unit = tunnelUnit(row->unit, rec.name);
  bool active = host_.state(ctx, "is-active", unit) == "active";
  if (active && addressedTransport(rec.transport)) {
    auto report = settings_.runner->RunStdout(ctx, "ip", {"-j", "address", "show", "dev", rec.name});
    active = report.ok() && tunnelHasAddress(report.output);
  }
  // The exact comparison keeps "enabled-runtime" out, which does not survive a reboot.
  bool enabled = host_.state(ctx, "is-enabled", unit) == "enabled";
  return {active, enabled};
}

std::pair<bool, bool> ClientTunnels::waitTunnelRuntime(const common::Context& ctx, const Record& rec) {
  const common::Context wait = ctx.withTimeout(kTunnelWait);
  auto nextTick = wait.now();
  bool enabled = false;
  while (true) {
    auto [active, on] = runtime(wait, rec);
    enabled = on;
    if (active && on) return {true, true};
    // Ticks that fell due during a slow probe are not made up for.
    const auto now = wait.now();
    while (nextTick <= now) nextTick += kTunnelProbeInterval;
    // nextTick is now past the present: a probe from 0 to 450 ms moves it to 600, so the sleep
    // lasts 150 ms.
    if (!wait.sleepFor(nextTick - now)) break;
  }
  // Reached without both flags true at once, so a running but disabled tunnel also reports active
  // as false here.
  return {false, enabled};
}

}  // namespace vpn
