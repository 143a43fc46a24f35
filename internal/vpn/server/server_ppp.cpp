#include "vpn/server/server_ppp.h"

#include "vpn/codes.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/encoding.h"
#include "common/error.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "statefile/statefile.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_peers.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/transports.h"
#include "vpn/trust.h"
#include "vpn/tunnel/config_values.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

constexpr const char* kNetworkInvalid = kServerNetworkInvalid;

void writeOrFail(const std::string& path, const std::string& text) {
  try {
    statefile::Bytes(path, text, 0600);
  } catch (const std::exception&) {
    fail(kStateWriteFailed);
  }
}

std::string lines(std::initializer_list<std::string> ls) {
  std::string text;
  for (const auto& l : ls) text += l + "\n";
  return text;
}

// A client password as we make them: URL-safe base64 characters only, so
// it stays one word of chap-secrets.
std::string checkedPassword(std::string_view stored) {
  std::string_view pw = common::trimSpace(stored);
  if (pw.empty() || pw.size() > 256) fail(kServerCredentialInvalid);
  for (char c : pw) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) fail(kServerCredentialInvalid);
  }
  return std::string(pw);
}

// The IPsec pre-shared key: 32 bytes in standard base64. ipsec.secrets
// quotes it without escaping, so nothing else may pass.
std::string checkedPSK(std::string_view stored) {
  auto raw = common::base64StrictDecode(common::trimSpace(stored));
  if (!raw || raw->size() != 32) fail(kServerKeyInvalid);
  return common::base64Encode(*raw);
}

// 24 random bytes as URL-safe base64 without padding: 32 characters.
std::string newPassword() {
  std::array<unsigned char, 24> raw{};
  common::randomFill(raw, kServerKeyFailed);
  std::string pw =
      common::base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  common::wipe(raw.data(), raw.size());
  return pw;
}

// The L2TP server's IPsec pre-shared key from its secrets directory.
std::string loadServerPSK(const std::string& secretsDir) {
  try {
    return checkedPSK(trustedConfig(common::joinPath({secretsDir, "server.psk"})));
  } catch (const std::exception&) {
    fail(kServerKeyInvalid);
  }
}

std::string chapAddress(std::string_view stored) {
  auto p = common::Prefix::parse(stored);
  return p ? p->addr().toString() : "*";
}

}  // namespace

// ---- address ranges ----

std::vector<std::string> mappableHosts(std::string_view network) {
  auto prefix = common::Prefix::parse(network);
  if (!prefix) throw common::Error("invalid prefix");
  if (!prefix->addr().is4()) return {};
  if (prefix->bits() < 24 || prefix->bits() > 30) fail(kNetworkInvalid);
  const common::Addr first = prefix->firstAddr();
  const common::Addr broadcast = prefix->lastAddr();
  std::vector<std::string> hosts;
  for (common::Addr a = first.next(); a.valid() && a < broadcast; a = a.next()) {
    hosts.push_back(a.toString());
  }
  return hosts;
}

std::pair<std::string, std::string> clientPoolRange(const ServerRecord& rec) {
  std::vector<std::string> hosts;
  try {
    hosts = mappableHosts(rec.input.client_network);
  } catch (const std::exception&) {
    fail(kNetworkInvalid);
  }
  if (hosts.size() < 3) fail(kNetworkInvalid);
  if (auto server = common::Prefix::parse(rec.input.server_address)) {
    const std::string own = server->addr().toString();
    std::erase(hosts, own);
  }
  if (hosts.size() < 2) fail(kNetworkInvalid);
  return {hosts.front(), hosts.back()};
}

std::string pptpPoolRange(std::string_view first, std::string_view last) {
  auto a = common::Addr::parse(first);
  auto b = common::Addr::parse(last);
  if (!a || !b || !a->is4() || !b->is4()) fail(kNetworkInvalid);
  auto x = a->bytes4();
  auto y = b->bytes4();
  if (x[0] != y[0] || x[1] != y[1] || x[2] != y[2]) fail(kNetworkInvalid);
  return a->toString() + "-" + std::to_string(y[3]);
}

// ---- file texts ----

std::string pppChapSecrets(const std::vector<ChapSecret>& clients) {
  std::string text;
  for (const auto& c : clients) text += c.name + " * " + c.password + " " + c.address + "\n";
  return text;
}

std::string pppOptions(const PppServerValues& v) {
  std::string text = lines({"name brenix-" + v.name, "auth", "require-mschap-v2", "require-mppe-128",
                            "refuse-pap", "refuse-chap", "refuse-mschap", "refuse-eap", "nodefaultroute",
                            "noipdefault", "mtu 1400", "mru 1400", "proxyarp"});
  if (v.transport == kTransportPPTP) text += "lock\n";
  for (const auto& dns : v.dns) text += "ms-dns " + dns + "\n";
  return text;
}

