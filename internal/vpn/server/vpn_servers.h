// The server side of the VPN manager: server records, their secrets and
// the programs' files, the servers' lifecycle, clients and firewall. The
// manager (vpn/manager.h) is its front: it owns the lock, the runner, the
// clock and the paths, and calls the operations below with the lock held
// (they take its guard). Its methods live in one file per concern:
//   server.cpp            server records, paths, input rules, client lists
//   server_inventory.cpp  server listing, runtime probe, preview
//   server_ports.cpp      listening ports and server conflicts
//   server_peers.cpp      WireGuard-family keys and configuration files
//   server_openvpn.cpp    OpenVPN server key set, revocation list, configuration
//   server_ppp.cpp        L2TP/IPsec and PPTP server files and client passwords
//   server_create.cpp     server creation and update
//   server_lifecycle.cpp  autostart, start, stop, restart, delete
//   server_remains.cpp    servers by their files alone, and their removal
//   server_clients.cpp    client issue, one-time export, revocation
//   server_profiles.cpp   client addresses and profiles of the peer kinds
//   server_sync.cpp       live WireGuard peer sync and read-back
//   server_firewall.cpp   the servers' nftables table
//   server_reconcile.cpp  the server half of the reconcile pass
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/timefmt.h"
#include "vpn/mutation.h"
#include "vpn/server/server.h"
#include "vpn/server/server_clients.h"
#include "vpn/server/server_firewall.h"
#include "vpn/server/server_profiles.h"
#include "vpn/server/wg_device.h"
#include "vpn/settings.h"
#include "vpn/store.h"

namespace vpn {

struct OpenVpnPki;
struct IssuedServerClient;

// A pending one-time export of a client profile, kept only in memory.
struct ServerExport {
  std::string owner;
  std::string transport;
  std::string serverName;
  std::string clientName;
  std::string certExpires;
  std::string config;
  common::SysTime expiresAt{};
};

// What a failed server update puts back: the record as loaded, the client
// list before the change and, when the profiles were re-planned, their
// stored texts by client name.
struct ServerUpdateUndo {
  ServerRecord stored;
  std::vector<ServerClientRecord> clients;
  std::map<std::string, std::string> storedProfiles;
  bool replanned = false;
};

// A server by kind and name, as its file names spell it.
struct ServerRef {
  std::string transport;
  std::string name;
  auto operator<=>(const ServerRef&) const = default;
};
// The server a record file "<transport>--<name>.json" names, if any.
std::optional<ServerRef> serverRecordRef(std::string_view fileName);
// The client lists one reconcile pass read, for the rest of that same pass,
// so that no part of it reads a list again: by server, each readable list's
// clients by name and address, sorted by name as ServerClients lists them.
// Its holder drops it with the pass; nothing read survives into the next.
struct ServerClientAddress {
  std::string name;
  std::string address;
};
using PassClientLists = std::map<ServerRef, std::vector<ServerClientAddress>>;
// A server record that cannot be read, by its file name; ref is the server
// its file name names, if it names one.
struct BrokenServerRecord {
  std::string file;
  std::string code;
  std::optional<ServerRef> ref;
};
// Results of the listings (the read time is UTC RFC 3339 with nanoseconds).
struct ServersResult {
  std::vector<Server> servers;
  bool any = false;
  std::string readAt;
  std::vector<BrokenServerRecord> broken;
  // By server name: the clients of the servers the caller asked for, read
  // with the listing (see ServerClients).
  std::map<std::string, std::vector<ServerClient>> clients;
};
struct ServerClientsResult {
  std::string name;
  std::string transport;
  std::vector<ServerClient> clients;
  std::string readAt;
};

// What the server side asks of the manager around it: unit queries and the
// client tunnel side.
class ServerHost {
 public:
  // `systemctl <verb> <unit>` output, trimmed; exit status and failures
  // ignored.
  virtual std::string state(const common::Context& ctx, const std::string& verb, const std::string& unit) = 0;
  // The same for many units with one `systemctl <verb> <units...>`, one
  // answer per unit in order.
  virtual std::vector<std::string> states(const common::Context& ctx, const std::string& verb,
                                          const std::vector<std::string>& units) = 0;
  // The tunnel side's source row of a transport, its records and the route
  // state file of one.
  virtual const Source* sourceFor(std::string_view transport) const = 0;
  virtual std::vector<Record> records() const = 0;
  virtual std::string routePath(const Record& rec) const = 0;

