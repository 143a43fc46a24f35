// The daemon driven by a random sequence of changes and faults, for real
// (see fault_scene.h): kills at a call a wrapper holds, SIGTERM there, and
// programs that fail once, fail for a while, fail after doing their work
// or run slow. After every answer and every restart five things must hold:
//   (a) what was answered done is in the state, also after a restart, and
//       what was answered failed is not half there;
//   (b) no orphan: interfaces, units, configurations and the kernel's
//       tables match the state after a pass;
//   (c) never open: a client reaches at most its groups within its server's
//       destinations (while the daemon is down too), and exactly them after
//       a pass;
//   (d) every state file parses and no temporary file is left;
//   (e) the daemon starts, and a pass succeeds once the faults are gone.
// ZUND_FAULT_SEEDS ("1,2,3") and ZUND_FAULT_STEPS choose the runs by hand.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/json.h"
#include "common/strings.h"
#include "fault_scene.h"
#include "support/ns.h"
#include "support/runtimed.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
namespace json = common::json;
using faultscene::Answer;
using faultscene::ClientSlot;
using faultscene::FaultMode;
using faultscene::Scene;
using testsupport::Duration;
using testsupport::mustRun;
using testsupport::run;

namespace {

// ---- the state as the daemon records it ----

struct ClientModel {
  std::string mode;  // "inherit" or "replace"
  std::set<std::string> groups;
  bool operator==(const ClientModel&) const = default;
};

struct ServerModel {
  int port = 0;
  bool enabled = false;
  bool autostart = false;
  std::set<std::string> access;    // access_destinations
  std::set<std::string> defaults;  // default group ids
  std::map<std::string, ClientModel> clients;
  bool operator==(const ServerModel&) const = default;
};

using Model = std::map<std::string, ServerModel>;

std::set<std::string> stringSet(const json::Value& list) {
  std::set<std::string> out;
  if (list.is_array()) {
    for (const auto& v : list) out.insert(v.get<std::string>());
  }
  return out;
}

std::string describe(const Model& m) {
  std::ostringstream out;
  for (const auto& [id, s] : m) {
    out << id << "{port " << s.port << (s.enabled ? " on" : " off") << (s.autostart ? " auto" : "")
        << " access " << common::joinStrings({s.access.begin(), s.access.end()}, ",") << " defaults "
        << common::joinStrings({s.defaults.begin(), s.defaults.end()}, ",") << " clients";
    for (const auto& [c, cm] : s.clients) {
      out << " " << c << ":" << cm.mode << "/"
          << common::joinStrings({cm.groups.begin(), cm.groups.end()}, ",");
    }
    out << "} ";
  }
  return out.str();
}

// runtime.json as a model; throws when it does not parse.
Model recordedModel() {
  const std::string path = std::string(faultscene::kStateDir) + "/runtime.json";
  Model m;
  if (!fs::exists(path)) return m;
  const json::Value state = json::parseOne(testsupport::readFile(path));
  if (!state.contains("servers") || !state["servers"].is_object()) return m;
  for (const auto& [id, server] : state["servers"].items()) {
    ServerModel s;
    s.port = server["input"].value("listen_port", 0);
    s.enabled = server.value("enabled", false);
    s.autostart = server.value("autostart", false);
    s.access = stringSet(server["input"].value("access_destinations", json::Value::array()));
    s.defaults = stringSet(server["defaults"].value("group_ids", json::Value::array()));
    if (server.contains("clients") && server["clients"].is_object()) {
      for (const auto& [name, o] : server["clients"].items()) {
        std::string mode = o.value("groups_mode", "");
        s.clients[name] = {mode.empty() ? "inherit" : mode,
                           stringSet(o.value("group_ids", json::Value::array()))};
      }
    }
    m[id] = s;
  }
  return m;
}

// ---- the static routes as routes.json records them ----

struct RouteModel {
  std::string destination;
  std::string mode;    // "gateway" or "interface"
  std::string egress;  // the gateway or the interface
  int metric = 0;
  bool enabled = true;
  bool operator==(const RouteModel&) const = default;
};
using RouteSet = std::map<std::string, RouteModel>;

struct RoutesModel {
  RouteSet routes;                   // in force
  std::optional<RouteSet> previous;  // while a change waits for its confirmation
  int64_t deadline = 0;
  bool operator==(const RoutesModel&) const = default;
};

// What a start makes of the routes: a change left unconfirmed is undone.
RoutesModel rolledBack(RoutesModel r) {
  if (r.previous) r.routes = *r.previous;
  r.previous.reset();
  r.deadline = 0;
  return r;
}

std::string describe(const RoutesModel& r) {
  const auto set = [](const RouteSet& routes) {
    std::string out;
    for (const auto& [id, route] : routes) {
      out += " " + id + ":" + route.destination + "/" + route.mode + ":" + route.egress + "/" +
             std::to_string(route.metric) + (route.enabled ? "" : "/off");
    }
    return out.empty() ? std::string(" none") : out;
  };
  return "routes" + set(r.routes) +
         (r.previous ? " pending until " + std::to_string(r.deadline) + ", before" + set(*r.previous) : "");
}

RouteSet routeSet(const json::Value& map) {
  RouteSet out;
  if (!map.is_object()) return out;
  for (const auto& [id, r] : map.items()) {
    const std::string mode = r.value("mode", "");
    out[id] = {r.value("destination", ""), mode, r.value(mode == "gateway" ? "gateway" : "interface", ""),
               r.value("metric", 0), r.value("enabled", false)};
  }
  return out;
}

// routes.json as a model; throws when it does not parse.
RoutesModel recordedRoutes() {
  const std::string path = std::string(faultscene::kStateDir) + "/routes.json";
  RoutesModel r;
  if (!fs::exists(path)) return r;
  const json::Value state = json::parseOne(testsupport::readFile(path));
  if (state.contains("routes")) r.routes = routeSet(state["routes"]);
  if (state.contains("pending") && state["pending"].is_object()) {
    r.previous = routeSet(state["pending"].value("previous", json::Value::object()));
    r.deadline = state["pending"].value("deadline", int64_t{0});
  }
  return r;
}

// The routes an enabled set puts into the main table, as "type dst via dev
// metric": each route on its own, one unreachable guard per destination.
std::set<std::string> kernelRoutesOf(const RouteSet& routes) {
  std::set<std::string> out;
  for (const auto& [id, r] : routes) {
    if (!r.enabled) continue;
    const bool gateway = r.mode == "gateway";
    out.insert("unicast " + r.destination + " " + (gateway ? r.egress : "") + " " +
               (gateway ? "lan0" : r.egress) + " " + std::to_string(r.metric));
    out.insert("unreachable " + r.destination + "   32766");
  }
  return out;
}

// The main table's routes of protocol 244, in the same form.
std::set<std::string> kernelRoutes() {
  static const std::map<std::string, std::string> kTypes = {
      {"", "unicast"}, {"1", "unicast"}, {"7", "unreachable"}};
  const json::Value list =
      json::parseOne(mustRun({"ip", "-N", "-j", "-4", "route", "show", "table", "main"}));
  std::set<std::string> out;
  for (const auto& r : list) {
    if (r.value("protocol", "") != "244") continue;
    const std::string type = r.value("type", "");
    out.insert((kTypes.count(type) != 0 ? kTypes.at(type) : type) + " " + r.value("dst", "") + " " +
               r.value("gateway", "") + " " + r.value("dev", "") + " " +
               std::to_string(r.value("metric", 0)));
  }
  return out;
}

const std::map<std::string, std::string> kGroupNetworks = {{"office", faultscene::kOffice},
                                                           {"lab", faultscene::kLab}};

// Whether the client may reach the group's network under the model.
bool reaches(const Model& m, const std::string& server, const std::string& client, const std::string& group) {
  auto s = m.find(server);
  if (s == m.end() || !s->second.enabled) return false;
  auto c = s->second.clients.find(client);
  if (c == s->second.clients.end()) return false;
  const std::set<std::string>& groups = c->second.mode == "replace" ? c->second.groups : s->second.defaults;
  return groups.count(group) != 0 && s->second.access.count(kGroupNetworks.at(group)) != 0;
}

// ---- the servers and clients a run uses ----

struct ServerPlan {
  std::string id;
  std::vector<int> ports;
  std::string address;
  std::string network;
};
const std::vector<ServerPlan> kServers = {{"wg0", {51820, 51822}, "10.8.0.1/24", "10.8.0.0/24"},
                                          {"wg1", {51821, 51823}, "10.9.0.1/24", "10.9.0.0/24"}};
const std::vector<std::string> kClients = {"c1", "c2"};
const std::vector<std::set<std::string>> kGroupChoices = {{"office"}, {"lab"}, {"office", "lab"}};
const std::vector<std::set<std::string>> kAccessChoices = {{faultscene::kOffice},
                                                           {faultscene::kOffice, faultscene::kLab}};

const ServerPlan& planOf(const std::string& id) {
  return *std::find_if(kServers.begin(), kServers.end(), [&](const ServerPlan& p) { return p.id == id; });
}

json::Value serverBody(const std::string& id, const ServerModel& s) {
  const ServerPlan& p = planOf(id);
  return {{"input",
           {{"name", id},
            {"transport", "wireguard"},
            {"listen_port", s.port},
            {"server_address", p.address},
            {"client_network", p.network},
            {"published_endpoint", "198.51.100.1:" + std::to_string(s.port)},
            {"access_destinations", std::vector<std::string>(s.access.begin(), s.access.end())}}},
          {"defaults", {{"group_ids", std::vector<std::string>(s.defaults.begin(), s.defaults.end())}}},
          {"autostart", s.autostart}};
}

json::Value clientBody(const ClientModel& c) {
  json::Value body = {{"groups_mode", c.mode}};
  if (c.mode == "replace") body["group_ids"] = std::vector<std::string>(c.groups.begin(), c.groups.end());
  return body;
}

// One change: the request and the state it makes when done.
struct Step {
  Step(std::string n, json::Value m, Model d, std::optional<RoutesModel> r = std::nullopt)
      : name(std::move(n)), mutation(std::move(m)), done(std::move(d)), routes(std::move(r)) {}
  std::string name;
  json::Value mutation;
  Model done;
  // The routes once done; none when the step leaves them alone.
  std::optional<RoutesModel> routes;
  // A failed answer may still have made the change whole (a rollback, or a
  // delete, whose closing pass failed).
  bool failedMayBeDone = false;
  // Seconds the routes' clock moves on before the request.
  int64_t later = 0;
};

Step serverCreateStep(const Model& m, const std::string& id, const ServerModel& s) {
  Step step{"server-create " + id, {{"action", "server-create"}, {"server", serverBody(id, s)}}, m};
  step.done[id] = s;
  step.done[id].enabled = s.autostart;
  return step;
}

// The server as `s` says; starting it at boot starts it now.
Step serverUpdateStep(const Model& m, const std::string& id, ServerModel s) {
  if (s.autostart) s.enabled = true;
  Step step{"server-update " + id,
            {{"action", "server-update"}, {"server_id", id}, {"server", serverBody(id, s)}},
            m};
  step.done[id] = s;
  return step;
}

Step serverToggleStep(const Model& m, const std::string& id, bool on) {
  Step step{"server-toggle " + id + (on ? " on" : " off"),
            {{"action", "server-toggle"}, {"server_id", id}, {"enabled", on}},
            m};
  if (on || !m.at(id).autostart) step.done[id].enabled = on;
  return step;
}

// Recorded before its closing pass, whose failure is the answer: the
// server is then gone all the same, in the manager too.
Step serverDeleteStep(const Model& m, const std::string& id) {
  Step step{"server-delete " + id, {{"action", "server-delete"}, {"server_id", id}}, m};
  if (!m.at(id).enabled && !m.at(id).autostart) step.done.erase(id);
  step.failedMayBeDone = true;
  return step;
}

Step clientCreateStep(const Model& m, const std::string& id, const std::string& name, const ClientModel& c) {
  Step step{"client-create " + id + "/" + name,
            {{"action", "client-create"}, {"server_id", id}, {"client_id", name}, {"client", clientBody(c)}},
            m};
  step.done[id].clients[name] = c;
  return step;
}

Step clientPolicyStep(const Model& m, const std::string& id, const std::string& name, const ClientModel& c) {
  Step step{"client-policy " + id + "/" + name,
            {{"action", "client-policy"}, {"server_id", id}, {"client_id", name}, {"client", clientBody(c)}},
            m};
  step.done[id].clients[name] = c;
  return step;
}

Step reconcileStep(const Model& m) { return Step{"reconcile", {{"action", "reconcile"}}, m}; }

json::Value routeBody(const std::string& id, const RouteModel& r) {
  const bool gateway = r.mode == "gateway";
  return {{"id", id},
          {"name", "route " + id},
          {"destination", r.destination},
          {"mode", r.mode},
          {"gateway", gateway ? r.egress : ""},
          {"interface", gateway ? "" : r.egress},
          {"metric", r.metric},
          {"enabled", r.enabled}};
}

// A save or delete: refused while a change waits or when two enabled
// routes would share a destination and metric; else the candidate waits
// for its confirmation for a minute.
Step routeChangeStep(const Model& m, const RoutesModel& r, int64_t now, const std::string& name,
                     json::Value mutation, const RouteSet& candidate) {
  Step step{name, std::move(mutation), m, r};
  if (r.previous) return step;
  std::set<std::string> keys;
  for (const auto& [id, route] : candidate) {
    if (route.enabled && !keys.insert(route.destination + "|" + std::to_string(route.metric)).second) {
      return step;
    }
  }
  step.routes = RoutesModel{candidate, r.routes, now + 60};
  return step;
}

Step routeSaveStep(const Model& m, const RoutesModel& r, int64_t now, const std::string& id,
                   const RouteModel& route) {
  RouteSet candidate = r.routes;
  candidate[id] = route;
  return routeChangeStep(m, r, now, "route-save " + id + " " + route.destination,
                         {{"action", "route-save"}, {"route", routeBody(id, route)}}, candidate);
}

Step routeDeleteStep(const Model& m, const RoutesModel& r, int64_t now, const std::string& id) {
  RouteSet candidate = r.routes;
  candidate.erase(id);
  return routeChangeStep(m, r, now, "route-delete " + id,
                         {{"action", "route-delete"}, {"route", {{"id", id}}}}, candidate);
}

// Only before the deadline.
Step routeConfirmStep(const Model& m, const RoutesModel& r, int64_t now) {
  Step step{"route-confirm", {{"action", "route-confirm"}}, m, r};
  if (r.previous && now < r.deadline) step.routes = RoutesModel{r.routes, std::nullopt, 0};
  return step;
}

Step routeRollbackStep(const Model& m, const RoutesModel& r) {
  Step step{"route-rollback", {{"action", "route-rollback"}}, m, rolledBack(r)};
  step.failedMayBeDone = true;
  return step;
}

// The window passes; the next pass undoes the change. It records the undo
// before it touches the kernel, so a pass that fails after that has undone
// it all the same (the kernel follows at the next pass); one that cannot
// write, or fails before its route step, leaves the change waiting.
Step routeWindowPassesStep(const Model& m, const RoutesModel& r) {
  Step step{"route window passes, reconcile", {{"action", "reconcile"}}, m, rolledBack(r)};
  step.later = 61;
  step.failedMayBeDone = true;
  return step;
}

Step backupCreateStep(const Model& m) { return Step{"backup-create", {{"action", "backup-create"}}, m}; }

Step clientDeleteStep(const Model& m, const std::string& id, const std::string& name) {
  Step step{"client-delete " + id + "/" + name,
            {{"action", "client-delete"}, {"server_id", id}, {"client_id", name}},
            m};
  step.done[id].clients.erase(name);
  return step;
}

// ---- the invariants ----

struct Violation {
  char kind;
  std::string text;
};

class Checker {
 public:
  explicit Checker(Scene& scene) : scene_(scene) {}

