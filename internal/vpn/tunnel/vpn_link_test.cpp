/*
 * Builds links the way an exporter would and checks what the decoder makes of them, then tests the
 * stages behind it one by one. The helpers run the decoder's path backwards: a profile is wrapped
 * into a container document, compressed, given its length and encoded, and a test leaves out or
 * damages one step to reach a particular branch. decodes() reduces a link to accepted or refused,
 * for the tests where the text itself does not matter.
 */
#include "vpn/tunnel/vpn_link.h"

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "vpn/tunnel/config_text.h"
#include "vpn/tunnel/config_wireguard.h"

namespace vpn {
namespace {

using common::json::Value;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kPub = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// The DNS placeholders let a test see whether the document's resolvers were filled in.
const std::string kProfile = "[Interface]\nPrivateKey = " + kPriv +
                             "\nAddress = 10.8.1.2/32\nDNS = $DNS1, $DNS2\nJc = 4\n\n[Peer]\n"
                             "PublicKey = " +
                             kPub + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.5:51820\n";

Value parseJSON(std::string_view text) { return common::json::parseFirst(text); }

std::string zlibCompress(const std::string& data) {
  // compressBound gives the worst case; compress2 then overwrites size with the length really
  // used, and the string is cut to it.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

// Most significant byte first, as decodeVPNURI() reads it: 300 gives 0, 0, 1, 44.
std::string lengthPrefix(uint32_t n) {
  return {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
}

// The form the gateway's own export writes: length, zlib, URL-safe base64.
std::string exportLink(const std::string& payload) {
  return "vpn://" + common::base64RawURLEncode(lengthPrefix(payload.size()) + zlibCompress(payload));
}

std::string containerDocument(const std::string& config) {
  // last_config is stored as encoded text and not as an object, so decoding has to parse JSON
  // within JSON.
  Value last = {{"config", config}};
  Value doc = {
      {"containers", Value::array({Value{{"container", "amnezia-awg"},
                                         {"awg", {{"last_config", common::json::encodeValue(last)}}}}})},
      {"defaultContainer", "amnezia-awg"},
      {"dns1", "1.1.1.1"},
      {"dns2", "8.8.4.4"}};
  return common::json::encodeValue(doc);
}

// Also checks the error code, so a refusal for another reason fails the test. Exceptions of other
// types pass through.
bool decodes(const std::string& link) {
  try {
    decodeVPNURI(link);
    return true;
  } catch (const common::Error& e) {
    EXPECT_EQ(e.text(), "VPN_URI_INVALID");
    return false;
  }
}

TEST(DecodeVPNURI, ReadsTheGatewaysOwnExport) {
  auto text = decodeVPNURI(exportLink(containerDocument(kProfile)));
  EXPECT_THAT(text, HasSubstr("DNS = 1.1.1.1, 8.8.4.4\n"));
  EXPECT_THAT(text, Not(HasSubstr("$DNS")));
  // The decoder only finds the text; the parser must accept it on its own.
  auto parsed = parseWG(text, kVariantAmneziaV2);
  EXPECT_EQ(parsed.endpoint, "203.0.113.5:51820");
  EXPECT_EQ(parsed.dns, (std::vector<std::string>{"1.1.1.1", "8.8.4.4"}));
}

TEST(DecodeVPNURI, LinkForms) {
  const std::string payload = containerDocument(kProfile);
  const std::string link = exportLink(payload);
  const std::string body = link.substr(6);
  std::string broken = body;
  // The first break comes after 40 characters. Each insertion adds three, so with steps of 41 the
  // later pieces are 38 characters long.
  for (size_t i = 40; i < broken.size(); i += 41) broken.insert(i, "\r\n ");
  std::string standard = common::base64Encode(lengthPrefix(payload.size()) + zlibCompress(payload));
  // Without one of these characters the URL-safe decoder would accept the body, and the standard
  // alphabet would go untested.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);

  // The refused bodies fail at different stages: no known scheme, nothing after it, characters
  // outside both alphabets, and decoded text that is neither a profile nor one complete JSON
  // object with a usable container.
  const std::pair<std::string, bool> cases[] = {
      {link, true},
      {"VPN://" + body, true},
      {"  Awg://" + body + "\n", true},
      {"amnezia://" + body, true},
      {"vpn://" + broken, true},
      {link + "==", true},
      {"vpn://" + standard, true},
      {"vpn://" + common::base64RawURLEncode(zlibCompress(payload)), true},
      {"vpn://" + common::base64Encode(kProfile), true},
      {"vpn://" + common::base64Encode("\xEF\xBB\xBF  " + kProfile), true},
      {body, false},
      {"http://" + body, false},
      {"vpn://", false},
      {"vpn://   \n", false},
      {"vpn://!!!!", false},
      {"vpn://" + common::base64Encode("just some text"), false},
      {"vpn://" + common::base64Encode("{\"containers\": [1, 2]}"), false},
      {"vpn://" + common::base64Encode("{not json"), false},
      {"vpn://" + common::base64Encode("{} trailing"), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(decodes(text), ok) << text.substr(0, 60);
}

TEST(DecodeVPNURI, BodyLengthLimit) {
  std::string encoded = common::base64RawURLEncode(kProfile);
  // The '=' signs bring the body to exactly kMaxLinkBody without changing what it decodes to, so
  // length alone decides between this link and the next.
  std::string atLimit = "vpn://" + encoded + std::string(kMaxLinkBody - encoded.size(), '=');
  EXPECT_TRUE(decodes(atLimit));
  EXPECT_FALSE(decodes(atLimit + "="));
  // White space does not count.
  EXPECT_TRUE(decodes(atLimit + "\n \t"));
}

TEST(DecodeVPNURI, LengthPrefixMustMatch) {
  // The stream is intact and the profile valid, so the length that is one too high is the sole
  // reason to refuse.
  std::string wrong = lengthPrefix(kProfile.size() + 1) + zlibCompress(kProfile);
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(wrong)));
  std::string hundred = lengthPrefix(100) + zlibCompress(std::string(99, 'x'));
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(hundred)));
}

TEST(DecodeVPNURI, RefusesZlibBombsAndBrokenStreams) {
  // 10 MiB of blanks after the profile compress to a few KiB.
  std::string bomb = kProfile + std::string(10 << 20, ' ');
  std::string compressed = zlibCompress(bomb);
  // 64 KiB are about 87,400 base64 characters, well below kMaxLinkBody, so the link passes the
  // body limit and the refusal comes from inflating.
  ASSERT_LT(compressed.size(), 64u << 10);
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(lengthPrefix(bomb.size()) + compressed)));
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(compressed)));

  std::string good = zlibCompress(kProfile);
  // Six bytes take away the four of the checksum and the last two of the compressed data.
  std::string truncated = good.substr(0, good.size() - 6);
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(lengthPrefix(kProfile.size()) + truncated)));
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(truncated)));
  std::string badChecksum = good;
  // The last byte belongs to the checksum, so the data still inflates in full and just the final
  // comparison fails.
  badChecksum.back() ^= 0x01;
  EXPECT_FALSE(decodes("vpn://" + common::base64RawURLEncode(badChecksum)));
}