 protected:
  ~ServerHost() = default;
};

class VPNServers {
 public:
  VPNServers(const ManagerSettings& settings, ServerHost& host);
  VPNServers(const VPNServers&) = delete;
  VPNServers& operator=(const VPNServers&) = delete;

  // ---- the operations the manager offers, called with its lock held ----

  ServersResult Servers(const ManagerReadGuard&, const common::Context& ctx,
                        const std::function<bool(const Server&)>& withClients);
  ServerClientsResult ServerClients(const ManagerGuard&, const std::string& transport,
                                    const std::string& name);
  void RemoveServerRemains(const ManagerGuard&, const common::Context& ctx, const ServerRef& ref);
  std::vector<ServerPortUse> ServerPortUses(const ManagerReadGuard&, const common::Context& ctx);
  vpn::ServerPreview ServerPreview(const ManagerGuard&, const common::Context& ctx,
                                   const std::string& currentTransport, const std::string& currentName,
                                   const ServerInput& input);
  MutationResult CreateServer(const ManagerGuard&, const common::Context& ctx, const ServerInput& input);
  MutationResult UpdateServer(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                              const std::string& name, const ServerInput& input);
  MutationResult SetServerAutostart(const ManagerGuard&, const common::Context& ctx,
                                    const std::string& transport, const std::string& name, bool on);
  MutationResult SetServerRunning(const ManagerGuard&, const common::Context& ctx,
                                  const std::string& transport, const std::string& name, bool start);
  MutationResult RestartServer(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                               const std::string& name);
  MutationResult DeleteServer(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                              const std::string& name);
  ServerClientTicket IssueServerClient(const ManagerGuard&, const std::string& transport,
                                       const std::string& serverName, const std::string& clientName,
                                       const std::string& owner);
  ServerClientTicket PrepareServerClientExport(const ManagerGuard&, const std::string& transport,
                                               const std::string& serverName, const std::string& clientName,
                                               const std::string& owner);
  std::string ExportServerClient(const ManagerGuard&, const std::string& token, const std::string& owner);
  MutationResult RevokeServerClient(const ManagerGuard&, const common::Context& ctx,
                                    const std::string& transport, const std::string& serverName,
                                    const std::string& clientName);
  // A revocation that keeps the client's files and its record until the
  // caller has recorded the removal (RemoveRevokedClientFiles) or puts the
  // client back (ReinstateServerClient).
  MutationResult WithdrawServerClient(const ManagerGuard&, const common::Context& ctx,
                                      const std::string& transport, const std::string& serverName,
                                      const std::string& clientName);
  // Lists a withdrawn client again, in its old place, and applies it; true
  // also when the server lists it already, false when nothing of it was kept.
  bool ReinstateServerClient(const ManagerGuard&, const common::Context& ctx, const std::string& transport,
                             const std::string& serverName, const std::string& clientName);
  // Deletes the interface of a peer server whose unit does not run, when
  // it exists; true then.
  bool removeStrandedInterface(const common::Context& ctx, const ServerRecord& rec);
  // The companion files a sync cut off left, each holding a server's
  // private key; no sync runs while the caller holds the manager.
  void removeSyncLeftovers() const;
  // What a revocation cut off after its list was written left, or what a
  // withdrawal kept: the files of a client the server no longer lists. A
  // listed client keeps them.
  void RemoveRevokedClientFiles(const ManagerGuard&, const std::string& transport,
                                const std::string& serverName, const std::string& clientName);
  // Logs serverFirewallNotice once; the daemon calls it at start-up.
  void LogServerFirewallSwitch(const ManagerGuard&);

