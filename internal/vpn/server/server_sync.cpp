// Live peer sync of a running WireGuard server and the exact read-back of
// its peers. The sync text and `wg show dump` carry the server's private
// key: they never reach a log line or an error text, and their buffers are
// wiped after use.
#include <openssl/crypto.h>
#include <unistd.h>
#include "vpn/codes.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/names.h"
#include "common/path.h"
#include "common/remove_on_exit.h"
#include "common/secret.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpn/server/server_syncconf.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/transports.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

constexpr const char* kSyncFailed = kServerSyncFailed;
constexpr const char* kReadbackFailed = kServerSyncReadbackFailed;

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// What the device must hold for one client, by its public key.
struct ExpectedPeer {
  std::string_view presharedKey;
  std::string_view address;
  bool seen = false;  // the device listed this key already
};

// The device's allowed addresses, joined with ",", are exactly `text`.
bool joinedEquals(const std::vector<std::string>& list, std::string_view text) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != ',') return false;
      text.remove_prefix(1);
    }
    if (!text.starts_with(list[i])) return false;
    text.remove_prefix(list[i].size());
  }
  return text.empty();
}

// Pre-shared keys read for one comparison, wiped when it ends.
struct ReadKeys {
  std::vector<std::string> keys;
  ~ReadKeys() {
    for (auto& key : keys) common::wipe(key);
  }
};

}  // namespace

std::string VPNServers::syncConfPath(const ServerRecord& rec) const {
  return common::joinPath({peerServerDir(rec.input.transport), "." + rec.input.name + ".syncconf"});
}

void VPNServers::removeSyncLeftovers() const {
  const std::string dir = peerServerDir(kTransportWireGuard);
  std::vector<DirEntry> entries;
  try {
    entries = listDir(dir);
  } catch (const std::exception&) {
    return;  // no directory, no companion
  }
  for (const DirEntry& e : entries) {
    if (e.isDir || !e.name.starts_with(".") || !e.name.ends_with(".syncconf")) continue;
    const std::string name = e.name.substr(1, e.name.size() - 1 - std::string_view(".syncconf").size());
    // Only the name this file gives its companions.
    if (!common::matchesNamePattern(name)) continue;
    const std::string path = common::joinPath({dir, e.name});
    if (::unlink(path.c_str()) == 0) common::logLine("removed the sync leftover " + path);
  }
}

void VPNServers::syncWireGuardServer(const common::Context& ctx, const ServerRecord& rec,
                                     const PeerServerFiles* written) {
  if (rec.input.transport != kTransportWireGuard) fail(kMethodNotAllowed);
  const Source* src = host_.sourceFor(kTransportWireGuard);
  if (src == nullptr || src->tool.empty() || src->quick.empty()) {
    fail(kServerAdapterUnavailable);
  }

  // The file as the write before this call left it, or as it renders now:
  // either way the keys and clients it was made of serve the read-back, so
  // that one sync reads each of them once.
  PeerServerFiles own;
  const bool given = written != nullptr && written->read;
  if (!given) own.text = renderPeerServerProvider(rec, &own);
  const PeerServerFiles& files = given ? *written : own;

  // What `wg-quick strip` would print for that file, made here rather than
  // by a shell per server and pass.
  std::string stripped = syncConfText(files.text);
  common::WipeOnExit wipeOut{stripped};

  const std::string companion = syncConfPath(rec);
  try {
    statefile::Bytes(companion, stripped, 0600);
  } catch (const std::exception&) {
    ::unlink(companion.c_str());
    fail(kSyncFailed);
  }
  // The companion file goes on every way out once it exists.
  common::RemoveOnExit cleanup{companion};

  auto synced = settings_.runner->Run(ctx, src->tool, {"syncconf", rec.input.name, companion});
  common::WipeOnExit wipeSync{synced.output};
  if (!synced.ok()) fail(kSyncFailed);

  verifyWireGuardServerPeers(ctx, src->tool, rec, &files);
}

void VPNServers::verifyWireGuardServerPeers(const common::Context& ctx, const std::string& tool,
                                            const ServerRecord& rec, const PeerServerFiles* read) {
  if (!wireGuardServerPeersMatch(ctx, tool, rec, read)) fail(kReadbackFailed);
}

