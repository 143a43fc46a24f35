// The server listing, the runtime probe behind it, and the server preview.

#include "vpn/codes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "common/error.h"
#include "common/few_threads.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

// The calendar date moved by whole years, keeping the time of day (29
// February becomes 1 March in a year without it).
common::SysTime addYears(common::SysTime t, int years) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  year_month_day moved{ymd.year() + std::chrono::years(years), ymd.month(), ymd.day()};
  sys_days movedDay = moved.ok()
                          ? sys_days(moved)
                          : sys_days(year_month_day{moved.year(), moved.month(), 1d}) + (ymd.day() - 1d);
  return movedDay + (t - day);
}

}  // namespace

// The set for a protocol is read on the first question about it and kept, so one listing reads
// each protocol at most once however many servers ask. TCP and UDP fill separately, and a protocol
// nobody asks about is not read.
bool VPNServers::ListeningSockets::has(const common::Context& ctx, common::SocketProtocol protocol,
                                       int port) {
  auto& ports = protocol == common::SocketProtocol::kTcp ? tcp : udp;
  if (!ports) {
    auto read = inventory != nullptr ? inventory->Read(ctx, protocol) : std::nullopt;
    // A failed read, or no inventory, is stored as an empty set: every port then counts as not
    // listening, and the read is not tried again during this probe.
    ports = read ? std::move(*read) : std::set<int>{};
  }
  return ports->contains(port);
}

// The batch returns one pair for each record, so front() exists for the single record passed here.
std::pair<bool, bool> VPNServers::serverRuntime(const common::Context& ctx, const ServerRecord& rec) {
  return serverRuntimes(ctx, {rec}).front();
}

// Returns, in the order of recs, whether each server is live and whether it starts at boot. The
// live flag begins with the unit state and is narrowed step by step: interface, then key and port
// for peer servers, then listening sockets. When running is given, it receives the device state of
// the peer servers that pass every step and nullopt for the rest.
std::vector<std::pair<bool, bool>> VPNServers::serverRuntimes(
    const common::Context& ctx, const std::vector<ServerRecord>& recs,
    std::vector<std::optional<WgDeviceState>>* running) {
  // Each record's place among the units asked about; none without a unit.
  std::vector<std::string> units;
  // Three records of which the second has no unit give the indexes 0, none, 1, so the answers for
  // two units still find their records.
  std::vector<std::optional<size_t>> unitIndex;
  for (const auto& rec : recs) {
    std::string unit = serverUnit(rec);
    unitIndex.push_back(unit.empty() ? std::nullopt : std::optional(units.size()));
    if (!unit.empty()) units.push_back(std::move(unit));
  }
  // The boot state depends on nothing else asked here: systemctl tells it
  // while it tells the live state, and the sockets below are read.
  std::vector<std::string> enabled;
  // The task writes enabled, so nothing may read it before bootState.get(), which also passes on
  // an exception. If this function leaves early, the future's destructor waits for the task, which
  // keeps the captured locals alive; they must stay declared before it.
  auto bootState = std::async(std::launch::async, [&] { enabled = host_.states(ctx, "is-enabled", units); });
  const auto active = host_.states(ctx, "is-active", units);
  std::vector<std::pair<bool, bool>> runtimes(recs.size(), {false, false});
  std::vector<const ServerRecord*> linked;  // the linked peer servers
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!unitIndex[i]) continue;
    runtimes[i].first = serverLinked(recs[i], active[*unitIndex[i]] == "active");
    if (runtimes[i].first && isPeerTransport(recs[i].input.transport)) linked.push_back(&recs[i]);
  }
  // The linked servers' control sockets answer while their key files are
  // read; each key is derived once for both.
  PublicKeyMemo memo;
  std::vector<std::optional<std::string>> keys;
  // This task fills keys in the order of linked, while the socket reads on this thread use the
  // same memo.
  auto keyed = std::async(std::launch::async, [&] { keys = peerPublicKeys(linked, &memo); });
  auto reads = readPeerSockets(ctx, linked, &memo, running != nullptr);
  keyed.get();
  bootState.get();
  dumpPeerDevices(ctx, linked, reads);

  ListeningSockets listening{settings_.serverPortInventory.get(), {}, {}};
  if (running != nullptr) running->assign(recs.size(), std::nullopt);
  // This must advance exactly as linked was filled, also for a server whose key or port does not
  // match. With a stopped peer server, an L2TP server and a running peer server, the last one is
  // entry 0.
  size_t p = 0;  // among the linked peer servers
  for (size_t i = 0; i < recs.size(); ++i) {
    if (!unitIndex[i]) continue;
    // Only the exact word counts: enabled-runtime lasts until the next boot and gives false.
    runtimes[i].second = enabled[*unitIndex[i]] == "enabled";
    if (!runtimes[i].first) continue;
    std::optional<WgDeviceState>* device = nullptr;
    if (isPeerTransport(recs[i].input.transport)) {
      runtimes[i].first = peerDeviceMatches(reads.devices[p], keys[p], recs[i]);
      if (running != nullptr) device = &reads.whole[p];
      ++p;
    }
    if (runtimes[i].first) runtimes[i].first = serverListens(ctx, recs[i], listening);
    // The state is handed over only after the listening check too, so a server reported as down
    // never comes with a device.
    if (runtimes[i].first && device != nullptr) (*running)[i] = std::move(*device);
  }
  return runtimes;
}

