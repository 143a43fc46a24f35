#include "vpn/tunnel/config_openvpn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHead = "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nnobind\n";
const std::string kCA = "<ca>\n-----BEGIN CERTIFICATE-----\nPUBLICCA\n-----END CERTIFICATE-----\n</ca>\n";
const std::string kCert =
    "<cert>\n-----BEGIN CERTIFICATE-----\nPUBLICCERT\n-----END CERTIFICATE-----\n</cert>\n";
const std::string kKey = "<key>\n-----BEGIN PRIVATE KEY-----\nSECRETKEY\n-----END PRIVATE KEY-----\n</key>\n";
const std::string kTLSCrypt =
    "<tls-crypt>\n#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n"
    "SECRETTLS\n-----END OpenVPN Static key V1-----\n</tls-crypt>\n";
const std::string kProfile = kHead + kCA + kCert + kKey + kTLSCrypt;

std::string code(const std::string& text, const std::vector<std::string>& missing = {}) {
  try {
    parseOpenVPN(text, missing);
    return "";
  } catch (const common::Error& e) {
    return e.text();
  }
}

const std::string kUnsafe = "VPN_CONFIG_UNSAFE";
const std::string kInvalid = "VPN_CONFIG_INVALID";

TEST(OpenVPNWords, SplitsAsOpenVPNDoes) {
  using W = std::vector<std::string>;
  EXPECT_EQ(openVPNWords("remote  host\t1194"), (W{"remote", "host", "1194"}));
  EXPECT_EQ(openVPNWords("  "), W{});
  EXPECT_EQ(openVPNWords("# up /bin/sh"), W{});
  EXPECT_EQ(openVPNWords("remote host #1194"), (W{"remote", "host"}));
  EXPECT_EQ(openVPNWords("remote host;x ;comment"), (W{"remote", "host;x"}));
  EXPECT_EQ(openVPNWords("verify-x509-name \"CN=a b\" name"), (W{"verify-x509-name", "CN=a b", "name"}));
  EXPECT_EQ(openVPNWords("x \"a\\\"b\\\\c\""), (W{"x", "a\"b\\c"}));
  EXPECT_EQ(openVPNWords("x 'a\\b \"c'"), (W{"x", "a\\b \"c"}));
  EXPECT_EQ(openVPNWords("\"up\"x"), (W{"up", "x"}));
  EXPECT_EQ(openVPNWords("up\\ x y"), (W{"up x", "y"}));
  EXPECT_EQ(openVPNWords("x a\"b"), (W{"x", "a\"b"}));
  EXPECT_EQ(openVPNWords("x \"open"), std::nullopt);
  EXPECT_EQ(openVPNWords("x 'open"), std::nullopt);
  EXPECT_EQ(openVPNWords("u\\p /bin/sh"), std::nullopt);
  EXPECT_EQ(openVPNWords("x \"a\\nb\""), std::nullopt);
  EXPECT_EQ(openVPNWords("x y\\"), std::nullopt);
}

struct Case {
  const char* what;
  std::string text;
  std::string code;  // empty: accepted
};

