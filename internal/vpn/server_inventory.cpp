// The server listing, the runtime probe behind it, and the server preview.
#include <net/if.h>

#include <algorithm>
#include <chrono>

#include "common/error.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "vpn/manager.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

// Every transport other than "wireguard" gets "awg", so callers ask only for peer transports.
std::string peerTool(std::string_view transport) { return transport == "wireguard" ? "wg" : "awg"; }

// The calendar date moved by whole years, keeping the time of day (29
// February becomes 1 March in a year without it, as Go's AddDate does).
common::SysTime addYears(common::SysTime t, int years) {
  using namespace std::chrono;
  // Splits the time into its UTC day and the time within that day, which is added back unchanged
  // at the end.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  year_month_day moved{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  // When the moved date does not exist, it counts on from the first of that month: 29 February
  // 2024 plus 50 years gives 1 February 2074 plus 28 days, which is 1 March 2074.
  sys_days movedDay = moved.ok() ? sys_days(moved)
                                 : sys_days(year_month_day{moved.year(), moved.month(), 1d}) +
                                       (ymd.day() - 1d);
  return movedDay + (t - day);
}

}  // namespace

// The option picks the protocol, "-lun" for UDP and "-ltn" for TCP. Any process's socket on the
// port counts, whatever address it is bound to, and a failed run of ss counts as not listening.
bool Manager::serverSocketListening(const common::Context& ctx, const std::string& option, int port) {
  auto result = runner->Run(ctx, "ss", {"-H", option});
  if (!result.ok()) return false;
  const std::string suffix = ":" + std::to_string(port);
  for (auto line : common::splitString(result.output, "\n")) {
    // With one protocol asked for, the fourth column is the local address and port. The colon in
    // the suffix keeps port 500 from matching a line that ends in ":4500".
    auto fields = common::splitFields(line);
    if (fields.size() >= 4 && fields[3].ends_with(suffix)) return true;
  }
  return false;
}

std::pair<bool, bool> Manager::serverRuntime(const common::Context& ctx, const serverRecord& rec) {
  const std::string unit = serverUnit(rec);
  if (unit.empty()) return {false, false};
  return serverRuntimeOf(ctx, rec, {state(ctx, "is-active", unit), state(ctx, "is-enabled", unit)});
}

// Gives the same pairs as serverRuntime, one for each record in order, but asks for the states of
// all units together, once for each of the two questions.
std::vector<std::pair<bool, bool>> Manager::serverRuntimes(const common::Context& ctx,
                                                           const std::vector<serverRecord>& recs) {
  std::vector<std::string> units;
  for (const auto& rec : recs) {
    std::string unit = serverUnit(rec);
    if (!unit.empty()) units.push_back(std::move(unit));
  }
  const auto active = states(ctx, "is-active", units);
  const auto enabled = states(ctx, "is-enabled", units);
  std::vector<std::pair<bool, bool>> runtimes;
  // Index into the unit answers, which have no entry for a record without a unit. With units for
  // the first and third of three records, the third reads entry 1, so u moves on only when a unit
  // was used.
  size_t u = 0;
  for (const auto& rec : recs) {
    if (serverUnit(rec).empty()) {
      runtimes.emplace_back(false, false);
    } else {
      runtimes.push_back(serverRuntimeOf(ctx, rec, {active[u], enabled[u]}));
      ++u;
    }
  }
  return runtimes;
}

// An active unit is only the starting point: each later check can turn active to false and none
// can turn it back, so the costlier ones are skipped once one fails. The autostart half depends on
// the unit alone.
std::pair<bool, bool> Manager::serverRuntimeOf(const common::Context& ctx, const serverRecord& rec,
                                               const unitState& unit) {
  const std::string& transport = rec.input.transport;
  const std::string& name = rec.input.name;

  bool active = unit.active == "active";
  if (active && (isPeerTransport(transport) || transport == "openvpn")) {
    // if_nametoindex gives 0 when the kernel has no interface of that name, which leaves a running
    // unit without its interface reported as inactive.
    active = ::if_nametoindex(name.c_str()) != 0;
  }
  if (active && isPeerTransport(transport)) {
    const auto device = readPeerDevice(ctx, peerTool(transport), rec);
    // The interface must answer and listen on the recorded port; one left over from other settings
    // does not count as this server.
    active = device && device->listenPort == rec.input.listen_port;
    if (active) {
      // Keys that cannot be loaded make this one server inactive instead of failing the whole
      // listing.
      try {
        active = device->publicKey == loadPeerServerKeys(rec).second;
      } catch (const std::exception&) {
        active = false;
      }
    }
  }
  if (active && transport == "openvpn") {
    active = serverSocketListening(ctx, "-lun", rec.input.listen_port);
  }
  if (active && transport == "l2tp") {
    // All three UDP ports are needed; the first one missing settles the answer and saves further
    // runs of ss.
    for (int port : {500, 4500, 1701}) {
      if (!serverSocketListening(ctx, "-lun", port)) {
        active = false;
        break;
      }
    }
  }
  if (active && transport == "pptp") active = serverSocketListening(ctx, "-ltn", 1723);

  return {active, unit.enabled == "enabled"};
}

