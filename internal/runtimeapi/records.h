// The request of the daemon's socket API: the envelope every POST /operation
// carries and the records its mutation holds. The web server builds and
// relays it, the daemon decodes and checks it; both compile these
// definitions, so the two sides cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "runtimeapi/access.h"
#include "runtimeapi/policy_records.h"
#include "runtimeapi/server_records.h"
#include "runtimeapi/tunnel_records.h"

namespace runtimeapi {

// One stored uplink; the empty id is the implicit system uplink.
struct RuntimeUplink {
  std::string routing;  // "system" or empty
  std::string id;
  std::string kind;  // "vpn" or "interface"
  std::string interface;
  std::string gateway;
  std::string transport;

  template <class V> void visit(V& v) {
    v("routing", routing, common::json::kOmitEmpty);
    v("id", id);
    v("kind", kind);
    v("interface", interface);
    v("gateway", gateway);
    v("transport", transport);
  }
  bool operator==(const RuntimeUplink&) const = default;
};

// One manual route of the gateway (routes.json stores the same record).
struct StaticRoute {
  std::string id;
  std::string name;
  std::string destination;
  std::string mode;  // "gateway" or "interface"
  std::string interface;
  std::string gateway;
  int64_t metric = 0;
  bool enabled = false;

  template <class V> void visit(V& v) {
    v("id", id);
    v("name", name);
    v("destination", destination);
    v("mode", mode);
    v("interface", interface);
    v("gateway", gateway);
    v("metric", metric);
    v("enabled", enabled);
  }
  bool operator==(const StaticRoute&) const = default;
};

// One requested change. Absent keys are empty, zero or false; the
// dispatcher says which action reads which key.
struct RuntimeMutation {
  StaticRoute route;
  std::string action;
  uint64_t revision = 0;
  std::string server_id;
  std::string client_id;
  bool enabled = false;
  bool confirm = false;
  RuntimeServer server;
  RuntimeUplink uplink;
  TunnelInput import;
  ClientPolicyOverride client;
  // "policy-check" only: the catalog change the web server would store.
  std::optional<PolicyChange> policy;

  template <class V> void visit(V& v) {
    v("route", route);
    v("action", action);
    v("revision", revision);
    v("server_id", server_id);
    v("client_id", client_id);
    v("enabled", enabled);
    v("confirm", confirm);
    v("server", server);
    v("uplink", uplink);
    v("import", import);
    v("client", client);
    v("policy", policy, common::json::kOmitEmpty);
  }
};

// The body of every POST /operation: who acts, with which rights, on what.
// The web server fills it in; the daemon checks it before trusting it.
struct RuntimeEnvelope {
  std::string actor;
  Access access;
  RuntimeMutation mutation;

  template <class V> void visit(V& v) {
    v("actor", actor);
    v("access", access);
    v("mutation", mutation);
  }
};

}  // namespace runtimeapi