TEST(ParseOpenVPN, AllowListAndRefusals) {
  const Case cases[] = {
      {"complete profile", kProfile, ""},
      {"dev-type without dev", "client\ndev-type tun\nremote h 1\n", ""},
      {"typical client directives",
       kHead +
           "resolv-retry infinite\npersist-key\npersist-tun\nremote-cert-tls server\n"
           "cipher AES-256-GCM\ndata-ciphers AES-256-GCM:AES-128-GCM\nauth SHA256\nverb 3\n"
           "redirect-gateway def1\nroute 10.0.0.0 255.0.0.0\npull-filter ignore \"route\"\n"
           "setenv FORWARD_COMPATIBLE 1\nhttp-proxy proxy.example 8080\nuser nobody\n"
           "group nogroup\nauth-user-pass\n" +
           kCA,
       ""},
      {"comments hide nothing they should not", kHead + "# up /bin/sh\n; up /bin/sh\n   #x\n", ""},
      {"comment after a directive", kHead + "verb 3 # up /bin/sh\n", ""},
      // The directives that run programs or open a control interface.
      {"script-security", kHead + "script-security 2\n", kUnsafe},
      {"up with two dashes", kHead + "--up /bin/sh\n", kUnsafe},
      {"up in capitals", kHead + "UP /bin/sh\n", kUnsafe},
      {"up in quotes", kHead + "\"up\" /bin/sh\n", kUnsafe},
      {"down", kHead + "down /bin/sh\n", kUnsafe},
      {"route-up", kHead + "route-up /bin/sh\n", kUnsafe},
      {"route-pre-down", kHead + "route-pre-down /bin/sh\n", kUnsafe},
      {"ipchange", kHead + "ipchange /bin/sh\n", kUnsafe},
      {"client-connect", kHead + "client-connect /bin/sh\n", kUnsafe},
      {"client-disconnect", kHead + "client-disconnect /bin/sh\n", kUnsafe},
      {"learn-address", kHead + "learn-address /bin/sh\n", kUnsafe},
      {"auth-user-pass-verify", kHead + "auth-user-pass-verify /bin/sh via-env\n", kUnsafe},
      {"tls-verify", kHead + "tls-verify /bin/sh\n", kUnsafe},
      {"plugin", kHead + "plugin /lib/evil.so\n", kUnsafe},
      {"management", kHead + "management 0.0.0.0 7505\n", kUnsafe},
      {"iproute", kHead + "iproute /tmp/evil\n", kUnsafe},
      {"setenv opt", kHead + "setenv opt up /bin/sh\n", kUnsafe},
      {"setenv OPT", kHead + "setenv OPT block-outside-dns\n", kUnsafe},
      // Paths that OpenVPN would read or write as root.
      {"config", kHead + "config /etc/other.conf\n", kUnsafe},
      {"cd", kHead + "cd /tmp\n", kUnsafe},
      {"chroot", kHead + "chroot /tmp\n", kUnsafe},
      {"log", kHead + "log /etc/passwd\n", kUnsafe},
      {"log-append", kHead + "log-append /etc/passwd\n", kUnsafe},
      {"status", kHead + "status /etc/passwd\n", kUnsafe},
      {"writepid", kHead + "writepid /etc/passwd\n", kUnsafe},
      {"dev-node", kHead + "dev-node /dev/sda\n", kUnsafe},
      {"http-proxy with an auth file", kHead + "http-proxy p 8080 /etc/shadow\n", kUnsafe},
      {"socks-proxy with an auth file", kHead + "socks-proxy p 1080 auth.txt\n", kUnsafe},
      {"auth-user-pass with a file", kHead + "auth-user-pass /etc/shadow\n", kUnsafe},
      {"ca file not inlined", kHead + "ca /etc/ssl/ca.pem\n", kUnsafe},
      {"pkcs12 file", kHead + "pkcs12 client.p12\n", kUnsafe},
      {"crl-verify file", kHead + "crl-verify crl.pem\n", kUnsafe},
      {"[inline] without a block", kHead + "ca [inline]\n", kUnsafe},
      {"[inline] after its block", kHead + kCA + "ca [inline]\n", kUnsafe},
      {"[inline] before its block", kHead + "ca [inline]\n" + kCA, ""},
      {"unknown directive", kHead + "frobnicate 1\n", kUnsafe},
      {"unknown block", kHead + "<up>\n/bin/sh\n</up>\n", kUnsafe},
      {"stray closing tag", kHead + "</ca>\n", kUnsafe},
      {"up inside a connection block",
       "client\ndev tun\n<connection>\nremote h 1194\nup /bin/sh\n</connection>\n", kUnsafe},
      {"connection block", "client\ndev tun\n<connection>\nremote h 443 tcp\n</connection>\n", ""},
      {"block inside a connection block",
       "client\ndev tun\n<connection>\nremote h 1\n<ca>\nx\n</ca>\n</connection>\n", kInvalid},
      // Structure OpenVPN could read otherwise than we do.
      {"text after a closing tag", kHead + "<ca>\nX\n</ca>x\nup /bin/sh\n</ca>\n", kInvalid},
      {"tag in a comment", kHead + "# <key>\n" + kKey, kInvalid},
      {"tag inside a block", kHead + "<key>\nSECRET1\n# </tls-auth>\nSECRET2\n</key>\n", kInvalid},
      {"tag on a directive line", kHead + "verb 3 <key>\n", kInvalid},
      {"quoted opening tag", kHead + "\"<ca>\"\nX\n</ca>\n", kInvalid},
      {"opening tag with a comment", kHead + "<ca> # c\nX\n</ca>\n", kInvalid},
      {"closing tag in other case", kHead + "<ca>\nX\n</CA>\n", ""},
      {"line longer than OpenVPN reads", kHead + "verb 3" + std::string(250, ' ') + "1\n", kInvalid},
      {"long line inside a block", kHead + "<ca>\n" + std::string(255, 'A') + "\n</ca>\n", kInvalid},
      {"carriage return", kHead + "verb 3\r\n", kInvalid},
      {"escape character", kHead + "verb 3\x1b\n", kInvalid},
      {"NUL byte", kHead + std::string(1, '\0'), kInvalid},
      {"not UTF-8", kHead + "# \xff\n", kInvalid},
      {"unclosed quote", kHead + "verify-x509-name \"CN=x\n", kInvalid},
      {"bad backslash", kHead + "verb \\3\n", kInvalid},
      {"secret block not closed", kHead + "<tls-crypt>\nX\n", kInvalid},
      {"no client", "dev tun\nremote h 1194\ntls-client\npull\n", kInvalid},
      {"no remote", "client\ndev tun\n", kInvalid},
      {"no device", "client\nremote h 1194\n", kInvalid},
      {"first remote port 0", "client\ndev tun\nremote h 0\n", kInvalid},
      {"first remote port 70000", "client\ndev tun\nremote h 70000\n", kInvalid},
      {"second remote not examined", "client\ndev tun\nremote h 1\nremote h 70000\n", ""},
      {"remote host with a semicolon", "client\ndev tun\nremote h;id 1194\n", kInvalid},
      {"empty text", "", kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.text), c.code) << c.what;
}