// Each call writes only its own slot, so the threads need no lock. Keys that do not load leave
// nullopt, which peerDeviceMatches takes as no match, so one bad key file marks its server as down
// without failing the others.
std::vector<std::optional<std::string>> VPNServers::peerPublicKeys(
    const std::vector<const ServerRecord*>& recs, PublicKeyMemo* memo) const {
  std::vector<std::optional<std::string>> keys(recs.size());
  common::eachOnFewThreads(recs.size(), [&](size_t i) {
    try {
      keys[i] = loadPeerServerKeys(*recs[i], memo).second;
    } catch (const std::exception&) {
      keys[i].reset();
    }
  });
  return keys;
}

// The interface is looked up only for an active unit of a kind that makes one. For other kinds,
// and for an unknown one, the unit state alone decides.
bool VPNServers::serverLinked(const ServerRecord& rec, bool unitActive) const {
  const ServerKind* kind = findServerKind(rec.input.transport);
  if (unitActive && kind != nullptr && kind->makesInterface) {
    return settings_.interfacePresent(rec.input.name);
  }
  return unitActive;
}

// Both sides must be known: a device that gave no answer or a key that did not load is a mismatch,
// never a pass.
bool VPNServers::peerDeviceMatches(const std::optional<WgDeviceState>& device,
                                   const std::optional<std::string>& publicKey, const ServerRecord& rec) {
  return device && publicKey && device->listenPort == rec.input.listen_port &&
         device->publicKey == *publicKey;
}

bool VPNServers::serverListens(const common::Context& ctx, const ServerRecord& rec,
                               ListeningSockets& listening) {
  const ServerKind* kind = findServerKind(rec.input.transport);
  // A kind without a listening check passes, so the result of the earlier steps stands.
  if (kind == nullptr || kind->listens == nullptr) return true;
  return kind->listens(ctx, rec, listening);
}

