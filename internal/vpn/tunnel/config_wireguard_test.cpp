/*
 * Pins down which WireGuard-family texts parseWG accepts, what it renders from them, and how the
 * smaller validators and the secret restoring behave. Small builders assemble a valid [Interface]
 * and [Peer] text with optional extra lines, so a case usually differs from a good configuration
 * by one detail. The accept-or-refuse tests go through accepted, which turns the thrown error into
 * a bool and checks its text on the way. The rendering and restoring tests call the parser
 * directly and compare whole texts, the masked form against the full one.
 */
#include "vpn/tunnel/config_wireguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"

namespace vpn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The four keys have the shape the parser demands: 44 base64 characters with one pad, which is 32
// bytes. They differ from each other so that a test searching for one of them cannot match another
// by chance.
const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kPub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kPSK = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string kHPK = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";

// The extra text lands after Address and still inside [Interface], so an Address or PrivateKey
// passed here becomes a duplicate of the one above it. Callers end it with a line break.
std::string interfaceLines(const std::string& extra = "") {
  return "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\n" + extra;
}
// The extra text comes last, after Endpoint, so it belongs to [Peer] and is also the end of the
// whole configuration.
std::string peerLines(const std::string& extra = "") {
  return "[Peer]\nPublicKey = " + kPub + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.com:51820\n" +
         extra;
}
std::string config(const std::string& ifaceExtra = "", const std::string& peerExtra = "") {
  return interfaceLines(ifaceExtra) + "\n" + peerLines(peerExtra);
}
// Built from kHPK, which must stay defined above it: within one source file, globals are
// initialised in the order they appear. HeaderProtectionKey has to stay the first line, since one
// case drops it by cutting at the first line break. The text ends with a break so that further
// settings can be appended directly.
const std::string kV3Settings =
    "HeaderProtectionKey = " + kHPK +
    "\nRekeyAfterTime = 120\nRekeyTimeout = 5\nRejectAfterTime = 180\nKeepaliveTimeout = 10\n"
    "MaxHandshakeAttempts = 20\nRandomTrailers = on\nDisableCookies = off\n";

// A refusal counts only as a common::Error, and its text must be VPN_CONFIG_INVALID or the test
// fails even where a refusal was expected. An exception of another type is not caught here, so it
// fails the running test instead of passing as a refusal.
bool accepted(const std::string& text, int variant) {
  try {
    parseWG(text, variant);
    return true;
  } catch (const common::Error& e) {
    EXPECT_EQ(e.text(), "VPN_CONFIG_INVALID");
    return false;
  }
}

struct Case {
  const char* what;
  std::string text;
  int variant;
  bool ok;
};

