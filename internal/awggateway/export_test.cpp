/*
 * Tests the export by undoing it: links are decoded, inflated and parsed again, and QR images are
 * read by the external zbarimg program. linkDocument opens the outer container document and
 * profileOf the JSON text nested inside it, so most link tests go through both. withEndpoint
 * builds small profiles for the edge cases, while kProfile serves the full comparisons. The last
 * two tests cover splitValues and exportProfile on their own.
 */
#include "awggateway/export.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "common/encoding.h"
#include "common/json.h"
#include "support/tempdir.h"
#include "vpn/tunnel/vpn_link.h"

namespace awggateway {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
namespace json = common::json;

// There is no MTU line and no HeaderProtectionKey here, so the expected documents below show the
// default mtu "1280" and protocol version "2".
const std::string kProfile =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 10.8.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
    "AllowedIPs = 10.20.0.0/16, 10.8.0.1/32\n"
    "Endpoint = 203.0.113.10:51820\n"
    "PersistentKeepalive = 25\n";

// The container document a link carries, checked against its own length prefix.
json::Value linkDocument(const std::string& link) {
  EXPECT_EQ(link.rfind("vpn://", 0), 0u);
  auto payload = common::base64RawURLDecode(std::string_view(link).substr(6));
  EXPECT_TRUE(payload.has_value());
  // The EXPECT checks do not leave the function, so this guard is needed before the payload is
  // dereferenced. The null JSON value then makes the caller's comparisons fail.
  if (!payload || payload->size() < 4) return nullptr;
  uint32_t length = 0;
  // The cast to an unsigned byte prevents sign extension; a byte of 0x80 or more would otherwise
  // set all the higher bits of length.
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>((*payload)[i]);
  auto text = vpn::inflate(std::string_view(*payload).substr(4));
  EXPECT_TRUE(text.has_value());
  if (!text) return nullptr;
  EXPECT_EQ(text->size(), length);
  return json::parseOne(*text);
}

// The extra text lands in the [Interface] section and must bring its own line feed, or [Peer]
// would be joined to its last line.
std::string withEndpoint(const std::string& endpoint, const std::string& extra = "") {
  return "[Interface]\nAddress = 10.8.0.2/32\n" + extra + "[Peer]\nEndpoint = " + endpoint + "\n";
}

std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// last_config is a string member, so its content needs a second parse.
json::Value profileOf(const json::Value& document) {
  return json::parseOne(document["containers"][0]["awg"]["last_config"].get<std::string>());
}

TEST(ClientExport, LinkCarriesTheContainerDocument) {
  auto reply = clientExport(kProfile);
  // Listing the exact keys also proves that qr_error is absent when the image was made.
  EXPECT_THAT(keys(json::toValue(reply)), ElementsAre("config", "qr_png", "vpn_uri"));
  EXPECT_EQ(reply["config"], kProfile);

  json::Value document = linkDocument(reply["vpn_uri"]);
  json::Value expected = json::parseOne(R"({
    "containers": [{
      "awg": {
        "isThirdPartyConfig": true,
        "last_config": "",
        "port": "51820",
        "protocol_version": "2",
        "transport_proto": "udp"
      },
      "container": "amnezia-awg"
    }],
    "defaultContainer": "amnezia-awg",
    "description": "Brenix AWG",
    "dns1": "10.8.0.1",
    "hostName": "203.0.113.10"
  })");
  json::Value lastConfig = profileOf(document);
  // The nested text is copied from the actual document so that this comparison covers only the
  // outer members; the nested profile is compared on its own below.
  expected["containers"][0]["awg"]["last_config"] = document["containers"][0]["awg"]["last_config"];
  EXPECT_EQ(document, expected);
  // Members in ascending key order, as written.
  EXPECT_THAT(keys(document),
              ElementsAre("containers", "defaultContainer", "description", "dns1", "hostName"));
  EXPECT_THAT(keys(document["containers"][0]["awg"]), ElementsAre("isThirdPartyConfig", "last_config", "port",
                                                                  "protocol_version", "transport_proto"));

  json::Value expectedProfile = json::parseOne(R"({
    "Address": "10.8.0.2/32",
    "AllowedIPs": "10.20.0.0/16, 10.8.0.1/32",
    "DNS": "10.8.0.1",
    "Endpoint": "203.0.113.10:51820",
    "PersistentKeepalive": "25",
    "PresharedKey": "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=",
    "PrivateKey": "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=",
    "PublicKey": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
    "allowed_ips": ["10.20.0.0/16", "10.8.0.1/32"],
    "client_ip": "10.8.0.2/32",
    "client_priv_key": "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=",
    "config": "",
    "hostName": "203.0.113.10",
    "mtu": "1280",
    "persistent_keep_alive": "25",
    "port": 51820,
    "psk_key": "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=",
    "server_pub_key": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="
  })");
  // The placeholder is replaced by the full text, since config must carry the profile unchanged,
  // line feeds included.
  expectedProfile["config"] = kProfile;
  EXPECT_EQ(lastConfig, expectedProfile);
  // Checks the member order in addition to the values.
  EXPECT_EQ(keys(lastConfig), keys(expectedProfile));

  // The tunnel importer reads the same profile back out of the link.
  EXPECT_EQ(vpn::decodeVPNURI(reply["vpn_uri"]), kProfile);
}