std::string pptpdConf(const PppServerValues& v, std::string_view pptpRange) {
  return lines({"option " + common::joinPath({v.providerDir, "ppp-options"}), "localip " + v.serverAddress,
                "remoteip " + std::string(pptpRange), "listen " + v.listenAddress});
}

std::string l2tpIPsecConf(const PppServerValues& v) {
  const std::string left = v.listenAddress == "0.0.0.0" ? "%any" : v.listenAddress;
  return lines({"config setup", "  uniqueids=no", "conn brenix-" + v.name, "  type=transport",
                "  keyexchange=ikev1", "  authby=secret", "  left=" + left, "  leftprotoport=17/1701",
                "  right=%any", "  rightprotoport=17/%any",
                "  ike=aes256-sha256-modp2048,aes256-sha1-modp2048", "  esp=aes256-sha256,aes256-sha1",
                "  dpdaction=clear", "  auto=add"});
}

std::string l2tpIPsecSecrets(std::string_view psk) { return ": PSK \"" + std::string(psk) + "\"\n"; }

std::string l2tpStrongSwanConf(const PppServerValues& v) {
  return lines({"charon {", "  load_modular = yes", "  plugins {",
                "    include /etc/strongswan.d/charon/*.conf", "    stroke {",
                "      secrets_file = " + common::joinPath({v.providerDir, "ipsec.secrets"}), "    }", "  }",
                "}", "include /etc/strongswan.d/*.conf"});
}

std::string l2tpXL2TPDConf(const PppServerValues& v) {
  return lines({"[global]", "port = " + std::to_string(v.listenPort), "access control = no", "[lns default]",
                "ip range = " + v.firstClient + "-" + v.lastClient, "local ip = " + v.serverAddress,
                "require authentication = yes", "require chap = yes", "refuse pap = yes",
                "pppoptfile = " + common::joinPath({v.providerDir, "ppp-options"}), "length bit = yes"});
}

// ---- the manager's side ----

std::string VPNServers::pppServerDir(const ServerRecord& rec) const {
  return common::joinPath({serverSecretPath(rec.input.transport, rec.input.name), "provider"});
}

std::string VPNServers::pppPasswordPath(std::string_view client, const ServerRecord& rec) const {
  return common::joinPath(
      {serverSecretPath(rec.input.transport, rec.input.name), "client-" + std::string(client) + ".password"});
}