  std::vector<Violation> violations;
  std::string where;  // the step, for the texts

  // Told at once as well: a long run's log shows each where it happened.
  void fault(char kind, const std::string& text) {
    violations.push_back({kind, where + ": " + text});
    std::cout << "  violation (" << kind << ") " << violations.back().text << std::endl;
  }

  // Whether a job left its journal entry: the daemon knows what is left.
  static bool journalPending() {
    const std::string dir = std::string(faultscene::kStateDir) + "/journal";
    return fs::exists(dir) && !fs::is_empty(dir);
  }

  // (a) the recorded state is `want` (or one of `either`) and the manager
  // holds exactly its servers and clients (unless `managerLater`: what a
  // failed job left may wait for the next pass); returns what is recorded.
  Model recorded(const std::vector<Model>& either, bool managerLater = false) {
    Model got;
    try {
      got = recordedModel();
    } catch (const std::exception& e) {
      fault('d', std::string("runtime.json does not parse: ") + e.what());
      return either.front();
    }
    if (std::find(either.begin(), either.end(), got) == either.end()) {
      std::string wanted;
      for (const Model& m : either) wanted += "\n    want " + describe(m);
      fault('a', "runtime.json holds " + describe(got) + wanted);
    }
    if (!managerLater) managerMatches(got);
    return got;
  }

