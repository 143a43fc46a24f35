// Manual IPv4 routes of the gateway itself, kept in routes.json and installed
// in the kernel's main table with protocol 244. Every enabled route is backed
// by an "unreachable" guard at metric 32766, so its traffic never leaks
// through a less specific route while the route cannot be installed. A save
// or delete stays pending for 60 s and is undone unless confirmed in time.
//
// The store keeps no lock: its owner (the runtime service) calls it only
// under its service mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "runtimeapi/records.h"
#include "vpngateway/service/interfaces.h"

namespace vpngateway {

// Routing protocol of every route this module installs.
inline constexpr int kStaticRouteProtocol = 244;
// Metric of the guard routes; stored routes stay below it.
inline constexpr int64_t kStaticGuardMetric = 32766;
inline constexpr int64_t kStaticMaxMetric = 32765;
// How long a change waits for its confirmation.
inline constexpr int64_t kStaticConfirmSeconds = 60;

// A route as the API and routes.json carry it.
using runtimeapi::StaticRoute;

using StaticRouteMap = std::map<std::string, StaticRoute>;

struct RoutePending {
  StaticRouteMap previous;  // the whole set before the change
  int64_t deadline = 0;     // Unix seconds; at or after it the change is undone

  template <class V> void visit(V& v) {
    v("previous", previous);
    v("deadline", deadline);
  }
};

// The whole content of routes.json.
struct StaticRouteState {
  int64_t schema = 1;
  uint64_t revision = 0;
  StaticRouteMap routes;  // in force, an unconfirmed change included
  std::optional<RoutePending> pending;

  template <class V> void visit(V& v) {
    v("schema", schema);
    v("revision", revision);
    v("routes", routes);
    v("pending", pending, common::json::kOmitEmpty);
  }
};

// One route of the kernel's table as `ip -j` prints it, and the form of a
// route this module wants installed.
struct StaticKernelRoute {
  std::vector<std::string> flags;
  std::string dst;
  std::string dev;
  std::string gateway;
  std::string type;  // empty means unicast
  int64_t metric = 0;
  common::json::Value protocol;  // as printed: "244" or 244

  template <class V> void visit(V& v) {
    v("flags", flags, common::json::kOmitEmpty);
    v("dst", dst);
    v("dev", dev, common::json::kOmitEmpty);
    v("gateway", gateway, common::json::kOmitEmpty);
    v("type", type, common::json::kOmitEmpty);
    v("metric", metric, common::json::kOmitEmpty);
    v("protocol", protocol, common::json::kOmitEmpty);
  }
};

// Statuses of a stored route in the view.
inline constexpr const char* kRouteDisabled = "route_disabled";
inline constexpr const char* kRouteActive = "route_active";
inline constexpr const char* kRouteWaitGateway = "route_wait_gateway";
inline constexpr const char* kRouteWaitInterface = "route_wait_interface";
inline constexpr const char* kRouteRecovering = "route_recovering";

struct StaticRouteView {
  StaticRoute route;
  std::string status;
  std::string device;  // egress of the desired route; empty while waiting or disabled

  template <class V> void visit(V& v) {
    route.visit(v);
    v("status", status);
    v("device", device);
  }
};

struct CurrentRoute {
  std::string destination;
  std::string gateway;
  std::string interface;
  int64_t metric = 0;
  std::string protocol;
  std::string type;
  bool available = false;

  template <class V> void visit(V& v) {
    v("destination", destination);
    v("gateway", gateway);
    v("interface", interface);
    v("metric", metric);
    v("protocol", protocol);
    v("type", type);
    v("available", available);
  }
};

// The reply of "route-status".
struct StaticRoutesView {
  std::vector<CurrentRoute> current;
  uint64_t revision = 0;
  std::vector<StaticRouteView> routes;
  std::vector<RuntimeInterface> interfaces;
  int64_t pending_until = 0;