// Each row is parsed on its own under its variant. The key rows cannot be told apart by text
// length: 31, 32 and 33 bytes all encode to 44 base64 characters, so the decoded size has to be
// checked. The MTU rows show that its value is not required to be a number, while DNS items and
// PersistentKeepalive are checked. A keepalive range such as 25-30 passes under v3 and is refused
// under plain WireGuard and v2.
TEST(ParseWG, GrammarAndValueRules) {
  const Case cases[] = {
      {"minimal", config(), kVariantWireGuard, true},
      {"CRLF line ends",
       "[Interface]\r\nPrivateKey = " + kPriv + "\r\nAddress = 10.0.0.2/32\r\n[Peer]\r\nPublicKey = " + kPub +
           "\r\nAllowedIPs = 0.0.0.0/0\r\nEndpoint = 1.2.3.4:1\r\n",
       kVariantWireGuard, true},
      {"lone CR line ends",
       "[Interface]\rPrivateKey = " + kPriv + "\rAddress = 10.0.0.2/32\r[Peer]\rPublicKey = " + kPub +
           "\rAllowedIPs = 0.0.0.0/0\rEndpoint = 1.2.3.4:1",
       kVariantWireGuard, true},
      {"comments and blank lines", "# top\n; more\n\n" + config("# inside\n"), kVariantWireGuard, true},
      {"blanks inside the header brackets",
       "[ Interface ]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\n" + peerLines(), kVariantWireGuard,
       true},
      {"two peers", config() + peerLines(), kVariantWireGuard, false},
      {"peer first", peerLines() + interfaceLines(), kVariantWireGuard, false},
      {"second interface", config() + "[Interface]\n", kVariantWireGuard, false},
      {"header in lower case", "[interface]\nPrivateKey = " + kPriv + "\n" + peerLines(), kVariantWireGuard,
       false},
      {"third section name", config() + "[Other]\n", kVariantWireGuard, false},
      {"setting before a header", "MTU = 1420\n" + config(), kVariantWireGuard, false},
      {"line without =", config("MTU 1420\n"), kVariantWireGuard, false},
      {"empty DNS value", config("DNS =\n"), kVariantWireGuard, false},
      {"key in lower case", config("privatekey = " + kPriv + "\n"), kVariantWireGuard, false},
      {"key twice", config("Address = 10.0.0.3/32\n"), kVariantWireGuard, false},
      {"Jc in plain WireGuard", config("Jc = 4\n"), kVariantWireGuard, false},
      {"Jc in AmneziaWG v2", config("Jc = 4\nJmin = 40\nI1 = <b 0x01>\n"), kVariantAmneziaV2, true},
      {"HeaderProtectionKey in v2", config("HeaderProtectionKey = " + kHPK + "\n"), kVariantAmneziaV2, false},
      {"complete v3", config(kV3Settings), kVariantAmneziaV3, true},
      {"v3 without RandomTrailers",
       config("HeaderProtectionKey = " + kHPK +
              "\nRekeyAfterTime = 120\nRekeyTimeout = 5\nRejectAfterTime = 180\n"
              "KeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\nDisableCookies = off\n"),
       kVariantAmneziaV3, false},
      {"v3 RandomTrailers yes", config(std::string(kV3Settings).replace(kV3Settings.find("on"), 2, "yes")),
       kVariantAmneziaV3, false},
      {"v3 RekeyTimeout 0", config(std::string(kV3Settings).replace(kV3Settings.find("= 5"), 3, "= 0")),
       kVariantAmneziaV3, false},
      {"v3 RekeyTimeout range",
       config(std::string(kV3Settings).replace(kV3Settings.find("= 5"), 3, "= 5-10")), kVariantAmneziaV3,
       true},
      {"v3 without HeaderProtectionKey", config(kV3Settings.substr(kV3Settings.find('\n') + 1)),
       kVariantAmneziaV3, false},
      {"keepalive 0", config("", "PersistentKeepalive = 0\n"), kVariantWireGuard, true},
      {"keepalive range plain", config("", "PersistentKeepalive = 25-30\n"), kVariantWireGuard, false},
      {"keepalive range v2", config("", "PersistentKeepalive = 25-30\n"), kVariantAmneziaV2, false},
      {"keepalive range v3", config(kV3Settings, "PersistentKeepalive = 25-30\n"), kVariantAmneziaV3, true},
      {"keepalive 65536", config("", "PersistentKeepalive = 65536\n"), kVariantWireGuard, false},
      {"MTU abc", config("MTU = abc\n"), kVariantWireGuard, true},
      {"MTU with a note", config("MTU = 1420 # note\n"), kVariantWireGuard, true},
      {"private key of 31 bytes",
       "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\nAddress = "
       "10.0.0.2/32\n" +
           peerLines(),
       kVariantWireGuard, false},
      {"private key of 33 bytes",
       "[Interface]\nPrivateKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nAddress = "
       "10.0.0.2/32\n" +
           peerLines(),
       kVariantWireGuard, false},
      {"key in the URL alphabet",
       "[Interface]\nPrivateKey = " + std::string("-_-_") + kPriv.substr(4) + "\nAddress = 10.0.0.2/32\n" +
           peerLines(),
       kVariantWireGuard, false},
      {"key without its pad",
       "[Interface]\nPrivateKey = " + kPriv.substr(0, 43) + "\nAddress = 10.0.0.2/32\n" + peerLines(),
       kVariantWireGuard, false},
      {"bad pre-shared key", config("", "PresharedKey = abc\n"), kVariantWireGuard, false},
      {"address without a length",
       "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2\n" + peerLines(), kVariantWireGuard,
       false},
      {"address list with a trailing comma",
       "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32,\n" + peerLines(), kVariantWireGuard,
       false},
      {"missing endpoint", interfaceLines() + "[Peer]\nPublicKey = " + kPub + "\nAllowedIPs = 0.0.0.0/0\n",
       kVariantWireGuard, false},
      {"hostile DNS item", config("DNS = 1.1.1.1, *\n"), kVariantWireGuard, false},
      {"DNS search domain", config("DNS = 1.1.1.1, corp.example\n"), kVariantWireGuard, true},
      {"tab inside a value", config("MTU = 14\t20\n"), kVariantWireGuard, false},
      {"escape character in a value", config("I1 = <b 0x01>\x1b[2J\n"), kVariantAmneziaV2, false},
      {"NUL byte", config() + std::string(1, '\0'), kVariantWireGuard, false},
      {"not UTF-8", config("I1 = \xff\xfe\n"), kVariantAmneziaV2, false},
      {"empty text", "", kVariantWireGuard, false},
  };
  // The row's description is printed on a mismatch, as the loop gives no other hint which text
  // failed. EXPECT rather than ASSERT lets the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(accepted(c.text, c.variant), c.ok) << c.what;
  }
}

