/*
 * Judges every uplink once per call, then picks one for each server. selectUplinks() gathers the
 * tunnel listing and interface flags into a map of healthy ids, updates the failure counts, and
 * only then runs selectCorporateUplink() per server, so a third failure takes effect in the same
 * call. Counts belong to uplinks, not servers, so servers that share an uplink also share its
 * count.
 */
#include "vpngateway/reconcile/failover.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/unique_fd.h"

namespace vpngateway {

namespace {

// An id that was never judged counts as unhealthy.
bool healthyIn(const std::map<std::string, bool>& healthy, const std::string& id) {
  auto it = healthy.find(id);
  return it != healthy.end() && it->second;
}

int failuresOf(const std::map<std::string, int>& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// When a name is listed twice the last entry decides. A tunnel without a handshake age is
// unhealthy; an age of 180 still passes, 181 does not.
bool tunnelHealthy(const std::vector<vpn::Tunnel>& tunnels, const std::string& name) {
  const vpn::Tunnel* last = nullptr;
  for (const auto& t : tunnels) {
    if (t.name == name) last = &t;
  }
  return last != nullptr && last->active && last->autostart && last->handshake_age_seconds &&
         *last->handshake_age_seconds <= kUplinkHandshakeMaxAge;
}

std::map<std::string, bool> judgeUplinks(const std::map<std::string, policy::PlanUplink>& uplinks,
                                         const policy::PlanState& state,
                                         const std::vector<vpn::Tunnel>& tunnels,
                                         const std::function<bool(const std::string&)>& up) {
  std::map<std::string, bool> healthy;
  for (const auto& [id, uplink] : uplinks) {
    bool ok = false;
    // A system-routed uplink has no single device: one egress device that is up is enough, and
    // without an egress entry it is unhealthy.
    if (uplink.kind == "interface" && policy::systemRouted(uplink)) {
      auto egress = state.systemEgress.find(id);
      if (egress != state.systemEgress.end()) {
        for (const auto& dev : egress->second) ok = ok || up(dev);
      }
    } else if (uplink.kind == "interface") {
      ok = up(uplink.interface);
    } else {
      ok = tunnelHealthy(tunnels, uplink.interface);
    }
    healthy[id] = ok;
  }
  return healthy;
}

}  // namespace

bool interfaceUpAndRunning(const std::string& name) {
  // The name must leave room for the terminating zero, which the zeroed ifreq supplies; with
  // IFNAMSIZ at 16, 15 characters fit.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  // The socket sends nothing; the ioctl just needs one to reach the network stack.
  common::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return false;
  const auto flags = static_cast<unsigned>(req.ifr_flags);
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

std::string selectCorporateUplink(const std::string& primary, const std::string& current,
                                  const std::vector<std::string>& candidates,
                                  const std::map<std::string, bool>& healthy,
                                  const std::map<std::string, int>& failCounts) {
  // An empty primary is the implicit system uplink, a real choice and not a missing value. If it
  // is unhealthy, the current uplink takes its place as preferred, which turns off the return to a
  // primary below.
  if (primary.empty() && healthyIn(healthy, primary)) return primary;
  const std::string& preferred = primary.empty() ? current : primary;
  // The return to a healthy primary waits for no count, even when the current backup works.
  if (preferred != current && healthyIn(healthy, preferred)) return preferred;
  // With a count of 2 an unhealthy current uplink is kept; at 3 the search begins.
  if (healthyIn(healthy, current) || failuresOf(failCounts, current) < kUplinkFailLimit) {
    return current;
  }
  // Candidates come primary first, then backups in configured order, and the first healthy one
  // wins. If none is, the current one stays.
  for (const auto& candidate : candidates) {
    if (candidate != current && healthyIn(healthy, candidate)) return candidate;
  }
  return current;
}

void selectUplinks(const common::Context& ctx, const policy::PlanState& state, bool countFailures,
                   UplinkFailover failover, const UplinkProbes& probes) {
  bool anyBackup = false;
  for (const auto& [key, server] : state.servers) anyBackup = anyBackup || !server.backup_uplink_ids.empty();
  if (!anyBackup) return;

  // May throw, so it comes before any change to the failover maps.
  const std::vector<vpn::Tunnel> tunnels = probes.tunnels ? probes.tunnels(ctx) : std::vector<vpn::Tunnel>{};
  std::map<std::string, policy::PlanUplink> uplinks = state.uplinks;
  // Leaves an entry already stored under "" as it is.
  uplinks.try_emplace("", policy::systemUplink());
  const auto up = probes.upAndRunning ? probes.upAndRunning : interfaceUpAndRunning;
  const std::map<std::string, bool> healthy = judgeUplinks(uplinks, state, tunnels, up);

  for (const auto& [id, ok] : healthy) {
    // A healthy uplink is reset even in a call that does not count failures.
    if (ok) {
      failover.failCounts[id] = 0;
    } else if (countFailures) {
      ++failover.failCounts[id];
    }
  }
  for (const auto& [key, server] : state.servers) {
    const std::string current =
        policy::selectedUplink(failover.activeUplinks, key, server.uplink_id, server.backup_uplink_ids);
    std::vector<std::string> candidates = {server.uplink_id};
    candidates.insert(candidates.end(), server.backup_uplink_ids.begin(), server.backup_uplink_ids.end());
    failover.activeUplinks[key] =
        selectCorporateUplink(server.uplink_id, current, candidates, healthy, failover.failCounts);
  }
}

}  // namespace vpngateway