  // Read from the file names alone (see Manager), without the lock.
  std::vector<std::string> ServerInterfaceNames() const;
  std::vector<ServerRef> ServerRemains() const;

  // ---- for the manager, the tunnel side and the tests ----

  bool serverAdapterAvailable(std::string_view transport) const;

  // ---- store.cpp ----

  std::string serverRecordsDir() const;
  std::string serverSecretsDir() const;

  // ---- server.cpp ----

  std::string serverRecordPath(std::string_view transport, std::string_view name) const;
  std::string serverSecretPath(std::string_view transport, std::string_view name) const;
  std::string serverClientsPath(std::string_view transport, std::string_view name) const;
  std::string serverRevocationsPath(std::string_view transport, std::string_view name) const;
  std::string serverClientProfilePath(const ServerRecord& rec, std::string_view client) const;
  // The kind's directory of <name>.conf files, empty for a kind without one.
  std::string serverConfigDir(const ServerKind& kind) const;
  std::string peerServerDir(std::string_view transport) const;
  std::string openVPNServerDir() const;
  std::string serverProviderPath(const ServerRecord& rec) const;
  // What a peer server's render read: its public key, its clients and their
  // pre-shared keys (one per client, in order), for the peer check of the
  // same pass, which then reads none of them again. Wiped when it goes.
  // `clients`, when set before the render, is the list the pass has just
  // read (or the caller has just written), and the render takes it instead
  // of reading the file again. A write keeps the text it wrote in `text`,
  // for the sync that follows it.
  struct PeerServerFiles {
    bool read = false;
    std::string publicKey;
    std::optional<std::vector<ServerClientRecord>> clients;
    std::vector<std::string> psks;
    std::string text;
    ~PeerServerFiles();
  };
  // A peer server's render fills `read` when given.
  void writeServerProvider(const ServerRecord& rec, PeerServerFiles* read = nullptr);
  // Every record; an unreadable one fails the listing (VPN_STATE_INVALID)
  // unless broken is given, which then collects it.
  std::vector<ServerRecord> serverRecords(std::vector<BrokenServerRecord>* broken = nullptr) const;
  ServerRecord loadServer(std::string_view transport, std::string_view name) const;
  MutationResult deleteStoredServer(const common::Context& ctx, const ServerRecord& stored);
  std::vector<ServerClientRecord> serverClients(const ServerRecord& rec) const;

  // ---- server_inventory.cpp ----

  // (active, enabled at boot); never fails.
  std::pair<bool, bool> serverRuntime(const common::Context& ctx, const ServerRecord& rec);
  // A server's clients as listed, sorted by name, each with whether its
  // profile can be downloaded.
  std::vector<ServerClient> listedClients(const ServerRecord& rec,
                                          std::vector<ServerClientRecord> list) const;
  // The same for every record, asking systemctl once per question for all
  // and the listening ports at most once per protocol.
  // With `running`, the peer servers' interfaces are read whole, their peers
  // too, and each server found running gets what its interface held there;
  // the others get nothing.
  std::vector<std::pair<bool, bool>> serverRuntimes(
      const common::Context& ctx, const std::vector<ServerRecord>& recs,
      std::vector<std::optional<WgDeviceState>>* running = nullptr);
  // The listening ports, read when first asked within one probe; without
  // an inventory, or when it cannot be read, none.
  struct ListeningSockets {
    common::ListeningPorts* inventory;
    std::optional<std::set<int>> udp;
    std::optional<std::set<int>> tcp;
    bool has(const common::Context& ctx, common::SocketProtocol protocol, int port);
  };
  // Whether a server whose unit is active has its interface, for the kinds
  // that make one.
  bool serverLinked(const ServerRecord& rec, bool unitActive) const;
  // Each peer server's public key from its key files (checked against its
  // private key); nothing where they do not hold one.
  std::vector<std::optional<std::string>> peerPublicKeys(const std::vector<const ServerRecord*>& recs,
                                                         PublicKeyMemo* memo) const;
  // Whether a linked peer server's interface, as read, has its port and key.
  static bool peerDeviceMatches(const std::optional<WgDeviceState>& device,
                                const std::optional<std::string>& publicKey, const ServerRecord& rec);
  // Whether a linked server of a kind that listens on the host's ports does.
  bool serverListens(const common::Context& ctx, const ServerRecord& rec, ListeningSockets& listening);