TEST(Inflate, CapsTheOutput) {
  EXPECT_EQ(inflate(zlibCompress(std::string(kMaxConfigBytes, 'a')))->size(), kMaxConfigBytes);
  // One byte over is refused whether the stream ends in the call that fills the buffer or needs
  // another.
  EXPECT_FALSE(inflate(zlibCompress(std::string(kMaxConfigBytes + 1, 'a'))).has_value());
  EXPECT_FALSE(inflate(zlibCompress(std::string(16 << 20, 'a'))).has_value());
  // An empty result is a success and differs from nullopt, which the next line gets for input that
  // holds no stream.
  EXPECT_EQ(*inflate(zlibCompress("")), "");
  EXPECT_FALSE(inflate("").has_value());
  EXPECT_FALSE(inflate("not zlib at all").has_value());
  // Bytes after the end of the stream are not read.
  EXPECT_EQ(*inflate(zlibCompress("abc") + "tail"), "abc");
}

TEST(ConfigFromAmneziaJSON, ChoosesTheContainer) {
  auto doc = parseJSON(R"({
    "defaultContainer": "amnezia-awg2",
    "containers": [
      "not an object",
      {"container": "amnezia-awg", "awg": {"config": "[Interface]\nMTU = 1\n"}},
      {"container": "amnezia-awg2", "awg": {"last_config": {"config": "[Interface]\nMTU = 2\n"}}}
    ]})");
  // The named container wins although another object stands before it, and the string at the front
  // is skipped.
  EXPECT_EQ(configFromAmneziaJSON(doc), "[Interface]\nMTU = 2\n");
  // An unknown name falls back to the first object in the list.
  doc["defaultContainer"] = "nothing";
  EXPECT_EQ(configFromAmneziaJSON(doc), "[Interface]\nMTU = 1\n");
  // From here on each document lacks something the search needs: an object in the list, an awg
  // object, readable JSON in last_config, or a last_config that is text or an object.
  doc["containers"] = Value::array({1, "x"});
  EXPECT_EQ(configFromAmneziaJSON(doc), "");
  doc["containers"] = Value::array({Value{{"awg", "not an object"}}});
  EXPECT_EQ(configFromAmneziaJSON(doc), "");
  doc["containers"] = Value::array({Value{{"awg", {{"last_config", "{bad json"}}}}});
  EXPECT_EQ(configFromAmneziaJSON(doc), "");
  doc["containers"] = Value::array({Value{{"awg", {{"last_config", nullptr}}}}});
  EXPECT_EQ(configFromAmneziaJSON(doc), "");
}

