// The daemon's per-client plans: policy.json and deny.json read from the web
// state directory with an owner check, and every client of every server
// compiled, on every network reconcile.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "awggateway/deny.h"
#include "common/error.h"
#include "policy/policy.h"

namespace policy {

// One client's plan bound to where it applies; in memory only.
struct BoundPolicy {
  std::string server;  // the server's key, also its interface name
  std::string uplink;  // "system" or the uplink's interface name
  PolicyPlan plan;
  // The system path's egress devices for a system-routed uplink, else nullopt.
  std::optional<std::vector<std::string>> egress;
};

// What the plans need of the VPN manager: ServerClients, a server's clients
// sorted by name. Errors are thrown unchanged.
class ServerClientSource {
 public:
  struct Client {
    std::string name;
    std::string address;  // as stored when issued, such as "10.8.0.2/32"
    bool operator==(const Client&) const = default;
  };
  virtual ~ServerClientSource() = default;
  virtual std::vector<Client> ServerClients(const std::string& transport, const std::string& name) = 0;
};

// Where the two files live and who must own them.
struct PolicySource {
  std::filesystem::path webState;  // the -web-state directory
  uid_t policyUID = 0;             // the web server's account
  bool simpleMode = true;          // deny.json is read only outside simple mode
  // Read in place of policy.json: a catalog proposed, not yet stored.
  std::optional<PolicyCatalog> proposed = std::nullopt;
};

// The members of one runtime server that the plans read.
struct PlanServer {
  std::string transport;       // input.transport
  std::string client_network;  // input.client_network
  std::string uplink_id;
  std::vector<std::string> backup_uplink_ids;
  PolicySelection defaults;
  std::map<std::string, ClientPolicyOverride> clients;
  bool enabled = false;
  bool operator==(const PlanServer&) const = default;
};

// The members of one stored uplink that the plans read.
struct PlanUplink {
  std::string routing;
  std::string kind;
  std::string interface;
  std::string gateway;  // read by the server routes, not by the plans
  bool operator==(const PlanUplink&) const = default;
};

// The runtime state the plans read, under the service mutex.
struct PlanState {
  std::map<std::string, PlanServer> servers;         // by server key
  std::map<std::string, PlanUplink> uplinks;         // stored uplinks; the implicit one is added
  std::map<std::string, std::string> activeUplinks;  // failover choice by server key
  // routeDevices of the stored system path of each uplink id; an id without
  // an entry has no devices.
  std::map<std::string, std::vector<std::string>> systemEgress;
  bool operator==(const PlanState&) const = default;
};

struct LoadedPolicy {
  PolicyCatalog catalog;
  awggateway::DenyCatalog deny;
  bool operator==(const LoadedPolicy&) const = default;
};

// The implicit system-routed uplink, kept under the empty id.
PlanUplink systemUplink();
// "system" for a system-routed uplink, else its interface.
std::string uplinkName(const PlanUplink& uplink);
bool systemRouted(const PlanUplink& uplink);
// The failover choice when it is the primary or a backup, else the primary.
std::string selectedUplink(const std::map<std::string, std::string>& activeUplinks,
                           const std::string& serverKey, const std::string& uplinkId,
                           const std::vector<std::string>& backupUplinkIds);

// Reads and validates policy.json and, outside simple mode, deny.json. A
// missing file gives the default; any other read error is thrown unchanged.
LoadedPolicy policy(const PolicySource& source);
// By server key: why a server's clients got no plan.
using PlanFaults = std::map<std::string, common::Error>;
// Compiles every client of every server and binds those of enabled servers:
// servers by key, clients by name. Complete or thrown, never partial,
// unless `faults` is given: then a server whose own part fails (its
// clients, their overrides, addresses, groups, its uplink, pools or deny
// list) gets no plan at all and its error goes into `faults`; only a fault
// of the catalogs themselves is thrown. With `memo`, a client whose plan
// was compiled before from what reads the same now keeps it (CompileMemo).
std::vector<BoundPolicy> plans(const PolicySource& source, const PlanState& state,
                               ServerClientSource& clients, PlanFaults* faults = nullptr,
                               CompileMemo* memo = nullptr);

}  // namespace policy