bool VPNServers::wireGuardServerPeersMatch(const common::Context& ctx, const std::string& tool,
                                           const ServerRecord& rec, const PeerServerFiles* read,
                                           const WgDeviceState* seen) {
  const bool rendered = read != nullptr && read->read;
  std::vector<ServerClientRecord> own;
  if (!rendered) own = serverClients(rec);
  const std::vector<ServerClientRecord>& clients = rendered ? *read->clients : own;
  const std::string publicKey = rendered ? read->publicKey : loadPeerServerKeys(rec).second;

  // Views into the client list and the keys: both outlive the comparison.
  ReadKeys ownKeys;
  if (!rendered) ownKeys.keys.reserve(clients.size());
  std::unordered_map<std::string_view, ExpectedPeer> expected;
  expected.reserve(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    if (expected.contains(c.public_key)) fail(kStateInvalid);
    if (!rendered) ownKeys.keys.push_back(loadPeerClientPSK(c.name, rec, kServerKeyInvalid));
    expected[c.public_key] = {rendered ? read->psks[i] : ownKeys.keys.back(), c.address};
  }

  std::optional<WgDeviceState> now;
  if (seen == nullptr) now = readPeerDevice(ctx, tool, rec);
  const WgDeviceState* device = seen != nullptr ? seen : now ? &*now : nullptr;
  if (!device || device->publicKey != publicKey || device->listenPort != rec.input.listen_port) {
    return false;
  }

  // One peer for each client and no other: every key listed once, each
  // one expected, as many as expected, each with its key and address.
  if (device->peers.size() != expected.size()) return false;
  for (const auto& peer : device->peers) {
    auto it = expected.find(peer.publicKey);
    if (it == expected.end() || it->second.seen) return false;
    it->second.seen = true;
    if (peer.presharedKey != it->second.presharedKey || !joinedEquals(peer.allowedIPs, it->second.address)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> VPNServers::peerControlSocket(const ServerRecord& rec) const {
  if (rec.input.transport != kTransportWireGuard) return std::nullopt;
  return uapiSocketPath(settings_.wireguardSocketDir, rec.input.name);
}

std::optional<WgDeviceState> VPNServers::readPeerDevice(const common::Context& ctx, const std::string& tool,
                                                        const ServerRecord& rec) {
  if (auto socket = peerControlSocket(rec)) return readUAPIDevice(ctx, *socket);
  return dumpPeerDevice(ctx, tool, rec);
}

VPNServers::PeerReads VPNServers::readPeerSockets(const common::Context& ctx,
                                                  const std::vector<const ServerRecord*>& recs,
                                                  PublicKeyMemo* memo, bool whole) {
  PeerReads reads;
  reads.devices.resize(recs.size());
  if (whole) reads.whole.resize(recs.size());
  std::vector<std::string> sockets;
  std::vector<size_t> asked;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (auto socket = peerControlSocket(*recs[i])) {
      sockets.push_back(std::move(*socket));
      asked.push_back(i);
    } else {
      reads.withoutSocket.push_back(i);
    }
  }
  if (!whole) {
    auto answers = readUAPIDevices(ctx, sockets, UapiPeers::kSkip, memo);
    for (size_t k = 0; k < asked.size(); ++k) reads.devices[asked[k]] = std::move(answers[k]);
    return reads;
  }
  auto answers = readUAPIProbes(ctx, sockets, memo);
  for (size_t k = 0; k < asked.size(); ++k) {
    reads.devices[asked[k]] = std::move(answers[k].probe);
    reads.whole[asked[k]] = std::move(answers[k].whole);
  }
  return reads;
}

void VPNServers::dumpPeerDevices(const common::Context& ctx, const std::vector<const ServerRecord*>& recs,
                                 PeerReads& reads) {
  for (size_t i : reads.withoutSocket) {
    reads.devices[i] = dumpPeerDevice(ctx, peerTool(recs[i]->input.transport), *recs[i]);
    // A dump is read whole, its peers too.
    if (!reads.whole.empty()) reads.whole[i] = reads.devices[i];
  }
}

// Kernel interfaces (and other tools) answer through their program.
std::optional<WgDeviceState> VPNServers::dumpPeerDevice(const common::Context& ctx, const std::string& tool,
                                                        const ServerRecord& rec) {
  auto dump = settings_.runner->Run(ctx, tool, {"show", rec.input.name, "dump"});
  common::WipeOnExit wipeDump{dump.output};
  if (!dump.ok()) return std::nullopt;
  return parseWGDump(dump.output);
}

}  // namespace vpn