// wg-quick runs PreUp/PostUp/PreDown/PostDown as shell commands and matches
// key names without regard to case; none of them passes in any spelling.
TEST(ParseWG, RefusesHookKeysInEverySpelling) {
  // Eleven spellings, three variants and two sections give 66 texts, all of which must be refused.
  for (std::string key : {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig", "postup", "POSTUP",
                          "pOsTdOwN", "preup", "saveconfig", "Postup"}) {
    for (int variant : {kVariantWireGuard, kVariantAmneziaV2, kVariantAmneziaV3}) {
      // v3 demands its own settings. Without them the text would be refused for the missing keys,
      // and the test would pass without saying anything about the hook key.
      std::string extra = variant == kVariantAmneziaV3 ? kV3Settings : "";
      EXPECT_FALSE(accepted(config(extra + key + " = touch /tmp/x\n"), variant))
          << key << " variant " << variant;
      // The same hook key placed in [Peer], since a check made for [Interface] alone would let it
      // through here.
      EXPECT_FALSE(accepted(config(extra, key + " = touch /tmp/x\n"), variant))
          << key << " in [Peer], variant " << variant;
    }
  }
}

TEST(ParseWG, HookTextCannotHideInsideAnotherLine) {
  // An embedded line break would start a new line for wg-quick: refused
  // (CR becomes a line of its own, which is no key = value line).
  EXPECT_FALSE(accepted(config("MTU = 1420\rPostUp = id\n"), kVariantWireGuard));
  // Vertical tab, form feed and, below, the two UTF-8 bytes of U+0085 are characters that some
  // readers treat as line breaks. The parser must refuse them inside a value even though it does
  // not split lines on them itself.
  EXPECT_FALSE(accepted(config("MTU = 1420\x0bPostUp = id\n"), kVariantWireGuard));
  EXPECT_FALSE(accepted(config("MTU = 1420\x0cPostUp = id\n"), kVariantWireGuard));
  EXPECT_FALSE(accepted(config("MTU = 1420\xc2\x85PostUp = id\n"), kVariantWireGuard));
}

