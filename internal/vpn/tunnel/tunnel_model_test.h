// A scripted host for the client tunnel lifecycle tests behind the fake
// runner: systemd units of tunnels (is-active, is-enabled, enable, disable,
// start, stop, restart, reset-failed), their interfaces' addresses, a main
// routing table that `ip route` reads and changes, the uplink that `route
// get fibmatch` and `route show default` report, and a journal. The tools'
// checks (wg-quick strip, openvpn --show-tls) pass.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_runner.h"
#include "vpn/tunnel/tunnel_fixture_test.h"

namespace vpn::testing {

// Plays a small host whose state tests set up front and inspect afterwards. The constructor hooks
// answer() into the runner, and answer() routes a command to systemctl(), to ip() or to a fixed
// reply. Both handlers work on the same units and routes: a unit's active flag also decides
// whether its interface exists for ip, so starting a tunnel is what makes its address and routes
// possible. A command outside the model yields nullopt, which leaves it unanswered here.
class TunnelModel {
 public:
  // A fresh entry is a unit that is neither running nor enabled at boot.
  struct UnitState {
    bool active = false;
    bool enabled = false;
  };
  // family holds the flag as it stands on the command line, such as "-4". An empty gateway or
  // proto and a metric of 0 mean that the route was given none.
  struct Route {
    std::string family, dst, dev, gateway, proto;
    int metric = 0;
    bool operator==(const Route&) const = default;
  };

  // The handler captures this, so the model must stay at its address and outlive the last call
  // through the runner.
  explicit TunnelModel(testsupport::FakeRunner& runner) {
    runner.otherwise([this](const testsupport::Call& c) { return answer(c); });
  }

  std::map<std::string, UnitState> units;  // by full unit name
  // start, restart and enable --now succeed but leave these units down.
  std::set<std::string> neverUp;
  // The next start of these units leaves them down; later starts work.
  std::set<std::string> neverUpOnce;
  // These units keep running whatever stops them.
  std::set<std::string> neverDown;
  // "verb unit" of systemctl runs that fail.
  std::set<std::string> failing;
  // The same for their next run only.
  std::set<std::string> failingOnce;
  // ip() spells out this /24 when it answers `route get fibmatch`, so a changed subnet has to
  // change there too.
  std::vector<Route> routes = {{"-4", "198.51.100.0/24", "eth0", "", "kernel", 0},
                               {"-4", "default", "eth0", "198.51.100.1", "dhcp", 100}};
  std::string journal = "-- No entries --\n";
  // A run is recorded before the failure sets are consulted, so failed runs appear here as well.
  std::vector<std::string> mutations;  // systemctl runs that change a unit, in order

  // Creates the unit when it is absent. The reference stays valid as other units are added, since
  // map nodes do not move.
  UnitState& unit(const std::string& name) { return units[name]; }
  // Family, gateway and metric are not compared, so a route that differs only in those still
  // matches.
  bool hasRoute(const std::string& dst, const std::string& dev, const std::string& proto = "242") const {
    for (const auto& r : routes) {
      if (r.dst == dst && r.dev == dev && r.proto == proto) return true;
    }
    return false;
  }
  size_t routesOf(const std::string& proto) const {
    size_t n = 0;
    for (const auto& r : routes) n += r.proto == proto;
    return n;
  }

 private:
  static common::CommandResult ok(std::string out = "") { return testsupport::exitedWith(0, std::move(out)); }
  static common::CommandResult failed(std::string out = "", int code = 1) {
    return testsupport::exitedWith(code, std::move(out));
  }

  // The unit whose interface is this name.
  const UnitState* unitOfInterface(const std::string& dev) const {
    for (const auto& [name, st] : units) {
      auto at = name.find('@');
      if (at != std::string::npos && name.substr(at + 1) == dev + ".service") return &st;
    }
    return nullptr;
  }