  void managerMatches(const Model& m) {
    const std::string vpn = std::string(faultscene::kStateDir) + "/vpn";
    for (const ServerPlan& p : kServers) {
      const auto s = m.find(p.id);
      const bool want = s != m.end();
      const std::string record = vpn + "/servers/wireguard--" + p.id + ".json";
      const std::string conf = "/etc/wireguard/" + p.id + ".conf";
      if (fs::exists(record) != want) fault('a', p.id + ": manager record " + (want ? "missing" : "left"));
      if (fs::exists(conf) != want) fault('a', p.id + ": " + conf + (want ? " missing" : " left"));
      if (want && fs::exists(record)) {
        try {
          const json::Value held = json::parseOne(testsupport::readFile(record));
          const int port = held["input"].value("listen_port", 0);
          if (port != s->second.port) {
            fault('a', p.id + ": manager record port " + std::to_string(port) + ", runtime.json " +
                           std::to_string(s->second.port));
          }
          const bool enabled = held.value("enabled", false);
          const bool autostart = held.contains("autostart") && held["autostart"].is_boolean()
                                     ? held["autostart"].get<bool>()
                                     : enabled;
          if (enabled != s->second.enabled || autostart != s->second.autostart) {
            fault('a', p.id + ": manager record enabled " + std::to_string(enabled) + " autostart " +
                           std::to_string(autostart) + ", runtime.json " + std::to_string(s->second.enabled) +
                           " " + std::to_string(s->second.autostart));
          }
        } catch (const std::exception& e) {
          fault('d', record + " does not parse: " + e.what());
        }
      }
      if (want && fs::exists(conf) &&
          testsupport::readFile(conf).find("ListenPort = " + std::to_string(s->second.port)) ==
              std::string::npos) {
        fault('a', p.id + ": " + conf + " is not on port " + std::to_string(s->second.port));
      }
      const std::string secrets = vpn + "/server-secrets/wireguard--" + p.id;
      for (const std::string& c : kClients) {
        const bool client = want && s->second.clients.count(c) != 0;
        for (const char* kind : {".psk", ".profile"}) {
          const std::string file = secrets + "/client-" + c + kind;
          if (fs::exists(file) != client) {
            fault('a', p.id + "/" + c + ": " + kind + (client ? " missing" : " left"));
          }
        }
      }
    }
  }

  // (b) after a pass: what runs and what the kernel holds match the model.
  void noOrphans(const Model& m) {
    const std::string ruleset = run({"nft", "list", "ruleset"}).output;
    const std::string rules = run({"ip", "rule", "show"}).output;
    for (const ServerPlan& p : kServers) {
      const auto s = m.find(p.id);
      const bool stored = s != m.end();
      const bool enabled = stored && s->second.enabled;
      const bool link = testsupport::linkExists("", p.id);
      const std::string unit = "wg-quick@" + p.id + ".service";
      if (link != enabled)
        fault('b', p.id + ": interface " + (link ? "runs" : "missing") + " while " +
                       (enabled ? "enabled" : "not enabled"));
      if ((scene_.systemd().storedState(unit) == "active") != enabled) {
        fault('b', p.id + ": unit " + scene_.systemd().storedState(unit));
      }
      if (scene_.systemd().enabled(unit) != (stored && s->second.autostart)) {
        fault('b', p.id + ": unit enabled " + std::to_string(scene_.systemd().enabled(unit)));
      }
      if (!stored && ruleset.find("\"" + p.id + "\"") != std::string::npos) {
        fault('b', p.id + ": still named in the nftables ruleset");
      }
      // A running server's clients go by its own table; no rule stays behind.
      if ((rules.find("from " + p.network + " iif " + p.id + " ") != std::string::npos) != enabled) {
        fault('b', p.id + std::string(": its routing rule is ") + (enabled ? "missing" : "left"));
      }
      if (enabled && link) {
        const std::string port(common::trimSpace(run({"wg", "show", p.id, "listen-port"}).output));
        if (port != std::to_string(s->second.port)) fault('b', p.id + ": listens on " + port);
        const std::string peers(common::trimSpace(run({"wg", "show", p.id, "peers"}).output));
        const size_t count = peers.empty() ? 0 : std::count(peers.begin(), peers.end(), '\n') + 1;
        if (count != s->second.clients.size()) {
          fault('b', p.id + ": " + std::to_string(count) + " live peers for " +
                         std::to_string(s->second.clients.size()) + " clients");
        }
      }
    }
  }

  // (d) every state file parses, nothing temporary is left, no journal
  // outlives its job (a failed job's may wait for the next pass).
  void filesClean(bool journalsMayWait = false) {
    for (const std::string& root :
         {std::string(faultscene::kStateDir), std::string("/etc/wireguard"),
          std::string("/etc/systemd/system"), std::string(faultscene::kExportDir)}) {
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".brenix-write-") || name.starts_with(".zund-backup-") ||
            name.ends_with(".syncconf") || name.ends_with(".tmp")) {
          fault('d', "temporary file left: " + e.path().string());
        }
        if (e.is_regular_file() && name.ends_with(".json")) {
          try {
            json::parseOne(testsupport::readFile(e.path()));
          } catch (const std::exception& ex) {
            fault('d', e.path().string() + " does not parse: " + ex.what());
          }
        }
        if (e.is_regular_file() && name.ends_with(".tar.gz") &&
            !run({"tar", "-tzf", e.path().string()}).ok()) {
          fault('d', "a broken archive lies in the exports: " + e.path().string());
        }
        if (e.path().parent_path().filename() == "journal" && !journalsMayWait) {
          fault('d', "journal entry left: " + e.path().string());
        }
      }
    }
  }

  // (a) routes.json holds one of `either`; returns what it holds.
  RoutesModel routesRecorded(const std::vector<RoutesModel>& either) {
    RoutesModel got;
    try {
      got = recordedRoutes();
    } catch (const std::exception& e) {
      fault('d', std::string("routes.json does not parse: ") + e.what());
      return either.front();
    }
    if (std::find(either.begin(), either.end(), got) == either.end()) {
      std::string wanted;
      for (const RoutesModel& r : either) wanted += "\n    want " + describe(r);
      fault('a', "routes.json holds " + describe(got) + wanted);
    }
    return got;
  }

  // (b) after a pass: the main table holds exactly the routes in force.
  void routesInKernel(const RoutesModel& r) {
    const std::set<std::string> want = kernelRoutesOf(r.routes);
    const std::set<std::string> got = kernelRoutes();
    if (got != want) {
      fault('b', "the main table holds [" + common::joinStrings({got.begin(), got.end()}, "; ") + "] for [" +
                     common::joinStrings({want.begin(), want.end()}, "; ") + "]");
    }
  }

  // (d) a backup answered done lies whole in the exports: it unpacks, and
  // its manifest lists exactly what it holds.
  void backupWhole(const Answer& answer) {
    const fs::path archive = fs::path(faultscene::kExportDir) / (answer.body.value("token", "") + ".tar.gz");
    if (!fs::is_regular_file(archive)) {
      fault('a', "backup answered done, " + archive.string() + " missing");
      return;
    }
    testsupport::TempDir out("zund-backup-check-");
    const auto unpacked = run({"tar", "-xzf", archive.string(), "-C", out.path().string()});
    if (!unpacked.ok()) {
      fault('d', "backup answered done does not unpack: " + unpacked.output);
      return;
    }
    try {
      const json::Value manifest = json::parseOne(testsupport::readFile(out.path() / "manifest.json"));
      const json::Value& files = manifest.at("files");
      if (static_cast<int64_t>(files.size()) != answer.body["backup"].value("files", int64_t{-1})) {
        fault('d', "backup answered " + answer.body["backup"].dump() + ", its manifest lists " +
                       std::to_string(files.size()) + " files");
      }
      size_t held = 0;
      for (const auto& e : fs::recursive_directory_iterator(out.path())) held += e.is_regular_file() ? 1 : 0;
      if (held != files.size() + 1)
        fault('d', "backup holds " + std::to_string(held) + " files for its manifest's " +
                       std::to_string(files.size()));
      for (const auto& f : files) {
        const fs::path file = out.path() / f.value("path", "");
        if (!fs::is_regular_file(file) ||
            common::sha256Hex(testsupport::readFile(file)) != f.value("sha256", "")) {
          fault('d', "backup's " + f.value("path", "") + " is not what its manifest says");
        }
      }
    } catch (const std::exception& e) {
      fault('d', std::string("backup's manifest does not parse: ") + e.what());
    }
  }

  // (c) each connected client reaches at most what `allowed` grants; with
  // `exact`, also all of it (after a pass, with current profiles).
  void reach(const std::function<bool(const ClientSlot&, const std::string&)>& allowed, bool exact) {
    struct Probe {
      const ClientSlot* slot;
      std::string group;
      bool allowed;
      bool reached = false;
    };
    std::vector<Probe> probes;
    for (ClientSlot* slot : scene_.slots()) {
      if (slot->profile.empty()) continue;
      for (const auto& [group, network] : kGroupNetworks)
        probes.push_back({slot, group, allowed(*slot, group)});
    }
    std::vector<std::thread> threads;
    for (Probe& p : probes) {
      if (p.allowed && !exact) continue;
      threads.emplace_back([&p] {
        const std::string host = p.group == "office" ? faultscene::kLanHost : faultscene::kLabHost;
        p.reached =
            p.allowed ? testsupport::pingsSoon(*p.slot->ns, host) : testsupport::pings(*p.slot->ns, host);
      });
    }
    for (auto& t : threads) t.join();
    for (const Probe& p : probes) {
      if (p.reached && !p.allowed) fault('c', p.slot->server + "/" + p.slot->client + " reaches " + p.group);
      if (exact && p.allowed && !p.reached) {
        fault('c', p.slot->server + "/" + p.slot->client + " cannot reach " + p.group);
      }
    }
  }

 private:
  Scene& scene_;
};

