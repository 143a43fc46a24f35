#include "policy/policy_plan.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>

#include "common/error.h"
#include "statefile/statefile.h"

namespace policy {

using awggateway::DenyCatalog;
using common::Error;
using common::Prefix;

namespace {

// Hands the text of a file of the web server to `decode`; a missing file
// is not read at all. The reader checks owner, mode and links on the open
// handle.
void readWebFile(const PolicySource& source, const char* name,
                 const std::function<void(std::string_view text, std::string_view* rest)>& decode) {
  try {
    statefile::detail::readTrusted((source.webState / name).string(), source.policyUID, decode);
  } catch (const std::exception& e) {
    if (!common::isNotExist(e)) throw;
  }
}

// Reads a file of the web server over the record's defaults; a missing file
// leaves them.
template <class Record>
void readOwnedOverDefault(const PolicySource& source, const char* name, Record& record) {
  readWebFile(source, name, [&record](std::string_view text, std::string_view* rest) {
    common::json::decodeStateText(text, record, rest);
  });
}

// The last text of policy.json decoded, and what it gave. Every pass reads
// the file; at thousands of groups decoding it is most of what a pass that
// finds nothing changed costs.
class DecodedCatalog {
 public:
  // The catalog of `text` (its JSON value and the rest after it), decoded
  // again unless it is byte for byte the text decoded last.
  PolicyCatalog decode(std::string_view text, std::string_view* rest) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (decoded_ && text == text_) {
        *rest = text.substr(restAt_);
        return catalog_;
      }
    }
    PolicyCatalog catalog;
    common::json::decodeStateText(text, catalog, rest);
    std::lock_guard<std::mutex> hold(mu_);
    text_ = std::string(text);
    restAt_ = text.size() - rest->size();
    catalog_ = catalog;
    decoded_ = true;
    return catalog;
  }

 private:
  std::mutex mu_;
  bool decoded_ = false;
  std::string text_;
  size_t restAt_ = 0;
  PolicyCatalog catalog_;
};

PolicyCatalog readCatalog(const PolicySource& source) {
  if (source.proposed) return *source.proposed;
  static DecodedCatalog last;
  PolicyCatalog catalog;
  readWebFile(source, "policy.json",
              [&](std::string_view text, std::string_view* rest) { catalog = last.decode(text, rest); });
  return catalog;
}

// The deny catalog, default in simple mode, where deny.json is never opened.
DenyCatalog readDeny(const PolicySource& source) {
  DenyCatalog deny;
  if (source.simpleMode) return deny;
  readOwnedOverDefault(source, "deny.json", deny);
  if (deny.schema != 1 || !deny.lists.servers) throw Error(kAclStateInvalid);
  awggateway::ValidateAccessLists(deny.lists);
  return deny;
}

std::vector<std::string> peerPools(const PlanState& state, const std::string& self) {
  std::vector<std::string> pools;
  for (const auto& [key, server] : state.servers) {
    if (key != self) pools.push_back(server.client_network);
  }
  return pools;
}

std::string serverDenyText(const DenyCatalog& deny, const std::string& serverKey) {
  auto prefixes = awggateway::accessPrefixes(deny.lists, {serverKey});
  return awggateway::runtimeDenyText(prefixes.at(serverKey));
}

std::optional<std::vector<std::string>> egressOf(const PlanState& state, const PlanUplink& uplink,
                                                 const std::string& uplinkId) {
  if (!systemRouted(uplink)) return std::nullopt;
  auto it = state.systemEgress.find(uplinkId);
  if (it == state.systemEgress.end()) return std::vector<std::string>{};
  return it->second;
}

}  // namespace

PlanUplink systemUplink() {
  return PlanUplink{.routing = "system", .kind = "interface", .interface = "", .gateway = ""};
}

bool systemRouted(const PlanUplink& uplink) {
  return uplink.kind == "interface" && uplink.routing == "system";
}

std::string uplinkName(const PlanUplink& uplink) {
  return systemRouted(uplink) ? "system" : uplink.interface;
}

