// The server listing, the runtime probe behind it, and the server preview.
#include <fcntl.h>

#include "vpn/codes.h"

#include <algorithm>
#include <chrono>

#include "common/error.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/unique_fd.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

std::string peerTool(std::string_view transport) { return transport == "wireguard" ? "wg" : "awg"; }

// The calendar date moved by whole years, keeping the time of day (29
// February becomes 1 March in a year without it, as Go's AddDate does).
common::SysTime addYears(common::SysTime t, int years) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  year_month_day moved{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  sys_days movedDay = moved.ok() ? sys_days(moved)
                                 : sys_days(year_month_day{moved.year(), moved.month(), 1d}) +
                                       (ymd.day() - 1d);
  return movedDay + (t - day);
}

}  // namespace

bool VPNServers::listeningSockets::has(const common::Context& ctx, common::SocketProtocol protocol,
                                       int port) {
  auto& ports = protocol == common::SocketProtocol::tcp ? tcp : udp;
  if (!ports) {
    auto read = inventory != nullptr ? inventory->Read(ctx, protocol) : std::nullopt;
    ports = read ? std::move(*read) : std::set<int>{};
  }
  return ports->contains(port);
}

std::pair<bool, bool> VPNServers::serverRuntime(const common::Context& ctx, const serverRecord& rec) {
  return serverRuntimes(ctx, {rec}).front();
}

std::vector<std::pair<bool, bool>> VPNServers::serverRuntimes(const common::Context& ctx,
                                                           const std::vector<serverRecord>& recs) {
  std::vector<std::string> units;
  for (const auto& rec : recs) {
    std::string unit = serverUnit(rec);
    if (!unit.empty()) units.push_back(std::move(unit));
  }
  const auto active = host_.states(ctx, "is-active", units);
  const auto enabled = host_.states(ctx, "is-enabled", units);
  listeningSockets listening{settings_.serverPortInventory.get(), {}, {}};
  std::vector<std::pair<bool, bool>> runtimes;
  size_t u = 0;
  for (const auto& rec : recs) {
    if (serverUnit(rec).empty()) {
      runtimes.emplace_back(false, false);
    } else {
      runtimes.emplace_back(serverActive(ctx, rec, active[u] == "active", listening),
                            enabled[u] == "enabled");
      ++u;
    }
  }
  return runtimes;
}

bool VPNServers::serverActive(const common::Context& ctx, const serverRecord& rec, bool unitActive,
                           listeningSockets& listening) {
  const std::string& transport = rec.input.transport;
  const std::string& name = rec.input.name;

  bool active = unitActive;
  if (active && (isPeerTransport(transport) || transport == "openvpn")) {
    active = settings_.interfacePresent(name);
  }
  if (active && isPeerTransport(transport)) {
    const auto device = readPeerDevice(ctx, peerTool(transport), rec);
    active = device && device->listenPort == rec.input.listen_port;
    if (active) {
      try {
        active = device->publicKey == loadPeerServerKeys(rec).second;
      } catch (const std::exception&) {
        active = false;
      }
    }
  }
  using common::SocketProtocol;
  if (active && transport == "openvpn") active = listening.has(ctx, SocketProtocol::udp, rec.input.listen_port);
  if (active && transport == "l2tp") {
    for (int port : {500, 4500, 1701}) active = active && listening.has(ctx, SocketProtocol::udp, port);
  }
  if (active && transport == "pptp") active = listening.has(ctx, SocketProtocol::tcp, 1723);
  return active;
}

ServersResult VPNServers::Servers(const ManagerGuard&, const common::Context& ctx,
                               const std::function<bool(const Server&)>& withClients) {
  ServersResult result;
  result.readAt = common::formatRFC3339Nano(settings_.now());
  if (settings_.stateRoot.empty()) return result;

  const auto records = serverRecords(&result.broken);
  const auto runtimes = serverRuntimes(ctx, records);
  for (size_t i = 0; i < records.size(); ++i) {
    const serverRecord& rec = records[i];
    Server server;
    try {
      static_cast<vpn::ServerPreview&>(server) = normalizeServerInput(rec.input);
    } catch (const std::exception&) {
      const std::string file = rec.input.transport + "--" + rec.input.name + ".json";
      result.broken.push_back({file, kStateInvalid, serverRecordRef(file)});
      continue;
    }
    server.ca_expires_at = rec.ca_expiry;
    server.certificate_expires_at = rec.cert_expiry;
    if (serverAdapterAvailable(server.transport)) {
      server.can_enable = true;
      server.enable_blocker.clear();
    }
    std::tie(server.active, server.autostart) = runtimes[i];
    const auto list = serverClients(rec);
    server.clients_total = static_cast<int>(list.size());
    server.managed = true;
    if (withClients && withClients(server)) result.clients[server.name] = listedClients(rec, list);
    result.servers.push_back(std::move(server));
  }
  result.any = !result.servers.empty();
  return result;
}

std::vector<ServerClient> VPNServers::listedClients(const serverRecord& rec,
                                                 const std::vector<serverClientRecord>& list) const {
  // One handle on the server's secrets; each profile is judged there by the
  // download's own rules, from its status alone.
  const common::UniqueFd secrets(
      ::open(serverSecretPath(rec.input.transport, rec.input.name).c_str(),
             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<ServerClient> clients;
  clients.reserve(list.size());
  for (const auto& c : list) {
    const bool downloadable =
        secrets && trustedConfigAt(secrets.get(), serverClientProfileFile(c.name));
    clients.push_back({c.name, c.address, c.created_at, c.expires_at, downloadable});
  }
  std::sort(clients.begin(), clients.end(),
            [](const ServerClient& a, const ServerClient& b) { return a.name < b.name; });
  return clients;
}

ServerClientsResult VPNServers::ServerClients(const ManagerGuard&, const std::string& transport, const std::string& name) {
  const serverRecord rec = loadServer(transport, name);
  ServerClientsResult result;
  result.readAt = common::formatRFC3339Nano(settings_.now());
  result.name = rec.input.name;
  result.transport = rec.input.transport;
  result.clients = listedClients(rec, serverClients(rec));
  return result;
}

vpn::ServerPreview VPNServers::ServerPreview(const ManagerGuard&, const common::Context& ctx,
                                          const std::string& currentTransport,
                                          const std::string& currentName, const ServerInput& input) {
  vpn::ServerPreview preview = normalizeServerInput(input);
  std::optional<serverRecord> current;
  if (!common::trimSpace(currentName).empty()) current = loadServer(currentTransport, currentName);
  const serverRecord* cur = current ? &*current : nullptr;
  validateServerConflicts(cur, preview);
  serverPortAvailable(ctx, cur, preview);

  if (serverAdapterAvailable(preview.transport)) {
    preview.can_enable = true;
    preview.enable_blocker.clear();
  }
  if (preview.transport == "openvpn") {
    const auto t = std::chrono::time_point_cast<std::chrono::seconds>(settings_.now());
    preview.ca_expires_at = common::formatRFC3339(addYears(t, 100));
    preview.certificate_expires_at = common::formatRFC3339(addYears(t, 50));
  }
  return preview;
}

}  // namespace vpn