// ---- the driver ----

// A fault at the `at`-th call of `programs` whose arguments match `pattern`.
struct Fault {
  Fault(FaultMode m, std::vector<std::string> p, int a = 1, std::string pat = "")
      : mode(m), programs(std::move(p)), at(a), pattern(std::move(pat)) {}
  FaultMode mode;
  std::vector<std::string> programs;
  int at;
  std::string pattern;
  std::string text() const {
    return std::string(faultscene::faultModeName(mode)) + " " + common::joinStrings(programs, "|") + " #" +
           std::to_string(at) + (pattern.empty() ? "" : " '" + pattern + "'");
  }
};

struct Tally {
  int steps = 0, kills = 0, terms = 0, pauses = 0, restarts = 0, faults = 0, unreached = 0;
  int idleKills = 0, startKills = 0, fullDisks = 0;
};

// One request sent on a thread of its own with a hold armed, until it is
// answered or the wrapper holds the daemon at the hold's call.
class HeldCall {
 public:
  HeldCall(Scene& scene, const common::json::Value& request, const Fault& hold) : scene_(scene) {
    scene_.faults().arm(hold.mode, hold.programs, hold.at, hold.pattern);
    caller_ = std::thread([this, request] {
      answer_ = faultscene::operation(request);
      answered_ = true;
    });
    testsupport::waitUntil([&] { return answered_ || scene_.faults().heldBy(); }, Duration(240'000));
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  ~HeldCall() {
    if (caller_.joinable()) caller_.join();
  }

  bool answered() const { return answered_; }
  // The answer, once the call has ended.
  const Answer& join() {
    caller_.join();
    return answer_;
  }

 private:
  Scene& scene_;
  std::atomic<bool> answered_{false};
  Answer answer_;
  std::thread caller_;
};

class Driver {
 public:
  Driver(Scene& scene, unsigned seed) : scene_(scene), check_(scene), rng_(seed), seed_(seed) {}

  Checker& check() { return check_; }
  Tally tally;
  Model model;
  RoutesModel routes;

  bool start() {
    if (!scene_.startDaemon()) {
      check_.fault('e', "the daemon does not start:\n" + scene_.daemonLog());
      return false;
    }
    return true;
  }

  // One random change under one random fault; false once the run cannot go on.
  bool randomStep(int index) {
    const int roll = pick(100);
    check_.where = "seed " + std::to_string(seed_) + " step " + std::to_string(index);
    // Killed before the step, which is chosen by the state the start left.
    if (roll >= 60 && roll < 64 && !idleKill()) return false;
    if (roll >= 64 && roll < 68 && !killedAtStart(randomHold())) return false;
    const Step step = pickStep();
    check_.where = "seed " + std::to_string(seed_) + " step " + std::to_string(index) + " " + step.name;
    ++tally.steps;
    if (roll < 25) return killedStep(step, SIGKILL, randomHold());
    if (roll < 29) return killedStep(step, SIGTERM, randomHold());
    if (roll < 38) return pausedStep(step, randomHold());
    if (roll < 52) {
      static const std::vector<FaultMode> kModes = {FaultMode::kFail, FaultMode::kFailAfter,
                                                    FaultMode::kFailWindow, FaultMode::kSlow};
      return faultyStep(step,
                        Fault{kModes[pick(kModes.size())], randomPrograms(), 1 + static_cast<int>(pick(5))});
    }
    if (roll < 60) {
      return fullDiskStep(step, pick(2) == 0 ? std::nullopt : std::optional<Fault>(randomHold()));
    }
    return faultyStep(step, std::nullopt);
  }

  static common::json::Value revisionBeforeTheFault(const common::json::Value& mutation) {
    return faultscene::isRouteChange(mutation) ? faultscene::atRevision(mutation) : mutation;
  }

  // The step with the daemon killed (or stopped) where the wrapper holds it.
  bool killedStep(const Step& step, int signal, const Fault& hold) {
    const Model before = model;
    const RoutesModel routesBefore = routes;
    moveClock(step);
    const common::json::Value request = revisionBeforeTheFault(step.mutation);
    HeldCall call(scene_, request, hold);
    const std::optional<pid_t> held = scene_.faults().heldBy();
    if (!held) {
      const Answer& answer = call.join();
      ++tally.unreached;
      scene_.faults().disarm();
      return settle(step, before, routesBefore, answer, false);
    }
    ++tally.faults;
    if (signal == SIGKILL) {
      ++tally.kills;
      scene_.signalDaemon(SIGKILL);
      ::kill(*held, SIGKILL);  // the daemon's cgroup goes with it
      scene_.faults().disarm();
    } else {
      ++tally.terms;
      ::kill(scene_.daemonPid(), SIGTERM);
      scene_.faults().disarm();
      scene_.waitDaemonGone();
    }
    const Answer& answer = call.join();
    check_.where +=
        std::string(" (") + (signal == SIGKILL ? "killed" : "stopped") + " at " + hold.text() + ")";
    std::vector<Model> either = {before, step.done};
    if (answer.status != 0) either = {answer.ok() ? step.done : before};
    std::vector<RoutesModel> routesEither = {routesBefore, step.routes.value_or(routesBefore)};
    if (answer.status != 0) routesEither = {answer.ok() ? routesEither.back() : routesBefore};
    return restarted(before, step.done, either, routesEither);
  }

  // Killed between two requests, with nothing under way.
  bool idleKill() {
    ++tally.kills;
    ++tally.idleKills;
    scene_.signalDaemon(SIGKILL);
    check_.where += " (killed idle)";
    return restarted(model, model, {model}, {routes});
  }

  // Stopped, then killed while its start-up is held at a call.
  bool killedAtStart(const Fault& hold) {
    scene_.signalDaemon(SIGTERM);
    ++tally.restarts;
    scene_.faults().arm(hold.mode, hold.programs, hold.at, hold.pattern);
    scene_.launchDaemon();
    // The socket opens once the start is done: a hold not met by then never is.
    testsupport::waitUntil(
        [&] {
          return scene_.faults().heldBy() || !scene_.daemonRunning() ||
                 testsupport::connects(testsupport::kDaemonSocket);
        },
        testsupport::kDaemonStartLimit);
    const std::optional<pid_t> held = scene_.faults().heldBy();
    if (held) {
      ++tally.kills;
      ++tally.startKills;
      scene_.signalDaemon(SIGKILL);
      ::kill(*held, SIGKILL);
      check_.where += " (killed starting at " + hold.text() + ")";
    } else {
      ++tally.unreached;
    }
    scene_.faults().disarm();
    if (!held && scene_.served()) {
      // Started whole: it still never keeps a route change left unconfirmed.
      routes = check_.routesRecorded({rolledBack(routes)});
      return true;
    }
    return restarted(model, model, {model}, {routes});
  }

  // Down after `before` (a change to `done` under way, perhaps): the
  // firewall that stood holds, then a start finds one whole state, and a
  // pass succeeds.
  bool restarted(const Model& before, const Model& done, const std::vector<Model>& either,
                 const std::vector<RoutesModel>& routesEither) {
    check_.reach(
        [&](const ClientSlot& s, const std::string& g) {
          return reaches(before, s.server, s.client, g) || reaches(done, s.server, s.client, g);
        },
        false);
    std::cout << check_.where << std::endl;
    ++tally.restarts;
    if (!start()) return false;
    model = check_.recorded(either);
    // A start never keeps a change left unconfirmed.
    std::vector<RoutesModel> started;
    for (const RoutesModel& r : routesEither) started.push_back(rolledBack(r));
    routes = check_.routesRecorded(started);
    check_.filesClean();
    return quietPass();
  }

  // The step held at a call while the clients try everything, then let go.
  bool pausedStep(const Step& step, const Fault& hold) {
    const Model before = model;
    const RoutesModel routesBefore = routes;
    moveClock(step);
    const common::json::Value request = revisionBeforeTheFault(step.mutation);
    HeldCall call(scene_, request, hold);
    const bool held = !call.answered() && scene_.faults().heldBy();
    if (held) {
      ++tally.pauses;
      check_.where += " (paused at " + hold.text() + ")";
      check_.reach(
          [&](const ClientSlot& s, const std::string& g) {
            return reaches(before, s.server, s.client, g) || reaches(step.done, s.server, s.client, g);
          },
          false);
    }
    scene_.faults().disarm();
    const Answer& answer = call.join();
    return settle(step, before, routesBefore, answer, false);
  }

  // The step on a full disk: full from the start, or from the moment a
  // wrapper holds it at `at`.
  bool fullDiskStep(const Step& step, const std::optional<Fault>& at) {
    const Model before = model;
    const RoutesModel routesBefore = routes;
    moveClock(step);
    Answer answer;
    if (!at) {
      scene_.fillDisks();
      answer = faultscene::operation(step.mutation);
    } else {
      const common::json::Value request = revisionBeforeTheFault(step.mutation);
      HeldCall call(scene_, request, *at);
      if (!call.answered() && scene_.faults().heldBy()) scene_.fillDisks();
      scene_.faults().disarm();
      answer = call.join();
    }
    const bool full = scene_.disksFull();
    scene_.freeDisks();
    if (full) ++tally.fullDisks;
    if (!full) ++tally.unreached;
    check_.where += full ? " (disk full" + (at ? " from " + at->text() : std::string()) + ")" : "";
    return settle(step, before, routesBefore, answer, full);
  }

  // The step with an optional injected fault.
  bool faultyStep(const Step& step, const std::optional<Fault>& fault) {
    const Model before = model;
    const RoutesModel routesBefore = routes;
    moveClock(step);
    const common::json::Value request = revisionBeforeTheFault(step.mutation);
    if (fault) {
      scene_.faults().arm(fault->mode, fault->programs, fault->at, fault->pattern);
      check_.where += " (" + fault->text() + ")";
    }
    const Answer answer = faultscene::operation(request);
    const std::string calls = scene_.faults().calls();
    const bool hit = fault && std::count(calls.begin(), calls.end(), '\n') >= fault->at;
    scene_.faults().disarm();
    if (hit) ++tally.faults;
    return settle(step, before, routesBefore, answer, hit);
  }

  // After an answer: the state as answered, then a pass once faults are gone.
  bool settle(const Step& step, const Model& before, const RoutesModel& routesBefore, const Answer& answer,
              bool faulted) {
    if (answer.status == 0) {
      check_.fault('e', "no answer: " + answer.code() + "\n" + scene_.daemonLog());
      return false;
    }
    check_.where += " -> " + (answer.ok() ? std::string("ok") : answer.code());
    const bool pending = !answer.ok() && Checker::journalPending();
    model = check_.recorded(answer.ok()            ? std::vector<Model>{step.done}
                            : step.failedMayBeDone ? std::vector<Model>{before, step.done}
                                                   : std::vector<Model>{before},
                            pending);
    const RoutesModel done = step.routes.value_or(routesBefore);
    // A restore after a failed change that could not write the old set
    // leaves the new one waiting for its window.
    const bool either = step.failedMayBeDone || answer.code() == "ROUTE_ROLLBACK_FAILED";
    routes = check_.routesRecorded(answer.ok() ? std::vector<RoutesModel>{done}
                                   : either    ? std::vector<RoutesModel>{routesBefore, done}
                                               : std::vector<RoutesModel>{routesBefore});
    if (answer.ok() && step.mutation.value("action", "") == "backup-create") check_.backupWhole(answer);
    check_.filesClean(pending);
    check_.reach(
        [&](const ClientSlot& s, const std::string& g) { return reaches(model, s.server, s.client, g); },
        false);
    std::cout << check_.where << std::endl;
    if (faulted || !answer.ok()) return quietPass();
    afterPass();
    return true;
  }

  // No faults: a pass must succeed, and then everything matches.
  bool quietPass() {
    const Answer pass = faultscene::operation({{"action", "reconcile"}});
    if (!pass.ok()) {
      check_.fault('e', "reconcile without faults answers " + pass.code());
      if (pass.status == 0) return false;
      // A second pass tells a lasting fault from one the first pass mended.
      if (!faultscene::operation({{"action", "reconcile"}}).ok()) check_.fault('e', "and again");
    }
    model = check_.recorded({model});
    // A pass at or after the deadline undoes the change.
    const bool overdue = routes.previous && scene_.clock() >= routes.deadline;
    routes = check_.routesRecorded({overdue ? rolledBack(routes) : routes});
    check_.filesClean();
    afterPass();
    return true;
  }

  void afterPass() {
    check_.noOrphans(model);
    check_.routesInKernel(routes);
    syncClients();
    check_.reach([&](const ClientSlot& s,
                     const std::string& g) { return current(s) && reaches(model, s.server, s.client, g); },
                 true);
  }

  // Every client of the model runs its current profile in its slot; slots
  // of clients gone keep their old tunnel, which must reach nothing.
  void syncClients() {
    for (const auto& [id, s] : model) {
      for (const auto& [name, c] : s.clients) {
        ClientSlot& slot = scene_.slot(id, name);
        const Answer exported =
            faultscene::operation({{"action", "client-export"}, {"server_id", id}, {"client_id", name}});
        if (!exported.ok()) {
          check_.fault('e', id + "/" + name + ": export answers " + exported.code());
          continue;
        }
        const std::string profile = everywhere(exported.body.value("config", ""), planOf(id).network);
        if (profile != slot.profile) scene_.connect(slot, profile);
        exported_[&slot] = profile;
      }
    }
  }

  bool current(const ClientSlot& s) {
    auto it = exported_.find(&s);
    return it != exported_.end() && it->second == s.profile && model.count(s.server) != 0 &&
           model.at(s.server).clients.count(s.client) != 0;
  }

 private:
  // The client's profile sending everything it might reach into the tunnel:
  // only the router decides what it reaches.
  static std::string everywhere(const std::string& profile, const std::string& pool) {
    std::string out;
    for (std::string_view line : common::splitString(profile, "\n")) {
      if (common::trimSpace(line).starts_with("AllowedIPs")) {
        out += "AllowedIPs = " + pool + ", " + faultscene::kOffice + ", " + faultscene::kLab + "\n";
      } else {
        out += std::string(line) + "\n";
      }
    }
    return out;
  }

  void moveClock(const Step& step) {
    if (step.later != 0) scene_.setClock(scene_.clock() + step.later);
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T> const T& pickOf(const std::vector<T>& v) { return v[pick(v.size())]; }

  std::vector<std::string> randomPrograms() {
    const auto& all = faultscene::FaultWrappers::programs();
    if (pick(3) == 0) return all;
    return {pickOf(all)};
  }
  Fault randomHold() {
    const FaultMode mode = pick(2) == 0 ? FaultMode::kHoldBefore : FaultMode::kHoldAfter;
    // Now and then inside a table's load.
    if (pick(4) == 0) return {mode, {"nft"}, 1 + static_cast<int>(pick(2)), "--file *"};
    return {mode, randomPrograms(), 1 + static_cast<int>(pick(6))};
  }

  Step pickStep() {
    std::vector<std::function<std::optional<Step>()>> kinds = {[&] { return createServer(); },
                                                               [&] { return updateServer(); },
                                                               [&] { return toggleServer(); },
                                                               [&] { return deleteServer(); },
                                                               [&] { return createClient(); },
                                                               [&] { return createClient(); },
                                                               [&] { return clientPolicy(); },
                                                               [&] { return deleteClient(); },
                                                               [&] { return exportClient(); },
                                                               [&] { return reconcile(); },
                                                               [&] { return saveRoute(); },
                                                               [&] { return saveRoute(); },
                                                               [&] { return deleteRoute(); },
                                                               [&] { return confirmRoutes(); },
                                                               [&] { return rollBackRoutes(); },
                                                               [&] { return letWindowPass(); },
                                                               [&] { return backupCreateStep(model); }};
    for (;;) {
      if (auto step = kinds[pick(kinds.size())]()) return *step;
    }
  }

  std::optional<std::string> anyServer() {
    if (model.empty()) return std::nullopt;
    auto it = model.begin();
    std::advance(it, pick(model.size()));
    return it->first;
  }

  std::optional<Step> createServer() {
    std::vector<std::string> free;
    for (const ServerPlan& p : kServers) {
      if (model.count(p.id) == 0) free.push_back(p.id);
    }
    if (free.empty()) return std::nullopt;
    const std::string id = pickOf(free);
    ServerModel s;
    s.port = pickOf(planOf(id).ports);
    s.autostart = pick(2) == 0;
    s.enabled = s.autostart;
    s.access = pickOf(kAccessChoices);
    s.defaults = pickOf(kGroupChoices);
    return serverCreateStep(model, id, s);
  }

  std::optional<Step> updateServer() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    const ServerModel& old = model.at(*id);
    ServerModel s = old;
    switch (pick(4)) {
      case 0:
        s.port = s.port == planOf(*id).ports[0] ? planOf(*id).ports[1] : planOf(*id).ports[0];
        break;
      case 1:
        s.access = pickOf(kAccessChoices);
        break;
      case 2:
        s.defaults = pickOf(kGroupChoices);
        break;
      default:
        s.autostart = !s.autostart;
        break;
    }
    return serverUpdateStep(model, *id, s);
  }

  std::optional<Step> toggleServer() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    return serverToggleStep(model, *id, !model.at(*id).enabled);
  }

  std::optional<Step> deleteServer() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    const ServerModel& s = model.at(*id);
    // Stopped first mostly; now and then the refusal.
    if ((s.enabled || s.autostart) && pick(4) != 0) return std::nullopt;
    return serverDeleteStep(model, *id);
  }

  ClientModel randomClient() {
    if (pick(3) == 0) return {"inherit", {}};
    return {"replace", pickOf(kGroupChoices)};
  }

  std::optional<Step> createClient() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    std::vector<std::string> free;
    for (const std::string& c : kClients) {
      if (model.at(*id).clients.count(c) == 0) free.push_back(c);
    }
    if (free.empty()) return std::nullopt;
    return clientCreateStep(model, *id, pickOf(free), randomClient());
  }

