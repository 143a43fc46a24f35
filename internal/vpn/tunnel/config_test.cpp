#include "vpn/tunnel/config.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kPub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kPSK = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string kHPK = "BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";

const std::string kWireGuard = "[Interface]\nPrivateKey = " + kPriv +
                               "\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n\n[Peer]\nPublicKey = " + kPub +
                               "\nPresharedKey = " + kPSK +
                               "\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.com:51820\n";
const std::string kAmneziaV3 =
    "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\nJc = 4\nHeaderProtectionKey = " + kHPK +
    "\nRekeyAfterTime = 120\nRekeyTimeout = 5\nRejectAfterTime = 180\nKeepaliveTimeout = 10\n"
    "MaxHandshakeAttempts = 20\nRandomTrailers = on\nDisableCookies = off\n\n[Peer]\nPublicKey = " +
    kPub + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n";
const std::string kOpenVPN =
    "client\ndev tun\nremote vpn.example.com 1194\n<ca>\nPUBLICCA\n</ca>\n<key>\nSECRETKEY\n</key>\n"
    "<tls-crypt>\nSECRETTLS\n</tls-crypt>\n";

Input request(std::string transport, std::string method, std::string text) {
  Input in;
  in.name = "tun0";
  in.transport = std::move(transport);
  in.method = std::move(method);
  in.config_text = std::move(text);
  return in;
}

std::string errorOf(const Input& in) {
  try {
    ParseInput(in);
    return "";
  } catch (const common::Error& e) {
    return e.text();
  }
}

