// Issue, one-time export and revocation of a server's clients. Every change
// writes the client files and list first, then the server's configuration,
// then applies it to a running server; a failure puts the earlier list and
// configuration back.
#include "vpn/server/server_clients.h"

#include "vpn/codes.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/encoding.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/server/pki.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_openvpn.h"
#include "vpn/server/server_profiles.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

using namespace std::chrono_literals;

// Time limit for applying a changed client list when issuing or reinstating a client, and for the
// live sync when a change is undone.
constexpr auto kClientSync = 15s;

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

std::string trimmed(std::string_view s) { return std::string(common::trimSpace(s)); }

// A withdrawn client's record and its place in the list.
struct WithdrawnClient {
  // Zero-based index in the list at the time of withdrawal; the list may have changed length by
  // the time it is used again.
  uint64_t position = 0;
  ServerClientRecord record;

  template <class V> void visit(V& v) {
    v("position", position);
    v("record", record);
  }
};

// Transport and name together identify a server, so servers of two kinds may share a name without
// sharing exports.
bool sameServer(const ServerExport& e, const ServerRecord& rec) {
  return e.transport == rec.input.transport && e.serverName == rec.input.name;
}

}  // namespace

// The 32 random bytes become 64 hex characters. The token is the key of the pending export, so it
// has to be unpredictable as well as unique.
std::string newExportToken() {
  std::array<unsigned char, 32> raw{};
  common::randomFill(raw);
  return common::hexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string openVPNClientProfile(std::string_view host, std::string_view port, std::string_view caCert,
                                 std::string_view cert, std::string_view key) {
  // The options are fixed apart from the remote line. "remote-cert-tls server" makes the client
  // insist on a certificate marked for server use, so another client's certificate cannot pose as
  // the server.
  std::string text =
      "client\ndev tun\nproto udp\n"
      "remote " +
      std::string(host) + " " + std::string(port) +
      "\n"
      "remote-cert-tls server\nnobind\npersist-key\npersist-tun\n"
      "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
      "cipher AES-256-GCM\nauth SHA256\nauth-nocache\nverb 3\n";
  // Each PEM block is trimmed and given its own newline, so the closing tag starts a line whether
  // or not the input ended in one.
  text += "<ca>\n" + std::string(common::trimSpace(caCert)) + "\n</ca>\n";
  text += "<cert>\n" + std::string(common::trimSpace(cert)) + "\n</cert>\n";
  text += "<key>\n" + std::string(common::trimSpace(key)) + "\n</key>\n";
  return text;
}

// ---- pending exports ----

void VPNServers::pruneExpiredExports() {
  const auto t = settings_.now();
  // An export whose time equals the current moment already counts as expired, the same rule
  // ExportServerClient applies.
  std::erase_if(exports_, [t](const auto& kv) { return !(kv.second.expiresAt > t); });
}

// Drops the pending exports of every client and owner of this server. They hold the profile text
// in memory, so removing files alone would not withdraw them.
void VPNServers::dropServerExports(const ServerRecord& rec) {
  std::erase_if(exports_, [&rec](const auto& kv) { return sameServer(kv.second, rec); });
}

// Stores the profile text itself, not its path: an export delivers what was filed even if the file
// has since gone. The lifetime of kServerExportSeconds starts at this call.
void VPNServers::fileServerExport(const std::string& token, const std::string& owner, const ServerRecord& rec,
                                  const std::string& client, const std::string& certExpires,
                                  const std::string& config) {
  exports_[token] = ServerExport{owner,
                                 rec.input.transport,
                                 rec.input.name,
                                 client,
                                 certExpires,
                                 config,
                                 settings_.now() + std::chrono::seconds(kServerExportSeconds)};
}

// ---- client files ----

std::string VPNServers::clientSecretPath(const ServerRecord& rec, const std::string& client) const {
  // An empty result means the kind keeps no separate secret for a client, and callers test for it
  // before touching the file.
  const ServerKind* kind = findServerKind(rec.input.transport);
  if (kind == nullptr || kind->clientSecretPath == nullptr) return "";
  return kind->clientSecretPath(*this, client, rec);
}

// Results of the unlinks are ignored, so files that are already gone do no harm and the call can
// be repeated. It also deletes the withdrawn record, after which ReinstateServerClient has nothing
// to restore.
void VPNServers::removeClientFiles(const ServerRecord& rec, const std::string& client) const {
  ::unlink(serverClientProfilePath(rec, client).c_str());
  const std::string secret = clientSecretPath(rec, client);
  if (!secret.empty()) ::unlink(secret.c_str());
  ::unlink(withdrawnClientPath(rec, client).c_str());
}

std::string VPNServers::withdrawnClientPath(const ServerRecord& rec, const std::string& client) const {
  return common::joinPath(
      {serverSecretPath(rec.input.transport, rec.input.name), "client-" + client + ".withdrawn"});
}

// The running server takes the changed client list: WireGuard live, the
// other kinds through a restart of their unit.
void VPNServers::applyClientChange(const common::Context& ctx, const ServerRecord& rec,
                                   const PeerServerFiles& written) {
  // The live sync gets the client list that was just written.
  if (serverKindOf(rec).syncsLive) {
    syncWireGuardServer(ctx, rec, &written);
    return;
  }
  // The restart picks up the configuration on disk, so writeServerProvider must have run before.
  if (!settings_.runner->Run(ctx, "systemctl", {"restart", serverUnit(rec)}).ok()) {
    fail(kServerLifecycleFailed);
  }
}

IssuedServerClient VPNServers::issueOpenVPNServerClient(const std::string& client,
                                                        const ServerRecord& rec) const {
  const OpenVpnPki pki = loadOpenVPNServerPKI(rec);
  const OpenVpnClientCert issued = issueOpenVPNClient(settings_.now(), client, pki);
  std::string host, port;
  // The remote line of the profile needs both parts, so an endpoint lacking either one cannot be
  // used.
  if (!common::splitHostPort(rec.input.published_endpoint, host, port) || host.empty() || port.empty()) {
    fail(kServerEndpointRequired);
  }

  IssuedServerClient out;
  out.profile = openVPNClientProfile(host, port, pki.caCert, issued.cert, issued.key);
  X509Ptr cert;
  try {
    // The new certificate is parsed back so that serial and expiry come from the certificate
    // itself and the record cannot disagree with it.
    cert = parsePEMCertificate(issued.cert);
  } catch (const std::exception&) {
    fail(kServerPKIInvalid);
  }
  out.certExpiry = common::formatRFC3339(certificateNotAfter(cert.get()));
  out.record.name = client;
  // Kept because withdrawClient later revokes the certificate by this serial.
  out.record.serial = certificateSerialHex(cert.get());
  out.record.created_at = common::formatRFC3339Nano(settings_.now());
  out.record.expires_at = out.certExpiry;
  return out;
}

IssuedServerClient VPNServers::issueClientMaterial(const std::string& client,
                                                   const std::vector<ServerClientRecord>& clients,
                                                   const ServerRecord& rec) const {
  return serverKindOf(rec).issueClient(*this, client, clients, rec);
}

// ---- the operations ----

ServerClientTicket VPNServers::IssueServerClient(const ManagerGuard&, const std::string& transport,
                                                 const std::string& serverName, const std::string& clientName,
                                                 const std::string& owner) {
  // Adds a client and returns a ticket for its profile. The name, the endpoint and the existing
  // list are checked before any material is made; from the first write on, a failure runs the undo
  // steps in reverse order.
  const ServerRecord rec = loadServer(transport, serverName);
  const std::string client = trimmed(clientName);
  if (!validName(client)) fail(kInvalidName);
  // The profile tells the client where to connect, so without an endpoint there is nothing to
  // issue.
  if (rec.input.published_endpoint.empty()) fail(kServerEndpointRequired);
  const std::vector<ServerClientRecord> clients = serverClients(rec);

  for (const auto& c : clients) {
    if (c.name != client) continue;
    // Asking again before the first export is spent hands out the same one.
    const auto t = settings_.now();
    // The map is keyed by token, so finding an export by client means walking it. Only the owner
    // who asked before gets the token again; another owner falls through to the error below.
    for (const auto& [token, e] : exports_) {
      if (e.owner == owner && sameServer(e, rec) && e.clientName == client && e.expiresAt > t) {
        return {client, e.certExpires, token};
      }
    }
    // Once the export is spent or expired the client still exists, and PrepareServerClientExport
    // is the way to a new token.
    fail(kServerClientExists);
  }

  const ServerKind& kind = serverKindOf(rec);
  const IssuedServerClient issued = issueClientMaterial(client, clients, rec);
  // These flags tell the first undo step how far things got: `applying` that the running server
  // may have seen the new client, `listBack` that the earlier list is on disk again.
  bool applying = false;
  bool listBack = false;
  common::UndoStack undo(kClientSync, kRollbackFailed);
  // Pushed first to run last: the configuration is rendered again only
  // from the list put back.
  undo.push([&](const common::Context& undoCtx) {
    // If either is missing, the configuration is left alone: the server was never asked to change,
    // or there is no restored list to match it.
    if (!applying || !listBack) return;
    PeerServerFiles back;
    back.clients = clients;
    writeServerProvider(rec, &back);
    if (kind.syncsLive) syncWireGuardServer(undoCtx, rec, &back);
  });
  // Pushed before the profile is written, so a half-finished write is cleaned up too.
  undo.push([&] { removeClientFiles(rec, client); });
  // Drawn before the list is changed, so a failure here cannot leave a listed client without a
  // ticket.
  const std::string token = newExportToken();
  pruneExpiredExports();

  std::vector<ServerClientRecord> withClient = clients;
  withClient.push_back(issued.record);
  undo.run(
      [&] {
        // The profile goes first, so a client that appears in the list already has its file. It
        // can contain a private key, hence mode 0600.
        statefile::Bytes(serverClientProfilePath(rec, client), issued.profile, 0600);
        writeServerClientList(rec, withClient);
      },
      kStateWriteFailed);

  // An OpenVPN server accepts any client certificate its CA has signed, so a new client needs no
  // change to its configuration and no restart.
  if (kind.family != ServerFamily::kOpenVPN) {
    // The list goes back before the files: without it the cleanup would
    // leave a client whose files are gone.
    undo.push([&] {
      writeServerClientList(rec, clients);
      // Set only after the write has returned; if it throws, the flag stays false.
      listBack = true;
    });
    // The configuration takes the list just written, and the sync the
    // configuration just written, neither read back from disk.
    PeerServerFiles written;
    written.clients = withClient;
    undo.run([&] { writeServerProvider(rec, &written); });
    // For a server that is not enabled the written files are enough.
    if (rec.enabled) {
      // Set before the call, because an apply that fails may already have taken effect in part.
      applying = true;
      undo.run(
          [&] { applyClientChange(common::Context::background().withTimeout(kClientSync), rec, written); },
          kind.syncsLive ? nullptr : kServerLifecycleFailed);
    }
  }
  // From here nothing is undone. The export is filed afterwards, so a token exists only for a
  // client that is kept.
  undo.commit();

  fileServerExport(token, owner, rec, client, issued.certExpiry, issued.profile);
  return {client, issued.certExpiry, token};
}

// Gives an existing client a new ticket from its stored profile, without new keys. Each call makes
// another token, and earlier ones stay valid until they are spent or expire.
ServerClientTicket VPNServers::PrepareServerClientExport(const ManagerGuard&, const std::string& transport,
                                                         const std::string& serverName,
                                                         const std::string& clientName,
                                                         const std::string& owner) {
  const ServerRecord rec = loadServer(transport, serverName);
  const std::string client = trimmed(clientName);
  const auto clients = serverClients(rec);
  const ServerClientRecord* found = nullptr;
  for (const auto& c : clients) {
    if (c.name == client) found = &c;
  }
  // The name needs no separate check: it must equal a listed one, and serverClients has validated
  // those. Only then is it used in a path.
  if (found == nullptr) fail(kServerClientNotFound);

  std::string profile;
  try {
    profile = trustedConfig(serverClientProfilePath(rec, client));
  } catch (const std::exception&) {
    fail(kClientProfileUnavailable);
  }
  const std::string token = newExportToken();
  pruneExpiredExports();
  fileServerExport(token, owner, rec, client, found->expires_at, profile);
  return {client, found->expires_at, token};
}

// Hands out the profile once and forgets it. An unknown token, another owner's token and an
// expired one all give the same error, so the caller cannot tell which it was.
std::string VPNServers::ExportServerClient(const ManagerGuard&, const std::string& token,
                                           const std::string& owner) {
  auto it = exports_.find(token);
  if (it == exports_.end()) fail(kClientExportNotFound);
  // Spent by its first presentation, whoever presents it.
  const ServerExport e = std::move(it->second);
  exports_.erase(it);
  if (e.owner != owner || !(e.expiresAt > settings_.now())) fail(kClientExportNotFound);
  return e.config;
}

// Withdraws the client for good. The files go only after withdrawClient has succeeded: if it
// throws, the client is meant to go on working and still needs them.
MutationResult VPNServers::RevokeServerClient(const ManagerGuard&, const common::Context& ctx,
                                              const std::string& transport, const std::string& serverName,
                                              const std::string& clientName) {
  const ServerRecord rec = loadServer(transport, serverName);
  const std::string client = trimmed(clientName);
  const MutationResult result = withdrawClient(ctx, rec, client);
  removeClientFiles(rec, client);
  return result;
}

// Withdraws the client but leaves its profile, its secret and the withdrawn record in place.
// ReinstateServerClient can then list it again, or RemoveRevokedClientFiles can finish the job.
MutationResult VPNServers::WithdrawServerClient(const ManagerGuard&, const common::Context& ctx,
                                                const std::string& transport, const std::string& serverName,
                                                const std::string& clientName) {
  return withdrawClient(ctx, loadServer(transport, serverName), trimmed(clientName));
}

// Takes a client off the list in a fixed order: withdrawn record, revocations for OpenVPN, client
// list, configuration, running server. Three undo stacks cover it in turn, each committed only
// when the next one is ready or no longer needed. The client's profile and secret are not touched
// here.
MutationResult VPNServers::withdrawClient(const common::Context& ctx, const ServerRecord& rec,
                                          const std::string& client) {
  const std::vector<ServerClientRecord> clients = serverClients(rec);

  // An optional, because index 0 is a valid place and cannot stand for "not found".
  std::optional<size_t> position;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (clients[i].name == client) position = i;
  }
  if (!position) fail(kServerClientNotFound);
  // A separate list, since the undo steps below need `clients` complete and in its old order.
  std::vector<ServerClientRecord> remaining;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (i != *position) remaining.push_back(clients[i]);
  }

  // Kept before the list changes: whatever cuts the revocation off, the
  // client can still be listed again with the keys it has.
  const std::string withdrawnPath = withdrawnClientPath(rec, client);
  try {
    statefile::Write(withdrawnPath, WithdrawnClient{*position, clients[*position]});
  } catch (const std::exception&) {
    fail(kStateWriteFailed);
  }
  // Removes the withdrawn record again if a step fails before the full undo below is in place.
  common::UndoStack withdrawnBack;
  withdrawnBack.push([&] { ::unlink(withdrawnPath.c_str()); });

  const ServerKind& kind = serverKindOf(rec);
  const bool openvpn = kind.family == ServerFamily::kOpenVPN;
  const std::string revocationsPath = serverRevocationsPath(rec.input.transport, rec.input.name);
  std::vector<ServerRevocationRecord> revocations;
  if (openvpn) {
    try {
      statefile::Read(revocationsPath, revocations);
    } catch (const std::exception& e) {
      // No file means no client has been revoked yet; the list then starts empty.
      if (!common::isNotExist(e)) fail(kStateInvalid);
    }
    // Appended to a copy, so `revocations` still holds the earlier state for the undo.
    auto appended = revocations;
    appended.push_back({clients[*position].serial, common::formatRFC3339Nano(settings_.now())});
    try {
      statefile::Write(revocationsPath, appended);
    } catch (const std::exception&) {
      fail(kStateWriteFailed);
    }
  }

  common::UndoStack revocationsBack;
  // If the client list cannot be written, the revocation is taken back; otherwise a client still
  // listed would have a revoked certificate.
  if (openvpn) revocationsBack.push([&] { statefile::Write(revocationsPath, revocations); });
  revocationsBack.run(
      [&] {
        // A server without clients keeps the list as null, as it always has.
        if (remaining.empty()) {
          statefile::Write(serverClientsPath(rec.input.transport, rec.input.name),
                           std::optional<std::vector<ServerClientRecord>>{});
        } else {
          statefile::Write(serverClientsPath(rec.input.transport, rec.input.name), remaining);
        }
      },
      kStateWriteFailed);
  revocationsBack.commit();

  // Puts the whole list, the revocations and the configuration back, and
  // the running server with them; the kept record goes only once all is back.
  common::UndoStack undo(kRollbackFailed);
  undo.push([&](const common::Context& undoCtx) {
    writeServerClientList(rec, clients);
    if (openvpn) statefile::Write(revocationsPath, revocations);
    PeerServerFiles back;
    back.clients = clients;
    writeServerProvider(rec, &back);
    if (rec.enabled) {
      if (kind.syncsLive) {
        syncWireGuardServer(undoCtx.withTimeout(kClientSync), rec, &back);
      } else {
        // check() turns a failed restart into an error, which ends the undo before the withdrawn
        // record is deleted.
        settings_.runner->Run(undoCtx, "systemctl", {"restart", serverUnit(rec)}).check();
      }
    }
    ::unlink(withdrawnPath.c_str());
  });
  // The undo above now deletes the withdrawn record itself, so this stack gives up that duty.
  withdrawnBack.commit();

  PeerServerFiles written;
  written.clients = remaining;
  undo.run([&] { writeServerProvider(rec, &written); });
  if (rec.enabled) {
    // The server must not go on with the old list, so a failed apply brings everything back
    // instead of leaving the files ahead of the running server.
    undo.run([&] { applyClientChange(ctx, rec, written); },
             kind.syncsLive ? nullptr : kServerLifecycleFailed);
    // A command that succeeded does not prove the server is up, so its state is read afterwards.
    auto [active, enabledAtBoot] = serverRuntime(ctx, rec);
    // A server stuck with its unit failed and its interface up would keep
    // every client it has: started again, it runs the list without this one.
    if (!active && common::succeeds([&] {
          // A restart is tried only when a stranded interface was really removed; otherwise the
          // attempt counts as failed and the state read above stands.
          if (!removeStrandedInterface(ctx, rec)) fail(kServerLifecycleFailed);
          restartManagedUnit(ctx, serverUnit(rec));
        })) {
      std::tie(active, enabledAtBoot) = serverRuntime(ctx, rec);
    }
    // Being active is not enough: a unit whose start at boot differs from the record also counts
    // as a failure.
    if (!active || enabledAtBoot != rec.effectiveAutostart()) {
      // This check runs outside undo.run, so the rollback has to be started by hand before the
      // error is thrown.
      undo.rollback();
      fail(kServerLifecycleFailed);
    }
  }
  undo.commit();

  // Pending exports still hold the profile text. They are dropped only after the commit, so a
  // withdrawal that failed leaves the tokens usable.
  std::erase_if(exports_,
                [&](const auto& kv) { return sameServer(kv.second, rec) && kv.second.clientName == client; });
  return {"revoked", client, rec.input.transport, rec.enabled, rec.effectiveAutostart()};
}