  static common::json::Value json(const Route& r) {
    common::json::Value v = common::json::Value::object();
    v["dst"] = r.dst;
    // Unset fields are left out instead of written as empty values, so readers have to cope with
    // missing keys.
    if (!r.gateway.empty()) v["gateway"] = r.gateway;
    v["dev"] = r.dev;
    if (!r.proto.empty()) v["protocol"] = r.proto;
    if (r.metric != 0) v["metric"] = r.metric;
    return v;
  }

  common::CommandResult list(const std::vector<const Route*>& found, bool protoFiltered) const {
    common::json::Value out = common::json::Value::array();
    for (const auto* r : found) {
      auto v = json(*r);
      // A caller that filtered by protocol knows it already and must not expect the key in the
      // reply.
      if (protoFiltered) v.erase("protocol");
      out.push_back(v);
    }
    return ok(out.dump());
  }

  // Needs at least one argument, which answer() checks. The verb comes first and the unit last,
  // with an optional flag between them.
  std::optional<common::CommandResult> systemctl(const std::vector<std::string>& a) {
    const std::string& verb = a[0];
    const std::string& name = a.back();
    // Asking about an unknown unit creates it, inactive and disabled.
    UnitState& u = units[name];
    // The two queries return before the recording below, so they do not show up in mutations. An
    // inactive unit exits with 3, a disabled one with 1.
    if (verb == "is-active") return u.active ? ok("active\n") : failed("inactive\n", 3);
    if (verb == "is-enabled") return u.enabled ? ok("enabled\n") : failed("disabled\n");
    mutations.push_back("systemctl " + verb + (a.size() == 3 ? " " + a[1] : "") + " " + name);
    // A failed run returns before any state changes. The key leaves out --now, so "enable X" also
    // fails `enable --now X`. While failing holds the key, the one-time entry is not used up.
    if (failing.contains(verb + " " + name) || failingOnce.erase(verb + " " + name) > 0) {
      return failed("Job failed.\n");
    }
    const bool now = a.size() == 3 && a[1] == "--now";
    // Setting active to false here also takes down a unit that was running before a restart.
    // neverUp is tested first, so its units do not consume a neverUpOnce entry.
    auto start = [&] { u.active = !neverUp.contains(name) && neverUpOnce.erase(name) == 0; };
    auto stop = [&] { u.active = neverDown.contains(name); };
    if (verb == "enable") {
      u.enabled = true;
      if (now) start();
    } else if (verb == "disable") {
      u.enabled = false;
      if (now) stop();
    } else if (verb == "start" || verb == "restart") {
      start();
    } else if (verb == "stop") {
      stop();
    } else if (verb != "reset-failed") {
      return std::nullopt;
    }
    return ok();
  }