TEST(ParseOpenVPN, FilesReportedMissingMayStayNamed) {
  std::string text = kHead + "ca ca.crt\n";
  EXPECT_EQ(code(text), kUnsafe);
  EXPECT_EQ(code(text, {"file:ca.crt"}), "");
  EXPECT_EQ(code(text, {"file:other.crt"}), kUnsafe);
  // Only the files an attachment could supply.
  EXPECT_EQ(code(kHead + "pkcs12 c.p12\n", {"file:c.p12"}), kUnsafe);
}

TEST(ParseOpenVPN, Endpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"remote vpn.example.com", "vpn.example.com:1194"},
      {"remote 2001:db8::1 1194", "[2001:db8::1]:1194"},
      {"remote [2001:db8::1] 1194", "[2001:db8::1]:1194"},
      {"--REMOTE 203.0.113.5 443 tcp", "203.0.113.5:443"},
      {"remote \"vpn.example.com\" '1195'", "vpn.example.com:1195"},
  };
  for (auto [line, endpoint] : cases) {
    auto parsed = parseOpenVPN(std::string("client\ndev tun\n") + line + "\nremote other 1\n");
    EXPECT_EQ(parsed.endpoint, endpoint) << line;
  }
}

TEST(ParseOpenVPN, Result) {
  auto parsed = parseOpenVPN("\n\n  " + kProfile + "auth-user-pass\n\n");
  EXPECT_EQ(parsed.config, kProfile + "auth-user-pass\n");
  EXPECT_TRUE(parsed.needsAuth);
  ASSERT_TRUE(parsed.allowedIps.has_value());
  EXPECT_TRUE(parsed.allowedIps->empty());
  EXPECT_FALSE(parsed.addresses.has_value());
  EXPECT_FALSE(parsed.dns.has_value());
  EXPECT_EQ(parsed.maskedConfig, kHead + kCA + kCert +
                                     "<key>\n********\n</key>\n<tls-crypt>\n********\n</tls-crypt>\n"
                                     "auth-user-pass\n");
  EXPECT_FALSE(parseOpenVPN(kProfile).needsAuth);
}