// Puts a withdrawn client back on the list with its old keys. True means it is listed, whether it
// already was or is again; false means it cannot come back and nothing was changed. Unreadable
// state and failed writes throw.
bool VPNServers::ReinstateServerClient(const ManagerGuard&, const common::Context& ctx,
                                       const std::string& transport, const std::string& serverName,
                                       const std::string& clientName) {
  const ServerRecord rec = loadServer(transport, serverName);
  const std::string client = trimmed(clientName);
  const std::string withdrawnPath = withdrawnClientPath(rec, client);
  std::vector<ServerClientRecord> clients = serverClients(rec);
  // A client that is still listed needs no restoring; a withdrawn record beside it is a leftover
  // and is deleted.
  for (const ServerClientRecord& listed : clients) {
    if (listed.name != client) continue;
    ::unlink(withdrawnPath.c_str());
    return true;
  }

  WithdrawnClient kept;
  try {
    statefile::Read(withdrawnPath, kept);
  } catch (const std::exception& e) {
    if (common::isNotExist(e)) return false;
    fail(kStateInvalid);
  }
  // The file is found by client name, so a record naming someone else cannot be relied on.
  if (kept.record.name != client) fail(kStateInvalid);
  // Without its key the client could not connect again, and with its
  // address handed out since it would take another's traffic: it stays
  // revoked.
  const std::string secret = clientSecretPath(rec, client);
  if (::access(serverClientProfilePath(rec, client).c_str(), F_OK) != 0 ||
      (!secret.empty() && ::access(secret.c_str(), F_OK) != 0)) {
    return false;
  }
  for (const ServerClientRecord& listed : clients) {
    // Empty addresses are skipped: OpenVPN entries may have none, and two empty ones are no
    // conflict.
    if (!kept.record.address.empty() && listed.address == kept.record.address) return false;
  }

  // Other clients may have left since, so the place is capped at the end: position 4 in a list of
  // 2 becomes 2, while position 1 in a list of 3 stays 1.
  const size_t at = std::min<uint64_t>(kept.position, clients.size());
  clients.insert(clients.begin() + static_cast<std::ptrdiff_t>(at), kept.record);
  writeServerClientList(rec, clients);
  // Listed again: a configuration or sync that fails here is the server
  // reconcile's to mend, from the list.
  PeerServerFiles written;
  written.clients = clients;
  // If this or the apply throws, the withdrawn record stays. A repeated call then finds the client
  // listed, deletes the record and returns true.
  writeServerProvider(rec, &written);
  if (rec.enabled) applyClientChange(ctx.withTimeout(kClientSync), rec, written);
  ::unlink(withdrawnPath.c_str());
  return true;
}

// Finishes a withdrawal by deleting the client's files, after which it can no longer be
// reinstated.
void VPNServers::RemoveRevokedClientFiles(const ManagerGuard&, const std::string& transport,
                                          const std::string& serverName, const std::string& clientName) {
  const ServerRecord rec = loadServer(transport, serverName);
  for (const ServerClientRecord& listed : serverClients(rec)) {
    // A listed client still needs its profile and secret, so deleting them is refused.
    if (listed.name == clientName) fail(kServerClientExists);
  }
  removeClientFiles(rec, clientName);
}

}  // namespace vpn