  std::optional<std::string> anyClient(const std::string& id) {
    const auto& clients = model.at(id).clients;
    if (clients.empty()) return std::nullopt;
    auto it = clients.begin();
    std::advance(it, pick(clients.size()));
    return it->first;
  }

  std::optional<Step> clientPolicy() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    const auto name = anyClient(*id);
    if (!name) return std::nullopt;
    return clientPolicyStep(model, *id, *name, randomClient());
  }

  std::optional<Step> deleteClient() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    const auto name = anyClient(*id);
    if (!name) return std::nullopt;
    return clientDeleteStep(model, *id, *name);
  }

  std::optional<Step> exportClient() {
    const auto id = anyServer();
    if (!id) return std::nullopt;
    const auto name = anyClient(*id);
    if (!name) return std::nullopt;
    return Step{"client-export " + *id + "/" + *name,
                {{"action", "client-export"}, {"server_id", *id}, {"client_id", *name}},
                model};
  }

  std::optional<Step> reconcile() { return reconcileStep(model); }

  std::optional<Step> saveRoute() {
    static const std::vector<std::string> kDestinations = {"10.50.0.0/16", "10.60.0.0/16"};
    RouteModel r;
    r.destination = pickOf(kDestinations);
    // Through the LAN host, or straight out of the lab's port.
    if (pick(2) == 0) {
      r.mode = "gateway";
      r.egress = faultscene::kLanHost;
    } else {
      r.mode = "interface";
      r.egress = "lab0";
    }
    r.metric = pick(2) == 0 ? 100 : 200;
    r.enabled = pick(4) != 0;
    return routeSaveStep(model, routes, scene_.clock(), pick(2) == 0 ? "r1" : "r2", r);
  }

  std::optional<Step> deleteRoute() {
    if (routes.routes.empty()) return std::nullopt;
    auto it = routes.routes.begin();
    std::advance(it, pick(routes.routes.size()));
    return routeDeleteStep(model, routes, scene_.clock(), it->first);
  }

  // With nothing waiting, now and then for the refusal.
  std::optional<Step> confirmRoutes() {
    if (!routes.previous && pick(4) != 0) return std::nullopt;
    return routeConfirmStep(model, routes, scene_.clock());
  }

  std::optional<Step> rollBackRoutes() {
    if (!routes.previous && pick(4) != 0) return std::nullopt;
    return routeRollbackStep(model, routes);
  }

  std::optional<Step> letWindowPass() {
    if (!routes.previous) return std::nullopt;
    return routeWindowPassesStep(model, routes);
  }

  Scene& scene_;
  Checker check_;
  std::mt19937 rng_;
  unsigned seed_;
  std::map<const ClientSlot*, std::string> exported_;
};