TEST(ConfigFromAmneziaJSON, BuildsTextFromFields) {
  auto doc = parseJSON(R"({
    "dns1": "1.1.1.1",
    "containers": [{"container": "amnezia-awg", "awg": {
      "hostName": "203.0.113.5", "port": 51820, "H1": 12345,
      "last_config": "{\"client_ip\": \"10.8.1.2\", \"client_priv_key\": \")" +
                       kPriv + R"(\", \"server_pub_key\": \")" + kPub +
                       R"(\", \"mtu\": \"1280\", \"I1\": \" \", \"psk_key\": \"\", \"DNS2\": 9.5}"
    }}]})");
  auto text = configFromAmneziaJSON(doc);
  // Host, port and H1 come from awg, the keys and the address from last_config. The address gains
  // /32, the number 9.5 serves as second resolver, and the blank I1 and psk_key leave no line.
  EXPECT_EQ(text, "[Interface]\nPrivateKey = " + kPriv +
                      "\nAddress = 10.8.1.2/32\nDNS = 1.1.1.1, 9.5\nMTU = 1280\nH1 = 12345\n\n"
                      "[Peer]\nPublicKey = " +
                      kPub + "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n");
}

TEST(ConfigFromAmneziaJSON, ManyMembers) {
  // Both objects stay open while members are appended; the closing braces follow when the document
  // is put together.
  std::string awg = R"({"hostName":"h")", last = R"({"port":1)";
  for (int i = 0; i < 20000; ++i) {
    awg += ",\"a" + std::to_string(i) + "\":1";
    last += ",\"l" + std::to_string(i) + "\":1";
  }
  auto doc = parseJSON(R"({"containers":[{"awg":)" + awg + R"(,"last_config":)" + last + "}}}]}");
  // Host and port sit on different sides of the merge, so this line appears only if both survive
  // among more than 40,000 distinct names.
  EXPECT_THAT(configFromAmneziaJSON(doc), HasSubstr("Endpoint = h:1\n"));
}

TEST(ConfigFromAmneziaFields, EndpointsAndAllowedIPs) {
  // The empty top document supplies no resolvers, so the lines depend on the given members alone.
  auto fields = [](const char* json) { return configFromAmneziaFields(Value::object(), parseJSON(json)); };
  EXPECT_THAT(fields(R"({"hostName": "vpn.example.com", "Port": "443"})"),
              HasSubstr("Endpoint = vpn.example.com:443\n"));
  EXPECT_THAT(fields(R"({"hostName": "vpn.example.com:51820", "port": 1})"),
              HasSubstr("Endpoint = vpn.example.com:51820\n"));
  EXPECT_THAT(fields(R"({"hostName": "2001:db8::1", "port": 51820})"),
              HasSubstr("Endpoint = [2001:db8::1]:51820\n"));
  EXPECT_THAT(fields(R"({"hostName": "[2001:db8::1]", "port": 51820})"),
              HasSubstr("Endpoint = [2001:db8::1]:51820\n"));
  // A port without a host produces no Endpoint line at all.
  EXPECT_THAT(fields(R"({"port": 51820})"), Not(HasSubstr("Endpoint")));
  // Numbers are taken as text, blank items dropped and the rest trimmed.
  EXPECT_THAT(fields(R"({"allowed_ips": ["10.0.0.0/8", 7, "", " fd00::/8 "]})"),
              HasSubstr("AllowedIPs = 10.0.0.0/8, 7, fd00::/8\n"));
  EXPECT_THAT(fields(R"({"allowed_ips": [], "AllowedIPs": "10.1.0.0/16"})"),
              HasSubstr("AllowedIPs = 10.1.0.0/16\n"));
  EXPECT_THAT(fields(R"({"client_ip": "10.8.1.2/24"})"), HasSubstr("Address = 10.8.1.2/24\n"));
}