  template <class V> void visit(V& v) {
    v("current", current);
    v("revision", revision);
    v("routes", routes);
    v("interfaces", interfaces);
    v("pending_until", pending_until);
  }
};

// The normalised route, or throws its ROUTE_INVALID_* code.
StaticRoute normalizeStaticRoute(const StaticRoute& route);
// Every entry normalised already, keyed by its id, no two enabled routes
// with one destination and metric. Throws the first failure found.
void validateStaticRoutes(const StaticRouteMap& routes);

// "default" as 0.0.0.0/0, a bare IPv4 address with /32, else unchanged.
std::string staticDst(const std::string& dst);
// staticDst of dst, "|", the decimal metric: how kernel and desired routes meet.
std::string staticKey(const StaticKernelRoute& route);
// Same destination, device, gateway, type (empty as unicast) and metric.
bool staticEqual(const StaticKernelRoute& a, const StaticKernelRoute& b);
// The arguments of one `ip` call with verb "add", "replace" or "del".
std::vector<std::string> staticRouteArgs(const std::string& verb, const StaticKernelRoute& route);

// What the store needs of its surroundings; empty members take the real
// thing (the ip program, the host's interfaces, the wall clock).
struct StaticRouteDeps {
  common::CommandRunner* runner = nullptr;
  InterfaceInventory inventory;
  std::function<common::SysTime()> now;
};

class StaticRoutes {
 public:
  StaticRoutes(std::string path, StaticRouteDeps deps);

  const std::string& path() const { return path_; }
  const StaticRouteState& state() const { return state_; }
  // The wall clock in whole Unix seconds.
  int64_t nowUnix() const;
  // A change is pending and its deadline has come: the next reconcile pass
  // rolls it back (the service's one-second tick asks this).
  bool pendingOverdue() const;

  // The IPv4 main table. Throws ROUTES_READ_FAILED.
  std::vector<StaticKernelRoute> snapshot(const common::Context& ctx);
  // Stores the state and makes it current. Throws ROUTES_WRITE_FAILED and
  // then keeps the state it had.
  void write(const StaticRouteState& next);
  // Ends a pending change by restoring its previous set; nothing pending
  // is nothing to do.
  void rollbackState();

  // The status and kernel route an enabled route asks for.
  std::pair<std::string, StaticKernelRoute> desired(const common::Context& ctx,
                                                    const std::vector<RuntimeInterface>& interfaces,
                                                    const StaticRoute& route);
  // One pass that brings the main table in line with the enabled routes.
  void reconcile(const common::Context& ctx);
  // The stored routes, the kernel table and the interfaces; changes nothing.
  StaticRoutesView view(const common::Context& ctx);

 private:
  friend std::unique_ptr<StaticRoutes> newStaticRoutes(const std::string& stateDir, StaticRouteDeps deps);
  std::string ip(const common::Context& ctx, const std::vector<std::string>& args);
  std::map<std::string, StaticKernelRoute> desiredSet(const common::Context& ctx,
                                                      const std::vector<RuntimeInterface>& interfaces);

  std::string path_;
  StaticRouteState state_;
  common::CommandRunner* runner_;
  InterfaceInventory inventory_;
  std::function<common::SysTime()> now_;
};

// Opens routes.json in the daemon's state directory and rolls back any
// change left pending. Throws the reader's raw errors, ROUTES_STATE_INVALID,
// a validation code or ROUTES_WRITE_FAILED.
std::unique_ptr<StaticRoutes> newStaticRoutes(const std::string& stateDir, StaticRouteDeps deps = {});

// The runtime service's part a route action calls: the daemon's full
// reconcile (VPN manager, then the network pass whose first step is
// StaticRoutes::reconcile). Throws its error.
struct RouteServices {
  std::function<void(const common::Context& ctx)> reconcile;
};

// The "route-" actions. The daemon's dispatcher calls each once the store is
// there, the actor holds the capability and, but for route-status, the
// request carries the store's revision. Each returns its reply ({"ok": true}
// or the view) or throws its error.
common::json::Value viewRoutes(const common::Context& ctx, StaticRoutes& routes);
common::json::Value saveRoute(const common::Context& ctx, StaticRoutes& routes, const RouteServices& service,
                              const StaticRoute& route);
common::json::Value deleteRoute(const common::Context& ctx, StaticRoutes& routes,
                                const RouteServices& service, const std::string& id);
common::json::Value confirmRoutes(const common::Context& ctx, StaticRoutes& routes);
common::json::Value rollbackRoutes(const common::Context& ctx, StaticRoutes& routes,
                                   const RouteServices& service);
// Any other "route-" name: ROUTE_CONFIRM_REQUIRED while a change waits, as
// for a save, else INVALID_REQUEST.
common::json::Value unknownRouteAction(const StaticRoutes& routes);

}  // namespace vpngateway
