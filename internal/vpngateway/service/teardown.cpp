/*
 * Takes the daemon's marks out of the kernel in an order that leaves clients denied until the end.
 * Server names come from two sources, the recorded interfaces and the kernel's rule list, so a
 * server known to just one of them is still covered. Rules go first, then routes, then the
 * servers' own table; the client firewall goes last, and only once no server interface is left.
 * Both listings run before the first removal, so a failure in either changes nothing.
 */
#include "vpngateway/service/teardown.h"

#include <net/if.h>

#include <optional>
#include <set>
#include <vector>

#include "awggateway/source_routing.h"
#include "common/error.h"
#include "common/json.h"
#include "common/names.h"
#include "common/undo.h"
#include "vpn/server/server_firewall.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/reconcile/table_readback.h"
#include "vpngateway/service/vpn_manager.h"

namespace vpngateway {

namespace {

using common::Error;

// A client routing rule of a server, as the kernel lists it.
struct ServerRule {
  uint32_t table = 0;
  std::string interface;
  std::string source;  // NETWORK/LENGTH
};

// The rules whose priority and table are the routing table number of the
// interface they bind: the per-server rules and nothing an administrator made.
std::vector<ServerRule> serverRules(const common::Context& ctx, common::CommandRunner& runner) {
  const common::CommandResult listed = runner.Run(ctx, "ip", {"-j", "-4", "rule", "show"});
  if (!listed.ok()) throw Error("ip rule show failed: " + listed.output);
  std::vector<ServerRule> rules;
  for (const common::json::Value& rule : common::json::parseOne(listed.output)) {
    // The type check comes before the read below, so an entry with a missing or negative priority
    // is skipped instead of being converted.
    if (!rule.is_object() || !rule.contains("priority") || !rule["priority"].is_number_unsigned()) continue;
    const auto priority = rule["priority"].get<uint64_t>();
    const std::string iif = rule.value("iif", "");
    const std::string table = rule.value("table", "");
    // All three must agree: if the interface's table number is 20005, only a rule with priority
    // 20005 and table "20005" passes. The table is compared as text, so one listed by name, such
    // as "main", never matches.
    if (!common::matchesNamePattern(iif) || awggateway::ClientRouteTable(iif) != priority ||
        table != std::to_string(priority) || !rule.contains("srclen")) {
      continue;
    }
    rules.push_back({static_cast<uint32_t>(priority), iif,
                     rule.value("src", "") + "/" + std::to_string(rule["srclen"].get<int>())});
  }
  return rules;
}

void deleteTable(const common::Context& ctx, common::CommandRunner& runner, const std::string& table) {
  // The delete may fail because the table is already gone, so its outcome is ignored and the
  // readback below decides.
  common::bestEffort([&] { runner.Run(ctx, "nft", {"delete", "table", "inet", table}); });
  if (kernelHoldsTable(ctx, table)) throw Error("nft delete table inet " + table + " failed");
}

}  // namespace

void TeardownKernelState(const common::Context& ctx, common::CommandRunner& runner,
                         const std::string& stateDir, const std::string& runDir) {
  std::set<std::string> servers;
  for (const std::string& name : wireGuardManager(stateDir)->ServerInterfaceNames()) {
    if (common::matchesNamePattern(name)) servers.insert(name);
  }
  const std::vector<ServerRule> rules = serverRules(ctx, runner);
  std::set<uint32_t> tables;
  for (const ServerRule& rule : rules) {
    servers.insert(rule.interface);
    runner.Run(ctx, "ip",
               {"-4", "rule", "del", "priority", std::to_string(rule.table), "from", rule.source, "iif",
                rule.interface, "lookup", std::to_string(rule.table)});
  }
  // Computed from the names, not from the rules found, so a server whose rule is already gone
  // still has its routes flushed.
  for (const std::string& name : servers) tables.insert(awggateway::ClientRouteTable(name));
  for (uint32_t table : tables) {
    // The protocol filter leaves routes that others put into the same table.
    runner.Run(ctx, "ip", {"-4", "route", "flush", "table", std::to_string(table), "proto", "243"});
  }

  std::vector<std::string> up;
  for (const std::string& name : servers) {
    if (::if_nametoindex(name.c_str()) != 0) up.push_back(name);
  }
  deleteTable(ctx, runner, vpn::kServerFirewallTable);
  if (!up.empty()) {
    ClientFirewall firewall(runner, runDir);
    // The guard must stand before the throw: the caller gets an error, but the clients of the
    // remaining interfaces are already denied.
    firewall.Guard(ctx, up);
    std::string names;
    for (const std::string& name : up) names += (names.empty() ? "" : " ") + name;
    throw Error("VPN server interfaces still up, their clients stay denied: " + names);
  }
  deleteTable(ctx, runner, kClientFirewallTable);
}

}  // namespace vpngateway