TEST(FirstJSONText, NumbersInPlainDecimal) {
  auto text = [](const char* json) {
    Value v = parseJSON(json);
    return firstJSONText({&v});
  };
  EXPECT_EQ(text("51820"), "51820");
  EXPECT_EQ(text("1.5"), "1.5");
  // The default shortest form would keep the exponent, which a configuration value must not have.
  EXPECT_EQ(text("1e21"), "1000000000000000000000");
  EXPECT_EQ(text("0.000001"), "0.000001");
  EXPECT_EQ(text("-3"), "-3");
  EXPECT_EQ(text("\"  x  \""), "x");
  // A blank string counts as no value, just like the kinds that have no plain text form.
  for (const char* unusable : {"\"  \"", "true", "null", "[1]", "{}"}) {
    EXPECT_EQ(text(unusable), "") << unusable;
  }
  Value blank = "  ", number = 7;
  // A null pointer stands for a missing member; it and the blank string are passed over until the
  // number is reached.
  EXPECT_EQ(firstJSONText({nullptr, &blank, &number}), "7");
}

TEST(NormalizeAWGConfig, PlaceholdersEscapesAndBlankPackets) {
  // Only a comma before a placeholder goes with it, so an empty first resolver leaves the comma
  // that follows.
  EXPECT_EQ(normalizeAWGConfig("[Interface]\nDNS = $DNS1, $DNS2\n", "", "9.9.9.9"),
            "[Interface]\nDNS = , 9.9.9.9\n");
  // $DNS1 is removed first, which leaves "DNS = , $DNS2"; then ", $DNS2" goes and the trailing
  // blank is trimmed.
  EXPECT_EQ(normalizeAWGConfig("[Interface]\nDNS = $DNS1, $DNS2\n", "", ""), "[Interface]\nDNS =\n");
  EXPECT_EQ(normalizeAWGConfig("DNS = $PRIMARY_DNS, $SECONDARY_DNS", "1.1.1.1", "8.8.8.8"),
            "DNS = 1.1.1.1, 8.8.8.8\n");
  // The input has no real line break, so its escapes are undone first; only then is I1 a line of
  // its own that can be dropped.
  EXPECT_EQ(normalizeAWGConfig("[Interface]\\r\\nI1 = \\nI2 = <b 0x01>\\tx\\n", "", ""),
            "[Interface]\nI2 = <b 0x01>\tx\n");
  // The indent disappears because it opens the whole text; leading blanks of later lines would be
  // kept.
  EXPECT_EQ(normalizeAWGConfig("  [Interface]  \r\nMTU = 1 \t\r\n\r\n", "", ""), "[Interface]\nMTU = 1\n");
}

TEST(ConfigFromPayload, Limits) {
  EXPECT_EQ(configFromPayload(""), "");
  EXPECT_EQ(configFromPayload("\xff[Interface]"), "");
  // The section name must match in case.
  EXPECT_EQ(configFromPayload("[interface]\n"), "");
  // Trimmed, this would be eleven characters, but the size is judged before trimming.
  EXPECT_EQ(configFromPayload("[Interface]" + std::string(kMaxConfigBytes, ' ')), "");
  EXPECT_EQ(configFromPayload("[Interface]\nMTU = 1"), "[Interface]\nMTU = 1\n");
}

}  // namespace
}  // namespace vpn