std::string selectedUplink(const std::map<std::string, std::string>& activeUplinks,
                           const std::string& serverKey, const std::string& uplinkId,
                           const std::vector<std::string>& backupUplinkIds) {
  auto it = activeUplinks.find(serverKey);
  if (it != activeUplinks.end() &&
      (it->second == uplinkId ||
       std::find(backupUplinkIds.begin(), backupUplinkIds.end(), it->second) != backupUplinkIds.end())) {
    return it->second;
  }
  return uplinkId;
}

LoadedPolicy policy(const PolicySource& source) {
  LoadedPolicy out;
  out.catalog = readCatalog(source);
  validateCatalog(out.catalog);
  out.deny = readDeny(source);
  return out;
}

namespace {

// The bound plans of one server's clients (none for a disabled server).
void serverPlans(const PolicyCatalog& catalog, PolicyCompiler& compiler, const DenyCatalog& deny,
                 const PlanState& state, const std::map<std::string, PlanUplink>& uplinks,
                 const std::string& key, const PlanServer& server, ServerClientSource& clients,
                 std::vector<BoundPolicy>& bound) {
  std::string uplinkId = selectedUplink(state.activeUplinks, key, server.uplink_id, server.backup_uplink_ids);
  auto uplink = uplinks.find(uplinkId);
  if (uplink == uplinks.end()) throw Error(kInvalidUplink);
  std::string name = uplinkName(uplink->second);
  std::string denyText = serverDenyText(deny, key);
  std::vector<ServerClientSource::Client> listed = clients.ServerClients(server.transport, key);
  PolicyCompiler::Networks nets = compiler.networks(denyText, {server.client_network}, peerPools(state, key));
  std::optional<std::vector<std::string>> egress = egressOf(state, uplink->second, uplinkId);

  // Most clients keep their server's defaults: a client with the same
  // override as the one compiled last gets its plan but for the address.
  std::optional<PolicyPlan> last;
  const ClientPolicyOverride* lastOverride = nullptr;
  for (const ServerClientSource::Client& client : listed) {
    auto override = server.clients.find(client.name);
    std::optional<Prefix> address = Prefix::parse(client.address);
    if (override == server.clients.end() || !address) throw Error(kRuntimeStateInvalid);
    std::vector<std::string> addresses = {address->addr().toString()};
    PolicyPlan plan;
    if (last && *lastOverride == override->second) {
      plan = compiler.compileLike(*last, addresses, nets);
    } else {
      // Deny text and pools were checked once for the server in `nets`.
      PolicyInput input{.expectedRevision = catalog.revision,
                        .serverDefaults = server.defaults,
                        .clientOverride = override->second,
                        .uplinkName = name,
                        .clientAddresses = std::move(addresses),
                        .ownPools = {},
                        .peerPools = {},
                        .denyText = {}};
      plan = compiler.compile(input, nets);
      last = plan;
      lastOverride = &override->second;
    }
    if (server.enabled) {
      bound.push_back(BoundPolicy{.server = key, .uplink = name, .plan = std::move(plan), .egress = egress});
    }
  }
}

}  // namespace

std::vector<BoundPolicy> plans(const PolicySource& source, const PlanState& state,
                               ServerClientSource& clients, PlanFaults* faults, CompileMemo* memo) {
  // The same steps as policy(), with the catalog validated by the compiler,
  // which keeps every group parsed for the whole pass.
  PolicyCatalog catalog = readCatalog(source);
  PolicyCompiler compiler(catalog);
  if (compiler.fault()) throw *compiler.fault();
  compiler.remember(memo);
  DenyCatalog deny = readDeny(source);

  std::map<std::string, PlanUplink> uplinks = state.uplinks;
  uplinks[""] = systemUplink();

  std::vector<BoundPolicy> bound;
  for (const auto& [key, server] : state.servers) {
    if (faults == nullptr) {
      serverPlans(catalog, compiler, deny, state, uplinks, key, server, clients, bound);
      continue;
    }
    // Whatever fails for this server denies its clients only.
    std::vector<BoundPolicy> own;
    try {
      serverPlans(catalog, compiler, deny, state, uplinks, key, server, clients, own);
    } catch (const std::exception& e) {
      faults->insert_or_assign(key, Error::from(e));
      continue;
    }
    if (bound.empty()) {
      bound = std::move(own);
      continue;
    }
    std::move(own.begin(), own.end(), std::back_inserter(bound));
  }
  return bound;
}

}  // namespace policy
