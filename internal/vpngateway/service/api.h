// The daemon's side of its socket API: the request records under their
// daemon names (defined in runtimeapi/records.h), the replies of "status"
// and of the health endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "policy/policy.h"
#include "runtimeapi/records.h"
#include "runtimeapi/reply.h"
#include "vpn/server/server.h"
#include "vpngateway/access.h"
#include "vpngateway/service/interfaces.h"
#include "vpngateway/service/state.h"

namespace vpngateway {

// The request records are the API's own (runtimeapi/records.h).
using runtimeapi::RuntimeEnvelope;
using runtimeapi::RuntimeMutation;

// The error and "ok" replies are the API's own (runtimeapi/reply.h).
using runtimeapi::ErrorReply;
using runtimeapi::okReply;

// One server of the status view: the stored record between its selected
// uplink and its live state. Clients are null and peers empty for a viewer
// without "clients.read" on it.
struct RuntimeServerView {
  std::string active_uplink_id;
  std::vector<std::string> backup_uplink_ids;
  vpn::ServerInput input;
  std::string owner;
  std::string uplink_id;
  PolicySelection defaults;
  std::optional<ClientOverrides> clients;
  bool enabled = false;
  bool autostart = false;
  bool active = false;
  std::vector<vpn::ServerClient> peers;

  template <class V> void visit(V& v) {
    v("active_uplink_id", active_uplink_id);
    v("backup_uplink_ids", backup_uplink_ids, common::json::kOmitEmpty);
    v("input", input);
    v("owner", owner);
    v("uplink_id", uplink_id);
    v("defaults", defaults);
    v("clients", clients);
    v("enabled", enabled);
    v("autostart", autostart);
    v("active", active);
    v("peers", peers);
  }
};

// A record that concerns one server and cannot be used, by file name and
// error code, with the server it names when it names one. That server's
// clients are denied; the others are not affected.
struct RuntimeBrokenRecord {
  std::string file;
  std::string code;
  std::string server;

  template <class V> void visit(V& v) {
    v("file", file);
    v("code", code);
    v("server", server, common::json::kOmitEmpty);
  }
};

// The reply of "status". The host part (interfaces, tunnels, ports) is null
// for a viewer who may not see it.
struct RuntimeView {
  uint64_t revision = 0;
  std::map<std::string, RuntimeServerView> servers;
  RuntimeUplinks uplinks;
  std::optional<std::vector<RuntimeInterface>> interfaces;
  // Each tunnel as the manager lists it, passed through unchanged.
  std::optional<std::vector<common::json::Value>> tunnels;
  std::optional<std::vector<vpn::ServerPortUse>> ports;
  // Empty when every record the viewer may see reads.
  std::vector<RuntimeBrokenRecord> broken_records;

  template <class V> void visit(V& v) {
    v("revision", revision);
    v("servers", servers);
    v("uplinks", uplinks);
    v("interfaces", interfaces);
    v("tunnels", tunnels);
    v("ports", ports);
    v("broken_records", broken_records);
  }
};

// The last health check; empty (checks null) until one has run.
struct RuntimeHealth {
  std::string checked_at;
  std::string last_success_at;
  std::string state;  // "ready" or "degraded"
  std::optional<std::map<std::string, std::string>> checks;
  // Why each degraded check was: its error's code.
  std::map<std::string, std::string> errors;

  template <class V> void visit(V& v) {
    v("checked_at", checked_at);
    v("last_success_at", last_success_at, common::json::kOmitEmpty);
    v("state", state);
    v("checks", checks);
    v("errors", errors, common::json::kOmitEmpty);
  }
};

}  // namespace vpngateway