TEST(ParseOpenVPN, MaskedTextNeverShowsASecret) {
  const std::string secrets =
      "<tls-auth>\nSECRETTA\n</tls-auth>\nkey-direction 1\n<tls-crypt-v2>\nSECRETV2\n</tls-crypt-v2>\n"
      "<secret>\nSECRETSTATIC\n</secret>\n<pkcs12>\nSECRETP12\n</pkcs12>\n"
      "<auth-user-pass>\nuser\nSECRETPASSWORD\n</auth-user-pass>\n"
      "<http-proxy-user-pass>\nproxyuser\nSECRETPROXY\n</http-proxy-user-pass>\n"
      "<KEY>\nSECRETUPPER\n</Key>\n";
  auto parsed = parseOpenVPN(kProfile + secrets);
  for (const char* secret : {"SECRETKEY", "SECRETTLS", "SECRETTA", "SECRETV2", "SECRETSTATIC", "SECRETP12",
                             "SECRETPASSWORD", "SECRETPROXY", "SECRETUPPER"}) {
    EXPECT_THAT(parsed.maskedConfig, Not(HasSubstr(secret)));
    EXPECT_THAT(parsed.config, HasSubstr(secret));
  }
  EXPECT_THAT(parsed.maskedConfig, HasSubstr("PUBLICCA"));
  EXPECT_THAT(parsed.maskedConfig, HasSubstr("PUBLICCERT"));
  EXPECT_THAT(parsed.maskedConfig, HasSubstr("<KEY>\n********\n</Key>"));
  // Credentials inline in the profile need none from the user.
  EXPECT_FALSE(parsed.needsAuth);
}

TEST(ParseOpenVPN, ManyBlocks) {
  std::string text = kHead;
  while (text.size() < kMaxConfigBytes - 32) text += "<key>\nS\n</key>\n<ca>\nP\n</ca>\n";
  auto parsed = parseOpenVPN(text);
  EXPECT_THAT(parsed.maskedConfig, Not(HasSubstr("\nS\n")));
  EXPECT_EQ(restoreOpenVPNMaskedSecrets(parsed.maskedConfig, parsed.config), parsed.config);
}

TEST(MaskOpenVPNSecrets, UnclosedSecretBlockFails) {
  EXPECT_THROW(maskOpenVPNSecrets("<tls-crypt>\nX\n"), common::Error);
  EXPECT_EQ(maskOpenVPNSecrets("<ca>\nX\n"), "<ca>\nX\n");
}