TEST(ClientExport, ProfileObjectEdgeCases) {
  // check receives the outer document and the parsed inner profile, because several cases differ
  // between the two levels.
  struct Case {
    const char* label;
    std::string profile;
    std::function<void(const json::Value& document, const json::Value& profile)> check;
  };
  const std::vector<Case> cases = {
      {"empty AllowedIPs pieces dropped", withEndpoint("h:1", "AllowedIPs = 10.0.0.0/8, , 192.168.1.0/24\n"),
       [](const json::Value&, const json::Value& p) {
         // The text splits into three pieces, of which the middle one is blank after trimming and
         // disappears.
         EXPECT_EQ(p["allowed_ips"], json::parseOne(R"(["10.0.0.0/8","192.168.1.0/24"])"));
       }},
      {"no AllowedIPs", withEndpoint("h:1"),
       [](const json::Value&, const json::Value& p) { EXPECT_EQ(p["allowed_ips"], json::Value::array()); }},
      {"MTU kept, no default", withEndpoint("h:1", "MTU = 1420\n"),
       [](const json::Value&, const json::Value& p) {
         // The profile's own key is kept next to its lower-case copy.
         EXPECT_EQ(p["MTU"], "1420");
         EXPECT_EQ(p["mtu"], "1420");
       }},
      {"empty MTU gets the default", withEndpoint("h:1", "MTU =\n"),
       [](const json::Value&, const json::Value& p) { EXPECT_EQ(p["mtu"], "1280"); }},
      {"IPv6 host", withEndpoint("[2001:db8::1]:51820"),
       [](const json::Value& d, const json::Value& p) {
         // The brackets belong to the endpoint notation only and are not part of the host.
         EXPECT_EQ(d["hostName"], "2001:db8::1");
         EXPECT_EQ(p["hostName"], "2001:db8::1");
         EXPECT_EQ(p["port"], 51820);
       }},
      {"port that is no number", withEndpoint("vpn.example.com:udp"),
       [](const json::Value& d, const json::Value& p) {
         // The inner number falls back to 0, while the container keeps the text "udp" as written.
         EXPECT_EQ(p["port"], 0);
         EXPECT_EQ(d["containers"][0]["awg"]["port"], "udp");
       }},
      {"three DNS servers", withEndpoint("h:1", "DNS = 1.1.1.1, 8.8.8.8 ,9.9.9.9\n"),
       [](const json::Value& d, const json::Value&) {
         // The third address gets no member of its own, and the blank before a comma is trimmed
         // away.
         EXPECT_EQ(d["dns1"], "1.1.1.1");
         EXPECT_EQ(d["dns2"], "8.8.8.8");
         EXPECT_THAT(keys(d), ElementsAre("containers", "defaultContainer", "description", "dns1", "dns2",
                                          "hostName"));
       }},
      {"no DNS", withEndpoint("h:1"),
       [](const json::Value& d, const json::Value&) { EXPECT_FALSE(d.contains("dns1")); }},
      {"header protection means version 3", withEndpoint("h:1", "HeaderProtectionKey = abc\n"),
       [](const json::Value& d, const json::Value&) {
         EXPECT_EQ(d["containers"][0]["awg"]["protocol_version"], "3");
       }},
      {"last value of a repeated key, section-blind", withEndpoint("h:1", "Jc = 1\n[Peer]\n Jc= 7 \n"),
       [](const json::Value&, const json::Value& p) { EXPECT_EQ(p["Jc"], "7"); }},
      {"a profile key named like a member wins", withEndpoint("h:1", "hostName = other\n"),
       [](const json::Value& d, const json::Value& p) {
         // The profile key replaces only the inner member; the outer hostName comes from the
         // endpoint "h:1" and is not affected.
         EXPECT_EQ(p["hostName"], "other");
         EXPECT_EQ(d["hostName"], "h");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = clientExport(c.profile);
    // The lookup with [] on the next line would insert an empty link if the key were missing, so
    // the test stops here instead.
    ASSERT_EQ(reply.count("vpn_uri"), 1u);
    auto document = linkDocument(reply["vpn_uri"]);
    c.check(document, profileOf(document));
  }
}

TEST(ClientExport, MarkupCharactersAreEscapedInTheLink) {
  auto reply = clientExport(withEndpoint("h:1", "Note = <a&b>\n"));
  auto payload = *common::base64RawURLDecode(std::string_view(reply["vpn_uri"]).substr(6));
  std::string text = *vpn::inflate(std::string_view(payload).substr(4));
  EXPECT_THAT(text, testing::HasSubstr(R"(\\u003ca\\u0026b\\u003e)"));  // inside last_config
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("<")));
}

