#include "vpn/server/server_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/strings.h"
#include "vpn/fixture_test.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using testing::exists;
using ::testing::HasSubstr;
using testing::modeOf;
using ::testing::StartsWith;

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  for (auto l : common::splitString(text, "\n")) out.emplace_back(l);
  return out;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(PeerKeys, X25519MatchesTheRfcVector) {
  auto priv = common::hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto want = common::hexDecode("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_TRUE(priv && want);
  EXPECT_EQ(wgPublicKey(*priv), common::base64Encode(*want));
  EXPECT_EQ(wgPublicKey("short"), std::nullopt);
}

// A memo answers each key as a derivation of its own would, however many
// threads ask at once and however often: keys that differ only in the bits
// X25519 clamps are kept apart, a key that is no key stays one.
TEST(PeerKeys, AMemoAnswersEveryKeyAsItsOwnDerivation) {
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(*common::base64Decode(generateWGKeypair().first));
  std::string unclamped = keys.front();
  unclamped[0] = static_cast<char>(unclamped[0] | 0x07);
  keys.push_back(unclamped);
  keys.push_back("short");
  keys.push_back(std::string(32, '\0'));
  PublicKeyMemo memo;
  constexpr int kThreads = 8;
  std::vector<std::vector<std::optional<std::string>>> answers(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          for (const auto& k : keys) answers[t].push_back(memo.derive(k));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), 3 * keys.size());
    for (size_t i = 0; i < answers[t].size(); ++i) {
      EXPECT_EQ(answers[t][i], wgPublicKey(keys[i % keys.size()]))
          << "thread " << t << ", key " << i % keys.size();
    }
  }
  EXPECT_EQ(memo.derive(keys.front()), memo.derive(unclamped));  // clamping makes them one public key
  EXPECT_EQ(memo.derive("short"), std::nullopt);
}

TEST(PeerKeys, NewPairsAreClampedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto [priv, pub] = generateWGKeypair();
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(priv.back(), '=');
    auto raw = common::base64Decode(priv);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 32u);
    auto first = static_cast<unsigned char>((*raw)[0]);
    auto last = static_cast<unsigned char>((*raw)[31]);
    EXPECT_EQ(first % 8, 0);
    EXPECT_GE(last, 0x40);
    EXPECT_LE(last, 0x7F);
    EXPECT_EQ(wgPublicKey(*raw), pub);
    EXPECT_TRUE(seen.insert(priv).second);
    auto psk = generatePSK();
    ASSERT_EQ(common::base64Decode(psk).value_or("").size(), 32u);
    EXPECT_TRUE(seen.insert(psk).second);
  }
}