  // ---- server_ports.cpp ----

  void validateServerConflicts(const ServerRecord* current, const vpn::ServerPreview& next) const;
  void serverPortAvailable(const common::Context& ctx, const ServerRecord* current,
                           const vpn::ServerPreview& next);

  // ---- server_peers.cpp ----

  std::string peerServerKeyPath(const ServerRecord& rec) const;
  std::string peerServerPublicKeyPath(const ServerRecord& rec) const;
  std::string peerClientPSKPath(std::string_view client, const ServerRecord& rec) const;
  // The client's preshared key, trimmed; throws `unreadable` when it cannot be read.
  std::string loadPeerClientPSK(std::string_view client, const ServerRecord& rec,
                                const char* unreadable) const;
  std::string peerHeaderProtectionKeyPath(const ServerRecord& rec) const;
  void createPeerServerSecrets(const ServerRecord& rec) const;
  // (private key text, public key text)
  std::pair<std::string, std::string> loadPeerServerKeys(const ServerRecord& rec,
                                                         PublicKeyMemo* memo = nullptr) const;
  std::string loadPeerHeaderProtectionKey(const ServerRecord& rec) const;
  // The <name>.conf text of the records and secrets as they stand.
  std::string renderPeerServerProvider(const ServerRecord& rec, PeerServerFiles* read = nullptr) const;
  void writePeerServerProvider(const ServerRecord& rec, PeerServerFiles* read = nullptr) const;

  // ---- server_openvpn.cpp ----

  // The validated key set from the secrets directory.
  OpenVpnPki loadOpenVPNServerPKI(const ServerRecord& rec) const;
  // Renews crl.pem when needed and writes <name>.conf.
  void writeOpenVPNServerProvider(const ServerRecord& rec) const;

  // ---- server_ppp.cpp ----

  std::string pppServerDir(const ServerRecord& rec) const;
  std::string pppPasswordPath(std::string_view client, const ServerRecord& rec) const;
  // Writes every file of the provider directory.
  void writePPPServerProvider(const ServerRecord& rec) const;
  // A new client: its address, its password file and its profile. The
  // client list and the provider directory are left to the caller.
  IssuedServerClient issuePPPClient(std::string_view client, const std::vector<ServerClientRecord>& clients,
                                    const ServerRecord& rec) const;

  // ---- server_create.cpp ----

  void writeServerRecord(const ServerRecord& rec) const;
  // Keys (or key set) and the empty client list of a new server; sets the
  // OpenVPN expiries of the record.
  void createServerSecrets(ServerRecord& rec, common::SysTime created) const;
  void rollbackServerUpdate(const common::Context& ctx, const ServerUpdateUndo& undo);

  // ---- server_lifecycle.cpp ----

  // Probes at once and then every 200 ms for at most 15 s until the observed
  // (active, enabled at boot) pair is the wanted one; the last pair seen.
  std::pair<bool, bool> waitServerRuntimeState(const common::Context& ctx, bool active, bool enabled,
                                               const ServerRecord& rec);
  // Puts the unit back to the pair observed before a change, within 12 s of
  // its own; VPN_ROLLBACK_FAILED when the probe then disagrees.
  void rollbackServerToggle(bool active, bool enabled, const ServerRecord& rec);
  MutationResult finishServerToggle(const std::string& state, const ServerRecord& stored, ServerRecord next,
                                    std::pair<bool, bool> previous, std::pair<bool, bool> wanted,
                                    std::pair<bool, bool> observed);