// Joins three sources by record index: the stored record, the runtime probe and the client list. A
// server whose settings or client list fail goes to broken and is left out of servers, so one bad
// file does not hide the others.
ServersResult VPNServers::Servers(const ManagerReadGuard&, const common::Context& ctx,
                                  const std::function<bool(const Server&)>& withClients) {
  ServersResult result;
  result.readAt = common::formatRFC3339Nano(settings_.now());
  if (settings_.stateRoot.empty()) return result;

  const auto records = serverRecords(&result.broken);
  // The client lists are read and listed while the probe waits on systemctl
  // and the interfaces, for every server: which ones the caller sees is only
  // known after the probe. A list that fails counts only where the loop
  // below reaches it.
  std::vector<size_t> totals(records.size());
  std::vector<std::vector<ServerClient>> listed(records.size());
  std::vector<std::exception_ptr> listFaults(records.size());
  std::vector<std::pair<bool, bool>> runtimes;
  {
    auto reading = std::async(std::launch::async, [&] {
      common::eachOnFewThreads(records.size(), [&](size_t i) {
        try {
          auto list = serverClients(records[i]);
          // The count is taken before the list is moved away on the next line.
          totals[i] = list.size();
          if (withClients) listed[i] = listedClients(records[i], std::move(list));
        } catch (...) {
          // The fault is kept by record so that the remaining lists are still read.
          listFaults[i] = std::current_exception();
        }
      });
    });
    runtimes = serverRuntimes(ctx, records);
    // totals, listed and listFaults belong to the reading task until this returns.
    reading.get();
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const ServerRecord& rec = records[i];
    Server server;
    try {
      static_cast<vpn::ServerPreview&>(server) = normalizeServerInput(rec.input);
    } catch (const std::exception&) {
      const std::string file = rec.input.transport + "--" + rec.input.name + ".json";
      // Leaving the loop here means that a record with bad settings is listed once, even if its
      // client list failed as well.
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
    if (listFaults[i]) {
      // Listed apart, like a record that does not read: it concerns its server only.
      const std::string file = rec.input.transport + "--" + rec.input.name + "/clients.json";
      result.broken.push_back({file, kStateInvalid, ServerRef{rec.input.transport, rec.input.name}});
      continue;
    }
    server.clients_total = static_cast<int>(totals[i]);
    server.managed = true;
    // The caller's filter sees the server with its runtime and client count filled in. The name is
    // used here because the next line moves the server away.
    if (withClients && withClients(server)) result.clients[server.name] = std::move(listed[i]);
    result.servers.push_back(std::move(server));
  }
  // Broken entries do not count: with nothing but broken servers this stays false.
  result.any = !result.servers.empty();
  return result;
}

std::vector<ServerClient> VPNServers::listedClients(const ServerRecord& rec,
                                                    std::vector<ServerClientRecord> list) const {
  // One handle on the server's secrets; each profile is judged there by the
  // download's own rules, from its status alone.
  const TrustedConfigDir secrets(serverSecretPath(rec.input.transport, rec.input.name));
  std::vector<ServerClient> clients;
  clients.reserve(list.size());
  std::string profile;
  for (auto& c : list) {
    // The file name is built from the client's name before that string is moved into the result.
    serverClientProfileFile(c.name, profile);
    const bool downloadable = secrets.accepts(profile);
    clients.push_back({std::move(c.name), std::move(c.address), std::move(c.created_at),
                       std::move(c.expires_at), downloadable});
  }
  std::sort(clients.begin(), clients.end(),
            [](const ServerClient& a, const ServerClient& b) { return a.name < b.name; });
  return clients;
}

// Name and transport come from the stored record, not from the arguments. Unlike in the full
// listing, a client list that does not read fails the whole call.
ServerClientsResult VPNServers::ServerClients(const ManagerGuard&, const std::string& transport,
                                              const std::string& name) {
  const ServerRecord rec = loadServer(transport, name);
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
  std::optional<ServerRecord> current;
  // A blank current name means a new server. Otherwise the stored record must load, and the checks
  // below get it so that they can tell an edit from a new server.
  if (!common::trimSpace(currentName).empty()) current = loadServer(currentTransport, currentName);
  const ServerRecord* cur = current ? &*current : nullptr;
  validateServerConflicts(cur, preview);
  serverPortAvailable(ctx, cur, preview);

  if (serverAdapterAvailable(preview.transport)) {
    preview.can_enable = true;
    preview.enable_blocker.clear();
  }
  if (const ServerKind* kind = findServerKind(preview.transport);
      kind != nullptr && kind->family == ServerFamily::kOpenVPN) {
    // Fractions of a second are dropped first: 05:27:25.5 in 2026 gives 05:27:25 in 2126 for the
    // authority and in 2076 for the certificate.
    const auto t = std::chrono::time_point_cast<std::chrono::seconds>(settings_.now());
    preview.ca_expires_at = common::formatRFC3339(addYears(t, 100));
    preview.certificate_expires_at = common::formatRFC3339(addYears(t, 50));
  }
  return preview;
}

}  // namespace vpn