TEST(ParseWG, RendersCanonicalAndMaskedText) {
  // The input is untidy on purpose: CRLF ends, a comment, settings out of order, blanks around the
  // private key and a Table value that differs from the rendered one. The expected text has a
  // fixed key order, plain line breaks and Table = off in place of auto.
  const std::string input =
      "# provider file\r\n[Interface]\r\nAddress = 10.0.0.2/32,fd00::2/128\r\nTable = auto\r\n"
      "DNS = 1.1.1.1, 8.8.8.8\r\n  PrivateKey =   " +
      kPriv +
      "  \r\nMTU = 1420\r\n\r\n[Peer]\r\n"
      "Endpoint = [2001:db8::1]:51820\r\nPresharedKey = " +
      kPSK + "\r\nPublicKey = " + kPub + "\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\nPersistentKeepalive = 25\r\n";
  auto parsed = parseWG(input, kVariantWireGuard);
  // body and tail hold what the full and the masked text share. The two expected strings below
  // therefore differ in just the private key and the pre-shared key.
  const std::string body =
      "Address = 10.0.0.2/32,fd00::2/128\nDNS = 1.1.1.1, 8.8.8.8\nMTU = 1420\nTable = off\n\n"
      "[Peer]\nPublicKey = " +
      kPub + "\nPresharedKey = ";
  const std::string tail =
      "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = [2001:db8::1]:51820\nPersistentKeepalive = 25\n";
  EXPECT_EQ(parsed.config, "[Interface]\nPrivateKey = " + kPriv + "\n" + body + kPSK + tail);
  EXPECT_EQ(parsed.maskedConfig, "[Interface]\nPrivateKey = ********\n" + body + "********" + tail);
  // The lists are split into trimmed items, while the rendered lines keep the value as written:
  // Address has no blank after its comma and DNS has one.
  EXPECT_EQ(parsed.addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(parsed.allowedIps, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(parsed.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(parsed.endpoint, "[2001:db8::1]:51820");
  EXPECT_FALSE(parsed.needsAuth);
  // The canonical text is a fixed point of the parser.
  EXPECT_EQ(parseWG(parsed.config, kVariantWireGuard).config, parsed.config);
}

TEST(ParseWG, TableLineAndDNSList) {
  // An empty item between commas is tolerated in DNS: it stays in the rendered line and is left
  // out of the list. Address is stricter and refuses a trailing comma.
  auto parsed = parseWG(config("DNS = 1.1.1.1,,8.8.8.8\n"), kVariantWireGuard);
  EXPECT_THAT(parsed.config, HasSubstr("DNS = 1.1.1.1,,8.8.8.8\nTable = off\n"));
  EXPECT_EQ(parsed.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  auto bare = parseWG(config(), kVariantWireGuard);
  EXPECT_THAT(bare.config, HasSubstr("Address = 10.0.0.2/32\nTable = off\n"));
  // ASSERT stops the test here, because reading through an empty optional on the next line would
  // be undefined. No DNS line yields a list that is present but empty.
  ASSERT_TRUE(bare.dns.has_value());
  EXPECT_TRUE(bare.dns->empty());
}

TEST(ParseWG, MaskedTextNeverShowsASecret) {
  for (int variant : {kVariantWireGuard, kVariantAmneziaV2, kVariantAmneziaV3}) {
    std::string extra = variant == kVariantAmneziaV3 ? kV3Settings : "";
    auto parsed = parseWG(config(extra, "PresharedKey = " + kPSK + "\n"), variant);
    // The three secrets are searched for under each variant. The header protection key occurs only
    // in the v3 text, so the check after the loop makes sure that its line is rendered there,
    // masked.
    for (const auto& secret : {kPriv, kPSK, kHPK}) {
      EXPECT_THAT(parsed.maskedConfig, Not(HasSubstr(secret))) << variant;
    }
    EXPECT_THAT(parsed.maskedConfig, HasSubstr("PublicKey = " + kPub));
    EXPECT_THAT(parsed.maskedConfig, HasSubstr("PresharedKey = ********"));
    // Masking applies to maskedConfig alone; config has to keep the real key, as it is the text
    // restoreWGMaskedSecrets later takes secrets from.
    EXPECT_THAT(parsed.config, HasSubstr(kPSK));
  }
  auto v3 = parseWG(config(kV3Settings), kVariantAmneziaV3);
  EXPECT_THAT(v3.maskedConfig, HasSubstr("HeaderProtectionKey = ********\n"));
}

TEST(ValidUint16Range, Table) {
  // A range may be a single point, as 7-7 shows, but may not run backwards as 20-10 does. A sign
  // or a leading blank is refused, so the text must be digits with at most one dash between two
  // numbers.
  const std::pair<const char*, bool> withoutZero[] = {
      {"25", true},  {"10-20", true},  {"7-7", true},    {"20-10", false}, {"-5", false},
      {"5-", false}, {"1-2-3", false}, {"70000", false}, {"0", false},     {"65535", true},
      {"+5", false}, {" 5", false},    {"", false}};
  for (auto [text, ok] : withoutZero) EXPECT_EQ(validUint16Range(text, false), ok) << text;
  EXPECT_TRUE(validUint16Range("0", true));
  EXPECT_TRUE(validUint16Range("0-5", true));
}

TEST(ValidEndpoint, Table) {
  // An IPv6 host without brackets is refused because its last colon could belong to the address or
  // start the port. A host starting with a dash is refused too, as a command line tool could read
  // it as an option.
  const std::pair<const char*, bool> cases[] = {{"vpn.example.com:51820", true},
                                                {"203.0.113.5:1", true},
                                                {"[2001:db8::1]:51820", true},
                                                {"2001:db8::1:51820", false},
                                                {"host:0", false},
                                                {"host:65536", false},
                                                {"host:", false},
                                                {"host", false},
                                                {":51820", false},
                                                {"[]:51820", false},
                                                {"ho st:51820", false},
                                                {"-oProxy:51820", false},
                                                {"host;id:51820", false},
                                                {"[host]x:1", false}};
  for (auto [text, ok] : cases) {
    // validEndpoint returns nothing, so acceptance shows only as the absence of an error: got
    // stays true unless the catch below clears it.
    bool got = true;
    try {
      validEndpoint(text);
    } catch (const common::Error& e) {
      EXPECT_EQ(e.text(), "VPN_CONFIG_INVALID");
      got = false;
    }
    EXPECT_EQ(got, ok) << text;
  }
}

TEST(Cidrs, TrimsItemsAndRefusesBadOnes) {
  EXPECT_EQ(cidrs(" 10.0.0.2/24 , fd00::/64"), (std::vector<std::string>{"10.0.0.2/24", "fd00::/64"}));
  for (const char* bad : {"10.0.0.2", "10.0.0.0/8,", "10.0.0.0/33", "fe80::1%eth0/64", ""}) {
    EXPECT_THROW(cidrs(bad), common::Error) << bad;
  }
}

TEST(RestoreWGMaskedSecrets, PutsStoredSecretsBack) {
  auto stored = parseWG(config(kV3Settings, "PresharedKey = " + kPSK + "\n"), kVariantAmneziaV3);
  // Masked text together with its own stored text must give back the stored text exactly, so
  // restoring touches nothing but the three masked values.
  auto restored = restoreWGMaskedSecrets(stored.maskedConfig, stored.config);
  EXPECT_EQ(restored, stored.config);
  // What comes back is parsed again before use, and reads as before.
  EXPECT_EQ(parseWG(restored, kVariantAmneziaV3).config, stored.config);

  const std::string newKey = "BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=";
  std::string edited = stored.maskedConfig;
  // 21 is the length of the searched text: ten characters of key name, three for the equals sign
  // with its blanks, and eight asterisks.
  edited.replace(edited.find("PrivateKey = ********"), 21, "PrivateKey = " + newKey);
  auto changed = restoreWGMaskedSecrets(edited, stored.config);
  // A value the user typed in wins over the stored one; just the line that still shows the mask is
  // filled from storage.
  EXPECT_THAT(changed, HasSubstr("PrivateKey = " + newKey));
  EXPECT_THAT(changed, HasSubstr("PresharedKey = " + kPSK));

  // The key name is matched without regard to case and kept as typed. The text up to the equals
  // sign stays, followed by one blank and the stored value.
  EXPECT_EQ(restoreWGMaskedSecrets("privatekey=********", stored.config), "privatekey= " + kPriv);
}

TEST(RestoreWGMaskedSecrets, RefusesMasksItCannotResolve) {
  auto stored = parseWG(config(), kVariantWireGuard);
  // Three reasons for refusal: PublicKey and Endpoint are never masked, so a mask there stands for
  // nothing stored, and this stored configuration has no PresharedKey to put back.
  for (const std::string& edited :
       {std::string("PublicKey = ********"), std::string("PresharedKey = ********"),
        std::string("Endpoint = ********")}) {
    try {
      restoreWGMaskedSecrets(edited, stored.config);
      // Reached only when no error was thrown. It records the failure and lets the loop go on to
      // the next text.
      ADD_FAILURE() << edited;
    } catch (const common::Error& e) {
      EXPECT_EQ(e.text(), "VPN_CONFIG_INVALID");
    }
  }
}

}  // namespace
}  // namespace vpn