  // ---- server_clients.cpp ----

  void pruneExpiredExports();
  void dropServerExports(const ServerRecord& rec);
  void fileServerExport(const std::string& token, const std::string& owner, const ServerRecord& rec,
                        const std::string& client, const std::string& certExpires, const std::string& config);
  // The client's pre-shared key or password file, empty for kinds without one.
  std::string clientSecretPath(const ServerRecord& rec, const std::string& client) const;
  void removeClientFiles(const ServerRecord& rec, const std::string& client) const;
  // Where a withdrawn client's record waits for its removal or its return.
  std::string withdrawnClientPath(const ServerRecord& rec, const std::string& client) const;
  MutationResult withdrawClient(const common::Context& ctx, const ServerRecord& rec,
                                const std::string& client);
  // `written` is what the configuration write before it read and wrote.
  void applyClientChange(const common::Context& ctx, const ServerRecord& rec, const PeerServerFiles& written);
  IssuedServerClient issueOpenVPNServerClient(const std::string& client, const ServerRecord& rec) const;
  IssuedServerClient issueClientMaterial(const std::string& client,
                                         const std::vector<ServerClientRecord>& clients,
                                         const ServerRecord& rec) const;

  // ---- server_profiles.cpp ----

  std::string renderPeerClientProfile(const std::string& address, const std::string& privateKey,
                                      const std::string& presharedKey, const ServerRecord& rec) const;
  IssuedServerClient issuePeerClient(const std::string& client,
                                     const std::vector<ServerClientRecord>& existing,
                                     const ServerRecord& rec) const;
  PeerClientPlan planPeerClientProfiles(const std::vector<ServerClientRecord>& clients, bool readdress,
                                        const ServerRecord& stored, const ServerRecord& next) const;
  void writePeerClientState(const std::vector<ServerClientRecord>& clients,
                            const std::map<std::string, std::string>& profiles,
                            const ServerRecord& rec) const;
  void writeServerClientList(const ServerRecord& rec, const std::vector<ServerClientRecord>& clients) const;

  // ---- server_sync.cpp ----

  std::string syncConfPath(const ServerRecord& rec) const;
  // With `written` filled by the configuration write just before, the sync
  // loads that text and checks against what that write read; else it
  // renders and reads once for both.
  void syncWireGuardServer(const common::Context& ctx, const ServerRecord& rec,
                           const PeerServerFiles* written = nullptr);
  // VPN_SERVER_SYNC_READBACK_FAILED unless wireGuardServerPeersMatch.
  void verifyWireGuardServerPeers(const common::Context& ctx, const std::string& tool,
                                  const ServerRecord& rec, const PeerServerFiles* read = nullptr);
  // The interface has the server's key and port and exactly its clients'
  // keys, pre-shared keys and addresses; those of `read` when its render
  // filled it, else read from the files.
  // `seen`, when given, is the interface as this pass has just read it.
  bool wireGuardServerPeersMatch(const common::Context& ctx, const std::string& tool, const ServerRecord& rec,
                                 const PeerServerFiles* read = nullptr, const WgDeviceState* seen = nullptr);
  // The interface as it runs now: the control socket of a userspace
  // WireGuard interface, else `<tool> show <name> dump`; nothing when
  // neither answers.
  std::optional<WgDeviceState> readPeerDevice(const common::Context& ctx, const std::string& tool,
                                              const ServerRecord& rec);
  // readPeerDevice for many servers, for a probe, in two steps: the control
  // sockets are asked side by side (readUAPIDevices, their peers not read),
  // starting no program; then each server without one is dumped by its own
  // tool. With `whole`, each interface is also kept as read with its peers.
  struct PeerReads {
    std::vector<std::optional<WgDeviceState>> devices;  // one per server
    std::vector<size_t> withoutSocket;                  // left to dumpPeerDevices
    std::vector<std::optional<WgDeviceState>> whole;    // one per server, when asked for
  };
  PeerReads readPeerSockets(const common::Context& ctx, const std::vector<const ServerRecord*>& recs,
                            PublicKeyMemo* memo = nullptr, bool whole = false);
  void dumpPeerDevices(const common::Context& ctx, const std::vector<const ServerRecord*>& recs,
                       PeerReads& reads);
  // A userspace WireGuard server's control socket, if it has one.
  std::optional<std::string> peerControlSocket(const ServerRecord& rec) const;
  // `<tool> show <name> dump`, parsed.
  std::optional<WgDeviceState> dumpPeerDevice(const common::Context& ctx, const std::string& tool,
                                              const ServerRecord& rec);