TEST(ClientExport, WithoutHostAndPortOnlyTheText) {
  // The four profiles have no endpoint, a host without a port, an IPv6 address without brackets,
  // and an empty endpoint. None splits into host and port, so neither a link nor a QR member is
  // added.
  for (const std::string& profile :
       {std::string("[Interface]\nAddress = 10.8.0.2/32\n"), withEndpoint("203.0.113.10"),
        withEndpoint("2001:db8::1"), withEndpoint("")}) {
    SCOPED_TRACE(profile);
    auto reply = clientExport(profile);
    EXPECT_THAT(keys(json::toValue(reply)), ElementsAre("config"));
  }
}

// What zbarimg reads from the PNG, and the image's side in pixels.
std::pair<std::string, uint32_t> scan(const std::string& pngBase64) {
  auto png = common::base64StrictDecode(pngBase64);
  EXPECT_TRUE(png.has_value());
  // Twenty-four bytes cover the 8-byte signature, the header chunk's length and type, and the
  // width and height.
  if (!png || png->size() < 24) return {"", 0};
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  uint32_t width = 0;
  // The width is a big-endian 32-bit number at offset 16, after the signature (8), the chunk
  // length (4) and the chunk type (4).
  for (int i = 16; i < 20; ++i) width = (width << 8) | static_cast<uint8_t>((*png)[i]);
  testsupport::TempDir dir;
  auto file = dir.write("qr.png", *png);
  common::ExecRunner runner;
  // This needs zbarimg to be installed. --raw makes it print the data without the symbology name
  // in front, and the time limit keeps a hanging program from blocking the tests.
  auto result = runner.RunStdout(common::Context::background().withTimeout(std::chrono::seconds(30)),
                                 "zbarimg", {"--raw", "-q", file.string()});
  EXPECT_TRUE(result.ok()) << result.errorOutput;
  return {result.output, width};
}

TEST(ClientExport, QRImageDecodesToTheProfileText) {
  auto reply = clientExport(kProfile);
  ASSERT_EQ(reply.count("qr_png"), 1u);
  auto [text, width] = scan(reply["qr_png"]);
  EXPECT_EQ(text, kProfile + "\n");  // zbarimg ends its output with a line break
  // 5 pixels per module around a symbol of 17 + 4 * version modules and a 4-module quiet zone.
  ASSERT_EQ(width % 5, 0u);
  // The 8 is the quiet zone on both sides. A version 10 symbol has 57 modules, so the image is (57
  // + 8) * 5 = 325 pixels wide, and 325 / 5 - 8 - 17 = 40 is a multiple of 4.
  EXPECT_EQ((width / 5 - 8 - 17) % 4, 0u);
}

TEST(ClientExport, ProfileTooLargeForAQRCodeStillExports) {
  std::string profile = withEndpoint("203.0.113.10:51820");
  // Each line takes 63 bytes, so the loop adds 3780, more than the 2953 bytes that the largest QR
  // code can hold. The lines contain no '=' and thus add no keys to the profile object.
  for (int i = 0; i < 60; ++i) profile += "# " + std::string(60, 'a' + i % 26) + "\n";
  auto reply = clientExport(profile);
  EXPECT_EQ(reply["qr_error"], "client_qr_too_large");
  EXPECT_EQ(reply.count("qr_png"), 0u);
  EXPECT_EQ(reply["config"], profile);
  // The link has no such size limit and still carries the whole text.
  EXPECT_EQ(profileOf(linkDocument(reply["vpn_uri"]))["config"], profile);
}

TEST(SplitValues, TrimsAndDropsEmptyPieces) {
  EXPECT_THAT(splitValues(""), IsEmpty());
  // Pieces made only of blanks are dropped too, so no empty strings come out.
  EXPECT_THAT(splitValues(" , ,"), IsEmpty());
  EXPECT_THAT(splitValues(" a,b ,, c\t"), ElementsAre("a", "b", "c"));
}

TEST(ExportProfile, RewritesAllowedIPsEndpointAndDNS) {
  const std::string stored =
      "[Interface]\nPrivateKey = k\nAddress = 10.8.0.2/32\nDNS = 1.1.1.1\n\n[Peer]\nPublicKey = p\n"
      "  AllowedIPs = 0.0.0.0/0\nEndpoint = old:1\n";
  ExportValues values;
  // The IPv6 network in the middle must be missing from the expected AllowedIPs, while the IPv4
  // ones keep their order.
  values.forward = {*common::Prefix::parse("10.20.0.0/16"), *common::Prefix::parse("fd00::/8"),
                    *common::Prefix::parse("192.168.5.0/24")};
  values.server_address = "10.8.0.1/24";
  values.published_endpoint = "vpn.example.com:51820";
  values.dns = {"10.8.0.1", "10.8.0.2"};
  // Untouched lines and the final line feed come through byte for byte. The AllowedIPs line was
  // indented in the stored text and comes out without the indentation.
  EXPECT_EQ(exportProfile(stored, values),
            "[Interface]\nPrivateKey = k\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1, 10.8.0.2\n\n[Peer]\n"
            "PublicKey = p\nAllowedIPs = 10.20.0.0/16, 192.168.5.0/24, 10.8.0.1/32\n"
            "Endpoint = vpn.example.com:51820\n");
}

}  // namespace
}  // namespace awggateway