std::vector<unsigned> seeds() {
  const char* given = std::getenv("ZUND_FAULT_SEEDS");
  std::vector<unsigned> out;
  if (given != nullptr) {
    for (std::string_view s : common::splitString(given, ",")) out.push_back(std::stoul(std::string(s)));
  }
  if (out.empty()) out = {1, 2, 3};
  return out;
}

int steps() {
  const char* given = std::getenv("ZUND_FAULT_STEPS");
  return given != nullptr ? std::atoi(given) : 15;
}

std::string report(unsigned seed, const Tally& t, const std::vector<Violation>& violations) {
  std::map<char, int> byKind;
  for (const Violation& v : violations) ++byKind[v.kind];
  std::ostringstream out;
  out << "seed " << seed << ": " << t.steps << " steps, " << t.kills << " kills (" << t.idleKills << " idle, "
      << t.startKills << " starting), " << t.terms << " SIGTERMs, " << t.pauses << " pauses, " << t.restarts
      << " restarts, " << t.faults << " faults hit, " << t.fullDisks << " full disks, " << t.unreached
      << " holds not reached; violations";
  for (char k : std::string("abcde")) out << " " << k << "=" << byKind[k];
  out << "\n";
  for (const Violation& v : violations) out << "  (" << v.kind << ") " << v.text << "\n";
  return out.str();
}