std::string awgLink(const std::string& config) {
  common::json::Value doc = {
      {"containers", common::json::Value::array({common::json::Value{
                         {"container", "amnezia-awg"}, {"awg", {{"last_config", {{"config", config}}}}}}})}};
  std::string json = common::json::encodeValue(doc);
  uLongf size = compressBound(json.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(json.data()),
            json.size(), Z_DEFAULT_COMPRESSION);
  z.resize(size);
  uint32_t n = json.size();
  std::string prefix = {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
  return "vpn://" + common::base64RawURLEncode(prefix + z);
}

TEST(ParseInput, NameRule) {
  const std::pair<const char*, bool> names[] = {{"  tun0  ", true},
                                                {"..", true},
                                                {"-lead", true},
                                                {"a_b.c-d", true},
                                                {"", false},
                                                {"   ", false},
                                                {"abcdefghijklmnop", false},
                                                {"a b", false},
                                                {"a/b", false},
                                                {"caf\xc3\xa9", false},
                                                {"abcdefghijklmno", true}};
  for (auto [name, ok] : names) {
    Input in = request("wireguard", "text", kWireGuard);
    in.name = name;
    EXPECT_EQ(errorOf(in), ok ? "" : "VPN_INVALID_NAME") << name;
  }
  Input in = request("wireguard", "text", kWireGuard);
  in.name = "  tun0  ";
  EXPECT_EQ(ParseInput(in).preview.name, "tun0");
}

TEST(ParseInput, TransportsAndMethods) {
  Input upper = request(" WireGuard ", "TEXT", kWireGuard);
  auto result = ParseInput(upper);
  EXPECT_EQ(result.preview.transport, "wireguard");
  EXPECT_EQ(result.preview.method, "text");

  const std::tuple<const char*, const char*, const char*> refused[] = {
      {"wireguard", "vpn_url", "VPN_METHOD_NOT_ALLOWED"}, {"amneziawg", "manual", "VPN_METHOD_NOT_ALLOWED"},
      {"openvpn", "manual", "VPN_METHOD_NOT_ALLOWED"},    {"ipsec", "text", "VPN_METHOD_NOT_ALLOWED"},
      {"wireguard", "", "VPN_METHOD_NOT_ALLOWED"},        {"wireguard", "text", "VPN_CONFIG_INVALID"},
      {"amneziawg", "vpn_url", "VPN_URI_INVALID"},
  };
  for (auto [transport, method, code] : refused) {
    EXPECT_EQ(errorOf(request(transport, method, "")), code) << transport << " " << method;
  }
  Input both = request("bogus", "text", kWireGuard);
  both.name = "bad name";
  EXPECT_EQ(errorOf(both), "VPN_INVALID_NAME");
}

TEST(ParseInput, WireGuardPreview) {
  Input in = request("wireguard", "text", kWireGuard);
  in.route_all_traffic = true;
  auto [config, p] = ParseInput(in);
  EXPECT_THAT(config, HasSubstr("PrivateKey = " + kPriv));
  EXPECT_THAT(config, HasSubstr("Table = off"));
  EXPECT_THAT(p.maskedConfig, Not(HasSubstr(kPriv)));
  EXPECT_THAT(p.maskedConfig, Not(HasSubstr(kPSK)));
  EXPECT_EQ(p.addresses, std::vector<std::string>{"10.0.0.2/32"});
  EXPECT_EQ(p.allowedIps, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(p.dns, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(p.endpoint, "vpn.example.com:51820");
  EXPECT_TRUE(p.canEnable);
  EXPECT_EQ(p.enableBlocker, "");
  EXPECT_THAT(p.missing, IsEmpty());
  EXPECT_FALSE(p.needsCredentials);
  EXPECT_TRUE(p.credentialsComplete);
  EXPECT_TRUE(p.routeAllTraffic);
}

TEST(ParseInput, LinkIsParsedAgain) {
  Input in = request("amneziawg", "vpn_url", "");
  in.vpn_uri = awgLink("[Interface]\nPrivateKey = " + kPriv +
                       "\nAddress = 10.0.0.2/32\nI1 =\n\n[Peer]\nPublicKey = " + kPub +
                       "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n");
  auto [config, p] = ParseInput(in);
  EXPECT_THAT(config, HasSubstr("Table = off"));
  EXPECT_EQ(p.endpoint, "203.0.113.5:51820");
  EXPECT_TRUE(p.canEnable);

  // A link is outside input like any text: hooks in it are refused.
  for (const char* hook : {"PostUp = id", "postup = id", "PreDown=id", "SaveConfig = true"}) {
    Input hostile = request("amneziawg", "vpn_url", "");
    hostile.vpn_uri = awgLink("[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\n" + hook +
                              "\n\n[Peer]\nPublicKey = " + kPub +
                              "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n");
    EXPECT_EQ(errorOf(hostile), "VPN_CONFIG_INVALID") << hook;
  }
  // A v3 link must satisfy the v3 parser.
  Input v2only = in;
  v2only.transport = "amneziawgv3";
  EXPECT_EQ(errorOf(v2only), "VPN_CONFIG_INVALID");
}

TEST(ParseInput, OpenVPNPreview) {
  auto complete = ParseInput(request("openvpn", "text", kOpenVPN)).preview;
  EXPECT_FALSE(complete.canEnable);
  EXPECT_EQ(complete.enableBlocker, "VPN_ADAPTER_UNAVAILABLE");
  EXPECT_THAT(complete.missing, IsEmpty());
  EXPECT_FALSE(complete.needsCredentials);
  EXPECT_TRUE(complete.credentialsComplete);
  EXPECT_EQ(complete.allowedIps, std::vector<std::string>{});
  EXPECT_FALSE(complete.dns.has_value());
  EXPECT_FALSE(complete.addresses.has_value());
  EXPECT_THAT(complete.maskedConfig, Not(HasSubstr("SECRET")));

  auto missing = ParseInput(request("openvpn", "text",
                                    "client\ndev tun\nremote h 1194\nauth-user-pass\nca ca.crt\n"
                                    "ca ca.crt\n"))
                     .preview;
  EXPECT_THAT(missing.missing, ElementsAre("file:ca.crt", "username", "password"));
  EXPECT_TRUE(missing.needsCredentials);
  EXPECT_FALSE(missing.credentialsComplete);
  EXPECT_EQ(missing.enableBlocker, "VPN_REQUIRED_INPUT_MISSING");
  EXPECT_FALSE(missing.canEnable);

  Input blanks = request("openvpn", "text", kOpenVPN + "auth-user-pass\n");
  blanks.manual.username = "   ";
  blanks.manual.password = "   ";
  EXPECT_THAT(ParseInput(blanks).preview.missing, ElementsAre("username"));

  Input attached = request("openvpn", "text", "client\ndev tun\nremote h 1194\nca certs/ca.crt\r\n");
  attached.attachments = {{"ca.crt", "PUBLICCA\r\n"}};
  auto inlined = ParseInput(attached);
  EXPECT_EQ(inlined.config, "client\ndev tun\nremote h 1194\n<ca>\nPUBLICCA\n</ca>\n");
  EXPECT_THAT(inlined.preview.missing, IsEmpty());

  Input nul = attached;
  nul.attachments = {{"ca.crt", std::string("A\0B", 3)}};
  EXPECT_EQ(errorOf(nul), "VPN_CONFIG_INVALID");
  EXPECT_EQ(errorOf(request("openvpn", "text", kOpenVPN + "up /bin/sh\n")), "VPN_CONFIG_UNSAFE");
}

TEST(ParseInput, PPPPreview) {
  Input l2tp = request("l2tp", "manual", "");
  l2tp.manual.endpoint = "vpn.example.com:1701";
  l2tp.manual.username = "u";
  l2tp.manual.password = "p";
  auto [config, p] = ParseInput(l2tp);
  EXPECT_THAT(p.missing, ElementsAre("preshared_key"));
  EXPECT_TRUE(p.needsCredentials);
  EXPECT_TRUE(p.credentialsComplete);
  EXPECT_EQ(p.enableBlocker, "VPN_REQUIRED_INPUT_MISSING");
  EXPECT_THAT(config, HasSubstr("__BRENIX_PENDING__"));
  EXPECT_FALSE(p.allowedIps.has_value());

  Input pptp = request("pptp", "manual", "");
  pptp.manual.endpoint = "vpn.example.com:1723";
  auto empty = ParseInput(pptp).preview;
  EXPECT_THAT(empty.missing, ElementsAre("username", "password"));
  EXPECT_FALSE(empty.credentialsComplete);

  pptp.manual.username = "u";
  pptp.manual.password = "secret";
  pptp.manual.routes = {"10.0.0.0/8"};
  pptp.manual.dns = {"10.0.0.1"};
  auto full = ParseInput(pptp).preview;
  EXPECT_THAT(full.missing, IsEmpty());
  EXPECT_EQ(full.enableBlocker, "VPN_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(full.allowedIps, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(full.dns, std::vector<std::string>{"10.0.0.1"});
  EXPECT_THAT(full.maskedConfig, Not(HasSubstr("secret")));
  EXPECT_EQ(full.endpoint, "vpn.example.com:1723");
}

// Masked text comes back from the editor; the stored secrets go back in and
// the result is parsed once more, giving the stored configuration again.
TEST(RestoreMaskedSecrets, RoundTripThroughTheParser) {
  Input l2tp =
      request("l2tp", "text", R"({"endpoint":"h:1701","username":"u","password":"pw","preshared_key":"k"})");
  const Input inputs[] = {request("wireguard", "text", kWireGuard),
                          request("amneziawgv3", "text", kAmneziaV3),
                          request("openvpn", "text", kOpenVPN + "<pkcs12>\nSECRETP12\n</pkcs12>\n"), l2tp};
  for (const auto& in : inputs) {
    auto stored = ParseInput(in);
    auto restored = restoreMaskedSecrets(in.transport, stored.preview.maskedConfig, stored.config);
    Input again = in;
    again.config_text = restored;
    auto reparsed = ParseInput(again);
    EXPECT_EQ(reparsed.config, stored.config) << in.transport;
    EXPECT_EQ(reparsed.preview.maskedConfig, stored.preview.maskedConfig) << in.transport;
  }
  try {
    restoreMaskedSecrets("ipsec", "", "");
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.text(), "VPN_METHOD_NOT_ALLOWED");
  }
  EXPECT_THROW(restoreMaskedSecrets("wireguard", "PublicKey = ********", kWireGuard), common::Error);
}

TEST(Input, JSONShape) {
  EXPECT_EQ(
      common::json::encode(Input{}),
      R"({"name":"","transport":"","method":"","manual":{"endpoint":"","username":"","password":""},"route_all_traffic":false})");
  Input in;
  common::json::decodeStrict(
      R"({"current_name":"a","name":"b","transport":"openvpn","method":"text","config_text":"x",
          "manual":{"endpoint":"","username":"u","password":"p","routes":["10.0.0.0/8"]},
          "attachments":{"ca.crt":"PEM"},"route_all_traffic":true})",
      in);
  EXPECT_EQ(in.current_name, "a");
  EXPECT_EQ(in.manual.routes, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(in.attachments.at("ca.crt"), "PEM");
  EXPECT_TRUE(in.route_all_traffic);
  EXPECT_THROW(common::json::decodeStrict(R"({"nme":"b"})", in), common::Error);
}

}  // namespace
}  // namespace vpn