void VPNServers::writePPPServerProvider(const ServerRecord& rec) const {
  const ServerInput& in = rec.input;
  if (!isPPPTransport(in.transport)) fail(kServerAdapterUnavailable);
  if (!validName(in.name) || in.listen_port < 1 || in.listen_port > 65535) fail(kStateInvalid);

  const std::string dir = pppServerDir(rec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(kStateWriteFailed);
  ensureProviderDir(dir);

  PppServerValues v;
  v.name = in.name;
  v.transport = in.transport;
  v.providerDir = configPath(dir);
  v.serverAddress = configIPv4Prefix(in.server_address).addr().toString();
  v.listenAddress = configIPv4(in.listen_address);
  v.listenPort = in.listen_port;
  for (const auto& dns : in.dns) v.dns.push_back(configAddress(dns));
  std::tie(v.firstClient, v.lastClient) = clientPoolRange(rec);

  std::vector<ChapSecret> secrets;
  for (const auto& c : serverClients(rec)) {
    std::string stored;
    try {
      stored = trustedConfig(pppPasswordPath(c.name, rec));
    } catch (const std::exception&) {
      fail(kServerCredentialInvalid);
    }
    secrets.push_back({c.name, checkedPassword(stored), chapAddress(c.address)});
  }

  writeOrFail(common::joinPath({dir, "chap-secrets"}), pppChapSecrets(secrets));
  writeOrFail(common::joinPath({dir, "ppp-options"}), pppOptions(v));

  if (in.transport == kTransportPPTP) {
    const std::string range = pptpPoolRange(v.firstClient, v.lastClient);
    statefile::Bytes(common::joinPath({dir, "pptpd.conf"}), pptpdConf(v, range), 0600);
    return;
  }

  const std::string psk = loadServerPSK(serverSecretPath(in.transport, in.name));
  writeOrFail(common::joinPath({dir, "ipsec.conf"}), l2tpIPsecConf(v));
  writeOrFail(common::joinPath({dir, "ipsec.secrets"}), l2tpIPsecSecrets(psk));
  writeOrFail(common::joinPath({dir, "strongswan.conf"}), l2tpStrongSwanConf(v));
  statefile::Bytes(common::joinPath({dir, "xl2tpd.conf"}), l2tpXL2TPDConf(v), 0600);
}

IssuedServerClient VPNServers::issuePPPClient(std::string_view client,
                                              const std::vector<ServerClientRecord>& clients,
                                              const ServerRecord& rec) const {
  const ServerInput& in = rec.input;
  const std::string name(client);
  // The name becomes a file name and a word of chap-secrets.
  if (!validName(name)) fail(kInvalidName);
  auto endpoint = canonicalEndpoint(in.published_endpoint);
  if (!endpoint) fail(kServerEndpointRequired);

  const std::string address = allocateClientIPv4(clients, rec);
  const std::string password = newPassword();
  const std::string passwordPath = pppPasswordPath(name, rec);
  writeOrFail(passwordPath, password + "\n");

  std::string profile = lines({"protocol=" + in.transport, "endpoint=" + *endpoint, "username=" + name,
                               "password=" + password, "assigned_address=" + address});
  if (in.transport == kTransportL2TP) {
    std::string psk;
    try {
      psk = loadServerPSK(serverSecretPath(in.transport, in.name));
    } catch (const std::exception&) {
      ::unlink(passwordPath.c_str());
      fail(kServerKeyInvalid);
    }
    profile += lines({"ipsec_psk=" + psk, "ipsec_ikev1=true"});
  }

  IssuedServerClient out;
  out.profile = std::move(profile);
  out.record.name = name;
  out.record.address = address;
  out.record.created_at = common::formatRFC3339Nano(settings_.now());
  return out;
}

// ---- the PPP kinds ----

namespace {

void createL2TPSecrets(const VPNServers& servers, ServerRecord& rec, common::SysTime) {
  std::string psk;
  try {
    psk = generatePSK();
  } catch (const std::exception&) {
    fail(kServerKeyFailed);
  }
  writeSecret(servers.serverSecretPath(rec.input.transport, rec.input.name) + "/server.psk", psk + "\n",
              kServerKeyFailed);
}

void writePPPFiles(const VPNServers& servers, const ServerRecord& rec, VPNServers::PeerServerFiles*) {
  servers.writePPPServerProvider(rec);
}

IssuedServerClient issuePPP(const VPNServers& servers, const std::string& client,
                            const std::vector<ServerClientRecord>& clients, const ServerRecord& rec) {
  return servers.issuePPPClient(client, clients, rec);
}

std::string pppClientSecret(const VPNServers& servers, std::string_view client, const ServerRecord& rec) {
  return servers.pppPasswordPath(client, rec);
}

bool l2tpListens(const common::Context& ctx, const ServerRecord&, VPNServers::ListeningSockets& listening) {
  for (int port : {500, 4500, 1701}) {
    if (!listening.has(ctx, common::SocketProtocol::kUdp, port)) return false;
  }
  return true;
}

bool pptpListens(const common::Context& ctx, const ServerRecord&, VPNServers::ListeningSockets& listening) {
  return listening.has(ctx, common::SocketProtocol::kTcp, 1723);
}

}  // namespace

constinit const ServerKind kL2TPServer{
    .transport = kTransportL2TP,
    .defaultPort = 1701,
    .fixedPort = true,
    .protocol = "udp",
    .family = ServerFamily::kPPP,
    .unitTemplate = [] { return std::string("brenix-l2tp-server@"); },
    .peerTool = "",
    .obfuscation = PeerObfuscation::kNone,
    .configDir = nullptr,
    .defaultConfigDir = nullptr,
    .makesInterface = false,
    .onePerHost = true,
    .syncsLive = false,
    .createSecrets = createL2TPSecrets,
    .writeFiles = writePPPFiles,
    .issueClient = issuePPP,
    .clientSecretPath = pppClientSecret,
    .listens = l2tpListens,
};

constinit const ServerKind kPPTPServer{
    .transport = kTransportPPTP,
    .defaultPort = 1723,
    .fixedPort = true,
    .protocol = "tcp",
    .family = ServerFamily::kPPP,
    .unitTemplate = [] { return std::string("brenix-pptp-server@"); },
    .peerTool = "",
    .obfuscation = PeerObfuscation::kNone,
    .configDir = nullptr,
    .defaultConfigDir = nullptr,
    .makesInterface = false,
    .onePerHost = false,
    .syncsLive = false,
    .createSecrets = nullptr,
    .writeFiles = writePPPFiles,
    .issueClient = issuePPP,
    .clientSecretPath = pppClientSecret,
    .listens = pptpListens,
};

}  // namespace vpn
