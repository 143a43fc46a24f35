// Simple mode, which this daemon always runs in: WireGuard servers only, no
// uplinks, every server on the built-in profiles with client isolation on
// and internet access off. Administrators choose only network groups.
#pragma once

#include "vpngateway/service/api.h"
#include "vpngateway/service/state.h"

namespace vpngateway {

inline constexpr const char* kInputNetworksProfile = "input-networks";
inline constexpr const char* kForwardNetworksProfile = "forward-networks";
inline constexpr const char* kNatMasqueradeProfile = "nat-masquerade";

// The rewrite every server gets in simple mode, on load and on request: no
// uplinks, the built-in profiles (groups kept), isolation on, internet off,
// and client overrides reduced to their groups.
void forceSimpleServer(RuntimeServer& server);

// The simple-mode filter of every API request, before any other check.
// Returns the mutation to act on, or throws ZUND_MODE_ONLY or
// SELECT_NETWORK_GROUP. It reads only the mutation, never the actor.
RuntimeMutation zundMutation(const RuntimeMutation& mutation);

}  // namespace vpngateway
