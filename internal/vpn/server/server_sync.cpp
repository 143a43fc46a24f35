// Live peer sync of a running WireGuard server and the exact read-back of
// its peers. The sync text and `wg show dump` carry the server's private
// key: they never reach a log line or an error text, and their buffers are
// wiped after use.
#include <openssl/crypto.h>
#include <unistd.h>
#include "vpn/codes.h"

#include <map>

#include "common/error.h"
#include "common/path.h"
#include "common/remove_on_exit.h"
#include "common/secret.h"
#include "common/strings.h"
#include "statefile/statefile.h"
#include "vpn/server/server_syncconf.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

constexpr const char* kSyncFailed = kServerSyncFailed;
constexpr const char* kReadbackFailed = kServerSyncReadbackFailed;

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// Peer sets whose texts hold pre-shared keys, wiped when they go.
struct PeerSet {
  std::map<std::string, std::string> peers;
  ~PeerSet() {
    for (auto& [key, value] : peers) common::wipe(value);
  }
};

}  // namespace

std::string VPNServers::syncConfPath(const ServerRecord& rec) const {
  return common::joinPath({peerServerDir(rec.input.transport), "." + rec.input.name + ".syncconf"});
}

void VPNServers::syncWireGuardServer(const common::Context& ctx, const ServerRecord& rec) {
  if (rec.input.transport != "wireguard") fail(kMethodNotAllowed);
  const Source* src = host_.sourceFor("wireguard");
  if (src == nullptr || src->tool.empty() || src->quick.empty()) {
    fail(kServerAdapterUnavailable);
  }

  // What `wg-quick strip` would print for the file just written, made here
  // rather than by a shell per server and pass.
  std::string stripped;
  common::WipeOnExit wipeOut{stripped};
  {
    std::string provider = renderPeerServerProvider(rec);
    common::WipeOnExit wipeProvider{provider};
    stripped = syncConfText(provider);
  }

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

  verifyWireGuardServerPeers(ctx, src->tool, rec);
}

void VPNServers::verifyWireGuardServerPeers(const common::Context& ctx, const std::string& tool,
                                            const ServerRecord& rec) {
  if (!wireGuardServerPeersMatch(ctx, tool, rec)) fail(kReadbackFailed);
}

bool VPNServers::wireGuardServerPeersMatch(const common::Context& ctx, const std::string& tool,
                                           const ServerRecord& rec, const PeerServerFiles* read) {
  const bool rendered = read != nullptr && read->read;
  std::vector<ServerClientRecord> own;
  if (!rendered) own = serverClients(rec);
  const std::vector<ServerClientRecord>& clients = rendered ? *read->clients : own;
  const std::string publicKey = rendered ? read->publicKey : loadPeerServerKeys(rec).second;

  PeerSet expectedSet;
  auto& expected = expectedSet.peers;
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    if (expected.contains(c.public_key)) fail(kStateInvalid);
    std::string psk = rendered ? read->psks[i] : loadPeerClientPSK(c.name, rec, kServerKeyInvalid);
    expected[c.public_key] = psk + "\t" + c.address;
    common::wipe(psk);
  }

  const auto device = readPeerDevice(ctx, tool, rec);
  if (!device || device->publicKey != publicKey || device->listenPort != rec.input.listen_port) {
    return false;
  }

  PeerSet observedSet;
  auto& observed = observedSet.peers;
  for (const auto& peer : device->peers) {
    if (observed.contains(peer.publicKey)) return false;
    observed[peer.publicKey] = peer.presharedKey + "\t" + common::joinStrings(peer.allowedIPs, ",");
  }

  bool same = observed.size() == expected.size();
  for (auto it = expected.begin(); same && it != expected.end(); ++it) {
    auto seen = observed.find(it->first);
    same = seen != observed.end() && seen->second == it->second;
  }
  return same;
}

std::optional<std::string> VPNServers::peerControlSocket(const ServerRecord& rec) const {
  if (rec.input.transport != "wireguard") return std::nullopt;
  return uapiSocketPath(settings_.wireguardSocketDir, rec.input.name);
}

std::optional<WgDeviceState> VPNServers::readPeerDevice(const common::Context& ctx, const std::string& tool,
                                                        const ServerRecord& rec) {
  if (auto socket = peerControlSocket(rec)) return readUAPIDevice(ctx, *socket);
  return dumpPeerDevice(ctx, tool, rec);
}

VPNServers::PeerReads VPNServers::readPeerSockets(const common::Context& ctx,
                                                  const std::vector<const ServerRecord*>& recs,
                                                  PublicKeyMemo* memo) {
  PeerReads reads;
  reads.devices.resize(recs.size());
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
  auto answers = readUAPIDevices(ctx, sockets, UapiPeers::kSkip, memo);
  for (size_t k = 0; k < asked.size(); ++k) reads.devices[asked[k]] = std::move(answers[k]);
  return reads;
}

void VPNServers::dumpPeerDevices(const common::Context& ctx, const std::vector<const ServerRecord*>& recs,
                                 PeerReads& reads) {
  for (size_t i : reads.withoutSocket) {
    reads.devices[i] = dumpPeerDevice(ctx, peerTool(recs[i]->input.transport), *recs[i]);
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
