#include "vpn/server/server_peers.h"

#include "vpn/codes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "common/encoding.h"
#include "common/error.h"
#include "common/few_threads.h"
#include "common/netaddr.h"
#include "common/path.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/strings.h"
#include "common/undo.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpn/paths.h"
#include "vpn/server/server_kind.h"
#include "vpn/server/server_ppp.h"
#include "vpn/server/vpn_servers.h"
#include "vpn/transports.h"
#include "vpn/trust.h"

namespace vpn {

namespace {

[[noreturn]] void fail(const char* code) { throw common::Error(code); }

// Builders for the fixed DNS responses of the AmneziaWG "I1" packets.
struct Packet {
  std::vector<uint8_t> bytes;
  Packet& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The high byte goes first, as DNS requires: 0x8180 becomes 81 80. u32 builds on this in the
  // same way.
  Packet& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Packet& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  // Each label is preceded by its length in one byte, and a zero byte ends the name: "ns",
  // "example" gives 2, n, s, 7, example, 0, which is 12 bytes. DNS allows labels of up to 63
  // bytes.
  Packet& name(std::initializer_list<std::string_view> labels) {
    for (auto l : labels) {
      u8(static_cast<uint8_t>(l.size()));
      bytes.insert(bytes.end(), l.begin(), l.end());
    }
    return u8(0);
  }
  // An A answer for the question's name (compression pointer to offset 12).
  Packet& answerA(uint8_t lastOctet) {
    // Sixteen bytes: pointer 2, type 2, class 2, lifetime 4, data length 2 and address 4. The
    // pointer is right only if the question's name starts directly after the 12-byte header.
    return u16(0xc00c).u16(1).u16(1).u32(300).u16(4).u8(192).u8(0).u8(2).u8(lastOctet);
  }
  std::string hex() const {
    return common::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};

// A whole 152-byte response: six A answers and an EDNS record.
std::string awgV2Packet() {
  Packet p;
  // The four counts after the flags must match what follows: one question, six answers, no
  // authority records and one additional record. Changing the loop below means changing the 6
  // here.
  p.u16(0x7d2e).u16(0x8180).u16(1).u16(6).u16(0).u16(1);
  p.name({"static-cdn-edge", "example", "net"}).u16(1).u16(1);
  for (uint8_t i = 1; i <= 6; ++i) p.answerA(i);
  // The EDNS record takes 11 bytes. With the header (12), the question (33) and the answers (6
  // times 16) that makes 152.
  p.u8(0).u16(41).u16(4096).u32(0).u16(0);
  return p.hex();
}

// The 42 bytes after a 2-byte transaction identifier: one A answer.
std::string awgV3PacketTail() {
  Packet p;
  // The header lacks its identifier, so the name starts at byte 10 of this text. The 2 bytes that
  // awgV3Block puts in front move it to offset 12, where the answer's pointer expects it.
  p.u16(0x8180).u16(1).u16(1).u16(0).u16(0);
  p.name({"ns", "example"}).u16(1).u16(1);
  p.answerA(1);
  return p.hex();
}

}  // namespace

// The length is tested first, so an empty text never reaches back() or end() - 1.
bool isKeyText(std::string_view text) {
  // The one form of 44 characters that decodes to 32 bytes: 43 of the
  // standard alphabet and the pad. Checked in place, as every client's key
  // of every listing is: decoding would allocate and wipe a copy each time.
  return text.size() == 44 && text.back() == '=' &&
         std::all_of(text.begin(), text.end() - 1, common::isBase64Char);
}

// Empty for a key of the wrong length and for any failure in OpenSSL. Callers turn that into their
// own error.
std::optional<std::string> wgPublicKey(std::string_view privateKey32) {
  if (privateKey32.size() != 32) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey32.data()), 32);
  if (key == nullptr) return std::nullopt;
  std::array<unsigned char, 32> pub{};
  size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  // Freed before the result is looked at, so neither return below leaks the key object.
  EVP_PKEY_free(key);
  if (ok != 1 || len != pub.size()) return std::nullopt;
  return common::base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

// Takes no lock, so every thread that uses the memo must be done before it is destroyed.
PublicKeyMemo::~PublicKeyMemo() {
  for (auto& e : derived_) common::wipe(e.privateKey);
}

std::optional<std::string> PublicKeyMemo::derive(std::string_view privateKey32) {
  // Each key is derived by the first thread to ask, outside the lock; any
  // other asking for it meanwhile waits for that result.
  std::promise<std::optional<std::string>> mine;
  std::shared_future<std::optional<std::string>> theirs;
  {
    // Search and insertion happen under one lock. If they were split, two threads could both miss
    // the key and both derive it.
    common::MutexLock lock(mu_);
    for (const auto& e : derived_) {
      if (e.privateKey == privateKey32) theirs = e.publicKey;
    }
    if (!theirs.valid()) derived_.push_back({std::string(privateKey32), mine.get_future().share()});
  }
  // Waits after the lock is released, so threads asking for other keys are not held up by this
  // derivation.
  if (theirs.valid()) return theirs.get();
  auto publicKey = wgPublicKey(privateKey32);
  // An empty result is stored too, so a key that failed once gives the same answer to everyone who
  // asks later. The waiting threads block until this line has run.
  mine.set_value(publicKey);
  return publicKey;
}

std::pair<std::string, std::string> generateWGKeypair() {
  common::SecretBytes<32> priv;
  common::randomFill(priv.b);
  // Clamping for X25519: the lowest three bits and the top bit are cleared and the second highest
  // is set, so a last byte of 0x00 becomes 0x40 and 0xFF becomes 0x7F. X25519 does the same
  // internally, so the public key does not depend on it, but the stored text is already in the
  // clamped form.
  priv.b[0] &= 0xF8;
  priv.b[31] &= 0x7F;
  priv.b[31] |= 0x40;
  auto pub = wgPublicKey(priv.view());
  if (!pub) throw common::Error("x25519 failed");
  return {common::base64Encode(priv.view()), *pub};
}

std::string generatePSK() {
  common::SecretBytes<32> key;
  common::randomFill(key.b);
  return common::base64Encode(key.view());
}

std::string awgV2Block() {
  // Built at the first call and copied out afterwards. The language guarantees that a local static
  // is initialised once even when several threads arrive together.
  static const std::string block = [] {
    std::string s =
        "Jc = 4\nJmin = 10\nJmax = 50\nS1 = 109\nS2 = 97\nS3 = 26\nS4 = 2\n"
        "H1 = 1908550416-2079155083\nH2 = 2111929978-2130233950\n"
        "H3 = 2142690087-2145147950\nH4 = 2145560816-2146160187\n";
    s += "I1 = <b 0x" + awgV2Packet() + ">\n";
    return s;
  }();
  return block;
}

std::string awgV3Block(std::string_view headerProtectionKey) {
  // Only the part that is equal for all servers is kept; the header protection key differs per
  // server and is added at each call.
  static const std::string head = [] {
    std::string s =
        "Jc = 4\nJmin = 10\nJmax = 50\nS1 = 12\nS2 = 12\nS3 = 12\nS4 = 12\n"
        "H1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n";
    // `<r 2>` supplies the two identifier bytes that awgV3PacketTail leaves out. Dropping it would
    // shift the packet and break the name pointer inside.
    s += "I1 = <r 2><b 0x" + awgV3PacketTail() + ">\n";
    s += "RekeyAfterTime = 100-120\nRekeyTimeout = 3-7\nRejectAfterTime = 150-180\n"
         "KeepaliveTimeout = 5-15\nMaxHandshakeAttempts = 15-20\nRandomTrailers = on\n"
         "DisableCookies = on\n";
    return s;
  }();
  return head + "HeaderProtectionKey = " + std::string(headerProtectionKey) + "\n";
}

// Copies its values into the text as they are, so they must be checked beforehand.
// renderPeerServerProvider parses the address, bounds the port and tests the form of the keys
// before it calls this.
std::string peerServerConfig(const ServerRecord& rec, std::string_view privateKey,
                             std::string_view headerProtectionKey, const std::vector<PeerSection>& peers) {
  std::string text = "[Interface]\n";
  text += "Address = " + rec.input.server_address + "\n";
  text += "ListenPort = " + std::to_string(rec.input.listen_port) + "\n";
  text += "PrivateKey = " + std::string(privateKey) + "\n";
  // Keeps wg-quick from adding routes for the clients' AllowedIPs.
  text += "Table = off\n";
  // The header protection key is used for the v3 block alone; for the other transports it is
  // passed as an empty text and ignored.
  const PeerObfuscation obfuscation = peerObfuscation(rec.input.transport);
  if (obfuscation == PeerObfuscation::kAmneziaV2) text += awgV2Block();
  if (obfuscation == PeerObfuscation::kAmneziaV3) text += awgV3Block(headerProtectionKey);
  for (const auto& p : peers) {
    text += "\n[Peer]\n";
    text += "# " + p.name + "\n";
    text += "PublicKey = " + p.publicKey + "\n";
    text += "PresharedKey = " + p.presharedKey + "\n";
    text += "AllowedIPs = " + p.address + "\n";
  }
  return text;
}

std::string VPNServers::peerServerKeyPath(const ServerRecord& rec) const {
  return common::joinPath({serverSecretPath(rec.input.transport, rec.input.name), "server.key"});
}

std::string VPNServers::peerServerPublicKeyPath(const ServerRecord& rec) const {
  return common::joinPath({serverSecretPath(rec.input.transport, rec.input.name), "server.pub"});
}

namespace {

// Client "laptop" gives "client-laptop.psk". The full path and the read through the directory
// handle both take the name from here, so they cannot drift apart.
std::string peerClientPSKFile(std::string_view client) { return "client-" + std::string(client) + ".psk"; }

}  // namespace

std::string VPNServers::peerClientPSKPath(std::string_view client, const ServerRecord& rec) const {
  return common::joinPath({serverSecretPath(rec.input.transport, rec.input.name), peerClientPSKFile(client)});
}

// Whatever made the read fail, the caller sees only the code it passed as `unreadable`. Trimming
// removes surrounding white space such as a final line break.
std::string VPNServers::loadPeerClientPSK(std::string_view client, const ServerRecord& rec,
                                          const char* unreadable) const {
  try {
    return std::string(common::trimSpace(trustedConfig(peerClientPSKPath(client, rec))));
  } catch (const std::exception&) {
    fail(unreadable);
  }
}

std::string VPNServers::peerHeaderProtectionKeyPath(const ServerRecord& rec) const {
  return common::joinPath({serverSecretPath(rec.input.transport, rec.input.name), "header-protection.key"});
}

// Stores the private key before the public one. If the work stops between the two,
// loadPeerServerKeys refuses the server, because it needs both files and a matching pair.
void VPNServers::createPeerServerSecrets(const ServerRecord& rec) const {
  std::pair<std::string, std::string> pair;
  try {
    pair = generateWGKeypair();
  } catch (const std::exception&) {
    fail(kServerKeyFailed);
  }
  try {
    statefile::Bytes(peerServerKeyPath(rec), pair.first + "\n", 0600);
  } catch (const std::exception&) {
    fail(kStateWriteFailed);
  }
  statefile::Bytes(peerServerPublicKeyPath(rec), pair.second + "\n", 0600);

  // Only v3 has this third secret. It has the same form as a preshared key, 32 random bytes in
  // base64, so generatePSK makes it and isKeyText accepts it on loading.
  if (peerObfuscation(rec.input.transport) == PeerObfuscation::kAmneziaV3) {
    std::string hp;
    try {
      hp = generatePSK();
    } catch (const std::exception&) {
      fail(kServerKeyFailed);
    }
    try {
      statefile::Bytes(peerHeaderProtectionKeyPath(rec), hp + "\n", 0600);
    } catch (const std::exception&) {
      fail(kStateWriteFailed);
    }
  }
}

std::pair<std::string, std::string> VPNServers::loadPeerServerKeys(const ServerRecord& rec,
                                                                   PublicKeyMemo* memo) const {
  std::string priv, pub;
  try {
    priv = std::string(common::trimSpace(trustedConfig(peerServerKeyPath(rec))));
    pub = std::string(common::trimSpace(trustedConfig(peerServerPublicKeyPath(rec))));
  } catch (const std::exception&) {
    fail(kServerKeyInvalid);
  }
  // Must come before the decoding: the result is dereferenced without a further test, which relies
  // on the text having the one form that decodes to 32 bytes.
  if (!isKeyText(priv) || !isKeyText(pub)) fail(kServerKeyInvalid);
  auto rawPriv = common::base64Decode(priv);
  // server.pub is never trusted alone: it must belong to server.key.
  auto derived = memo != nullptr ? memo->derive(*rawPriv) : wgPublicKey(*rawPriv);
  // The raw key is wiped before the comparison, which may throw, so a mismatch does not leave it
  // in memory.
  common::wipe(*rawPriv);
  if (!derived || *derived != pub) fail(kServerKeyInvalid);
  return {priv, pub};
}

// Transports without header protection get an empty text and no file is read, so callers can ask
// for any record.
std::string VPNServers::loadPeerHeaderProtectionKey(const ServerRecord& rec) const {
  if (peerObfuscation(rec.input.transport) != PeerObfuscation::kAmneziaV3) return "";
  std::string key;
  try {
    key = std::string(common::trimSpace(trustedConfig(peerHeaderProtectionKeyPath(rec))));
  } catch (const std::exception&) {
    fail(kServerKeyInvalid);
  }
  if (!isKeyText(key)) fail(kServerKeyInvalid);
  return key;
}

// The text contains the server's private key and the clients' preshared keys, so it is wiped along
// with the separate copies.
VPNServers::PeerServerFiles::~PeerServerFiles() {
  for (auto& psk : psks) common::wipe(psk);
  common::wipe(text);
}

// With `read` given, a client list already in it is used instead of being loaded, and the keys
// found are handed back through it. With null, the text is the only result.
std::string VPNServers::renderPeerServerProvider(const ServerRecord& rec, PeerServerFiles* read) const {
  auto [privateKey, publicKey] = loadPeerServerKeys(rec);
  std::vector<ServerClientRecord> own;
  if (read == nullptr || !read->clients) own = serverClients(rec);
  // Binds to one of the two lists without copying it. `own` is filled only when the caller brought
  // no list.
  const std::vector<ServerClientRecord>& clients = read != nullptr && read->clients ? *read->clients : own;

  // The record's values become lines of a file that wg-quick runs as root.
  auto address = common::Prefix::parse(rec.input.server_address);
  // Only an IPv4 address with a prefix and a port from 1 to 65535 may pass. This runs before any
  // client key is read.
  if (!address || !address->addr().is4() || rec.input.listen_port < 1 || rec.input.listen_port > 65535) {
    fail(kStateInvalid);
  }
  const std::string headerKey = loadPeerHeaderProtectionKey(rec);

  // The keys of every client through one handle on the secrets directory,
  // checked as trustedConfig checks each file, without walking its path.
  // Thousands of small files: read on a few threads, then checked in the
  // clients' order, so the fault reported is the one a read in turn meets
  // first. One that does not read stays empty, which is no key.
  const TrustedConfigDir secrets(serverSecretPath(rec.input.transport, rec.input.name));
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  std::vector<std::string> keys(clients.size());
  common::eachOnFewThreads(clients.size(), [&](size_t i) {
    common::bestEffort(
        [&] { keys[i] = std::string(common::trimSpace(secrets.read(peerClientPSKFile(clients[i].name)))); });
  });
  std::vector<PeerSection> peers;
  peers.reserve(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    if (c.public_key.empty() || c.address.empty()) fail(kStateInvalid);
    // Also catches the files that could not be read, since their text stayed empty. For each
    // client the record is checked before the key, so a client with both faults reports the
    // invalid state.
    if (!isKeyText(keys[i])) fail(kServerKeyInvalid);
    peers.push_back({c.name, c.public_key, std::move(keys[i]), c.address});
  }
  std::string text = peerServerConfig(rec, privateKey, headerKey, peers);
  // The returned text still holds this key, so the caller has to wipe that one;
  // writePeerServerProvider does so on exit.
  common::wipe(privateKey);
  // Reached only after every check has passed, so a failed render leaves the caller's struct as it
  // was.
  if (read != nullptr) {
    read->publicKey = std::move(publicKey);
    // `clients` may refer to `own`, so it must not be used after this move.
    if (!read->clients) read->clients = std::move(own);
    read->psks.clear();
    // Keeps the clients' order: entry i is the preshared key of client i in the list.
    for (auto& peer : peers) read->psks.push_back(std::move(peer.presharedKey));
    read->read = true;
  }
  return text;
}

// Renders the whole text before the directory is looked at, so nothing is
// written unless every key and client checks out.
void VPNServers::writePeerServerProvider(const ServerRecord& rec, PeerServerFiles* read) const {
  std::string text = renderPeerServerProvider(rec, read);
  // Covers the exits by exception as well, such as a provider directory that is refused below.
  common::WipeOnExit wipeText{text};
  const std::string dir = peerServerDir(rec.input.transport);
  ensureProviderDir(dir);
  // Every pass renders it; an unchanged text leaves the file as it is.
  statefile::BytesIfChanged(common::joinPath({dir, rec.input.name + ".conf"}), text, 0600);
  // Done last, because the write above still needs the text. From here on the destructor of
  // PeerServerFiles takes care of wiping it.
  if (read != nullptr) read->text = std::move(text);
}

std::string allocateClientIPv4(const std::vector<ServerClientRecord>& clients, const ServerRecord& rec) {
  auto server = common::Prefix::parse(rec.input.server_address);
  // A prefix of 8 to 30 bits leaves 2 to 24 host bits, so the shift below stays well inside 32
  // bits and at least one candidate exists.
  if (!server || !server->addr().is4() || server->bits() < 8 || server->bits() > 30) {
    fail(kServerPoolExhausted);
  }
  std::set<uint32_t> taken = {server->addr().v4Uint()};
  for (const auto& c : clients) {
    auto p = common::Prefix::parse(c.address);
    // An address that does not parse, or is not IPv4, reserves nothing and does not stop the
    // search.
    if (p && p->addr().is4()) taken.insert(p->addr().v4Uint());
  }
  const uint32_t network = server->firstAddr().v4Uint();
  // The highest host number, one below broadcast: a /24 gives 256 - 2 = 254, a /30 gives 4 - 2 = 2
  // and so a single candidate.
  const uint32_t last = (uint32_t{1} << (32 - server->bits())) - 2;
  // Takes the first gap, so the address of a removed client is given out again. With the server at
  // host 1 and clients at 2 and 4, the result is host 3. Host 1 is not offered even when the
  // server sits elsewhere in the network.
  for (uint32_t k = 2; k <= last; ++k) {
    if (taken.count(network + k) == 0) return common::Addr::v4FromUint(network + k).toString() + "/32";
  }
  fail(kServerPoolExhausted);
}

// ---- the WireGuard family's kinds ----

namespace {

// This and the next three functions give the VPNServers members the plain function form that the
// ServerKind tables store.
void writePeerFiles(const VPNServers& servers, const ServerRecord& rec, VPNServers::PeerServerFiles* read) {
  servers.writePeerServerProvider(rec, read);
}

// The time goes unused, since these keys carry no validity period.
void createPeerSecrets(const VPNServers& servers, ServerRecord& rec, common::SysTime) {
  servers.createPeerServerSecrets(rec);
}

IssuedServerClient issuePeer(const VPNServers& servers, const std::string& client,
                             const std::vector<ServerClientRecord>& clients, const ServerRecord& rec) {
  return servers.issuePeerClient(client, clients, rec);
}

std::string peerClientSecret(const VPNServers& servers, std::string_view client, const ServerRecord& rec) {
  return servers.peerClientPSKPath(client, rec);
}

}  // namespace

// constinit makes the compiler build the table as a constant, so code running during start-up can
// use it whatever the order of initialisation. The directory is a pointer to a settings member, so
// changed settings take effect without touching the table.
constinit const ServerKind kWireGuardServer{
    .transport = kTransportWireGuard,
    .defaultPort = 51820,
    .fixedPort = false,
    .protocol = "udp",
    .family = ServerFamily::kPeer,
    .unitTemplate = [] { return std::string("wg-quick@"); },
    .peerTool = "wg",
    .obfuscation = PeerObfuscation::kNone,
    .configDir = &ManagerSettings::serverWGDir,
    .defaultConfigDir = paths::kWireGuardDir,
    .makesInterface = true,
    .onePerHost = false,
    .syncsLive = true,
    .createSecrets = createPeerSecrets,
    .writeFiles = writePeerFiles,
    .issueClient = issuePeer,
    .clientSecretPath = peerClientSecret,
    .listens = nullptr,
};

// The AmneziaWG v2 unit follows the installed template at each call.
constinit const ServerKind kAmneziaWGServer{
    .transport = kTransportAmneziaWG,
    .defaultPort = 51821,
    .fixedPort = false,
    .protocol = "udp",
    .family = ServerFamily::kPeer,
    .unitTemplate =
        [] {
          // The userspace unit wins when its template is installed; otherwise the name falls back
          // to awg-quick. Adding or removing the template therefore changes the answer while the
          // program runs.
          return std::string(pathExists(paths::kAWGV2UserspaceUnit) ? "brenix-awg-v2-userspace@"
                                                                    : "awg-quick@");
        },
    .peerTool = "awg",
    .obfuscation = PeerObfuscation::kAmneziaV2,
    .configDir = &ManagerSettings::serverAWGDir,
    .defaultConfigDir = paths::kAmneziaWGDir,
    .makesInterface = true,
    .onePerHost = false,
    .syncsLive = false,
    .createSecrets = createPeerSecrets,
    .writeFiles = writePeerFiles,
    .issueClient = issuePeer,
    .clientSecretPath = peerClientSecret,
    .listens = nullptr,
};

constinit const ServerKind kAmneziaWGV3Server{
    .transport = kTransportAmneziaWGV3,
    .defaultPort = 51822,
    .fixedPort = false,
    .protocol = "udp",
    .family = ServerFamily::kPeer,
    .unitTemplate = [] { return std::string("brenix-awg-v3@"); },
    .peerTool = "awg",
    .obfuscation = PeerObfuscation::kAmneziaV3,
    .configDir = &ManagerSettings::serverAWGV3Dir,
    .defaultConfigDir = paths::kAmneziaWGV3Dir,
    .makesInterface = true,
    .onePerHost = false,
    .syncsLive = false,
    .createSecrets = createPeerSecrets,
    .writeFiles = writePeerFiles,
    .issueClient = issuePeer,
    .clientSecretPath = peerClientSecret,
    .listens = nullptr,
};

}  // namespace vpn