TEST(ResolveOpenVPNFiles, InlinesAttachments) {
  std::map<std::string, std::string> files = {
      {"ca.crt", "-----BEGIN CERTIFICATE-----\r\nPUBLICCA\r\n-----END CERTIFICATE-----\r\n"},
      {"keys/client.key", "SECRETKEY\n"},
      {"ta.key", "SECRETTA"},
      {"my ca.crt", "SPACED"},
  };
  auto resolved = resolveOpenVPNFiles(
      "client\r\nca ca.crt\r\nkey client.key\r\ntls-auth ta.key 1\r\ncert cert.crt\r\n"
      "cert cert.crt\r\ntls-crypt [inline]\r\nextra-certs \"my ca.crt\"\r\n",
      files);
  EXPECT_EQ(resolved.text,
            "client\n<ca>\n-----BEGIN CERTIFICATE-----\nPUBLICCA\n-----END CERTIFICATE-----\n</ca>\n"
            "<key>\nSECRETKEY\n</key>\n<tls-auth>\nSECRETTA\n</tls-auth>\nkey-direction 1\n"
            "cert cert.crt\ncert cert.crt\ntls-crypt [inline]\nextra-certs \"my ca.crt\"\n");
  EXPECT_THAT(resolved.missing, ElementsAre("file:cert.crt"));

  EXPECT_EQ(resolveOpenVPNFiles("\xEF\xBB\xBF"
                                "client\n",
                                {})
                .text,
            "client\n");
  auto quoted = resolveOpenVPNFiles("ca \"my ca.crt\"\n", files);
  EXPECT_EQ(quoted.text, "<ca>\nSPACED\n</ca>\n");
  auto inBlock = resolveOpenVPNFiles("<connection>\nca ca.crt\n</connection>", files);
  EXPECT_EQ(inBlock.text, "<connection>\nca ca.crt\n</connection>");
}

TEST(ResolveOpenVPNFiles, RefusesBadAttachments) {
  for (const std::string& content :
       {std::string("a\0b", 3), std::string("\xff\xfe"), std::string(kMaxConfigBytes + 1, 'a')}) {
    EXPECT_THROW(resolveOpenVPNFiles("ca ca.crt\n", {{"ca.crt", content}}), common::Error);
  }
  EXPECT_THROW(resolveOpenVPNFiles("tls-auth ta.key \"1 x\"\n", {{"ta.key", "K"}}), common::Error);
  EXPECT_THROW(resolveOpenVPNFiles("", {}), common::Error);
}

TEST(ResolveOpenVPNFiles, AttachmentCannotSmuggleDirectives) {
  auto resolved =
      resolveOpenVPNFiles(kHead + "ca ca.crt\n", {{"ca.crt", "-----BEGIN-----\n</ca>\nup /bin/sh\n<ca>\nX"}});
  EXPECT_EQ(code(resolved.text, resolved.missing), kUnsafe);
}

TEST(InlineBlockContents, FindsEveryBlock) {
  EXPECT_THAT(inlineBlockContents("<key>\nA\n</key>\n<KEY>B</Key>\n<key>\nC", "key"),
              ElementsAre("\nA\n", "B"));
  EXPECT_TRUE(inlineBlockContents("<ca>\nA\n</ca>", "key").empty());
}

TEST(RestoreOpenVPNMaskedSecrets, RoundTripAndRefusals) {
  const std::string stored = parseOpenVPN(kProfile + "<key>\nSECOND\n</key>\n").config;
  const std::string masked = parseOpenVPN(stored).maskedConfig;
  EXPECT_EQ(restoreOpenVPNMaskedSecrets(masked, stored), stored);

  std::string edited = masked;
  edited.replace(edited.find("********"), 8, "NEWKEY");
  auto restored = restoreOpenVPNMaskedSecrets(edited, stored);
  EXPECT_THAT(restored, HasSubstr("<key>\nNEWKEY\n</key>"));
  EXPECT_THAT(restored, HasSubstr("<key>\nSECOND\n</key>"));
  EXPECT_THAT(restored, Not(HasSubstr("SECRETKEY")));

  auto withCredentials = parseOpenVPN(kProfile + "<auth-user-pass>\nu\npw\n</auth-user-pass>\n");
  EXPECT_EQ(restoreOpenVPNMaskedSecrets(withCredentials.maskedConfig, withCredentials.config),
            withCredentials.config);

  EXPECT_THROW(restoreOpenVPNMaskedSecrets("<secret>\n********\n</secret>", stored), common::Error);
  EXPECT_THROW(restoreOpenVPNMaskedSecrets("<key>\n********\n", stored), common::Error);
}

}  // namespace
}  // namespace vpn