  // ---- server_firewall.cpp ----

  std::string serverFirewallDir() const;
  // The start-up note on the servers' firewall switch, empty when it is on.
  std::string serverFirewallNotice() const;
  // Renders and applies the whole table from the stored records, the
  // pending ones taking their place, when serverFirewallEnabled is on.
  void applyServerFirewall(const common::Context& ctx, const ServerRecord* pending,
                           const Record* pendingTunnel = nullptr);
  std::string serverNFTScript(const std::vector<ServerRecord>& servers,
                              const std::vector<Record>& tunnels) const;
  std::string pptpClientRule(const Record& tunnel) const;
  void removeLegacyVPNFirewall(const common::Context& ctx);
  // After an apply: drops the tracked connections of the clients of every
  // server whose forward rules differ from `before` (all of them when the
  // kernel's table was not known to be the last one applied), so an open
  // connection the new table refuses does not live on past the established
  // rule. A failed drop is tried again at the next apply.
  void dropChangedServersConnections(const std::vector<ServerRecord>& servers,
                                     const std::optional<std::map<std::string, std::string>>& before);
  // Those and the ones a failed drop still owes.
  void dropClientConnections(std::set<common::Addr> sources);

  // ---- server_reconcile.cpp ----

  // "restart", and after a failure "reset-failed" then "start".
  void restartManagedUnit(const common::Context& ctx, const std::string& unit);
  // Fills `lists` (when given) with every client list it read.
  void reconcileServers(const common::Context& ctx, PassClientLists* lists = nullptr);
  void reconcileServer(const common::Context& ctx, const ServerRecord& rec);
  // The same from an observed (active, enabled at boot) pair and, when the
  // caller has just read them, the server's client list and its running
  // interface. The interface read stands only while the unit is left alone.
  void reconcileServer(const common::Context& ctx, const ServerRecord& rec, std::pair<bool, bool> observed,
                       std::optional<std::vector<ServerClientRecord>> clients,
                       std::optional<WgDeviceState> running = std::nullopt);

  // The pending exports by token, for the tests.
  const std::map<std::string, ServerExport>& exportsForTest() const { return exports_; }

 private:
  const ManagerSettings& settings_;
  ServerHost& host_;
  std::map<std::string, ServerExport> exports_;
  bool firewallLogged_ = false;
  // The servers' table as this manager last applied and read it back.
  std::optional<uint32_t> generation() const;
  std::optional<VpnFirewallState> firewallApplied_;
  // Each server's forward rules in that table, by "transport/name".
  std::map<std::string, std::string> forwardApplied_;
  // Clients whose tracked connections a failed drop still owes.
  std::set<common::Addr> connectionsOwed_;
  // The ruleset generation that firewallApplied_'s read-back was made at,
  // when nothing changed during it.
  std::optional<uint32_t> firewallGeneration_;
};

}  // namespace vpn
