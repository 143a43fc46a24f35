// The server listing, the runtime probe behind it, and the server preview.

#include "vpn/codes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "common/error.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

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

// Runs step(i) for every i below n on a few threads (each server's files
// are read apart); step throws nothing.
void eachOnFewThreads(size_t n, const std::function<void(size_t)>& step) {
  constexpr unsigned kMostThreads = 4;
  const size_t threads =
      std::min<size_t>({n, kMostThreads, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) step(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  if (n > 0) work();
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
  std::vector<std::pair<bool, bool>> runtimes;
  std::vector<const serverRecord*> peers;
  size_t u = 0;
  for (const auto& rec : recs) {
    if (serverUnit(rec).empty()) {
      runtimes.emplace_back(false, false);
      continue;
    }
    runtimes.emplace_back(serverLinked(rec, active[u] == "active"), enabled[u] == "enabled");
    ++u;
    if (runtimes.back().first && isPeerTransport(rec.input.transport)) peers.push_back(&rec);
  }
  // Every running peer server's interface, asked at once.
  const auto devices = probePeerDevices(ctx, peers);
  listeningSockets listening{settings_.serverPortInventory.get(), {}, {}};
  size_t p = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!runtimes[i].first) continue;
    const bool peer = isPeerTransport(recs[i].input.transport);
    runtimes[i].first = serverActive(ctx, recs[i], peer ? &devices[p++] : nullptr, listening);
  }
  return runtimes;
}

bool VPNServers::serverLinked(const serverRecord& rec, bool unitActive) const {
  const std::string& transport = rec.input.transport;
  if (unitActive && (isPeerTransport(transport) || transport == "openvpn")) {
    return settings_.interfacePresent(rec.input.name);
  }
  return unitActive;
}

bool VPNServers::serverActive(const common::Context& ctx, const serverRecord& rec,
                           const std::optional<wgDeviceState>* device, listeningSockets& listening) {
  const std::string& transport = rec.input.transport;

  bool active = true;
  if (device != nullptr) {
    active = *device && (*device)->listenPort == rec.input.listen_port;
    if (active) {
      try {
        active = (*device)->publicKey == loadPeerServerKeys(rec).second;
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
  // The client lists are read and listed while the probe waits on systemctl
  // and the interfaces, for every server: which ones the caller sees is only
  // known after the probe. A list that fails counts only where the loop
  // below reaches it.
  std::vector<std::vector<serverClientRecord>> lists(records.size());
  std::vector<std::vector<ServerClient>> listed(records.size());
  std::vector<std::exception_ptr> listFaults(records.size());
  std::vector<std::pair<bool, bool>> runtimes;
  {
    auto reading = std::async(std::launch::async, [&] {
      eachOnFewThreads(records.size(), [&](size_t i) {
        try {
          lists[i] = serverClients(records[i]);
          if (withClients) listed[i] = listedClients(records[i], lists[i]);
        } catch (...) {
          listFaults[i] = std::current_exception();
        }
      });
    });
    runtimes = serverRuntimes(ctx, records);
    reading.get();
  }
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
    if (listFaults[i]) std::rethrow_exception(listFaults[i]);
    server.clients_total = static_cast<int>(lists[i].size());
    server.managed = true;
    if (withClients && withClients(server)) result.clients[server.name] = std::move(listed[i]);
    result.servers.push_back(std::move(server));
  }
  result.any = !result.servers.empty();
  return result;
}

std::vector<ServerClient> VPNServers::listedClients(const serverRecord& rec,
                                                 const std::vector<serverClientRecord>& list) const {
  // One handle on the server's secrets; each profile is judged there by the
  // download's own rules, from its status alone.
  const TrustedConfigDir secrets(serverSecretPath(rec.input.transport, rec.input.name));
  std::vector<ServerClient> clients;
  clients.reserve(list.size());
  for (const auto& c : list) {
    const bool downloadable = secrets.accepts(serverClientProfileFile(c.name));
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