  // ip [-j] FAMILY route VERB ...
  std::optional<common::CommandResult> ip(std::vector<std::string> a) {
    const bool json = !a.empty() && a[0] == "-j";
    // With the flag gone, the positions below are the same for both forms of the command.
    if (json) a.erase(a.begin());
    if (a.size() >= 4 && a[0] == "address" && a[1] == "show" && a[2] == "dev") {
      const UnitState* u = unitOfInterface(a[3]);
      // The interface exists only while its unit is active, so a stopped tunnel fails here just as
      // an unknown one does.
      if (u == nullptr || !u->active) return failed("Device does not exist.\n");
      return ok(R"([{"ifname":")" + a[3] + R"(","addr_info":[{"local":"10.60.0.2","scope":"global"}]}])");
    }
    if (a.size() < 3 || a[1] != "route") return std::nullopt;
    const std::string family = a[0];
    const std::string verb = a[2];
    std::vector<std::string> rest(a.begin() + 3, a.end());
    if (verb == "get" && rest.size() == 2 && rest[0] == "fibmatch") {
      const std::string host = rest[1] + "/32";
      for (const auto& r : routes) {
        if (r.dst == host) return list({&r}, false);
      }
      for (const auto& r : routes) {
        if (r.family == family && r.dst == "198.51.100.0/24" && rest[1].starts_with("198.51.100.")) {
          return list({&r}, false);
        }
      }
      for (const auto& r : routes) {
        if (r.family == family && r.dst == "default") return list({&r}, false);
      }
      return failed("RTNETLINK answers: Network is unreachable\n", 2);
    }
    if (verb == "show") {
      std::string dst, dev, proto, table;
      // 0 is a metric one can filter by, so -1 stands for no filter.
      int metric = -1;
      // Each keyword except default takes the following word as its value.
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "exact") {
          dst = rest[++i];
        } else if (rest[i] == "default") {
          dst = "default";
        } else if (rest[i] == "dev") {
          dev = rest[++i];
        } else if (rest[i] == "proto") {
          proto = rest[++i];
        } else if (rest[i] == "metric") {
          metric = std::stoi(rest[++i]);
        } else if (rest[i] == "table") {
          table = rest[++i];
        }
      }
      std::vector<const Route*> found;
      for (const auto& r : routes) {
        if (r.family != family) continue;
        if (!dst.empty() && r.dst != dst) continue;
        if (!dev.empty() && r.dev != dev) continue;
        if (!proto.empty() && r.proto != proto) continue;
        if (metric >= 0 && r.metric != metric) continue;
        found.push_back(&r);
      }
      return list(found, !proto.empty());
    }
    if (verb == "add" || verb == "replace" || verb == "del") {
      Route r;
      r.family = family;
      // at() throws when the destination is missing. A metric that is not given stays 0.
      r.dst = rest.at(0);
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == "via") r.gateway = rest[++i];
        if (rest[i] == "dev") r.dev = rest[++i];
        if (rest[i] == "proto") r.proto = rest[++i];
        if (rest[i] == "metric") r.metric = std::stoi(rest[++i]);
      }
      if (verb == "del") {
        for (auto it = routes.begin(); it != routes.end(); ++it) {
          // The gateway is not compared. A del without proto or metric looks for an empty proto
          // and metric 0, not for any value.
          if (it->family == r.family && it->dst == r.dst && it->dev == r.dev && it->proto == r.proto &&
              it->metric == r.metric) {
            routes.erase(it);
            return ok();
          }
        }
        return failed("RTNETLINK answers: No such process\n", 2);
      }
      // Names starting with "eth" exist without a unit; another device needs a unit, and the next
      // check wants it active.
      if (!r.dev.starts_with("eth") && unitOfInterface(r.dev) == nullptr) {
        return failed("Cannot find device \"" + r.dev + "\"\n");
      }
      if (auto* u = unitOfInterface(r.dev); u != nullptr && !u->active) {
        return failed("Cannot find device \"" + r.dev + "\"\n");
      }
      for (auto it = routes.begin(); it != routes.end(); ++it) {
        // Family, destination and metric identify a route, the device does not. A second default
        // with metric 50 is therefore added beside the one with 100, while metric 100 collides:
        // add fails and replace overwrites it in place.
        if (it->family == r.family && it->dst == r.dst && it->metric == r.metric) {
          if (verb == "add") return failed("RTNETLINK answers: File exists\n", 2);
          *it = r;
          return ok();
        }
      }
      routes.push_back(r);
      return ok();
    }
    return std::nullopt;
  }

  std::optional<common::CommandResult> answer(const testsupport::Call& c) {
    if (c.program == "systemctl" && !c.args.empty()) return systemctl(c.args);
    if (c.program == "ip") return ip(c.args);
    if (c.program == "wg-quick" && c.args.size() == 2 && c.args[0] == "strip") return ok();
    if (c.program == "openvpn" && c.args.size() == 3 && c.args[2] == "--show-tls") return ok();
    if (c.program == "journalctl") return ok(journal);
    if (c.program == "wg") return failed();
    return std::nullopt;
  }
};

}  // namespace vpn::testing
