#include "vpngateway/service/state.h"

#include "common/error.h"
#include "common/names.h"
#include "runtimeapi/transports.h"
#include "statefile/statefile.h"
#include "vpngateway/codes.h"
#include "vpngateway/zund_mode.h"

namespace vpngateway {

namespace {

using common::Error;

// Schema 1 knew no autostart: a server started at boot when it was enabled.
void migrateSchema1(RuntimeState& state) {
  for (auto& [id, server] : state.serverMap()) server.autostart = server.enabled;
  state.schema = kRuntimeStateSchema;
}

// Every id becomes an interface name, a unit instance and a path: one that
// is not a valid name, or not its own server's, makes the state invalid
// before anything renders it.
void checkServerIds(const RuntimeState& state) {
  for (const auto& [id, server] : state.serverMap()) {
    if (!common::matchesNamePattern(id) || server.input.name != id) throw Error(kRuntimeStateInvalid);
  }
}

// What simple mode refuses to run with, in the order it is tested.
void checkSimpleState(const RuntimeState& state) {
  for (const auto& [id, server] : state.serverMap()) {
    if (server.input.transport != runtimeapi::kTransportWireGuard) throw Error(kVpnMethodNotAllowed);
  }
  for (const auto& [id, uplink] : state.uplinkMap()) {
    if (uplink.kind == "vpn" && uplink.transport != runtimeapi::kTransportWireGuard) {
      throw Error(kVpnMethodNotAllowed);
    }
  }
  if (!state.uplinkMap().empty()) throw Error(kZundModeOnly);
}

}  // namespace

RuntimeUplink implicitSystemUplink() {
  RuntimeUplink uplink;
  uplink.routing = "system";
  uplink.kind = "interface";
  return uplink;
}

std::map<std::string, RuntimeUplink> uplinksWithSystem(const std::map<std::string, RuntimeUplink>& stored) {
  auto all = stored;
  all.insert_or_assign("", implicitSystemUplink());
  return all;
}

RuntimeState loadRuntimeState(const std::string& path, bool* missing) {
  RuntimeState state;
  bool read = true;
  try {
    statefile::Read(path, state);
  } catch (const std::exception& e) {
    if (!common::isNotExist(e)) throw;
    state = RuntimeState{};
    read = false;
  }
  bool migrated = false;
  if (read && state.schema == 1 && state.servers) {
    migrateSchema1(state);
    migrated = true;
  }
  if (state.schema != kRuntimeStateSchema || !state.servers || !state.uplinks)
    throw Error(kRuntimeStateInvalid);
  checkServerIds(state);
  checkSimpleState(state);
  for (auto& [id, server] : state.serverMap()) forceSimpleServer(server);
  if (migrated) statefile::Write(path, state);
  if (missing != nullptr) *missing = !read;
  return state;
}

}  // namespace vpngateway