// The manager's lock is held for the whole listing, including the programs run by the probe.
// Without a state root the result carries only its read time.
ServersResult Manager::Servers(const common::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu);
  ServersResult result;
  result.readAt = common::formatRFC3339Nano(now());
  if (stateRoot.empty()) return result;

  const auto records = serverRecords(&result.broken);
  // Runtimes are matched to records by position, so a record skipped below as broken does not
  // shift the ones after it.
  const auto runtimes = serverRuntimes(ctx, records);
  for (size_t i = 0; i < records.size(); ++i) {
    const serverRecord& rec = records[i];
    Server server;
    try {
      // Fills only the base part of the Server. The type is written with its namespace because the
      // method of the same name hides it here. A record that no longer passes normalisation is
      // listed as broken and the rest go on.
      static_cast<vpn::ServerPreview&>(server) = normalizeServerInput(rec.input);
    } catch (const std::exception&) {
      const std::string file = rec.input.transport + "--" + rec.input.name + ".json";
      result.broken.push_back({file, "VPN_STATE_INVALID", serverRecordRef(file)});
      continue;
    }
    // The stored dates are set after the base part, whose assignment would overwrite them.
    server.ca_expires_at = rec.ca_expiry;
    server.certificate_expires_at = rec.cert_expiry;
    if (serverAdapterAvailable(server.transport)) {
      server.can_enable = true;
      server.enable_blocker.clear();
    }
    std::tie(server.active, server.autostart) = runtimes[i];
    server.clients_total = static_cast<int>(serverClients(rec).size());
    server.managed = true;
    result.servers.push_back(std::move(server));
  }
  // Broken records alone leave this false.
  result.any = !result.servers.empty();
  return result;
}

ServerClientsResult Manager::ServerClients(const std::string& transport, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  const serverRecord rec = loadServer(transport, name);
  const auto list = serverClients(rec);
  ServerClientsResult result;
  result.readAt = common::formatRFC3339Nano(now());
  result.name = rec.input.name;
  result.transport = rec.input.transport;
  for (const auto& c : list) {
    ServerClient client{c.name, c.address, c.created_at, c.expires_at, false};
    try {
      // Only whether this throws matters. A client whose profile is refused stays in the list,
      // without a download.
      trustedConfig(serverClientProfilePath(rec, c.name));
      client.can_download = true;
    } catch (const std::exception&) {
      client.can_download = false;
    }
    result.clients.push_back(std::move(client));
  }
  std::sort(result.clients.begin(), result.clients.end(),
            [](const ServerClient& a, const ServerClient& b) { return a.name < b.name; });
  return result;
}

vpn::ServerPreview Manager::ServerPreview(const common::Context& ctx,
                                          const std::string& currentTransport,
                                          const std::string& currentName, const ServerInput& input) {
  std::lock_guard<std::mutex> lock(mu);
  vpn::ServerPreview preview = normalizeServerInput(input);
  std::optional<serverRecord> current;
  // A blank current name means a new server, and the checks below then get a null record.
  // Otherwise cur points into current, which has to outlive them.
  if (!common::trimSpace(currentName).empty()) current = loadServer(currentTransport, currentName);
  const serverRecord* cur = current ? &*current : nullptr;
  validateServerConflicts(cur, preview);
  serverPortAvailable(ctx, cur, preview);

  if (serverAdapterAvailable(preview.transport)) {
    preview.can_enable = true;
    preview.enable_blocker.clear();
  }
  if (preview.transport == "openvpn") {
    // These dates are projected from the clock, not read from a certificate. Both start from the
    // same moment, cut to whole seconds.
    const auto t = std::chrono::time_point_cast<std::chrono::seconds>(now());
    preview.ca_expires_at = common::formatRFC3339(addYears(t, 100));
    preview.certificate_expires_at = common::formatRFC3339(addYears(t, 50));
  }
  return preview;
}

}  // namespace vpn