class RandomFaults : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomFaults, EveryInvariantHoldsAfterEveryAnswerAndRestart) {
  Scene scene;
  Driver driver(scene, GetParam());
  ASSERT_TRUE(driver.start()) << scene.daemonLog();
  const int count = steps();
  for (int i = 1; i <= count; ++i) {
    if (!driver.randomStep(i)) break;
  }
  const std::string text = report(GetParam(), driver.tally, driver.check().violations);
  std::cout << text;
  EXPECT_TRUE(driver.check().violations.empty()) << text;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomFaults, ::testing::ValuesIn(seeds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace

// ---- the minimal sequences the driver found, each kept as a case ----

// The client firewall's apply; the servers' table is loaded from elsewhere.
constexpr const char* kClientFirewall = "--file /run/zund-vpn-runtime/*";

class FoundFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.start()) << scene.daemonLog(); }
  void TearDown() override {
    std::string text = report(0, driver.tally, driver.check().violations);
    if (!driver.check().violations.empty()) text += "the daemon's log:\n" + scene.daemonLog();
    std::cout << text;
    EXPECT_TRUE(driver.check().violations.empty()) << text;
  }

  // wg0 on 51820, its clients in both groups.
  static ServerModel office(bool autostart) {
    ServerModel s;
    s.port = 51820;
    s.autostart = autostart;
    s.access = {faultscene::kOffice, faultscene::kLab};
    s.defaults = {"office", "lab"};
    return s;
  }
  static ClientModel inherit() { return {"inherit", {}}; }
  static RouteModel viaLan() { return {"10.50.0.0/16", "gateway", faultscene::kLanHost, 100, true}; }

  void step(const Step& s, const std::optional<Fault>& fault = std::nullopt) {
    driver.check().where = s.name;
    ASSERT_TRUE(driver.faultyStep(s, fault));
  }
  void killed(const Step& s, const Fault& hold, int signal = SIGKILL) {
    driver.check().where = s.name;
    const int kills = driver.tally.kills + driver.tally.terms;
    ASSERT_TRUE(driver.killedStep(s, signal, hold));
    ASSERT_EQ(driver.tally.kills + driver.tally.terms, kills + 1) << "never held at " << hold.text();
  }

  Scene scene;
  Driver driver{scene, 0};
};

TEST_F(FoundFaults, ACreateAnsweredFailedLeavesNothingAndTheSameCreateSucceeds) {
  // The closing pass cannot apply the client firewall.
  step(serverCreateStep(driver.model, "wg0", office(true)),
       Fault{FaultMode::kFail, {"nft"}, 1, kClientFirewall});
  EXPECT_TRUE(driver.model.empty()) << "answered " << driver.check().where;
  step(serverCreateStep(driver.model, "wg0", office(true)));
  EXPECT_EQ(driver.model.count("wg0"), 1u);
}

TEST_F(FoundFaults, ACreateWhosePassFailedAfterRoutingItsClientsLeavesNoRule) {
  const std::vector<Fault> afterTheRule = {
      // The server's rule in place but answered failed.
      {FaultMode::kFailAfter, {"ip"}, 1, "-4 rule add *"},
      // The full client firewall back after its table was built.
      {FaultMode::kFail, {"nft"}, 3, kClientFirewall},
  };
  for (const Fault& fault : afterTheRule) {
    SCOPED_TRACE(fault.text());
    step(serverCreateStep(driver.model, "wg0", office(true)), fault);
    EXPECT_TRUE(driver.model.empty()) << "answered " << driver.check().where;
  }
  step(serverCreateStep(driver.model, "wg0", office(true)));
}

TEST_F(FoundFaults, AnUpdateOfThePortKilledHalfWayLeavesOneStateAfterTheRestart) {
  const std::vector<Fault> holds = {
      // The manager's record moved, the closing pass under way.
      {FaultMode::kHoldAfter, {"systemctl"}, 3},
      // The pass done but for the client firewall (the guard was the first apply).
      {FaultMode::kHoldBefore, {"nft"}, 2, kClientFirewall},
  };
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  for (const Fault& hold : holds) {
    SCOPED_TRACE(hold.text());
    ServerModel moved = driver.model.at("wg0");
    moved.port = moved.port == 51820 ? 51822 : 51820;
    killed(serverUpdateStep(driver.model, "wg0", moved), hold);
  }
}

TEST_F(FoundFaults, AClientCreateKilledHalfWayIsDoneOrUndoneAndLeavesNoKeyBehind) {
  const std::vector<Fault> holds = {
      {FaultMode::kHoldAfter, {"wg"}, 1, "syncconf *"},
      // The companion file with the server's key written, the sync not run.
      {FaultMode::kHoldBefore, {"wg"}, 1, "syncconf *"},
      // Issued and synced, the closing pass before its client firewall.
      {FaultMode::kHoldBefore, {"nft"}, 1, kClientFirewall},
  };
  step(serverCreateStep(driver.model, "wg0", office(true)));
  for (const Fault& hold : holds) {
    SCOPED_TRACE(hold.text());
    killed(clientCreateStep(driver.model, "wg0", "c1", inherit()), hold);
    if (driver.model.at("wg0").clients.count("c1") != 0) step(clientDeleteStep(driver.model, "wg0", "c1"));
  }
}

TEST_F(FoundFaults, AClientDeleteKilledHalfWayLeavesNoProfileOrKey) {
  const std::vector<Fault> holds = {
      {FaultMode::kHoldAfter, {"wg"}, 1, "syncconf *"},
      {FaultMode::kHoldBefore, {"wg"}, 1, "syncconf *"},
  };
  step(serverCreateStep(driver.model, "wg0", office(true)));
  for (const Fault& hold : holds) {
    SCOPED_TRACE(hold.text());
    step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
    killed(clientDeleteStep(driver.model, "wg0", "c1"), hold);
    if (driver.model.at("wg0").clients.count("c1") != 0) step(clientDeleteStep(driver.model, "wg0", "c1"));
  }
}

TEST_F(FoundFaults, AToggleKilledHalfWayLeavesTheServerAsRecorded) {
  struct Case {
    bool on;
    Fault hold;
  };
  const std::vector<Case> cases = {
      // The manager's record says stopped, runtime.json still running: the
      // closing pass before its client firewall.
      {false, {FaultMode::kHoldBefore, {"nft"}, 1, kClientFirewall}},
      {true, {FaultMode::kHoldBefore, {"nft"}, 1, kClientFirewall}},
      // The unit stopped, the manager's record not written yet.
      {false, {FaultMode::kHoldAfter, {"systemctl"}, 1, "stop *"}},
  };
  step(serverCreateStep(driver.model, "wg0", office(false)));
  step(serverToggleStep(driver.model, "wg0", true));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold.text());
    if (driver.model.at("wg0").enabled == c.on) step(serverToggleStep(driver.model, "wg0", !c.on));
    killed(serverToggleStep(driver.model, "wg0", c.on), c.hold);
  }
}

TEST_F(FoundFaults, AStuckServerClosesNoOneElseAndItsClientsCanBeRevoked) {
  ServerModel second = office(true);
  second.port = 51821;
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(serverCreateStep(driver.model, "wg1", second));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  step(clientCreateStep(driver.model, "wg1", "c1", inherit()));
  const auto stick = [&] {
    // Its unit failed while its interface still runs.
    scene.systemd().setState("wg-quick@wg0.service", "failed");
    ASSERT_TRUE(testsupport::linkExists("", "wg0"));
  };
  stick();
  step(reconcileStep(driver.model));
  stick();
  step(clientDeleteStep(driver.model, "wg0", "c1"));
  EXPECT_EQ(driver.model.at("wg0").clients.count("c1"), 0u) << "answered " << driver.check().where;
  stick();
  step(clientCreateStep(driver.model, "wg0", "c2", inherit()));
  EXPECT_EQ(driver.model.at("wg0").clients.count("c2"), 1u) << "answered " << driver.check().where;
}

TEST_F(FoundFaults, AServerTurnedOffLetsNoClientPastItsDestinations) {
  ServerModel office = FoundFaults::office(false);
  office.access = {faultscene::kOffice};
  step(serverCreateStep(driver.model, "wg0", office));
  step(serverToggleStep(driver.model, "wg0", true));
  step(clientCreateStep(driver.model, "wg0", "c1", {"replace", {"office", "lab"}}));
  // Held right before the unit stops, while the clients try both groups.
  const int pauses = driver.tally.pauses;
  const Step off = serverToggleStep(driver.model, "wg0", false);
  driver.check().where = off.name;
  ASSERT_TRUE(driver.pausedStep(off, {FaultMode::kHoldBefore, {"systemctl"}, 1, "stop *"}));
  EXPECT_EQ(driver.tally.pauses, pauses + 1);
}

TEST_F(FoundFaults, AClientCreateWhoseUndoFailsTooLeavesNoLivePeerAfterThePass) {
  step(serverCreateStep(driver.model, "wg0", office(true)));
  // From the fourth call on every program fails, the undo's as well.
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()),
       Fault{FaultMode::kFailWindow, faultscene::FaultWrappers::programs(), 4});
  EXPECT_EQ(driver.model.at("wg0").clients.count("c1"), 0u) << "answered " << driver.check().where;
}

