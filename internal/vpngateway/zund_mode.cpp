/*
 * Holds server and client mutations to one fixed set of built-in profiles without uplinks.
 * zundMutation refuses a conflicting request by throwing, and otherwise returns a copy in which a
 * server's profiles and access flags are overwritten with the fixed ones.
 */
#include "vpngateway/zund_mode.h"

#include "common/error.h"
#include "vpngateway/codes.h"

namespace vpngateway {

namespace {

using common::Error;

bool emptyOr(const std::string& value, const char* builtin) { return value.empty() || value == builtin; }

void checkServer(const RuntimeServer& server) {
  const auto& d = server.defaults;
  if (!server.uplink_id.empty() || !server.backup_uplink_ids.empty() ||
      !emptyOr(d.input_id, kInputNetworksProfile))
    throw Error(kZundModeOnly);
  if (!emptyOr(d.forward_id, kForwardNetworksProfile)) throw Error(kZundModeOnly);
  if (!emptyOr(d.nat_id, kNatMasqueradeProfile)) throw Error(kZundModeOnly);
  // Tested last, so a server with both a foreign profile and no groups gets kZundModeOnly.
  if (d.group_ids.empty()) throw Error(kSelectNetworkGroup);
}

// The group check comes first for clients.
void checkClient(const ClientPolicyOverride& client) {
  if (client.groups_mode == "replace" && client.group_ids.empty()) throw Error(kSelectNetworkGroup);
  // Stricter than for a server: even a built-in profile's id is refused, only empty passes.
  if (!client.input_id.empty() || !client.forward_id.empty() || !client.nat_id.empty())
    throw Error(kZundModeOnly);
}

}  // namespace

void forceSimpleServer(RuntimeServer& server) {
  server.uplink_id.clear();
  server.backup_uplink_ids.clear();
  server.defaults.input_id = kInputNetworksProfile;
  server.defaults.forward_id = kForwardNetworksProfile;
  server.defaults.nat_id = kNatMasqueradeProfile;
  server.input.internet_access = false;
  server.input.client_isolation = true;
  // checkServer does not look at the clients, so their overrides are dropped here without an
  // error.
  for (auto& [name, client] : server.clients) {
    client.input_id.clear();
    client.forward_id.clear();
    client.nat_id.clear();
  }
}

RuntimeMutation zundMutation(const RuntimeMutation& mutation) {
  const std::string& action = mutation.action;
  if (action.starts_with("uplink-")) throw Error(kZundModeOnly);
  RuntimeMutation out = mutation;
  if (action == "server-preview" || action == "server-create" || action == "server-update") {
    // Must come before forceSimpleServer, which erases the values tested here.
    checkServer(out.server);
    forceSimpleServer(out.server);
  } else if (action == "client-create" || action == "client-policy") {
    checkClient(out.client);
  }
  // An action that matches no branch above comes back as it was given.
  return out;
}

}  // namespace vpngateway