TEST(PeerKeys, KeyTextIsExactlyOneStandardBase64Key) {
  const std::string key = generatePSK();
  EXPECT_TRUE(isKeyText(key));
  const std::string raw(32, '\xfb');
  struct Case {
    std::string what, text;
  } refused[] = {
      {"31 bytes", common::base64Encode(std::string(31, 'k'))},
      {"33 bytes", common::base64Encode(std::string(33, 'k'))},
      {"URL alphabet", common::base64URLEncode(raw)},
      {"without its pad", common::base64RawEncode(raw)},
      // The decoder skips line breaks; a key split by one must not pass.
      {"a line break inside", key.substr(0, 20) + "\n" + key.substr(20)},
      {"a carriage return inside", key.substr(0, 20) + "\r" + key.substr(20)},
      {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(isKeyText(c.text)) << c.what;
}

// The check in place says what the decoder says of every text of a key's
// length, the pad, line breaks and foreign characters anywhere included.
TEST(PeerKeys, KeyTextAgreesWithTheDecoder) {
  const std::string key = generatePSK();
  std::string odd = "=\n\r-_ *.A";
  odd.push_back('\0');
  std::vector<std::string> texts = {common::base64Encode(std::string(31, 'k')) + "=",
                                    key.substr(0, 42) + "==", std::string(44, '=')};
  for (size_t at = 0; at < key.size(); ++at) {
    for (char c : odd) {
      std::string t = key;
      t[at] = c;
      texts.push_back(t);
    }
  }
  for (const auto& t : texts) {
    const auto raw = common::base64Decode(t);
    EXPECT_EQ(isKeyText(t), raw && raw->size() == 32) << t;
  }
}

TEST(PeerConfig, AmneziaBlocks) {
  auto v2 = linesOf(awgV2Block());
  ASSERT_EQ(v2.size(), 13u);  // twelve lines, each ending in a newline
  EXPECT_EQ(v2.back(), "");
  EXPECT_EQ(v2[0], "Jc = 4");
  EXPECT_EQ(v2[10], "H4 = 2145560816-2146160187");
  ASSERT_THAT(v2[11], StartsWith("I1 = <b 0x"));
  std::string hex2 = v2[11].substr(10, v2[11].size() - 11);
  EXPECT_EQ(v2[11].back(), '>');
  EXPECT_EQ(hex2.size(), 304u);
  EXPECT_TRUE(isLowerHex(hex2));
  // A DNS response: QR bit set, one question.
  EXPECT_EQ(hex2.substr(4, 8), "81800001");

  auto v3 = linesOf(awgV3Block("HPKEY="));
  ASSERT_EQ(v3.size(), 21u);
  EXPECT_EQ(v3[3], "S1 = 12");
  EXPECT_EQ(v3[10], "H4 = 4");
  ASSERT_THAT(v3[11], StartsWith("I1 = <r 2><b 0x"));
  std::string hex3 = v3[11].substr(15, v3[11].size() - 16);
  EXPECT_EQ(hex3.size(), 84u);
  EXPECT_TRUE(isLowerHex(hex3));
  EXPECT_EQ(hex3.substr(0, 8), "81800001");
  EXPECT_EQ(v3[12], "RekeyAfterTime = 100-120");
  EXPECT_EQ(v3[18], "DisableCookies = on");
  EXPECT_EQ(v3[19], "HeaderProtectionKey = HPKEY=");
}

TEST(PeerConfig, InterfaceLinesThenOnePeerSectionPerClient) {
  ServerRecord rec;
  rec.input.name = "office";
  rec.input.transport = "wireguard";
  rec.input.server_address = "10.8.0.1/24";
  rec.input.listen_port = 51820;
  rec.input.dns = {"1.1.1.1"};
  rec.input.published_endpoint = "vpn.example.com:51820";
  EXPECT_EQ(peerServerConfig(rec, "PRIV=", "", {}),
            "[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51820\nPrivateKey = PRIV=\nTable = off\n");
  std::string two = peerServerConfig(
      rec, "PRIV=", "",
      {{"phone", "PUB1=", "PSK1=", "10.8.0.2/32"}, {"laptop", "PUB2=", "PSK2=", "10.8.0.3/32"}});
  EXPECT_THAT(two,
              ::testing::EndsWith(
                  "Table = off\n"
                  "\n[Peer]\n# phone\nPublicKey = PUB1=\nPresharedKey = PSK1=\nAllowedIPs = 10.8.0.2/32\n"
                  "\n[Peer]\n# laptop\nPublicKey = PUB2=\nPresharedKey = PSK2=\nAllowedIPs = 10.8.0.3/32\n"));
  rec.input.transport = "amneziawg";
  EXPECT_THAT(peerServerConfig(rec, "PRIV=", "", {}), ::testing::EndsWith("Table = off\n" + awgV2Block()));
  rec.input.transport = "amneziawgv3";
  EXPECT_THAT(peerServerConfig(rec, "PRIV=", "HP=", {}),
              ::testing::EndsWith("Table = off\n" + awgV3Block("HP=")));
}

class PeerServer : public testing::ManagerTest {
 protected:
  std::string confPath(const ServerRecord& rec) const { return servers().serverProviderPath(rec); }
  std::string keyPath(const ServerRecord& rec) const { return servers().peerServerKeyPath(rec); }
};

TEST_F(PeerServer, SecretsAreWrittenPrivateWithOneNewline) {
  auto rec = storeServer(wgInput("office"));
  const std::string key = testsupport::readFile(servers().peerServerKeyPath(rec));
  const std::string pub = testsupport::readFile(servers().peerServerPublicKeyPath(rec));
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(modeOf(servers().peerServerKeyPath(rec)), 0600u);
  EXPECT_EQ(modeOf(servers().peerServerPublicKeyPath(rec)), 0600u);
  EXPECT_EQ(servers().loadPeerServerKeys(rec), std::make_pair(key.substr(0, 44), pub.substr(0, 44)));
  EXPECT_FALSE(exists(servers().peerHeaderProtectionKeyPath(rec)));

  ServerInput v3 = wgInput("three", 51822, "10.78.0.0/24");
  v3.transport = "amneziawgv3";
  auto rec3 = storeServer(v3);
  EXPECT_EQ(modeOf(servers().peerHeaderProtectionKeyPath(rec3)), 0600u);
  EXPECT_EQ(servers().loadPeerHeaderProtectionKey(rec3).size(), 44u);
  EXPECT_EQ(servers().loadPeerHeaderProtectionKey(rec), "");

  ServerRecord missing = recordOf(wgInput("nodir"));
  EXPECT_EQ(errorOf([&] { servers().createPeerServerSecrets(missing); }), "VPN_STATE_WRITE_FAILED");
}

TEST_F(PeerServer, WritesTheConfigurationFromKeysAndClients) {
  auto rec = storeServer(wgInput("office"));
  servers().writePeerServerProvider(rec);
  const std::string priv = servers().loadPeerServerKeys(rec).first;
  EXPECT_EQ(
      testsupport::readFile(confPath(rec)),
      "[Interface]\nAddress = 10.77.0.1/24\nListenPort = 51820\nPrivateKey = " + priv + "\nTable = off\n");
  EXPECT_EQ(modeOf(confPath(rec)), 0600u);

  auto a = addPeerClient(rec, "phone", "10.77.0.2/32");
  auto b = addPeerClient(rec, "laptop", "10.77.0.3/32");
  // A pre-shared key with trailing blanks and newlines comes out bare.
  const std::string psk = generatePSK();
  statefile::Bytes(servers().peerClientPSKPath("laptop", rec), psk + "  \n\n\n", 0600);
  servers().writePeerServerProvider(rec);
  auto lines = linesOf(testsupport::readFile(confPath(rec)));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "[Peer]");
  EXPECT_EQ(lines[7], "# phone");
  EXPECT_EQ(lines[8], "PublicKey = " + a.public_key);
  EXPECT_THAT(lines[9], StartsWith("PresharedKey = "));
  EXPECT_EQ(lines[10], "AllowedIPs = 10.77.0.2/32");
  EXPECT_EQ(lines[12], "[Peer]");
  EXPECT_EQ(lines[13], "# laptop");
  EXPECT_EQ(lines[14], "PublicKey = " + b.public_key);
  EXPECT_EQ(lines[15], "PresharedKey = " + psk);
  EXPECT_EQ(lines[16], "AllowedIPs = 10.77.0.3/32");
  EXPECT_EQ(lines[17], "");
}

TEST_F(PeerServer, KeyFileRefusals) {
  auto rec = storeServer(wgInput("office"));
  servers().writePeerServerProvider(rec);
  const std::string before = testsupport::readFile(confPath(rec));
  const std::string key = keyPath(rec);
  const std::string keyText = testsupport::readFile(key);
  const std::string pubText = testsupport::readFile(servers().peerServerPublicKeyPath(rec));

  struct Case {
    std::string what;
    std::function<void()> plant;
    bool needsRoot = false;
  } cases[] = {
      {"server.pub of another key",
       [&] {
         statefile::Bytes(servers().peerServerPublicKeyPath(rec), generateWGKeypair().second + "\n", 0600);
       }},
      {"server.key a symbolic link",
       [&] {
         auto other = tmp.write("elsewhere.key", keyText, 0600);
         ASSERT_EQ(::unlink(key.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), key.c_str()), 0);
       }},
      {"server.key writable by its group", [&] { ASSERT_EQ(::chmod(key.c_str(), 0660), 0); }},
      {"server.key with a second hard link",
       [&] { ASSERT_EQ(::link(key.c_str(), (root + "/second-link").c_str()), 0); }},
      {"server.key of another user", [&] { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); }, true},
      {"server.key missing", [&] { ASSERT_EQ(::unlink(key.c_str()), 0); }},
      {"server.key of 31 bytes",
       [&] { statefile::Bytes(key, common::base64Encode(std::string(31, 'k')) + "\n", 0600); }},
      {"server.key not base64", [&] { statefile::Bytes(key, "not a key\n", 0600); }},
      {"server.key split by a line break",
       [&] {
         const std::string k(common::trimSpace(keyText));
         statefile::Bytes(key, k.substr(0, 20) + "\n" + k.substr(20) + "\n", 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    c.plant();
    EXPECT_EQ(errorOf([&] { servers().loadPeerServerKeys(rec); }), "VPN_SERVER_KEY_INVALID");
    EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
    EXPECT_EQ(testsupport::readFile(confPath(rec)), before);
    ::unlink(key.c_str());
    ::unlink((root + "/second-link").c_str());
    statefile::Bytes(key, keyText, 0600);
    statefile::Bytes(servers().peerServerPublicKeyPath(rec), pubText, 0600);
  }
  EXPECT_NO_THROW(servers().writePeerServerProvider(rec));
}

TEST_F(PeerServer, ClientAndRecordRefusals) {
  auto rec = storeServer(wgInput("office"));
  addPeerClient(rec, "phone", "10.77.0.2/32");
  const std::string psk = servers().peerClientPSKPath("phone", rec);
  const std::string pskText = testsupport::readFile(psk);

  ASSERT_EQ(::chmod(psk.c_str(), 0666), 0);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
  statefile::Bytes(psk, "short\n", 0600);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
  statefile::Bytes(psk, "AAAA\nPostUp = reboot\n", 0600);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
  const std::string pskKey(common::trimSpace(pskText));
  statefile::Bytes(psk, pskKey.substr(0, 20) + "\n" + pskKey.substr(20) + "\n", 0600);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
  ASSERT_EQ(::unlink(psk.c_str()), 0);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");
  statefile::Bytes(psk, pskText, 0600);
  EXPECT_FALSE(exists(confPath(rec)));

  // A stored record whose values would add lines to the file.
  ServerRecord forged = rec;
  forged.input.server_address = "10.77.0.1/24\nPostUp = reboot";
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(forged); }), "VPN_STATE_INVALID");
  forged = rec;
  forged.input.listen_port = 0;
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(forged); }), "VPN_STATE_INVALID");
  EXPECT_FALSE(exists(confPath(rec)));
  EXPECT_NO_THROW(servers().writePeerServerProvider(rec));
}