TEST_F(FoundFaults, AClientCreateWhoseUnitCallsFailIsUndoneByTheNextPass) {
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()),
       Fault{FaultMode::kFailWindow, {"systemctl"}, 2});
  EXPECT_EQ(driver.model.at("wg0").clients.count("c1"), 0u) << "answered " << driver.check().where;
}

TEST_F(FoundFaults, APassWhoseRouteReadFailedOnceIsFollowedByOneThatSucceeds) {
  const std::vector<Fault> reads = {
      // The main table before the routes are applied, its read-back, and
      // the look-up of a route's gateway.
      {FaultMode::kFail, {"ip"}, 1, "-N -j -4 route show *"},
      {FaultMode::kFail, {"ip"}, 2, "-N -j -4 route show *"},
      {FaultMode::kFail, {"ip"}, 1, "-j -4 route get *"},
  };
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r1", viaLan()));
  step(routeConfirmStep(driver.model, driver.routes, scene.clock()));
  for (const Fault& read : reads) {
    SCOPED_TRACE(read.text());
    step(reconcileStep(driver.model), read);
    ServerModel moved = driver.model.at("wg0");
    moved.port = moved.port == 51820 ? 51822 : 51820;
    step(serverUpdateStep(driver.model, "wg0", moved), read);
  }
}

TEST_F(FoundFaults, AnUnconfirmedRouteChangeIsUndoneByItsWindowARestartOrARollback) {
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r1", viaLan()));
  step(routeConfirmStep(driver.model, driver.routes, scene.clock()));
  const RouteModel outLab{"10.60.0.0/16", "interface", "lab0", 200, true};
  const std::vector<std::function<void()>> undoes = {
      [&] { step(routeWindowPassesStep(driver.model, driver.routes)); },
      [&] { ASSERT_TRUE(driver.idleKill()); },
      [&] { step(routeRollbackStep(driver.model, driver.routes)); },
  };
  for (const auto& undo : undoes) {
    step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r2", outLab));
    ASSERT_TRUE(driver.routes.previous) << "answered " << driver.check().where;
    undo();
    EXPECT_EQ(driver.routes.routes.count("r2"), 0u) << driver.check().where;
    EXPECT_FALSE(driver.routes.previous) << driver.check().where;
  }
  // Nothing waits, and a window that passed cannot be confirmed.
  step(routeConfirmStep(driver.model, driver.routes, scene.clock()));
  step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r2", outLab));
  scene.setClock(scene.clock() + 61);
  step(routeConfirmStep(driver.model, driver.routes, scene.clock()));
  EXPECT_EQ(driver.routes.routes.count("r2"), 0u) << "answered " << driver.check().where;
}

TEST_F(FoundFaults, ABackupIsWholeOrNotThereAndAStartKilledHalfWayStartsAgain) {
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r1", viaLan()));
  step(backupCreateStep(driver.model));
  driver.check().where = "backup-create, disk full";
  ASSERT_TRUE(driver.fullDiskStep(backupCreateStep(driver.model), std::nullopt));
  // Calls every start makes: the firewall's load, the main table's read.
  for (const Fault& hold : {Fault{FaultMode::kHoldBefore, {"nft"}, 1, "--file *"},
                            Fault{FaultMode::kHoldAfter, {"nft"}, 1, "--file *"},
                            Fault{FaultMode::kHoldAfter, {"ip"}, 1, "-N -j -4 route show *"}}) {
    driver.check().where = "start";
    const int kills = driver.tally.startKills;
    ASSERT_TRUE(driver.killedAtStart(hold));
    EXPECT_EQ(driver.tally.startKills, kills + 1) << "never held at " << hold.text();
  }
  step(backupCreateStep(driver.model));
}

TEST_F(FoundFaults, AChangeWhoseStateCannotBeWrittenIsUndoneInTheManagerToo) {
  // The disk fills once the manager has made the change and the closing
  // pass has written its files: only the state is left to write.
  const Fault load{FaultMode::kHoldAfter, {"ip"}, 2};
  step(serverCreateStep(driver.model, "wg0", office(false)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  driver.check().where = "server-toggle on, disk full";
  ASSERT_TRUE(driver.fullDiskStep(serverToggleStep(driver.model, "wg0", true), load));
  EXPECT_FALSE(driver.model.at("wg0").enabled) << "answered " << driver.check().where;
  step(serverToggleStep(driver.model, "wg0", true));
  ServerModel moved = driver.model.at("wg0");
  moved.port = 51822;
  driver.check().where = "server-update port, disk full";
  ASSERT_TRUE(driver.fullDiskStep(serverUpdateStep(driver.model, "wg0", moved), load));
  EXPECT_EQ(driver.model.at("wg0").port, 51820) << "answered " << driver.check().where;
  EXPECT_EQ(driver.tally.fullDisks, 2);
}

TEST_F(FoundFaults, AStartNoFaultMetStillUndoesAnUnconfirmedRouteChange) {
  const RouteModel offLab{"10.50.0.0/16", "interface", "lab0", 100, false};
  step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r2", offLab));
  ASSERT_TRUE(driver.routes.previous) << "answered " << driver.check().where;
  // A hold the start never reaches: the daemon starts as if no fault were armed.
  driver.check().where = "start";
  ASSERT_TRUE(driver.killedAtStart(Fault{FaultMode::kHoldBefore, {"wg"}, 99}));
  EXPECT_FALSE(driver.routes.previous) << driver.check().where;
  step(routeDeleteStep(driver.model, driver.routes, scene.clock(), "r2"));
}

TEST_F(FoundFaults, ARouteWindowThatPassesWhileIpFailsStillUndoesTheChange) {
  const std::vector<Fault> faults = {
      // The overdue change recorded as undone, then the kernel's routes fail to go.
      {FaultMode::kFail, {"ip"}, 1, "-4 route del *"},
      // Or the main table cannot be read after the undo was recorded.
      {FaultMode::kFailAfter, {"ip"}, 1, "-N -j -4 route show *"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.text());
    step(routeSaveStep(driver.model, driver.routes, scene.clock(), "r1", viaLan()));
    ASSERT_TRUE(driver.routes.previous) << "answered " << driver.check().where;
    step(routeWindowPassesStep(driver.model, driver.routes), fault);
    // A window once passed never leaves its change in force.
    EXPECT_FALSE(driver.routes.previous) << "answered " << driver.check().where;
    EXPECT_EQ(driver.routes.routes.count("r1"), 0u) << "answered " << driver.check().where;
  }
}

TEST_F(FoundFaults, AServerDeleteWhoseClosingPassFailsIsDoneWhole) {
  const std::vector<Fault> faults = {
      {FaultMode::kFail, {"nft"}, 1, kClientFirewall},
      // Every program fails from within the closing pass on.
      {FaultMode::kFailWindow, faultscene::FaultWrappers::programs(), 5},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.text());
    step(serverCreateStep(driver.model, "wg0", office(false)));
    step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
    step(serverDeleteStep(driver.model, "wg0"), fault);
    EXPECT_EQ(driver.model.count("wg0"), 0u) << "answered " << driver.check().where;
  }
}

TEST_F(FoundFaults, AClientDeleteWhoseStateCannotBeWrittenKeepsTheClientWhole) {
  // The disk fills in the closing pass, after the manager took the client
  // out: its keys, its peer and its override must all stay.
  const std::vector<Fault> holds = {{FaultMode::kHoldAfter, {"ip"}, 1}, {FaultMode::kHoldAfter, {"ip"}, 2}};
  step(serverCreateStep(driver.model, "wg0", office(true)));
  step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  int full = 0;
  for (const Fault& hold : holds) {
    SCOPED_TRACE(hold.text());
    driver.check().where = "client-delete, disk full from " + hold.text();
    ASSERT_TRUE(driver.fullDiskStep(clientDeleteStep(driver.model, "wg0", "c1"), hold));
    EXPECT_EQ(driver.tally.fullDisks, ++full) << "never held at " << hold.text();
    if (driver.model.at("wg0").clients.count("c1") == 0)
      step(clientCreateStep(driver.model, "wg0", "c1", inherit()));
  }
  step(clientDeleteStep(driver.model, "wg0", "c1"));
  EXPECT_EQ(driver.model.at("wg0").clients.count("c1"), 0u) << "answered " << driver.check().where;
}
