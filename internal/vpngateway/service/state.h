// runtime.json: the servers the gateway manages, with what it adds to the
// VPN manager's own records (owner, uplinks, policy defaults, per-client
// overrides, enabled and autostart), and the stored uplinks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "policy/policy.h"
#include "runtimeapi/records.h"
#include "vpn/server/server.h"

namespace vpngateway {

inline constexpr int64_t kRuntimeStateSchema = 2;

using runtimeapi::RuntimeUplink;

// The uplink the empty id names: never stored, always there.
RuntimeUplink implicitSystemUplink();
// A copy of the stored uplinks with the implicit one added under "".
std::map<std::string, RuntimeUplink> uplinksWithSystem(const std::map<std::string, RuntimeUplink>& stored);

using runtimeapi::ClientOverrides;
using runtimeapi::RuntimeServer;

// The policy records are the API's own (runtimeapi/policy_records.h).
using runtimeapi::ClientPolicyOverride;
using runtimeapi::NetworkGroup;
using runtimeapi::PolicyChange;
using runtimeapi::PolicyProfile;
using runtimeapi::PolicySelection;

using RuntimeServers = std::map<std::string, RuntimeServer>;
using RuntimeUplinks = std::map<std::string, RuntimeUplink>;

struct RuntimeState {
  int64_t schema = kRuntimeStateSchema;  // a file without the key counts as 2
  uint64_t revision = 0;
  // Present unless the file holds null there, which the loader refuses.
  std::optional<RuntimeServers> servers = RuntimeServers{};
  std::optional<RuntimeUplinks> uplinks = RuntimeUplinks{};

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("servers", servers);
    v("uplinks", uplinks);
  }

  // The maps themselves; the loader guarantees both are present.
  RuntimeServers& serverMap() { return *servers; }
  const RuntimeServers& serverMap() const { return *servers; }
  RuntimeUplinks& uplinkMap() { return *uplinks; }
  const RuntimeUplinks& uplinkMap() const { return *uplinks; }
};

// Reads runtime.json as simple mode accepts it: a missing file is the empty
// state (nothing written; `missing` tells the caller, who decides whether
// that is a fresh installation); schema 1 is migrated and written back at
// once with its revision; then the state is checked and every server
// normalised in memory. Throws the reader's errors unchanged,
// RUNTIME_STATE_INVALID (also for a server id that is no interface name, or
// that is not its server's name), VPN_METHOD_NOT_ALLOWED, ZUND_MODE_ONLY or
// the migration write's error.
RuntimeState loadRuntimeState(const std::string& path, bool* missing = nullptr);

}  // namespace vpngateway
