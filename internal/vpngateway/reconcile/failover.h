// Uplink selection and failover: every uplink's health is judged on each
// tick, consecutive failures are counted, and each server gets the uplink in
// force (its primary, or a healthy backup after three counted failures, back
// to the primary as soon as that is healthy again). The two maps are the
// runtime service's, kept in memory under its mutex.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "policy/policy_plan.h"
#include "vpn/tunnel/inventory.h"

namespace vpngateway {

// A current uplink is left after this many consecutive counted failures.
inline constexpr int kUplinkFailLimit = 3;
// A tunnel uplink is healthy while its last handshake is at most this old.
inline constexpr int64_t kUplinkHandshakeMaxAge = 180;

// What the selection reads of the host.
struct UplinkProbes {
  // The interface exists and is up and running; interfaceUpAndRunning when empty.
  std::function<bool(const std::string&)> upAndRunning;
  // The client tunnels (Tunnels of the VPN manager); its error is passed on.
  std::function<std::vector<vpn::Tunnel>(const common::Context&)> tunnels;
};

// The failover memory: server key to active uplink id, uplink id to failures.
struct UplinkFailover {
  std::map<std::string, std::string>& activeUplinks;
  std::map<std::string, int>& failCounts;
};

// The kernel's IFF_UP and IFF_RUNNING flags of a host interface; false when
// it does not exist.
bool interfaceUpAndRunning(const std::string& name);

// Judges every uplink of the state (the implicit system-routed one under ""
// included) and stores each server's active uplink. Does nothing unless a
// server has a backup uplink. Only the tunnel listing can fail; nothing is
// changed then.
void selectUplinks(const common::Context& ctx, const policy::PlanState& state, bool countFailures,
                   UplinkFailover failover, const UplinkProbes& probes);

// The uplink one server should use now.
std::string selectCorporateUplink(const std::string& primary, const std::string& current,
                                  const std::vector<std::string>& candidates,
                                  const std::map<std::string, bool>& healthy,
                                  const std::map<std::string, int>& failCounts);

}  // namespace vpngateway