TEST_F(PeerServer, AmneziaVariants) {
  ServerInput v2 = wgInput("two", 0, "10.78.0.0/24");
  v2.transport = "amneziawg";
  auto rec2 = storeServer(v2);
  // v2 never reads a header-protection key, even a bad one.
  testsupport::writeFile(servers().peerHeaderProtectionKeyPath(rec2), "bad", 0666);
  servers().writePeerServerProvider(rec2);
  EXPECT_THAT(testsupport::readFile(root + "/amneziawg/two.conf"),
              ::testing::EndsWith("Table = off\n" + awgV2Block()));

  ServerInput v3 = wgInput("three", 0, "10.79.0.0/24");
  v3.transport = "amneziawgv3";
  auto rec3 = storeServer(v3);
  const std::string hp = servers().loadPeerHeaderProtectionKey(rec3);
  servers().writePeerServerProvider(rec3);
  EXPECT_THAT(testsupport::readFile(root + "/amneziawg-v3/three.conf"),
              ::testing::EndsWith("Table = off\n" + awgV3Block(hp)));
  ASSERT_EQ(::unlink(servers().peerHeaderProtectionKeyPath(rec3).c_str()), 0);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec3); }), "VPN_SERVER_KEY_INVALID");
}

TEST_F(PeerServer, UntrustedConfigurationDirectoryIsCheckedLast) {
  auto rec = storeServer(wgInput("office"));
  const std::string dir = root + "/wireguard";
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  EXPECT_FALSE(exists(confPath(rec)));
  // Keys are validated before the directory is looked at.
  statefile::Bytes(servers().peerServerPublicKeyPath(rec), generateWGKeypair().second + "\n", 0600);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec); }), "VPN_SERVER_KEY_INVALID");

  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  auto rec2 = storeServer(wgInput("second", 51830, "10.80.0.0/24"));
  testing::makeDir(root + "/real-wg");
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  ASSERT_EQ(::symlink((root + "/real-wg").c_str(), dir.c_str()), 0);
  EXPECT_EQ(errorOf([&] { servers().writePeerServerProvider(rec2); }), "VPN_PROVIDER_DIR_UNTRUSTED");
  EXPECT_FALSE(exists(root + "/real-wg/second.conf"));
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  EXPECT_THAT(errorOf([&] { servers().writePeerServerProvider(rec2); }),
              HasSubstr("No such file or directory"));
}

TEST_F(PeerServer, WriteServerProviderDispatch) {
  auto rec = storeServer(wgInput("office"));
  servers().writeServerProvider(rec);
  EXPECT_TRUE(exists(confPath(rec)));
  ServerRecord ovpn = recordOf(wgInput("ovpn"));
  ovpn.input.transport = "openvpn";
  // The OpenVPN writer runs, and finds no key set.
  EXPECT_EQ(errorOf([&] { servers().writeServerProvider(ovpn); }), "VPN_SERVER_PKI_INVALID");
}

}  // namespace
}  // namespace vpn
