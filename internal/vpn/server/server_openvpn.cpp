/*
 * Creates, checks and writes out what an OpenVPN server needs: its key set, its revocation list
 * and its configuration. The key set is generated once into the server's secrets directory; each
 * later write of the configuration loads it back, validates it and renews the revocation list if
 * that no longer fits. Secrets must therefore exist before the first write. The table at the end
 * hands these steps to the general server code as function pointers. Most failures are turned into
 * an error that carries only a code.
 */
#include "vpn/server/server_openvpn.h"

#include "vpn/codes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/file_access.h"
#include "common/path.h"
#include "statefile/statefile.h"
#include "vpn/paths.h"
#include "vpn/server/pki.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_ppp.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/transports.h"
#include "vpn/trust.h"
#include "vpn/tunnel/config_values.h"

namespace vpn {

namespace {

// A revocation list is about 40 bytes a serial: room for tens of thousands.
constexpr std::size_t kOpenVPNCRLLimit = 1 << 20;

// Marked noreturn so that a function or lambda with a result can end in it without a return
// statement.
[[noreturn]] void fail(const char* code) { throw common::Error(code); }

std::string maskedLine(const common::Prefix& p) {
  return p.masked().addr().toString() + " " + p.netmask().toString();
}

// A file of the secrets directory as plain bytes, without following a
// final link; a missing one reads as empty, and so does one too large to be
// ours, so that it is written anew.
std::string readPlainOrEmpty(const std::string& path) {
  // The limit is 1048576 bytes, about 26000 serials at 40 bytes each. Any other fault, such as a
  // file that fails the checks, stops with kStateInvalid instead of being overwritten.
  common::FileRead r = common::readCheckedFile(path, {.maxBytes = kOpenVPNCRLLimit});
  if (r.missing() || r.fault == common::FileFault::kTooLarge) return "";
  if (!r.ok()) fail(kStateInvalid);
  return std::move(r.data);
}

// Only a missing list counts as empty, and it is then created as such. One that exists but cannot
// be read is an error: treated as empty, it would yield a revocation list that lets revoked
// clients back in.
std::vector<std::string> revokedSerials(const std::string& path) {
  std::vector<ServerRevocationRecord> list;
  try {
    statefile::Read(path, list);
  } catch (const std::exception& e) {
    if (!common::isNotExist(e)) fail(kStateInvalid);
    try {
      statefile::Write(path, std::vector<ServerRevocationRecord>{});
    } catch (const std::exception&) {
      fail(kStateWriteFailed);
    }
    return {};
  }
  std::vector<std::string> serials;
  serials.reserve(list.size());
  for (const auto& r : list) serials.push_back(r.serial);
  return serials;
}

}  // namespace

// Depends on nothing but its arguments, so the same record and directory give the same text.
// Throws before returning any text if a value does not hold up.
std::string openVPNServerConfig(const ServerRecord& rec, const std::string& secretsDir) {
  const ServerInput& in = rec.input;
  // Name and port are checked here because they go into the text directly, while addresses and
  // paths pass through the config helpers.
  if (!validName(in.name) || in.listen_port < 1 || in.listen_port > 65535) fail(kStateInvalid);
  auto file = [&](const char* name) { return configPath(common::joinPath({secretsDir, name})); };

  std::string text;
  auto line = [&text](const std::string& l) { text += l + "\n"; };
  line("port " + std::to_string(in.listen_port));
  line("local " + configIPv4(in.listen_address));
  line("proto udp");
  line("dev " + in.name);
  line("dev-type tun");
  line("topology subnet");
  // OpenVPN refuses a network address with host bits set.
  line("server " + maskedLine(configIPv4Prefix(in.client_network)));
  line("ca " + file(kOpenVPNCACert));
  line("cert " + file(kOpenVPNServerCert));
  line("key " + file(kOpenVPNServerKey));
  // OpenVPN wants this file to be there when it starts, which is why the caller writes the list
  // before the configuration.
  line("crl-verify " + file(kOpenVPNCRL));
  // No Diffie-Hellman parameter file: the key exchange uses elliptic curves only, and the next
  // line names the curve.
  line("dh none");
  line("tls-groups prime256v1");
  line("verify-client-cert require");
  // The server's certificate comes from the same CA; this line keeps a certificate that is not
  // meant for clients from connecting as one.
  line("remote-cert-tls client");
  line("data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305");
  line("cipher AES-256-GCM");
  line("auth SHA256");
  line("keepalive 10 120");
  line("persist-key");
  line("persist-tun");
  line("verb 3");
  for (const auto& dns : in.dns) line("push \"dhcp-option DNS " + configAddress(dns) + "\"");
  for (const auto& dest : in.access_destinations) {
    line("push \"route " + maskedLine(configIPv4Prefix(dest)) + "\"");
  }
  // "def1" overrides the client's default route with two more specific ones instead of replacing
  // it, so the old route is still there after disconnecting.
  if (in.internet_access) line("push \"redirect-gateway def1 bypass-dhcp\"");
  return text;
}

// Whatever goes wrong with one of the four files is reported as kServerPKIInvalid. The set is
// validated as a whole at the time given by the settings, so a caller never gets an unchecked one.
OpenVpnPki VPNServers::loadOpenVPNServerPKI(const ServerRecord& rec) const {
  const std::string dir = serverSecretPath(rec.input.transport, rec.input.name);
  auto read = [&dir](const char* name) {
    try {
      return trustedConfig(common::joinPath({dir, name}));
    } catch (const std::exception&) {
      fail(kServerPKIInvalid);
    }
  };
  OpenVpnPki pki;
  pki.caCert = read(kOpenVPNCACert);
  pki.caKey = read(kOpenVPNCAKey);
  pki.serverCert = read(kOpenVPNServerCert);
  pki.serverKey = read(kOpenVPNServerKey);
  validateOpenVPNPKI(settings_.now(), pki);
  return pki;
}

// The configuration comes last: if the key set or the revocation list fails, the previous
// configuration is left as it was.
void VPNServers::writeOpenVPNServerProvider(const ServerRecord& rec) const {
  const OpenVpnPki pki = loadOpenVPNServerPKI(rec);
  const std::string secrets = serverSecretPath(rec.input.transport, rec.input.name);
  const auto serials = revokedSerials(serverRevocationsPath(rec.input.transport, rec.input.name));

  const std::string crlPath = common::joinPath({secrets, kOpenVPNCRL});
  // One reading of the clock for both the check and the new list, so the two cannot disagree about
  // the time.
  const common::SysTime at = settings_.now();
  // The list is signed anew only if it no longer fits the CA, the serials or the time; for
  // example, one more revoked serial is enough. Otherwise the file is left alone.
  if (!openVPNCRLMatches(readPlainOrEmpty(crlPath), pki.caCert, serials, at)) {
    const std::string list = createOpenVPNCRL(at, serials, pki);
    try {
      statefile::Bytes(crlPath, list, 0600);
    } catch (const std::exception&) {
      fail(kStateWriteFailed);
    }
  }

  const std::string dir = openVPNServerDir();
  ensureProviderDir(dir);
  statefile::Bytes(common::joinPath({dir, rec.input.name + ".conf"}), openVPNServerConfig(rec, secrets),
                   0600);
}

// ---- the OpenVPN kind ----

namespace {

// The key set, and the record's expiries from it.
void createOpenVPNSecrets(const VPNServers& servers, ServerRecord& rec, common::SysTime created) {
  const std::string dir = servers.serverSecretPath(rec.input.transport, rec.input.name);
  auto in = [&dir](const char* file) { return dir + "/" + file; };
  OpenVpnPki pki;
  try {
    pki = generateOpenVPNPKI(created, rec.input.name);
  } catch (const std::exception&) {
    fail(kServerPKIFailed);
  }
  writeSecret(in(kOpenVPNCACert), pki.caCert, kStateWriteFailed);
  writeSecret(in(kOpenVPNCAKey), pki.caKey, kStateWriteFailed);
  writeSecret(in(kOpenVPNServerCert), pki.serverCert, kStateWriteFailed);
  writeSecret(in(kOpenVPNServerKey), pki.serverKey, kStateWriteFailed);
  // Taken from the finished certificate and not worked out from the creation time, so the record
  // cannot differ from it. The parsed certificate is a temporary that lives until the end of the
  // statement, long enough for get().
  rec.ca_expiry = common::formatRFC3339(certificateNotAfter(parsePEMCertificate(pki.caCert).get()));
  rec.cert_expiry = common::formatRFC3339(certificateNotAfter(parsePEMCertificate(pki.serverCert).get()));
}

// The last parameter belongs to the signature shared by the kinds and is not used here; the same
// goes for the client list in issueOpenVPN.
void writeOpenVPNFiles(const VPNServers& servers, const ServerRecord& rec, VPNServers::PeerServerFiles*) {
  servers.writeOpenVPNServerProvider(rec);
}

IssuedServerClient issueOpenVPN(const VPNServers& servers, const std::string& client,
                                const std::vector<ServerClientRecord>&, const ServerRecord& rec) {
  return servers.issueOpenVPNServerClient(client, rec);
}

// Looks for a UDP socket because the configuration fixes "proto udp"; the two have to change
// together.
bool openVPNListens(const common::Context& ctx, const ServerRecord& rec,
                    VPNServers::ListeningSockets& listening) {
  return listening.has(ctx, common::SocketProtocol::kUdp, rec.input.listen_port);
}

}  // namespace

// Initialised at compile time, so it is ready before any dynamic initialiser runs. The functions
// without captures convert to plain pointers. clientSecretPath is null for this kind, so it must
// be tested before it is called.
constinit const ServerKind kOpenVPNServer{
    .transport = kTransportOpenVPN,
    .defaultPort = 1194,
    .fixedPort = false,
    .protocol = "udp",
    .family = ServerFamily::kOpenVPN,
    .unitTemplate = [] { return std::string("openvpn-server@"); },
    .peerTool = "",
    .obfuscation = PeerObfuscation::kNone,
    .configDir = &ManagerSettings::serverOpenVPNDir,
    .defaultConfigDir = paths::kOpenVPNServerDir,
    .makesInterface = true,
    .onePerHost = false,
    .syncsLive = false,
    .createSecrets = createOpenVPNSecrets,
    .writeFiles = writeOpenVPNFiles,
    .issueClient = issueOpenVPN,
    .clientSecretPath = nullptr,
    .listens = openVPNListens,
};

}  // namespace vpn
