#include "vpn/tunnel/config_ppp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "vpn/tunnel/config.h"

namespace vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

bool parses(const std::string& text, const std::string& transport) {
  try {
    parsePPP(text, transport);
    return true;
  } catch (const common::Error& e) {
    EXPECT_EQ(e.text(), "VPN_CONFIG_INVALID");
    return false;
  }
}

TEST(ParsePPP, KeyValueLinesRenderAsSortedJSON) {
  auto parsed = parsePPP(
      "# PPTP\nendpoint = vpn.example.com:1723\nusername = alice\n\n"
      "password =  s3cret <&> \n",
      "pptp");
  EXPECT_EQ(parsed.config,
            "{\n  \"dns\": null,\n  \"endpoint\": \"vpn.example.com:1723\",\n"
            "  \"password\": \"s3cret \\u003c\\u0026\\u003e\",\n  \"routes\": null,\n"
            "  \"username\": \"alice\"\n}\n");
  EXPECT_EQ(parsed.maskedConfig,
            "{\n  \"dns\": null,\n  \"endpoint\": \"vpn.example.com:1723\",\n"
            "  \"password\": \"********\",\n  \"routes\": null,\n  \"username\": \"alice\"\n}\n");
  EXPECT_EQ(parsed.endpoint, "vpn.example.com:1723");
  EXPECT_FALSE(parsed.allowedIps.has_value());
  EXPECT_FALSE(parsed.dns.has_value());
  EXPECT_FALSE(parsed.addresses.has_value());
  EXPECT_FALSE(parsed.needsAuth);
  // The canonical document reads back as itself.
  EXPECT_EQ(parsePPP(parsed.config, "pptp").config, parsed.config);
}

TEST(ParsePPP, Rules) {
  const std::string l2tp =
      R"({"endpoint":"203.0.113.9:1701","username":"u","password":"p","preshared_key":"k")";
  const std::pair<std::string, bool> pptp[] = {
      {"endpoint = h:1723\nusername = u\npassword = p", true},
      {"endpoint = h:1723\nusername = u\npassword = p\nno equals sign", false},
      {"; comment\nendpoint = h:1723\nusername = u\npassword = p", false},
      {"null", false},
      {"endpoint = h:1723\nusername = u\npassword = p\nmtu = 1400", false},
      {"endpoint = h:1701\nusername = u\npassword = p", false},
      {"endpoint = h:01723\nusername = u\npassword = p", false},
      {"endpoint = h:1723\nusername = u\npassword = p\npreshared_key = k", true},
      {R"({"endpoint":"h:1723","username":"u","password":7})", false},
      {R"({"endpoint":["h:1723"],"username":"u","password":"p"})", false},
      {"endpoint = h:1723\nusername =  \npassword = p", false},
      {"endpoint = h:1723\nusername = __BRENIX_PENDING__\npassword = __BRENIX_PENDING__", true},
      {"endpoint = h:1723\nusername = u\npassword = p\nroutes = 10.0.0.0/8, 192.168.0.0/16", true},
      {"endpoint = h:1723\nusername = u\npassword = p\nroutes = 10.0.0.1", false},
      {"endpoint = h:1723\nusername = u\npassword = p\ndns = dns.example", false},
      {"endpoint = \"h\";reboot:1723\nusername = u\npassword = p", false},
      {R"({"endpoint":"h:1723","username":"u\nname u2","password":"p"})", false},
      {R"({"endpoint":"h:1723","username":"u","password":"p\u0000"})", false},
      {std::string("endpoint = h:1723\nusername = u\npassword = p\0", 44), false},
      {"", false},
  };
  for (const auto& [text, ok] : pptp) EXPECT_EQ(parses(text, "pptp"), ok) << text;
  EXPECT_TRUE(parses(l2tp + "}", "l2tp"));
  EXPECT_FALSE(parses(R"({"endpoint":"h:1701","username":"u","password":"p"})", "l2tp"));
  EXPECT_FALSE(parses(l2tp + R"(,"preshared_key":"  "})", "l2tp"));
  EXPECT_FALSE(parses(R"({"endpoint":"h:1723","username":"u","password":"p","preshared_key":"k"})", "l2tp"));
}

TEST(ParsePPP, Lists) {
  auto parsed = parsePPP(
      R"({"endpoint":"h:1701","username":"u","password":"p","preshared_key":"k",
          "routes":[" 10.0.0.0/8 ", 5, "", "fd00::/8"],"dns":"1.1.1.1 ,8.8.8.8"})",
      "l2tp");
  EXPECT_EQ(parsed.allowedIps, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_EQ(parsed.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_THAT(parsed.config, HasSubstr("\"dns\": [\n    \"1.1.1.1\",\n    \"8.8.8.8\"\n  ]"));
  EXPECT_THAT(parsed.maskedConfig, HasSubstr("\"preshared_key\": \"********\""));
  EXPECT_THAT(parsed.maskedConfig, Not(HasSubstr("\"k\"")));
  auto empty = parsePPP("endpoint = h:1723\nusername = u\npassword = p\nroutes = ,", "pptp");
  EXPECT_THAT(empty.config, HasSubstr("\"routes\": []"));
  EXPECT_EQ(empty.allowedIps, std::vector<std::string>{});
}

TEST(ResolvePPPInputs, FormCredentialsWinAndGapsArePending) {
  Manual form;
  auto none = resolvePPPInputs(R"({"endpoint":"h:1701"})", "l2tp", form);
  EXPECT_THAT(none.missing, ElementsAre("username", "password", "preshared_key"));
  EXPECT_EQ(
      none.text,
      R"({"endpoint":"h:1701","password":"__BRENIX_PENDING__","preshared_key":"__BRENIX_PENDING__","username":"__BRENIX_PENDING__"})");
  EXPECT_NO_THROW(parsePPP(none.text, "l2tp"));

  form.username = "  bob  ";
  form.password = "  pw  ";
  auto filled =
      resolvePPPInputs("endpoint = h:1723\nusername = alice\npassword = old\nextra = x", "pptp", form);
  EXPECT_TRUE(filled.missing.empty());
  EXPECT_EQ(filled.text, R"({"endpoint":"h:1723","extra":"x","password":"  pw  ","username":"bob"})");

  Manual blank;
  auto numeric = resolvePPPInputs(R"({"endpoint":"h:1723","username":"u","password":5})", "pptp", blank);
  EXPECT_THAT(numeric.missing, ElementsAre("password"));
  EXPECT_THROW(resolvePPPInputs("no equals", "pptp", blank), common::Error);
  EXPECT_THROW(resolvePPPInputs("", "pptp", blank), common::Error);
}

TEST(ResolvePPPInputs, LargeAndDeepDocuments) {
  std::string lines = "endpoint = h:1723\nusername = u\npassword = p\n";
  for (int i = 0; lines.size() < kMaxConfigBytes - 32; ++i) lines += "k" + std::to_string(i) + " = v\n";
  auto resolved = resolvePPPInputs(lines, "pptp", Manual{});
  EXPECT_TRUE(resolved.missing.empty());
  EXPECT_THROW(parsePPP(resolved.text, "pptp"), common::Error);

  std::string deep = R"({"endpoint":"h:1723","username":"u","password":"p","routes":)" +
                     std::string(5000, '[') + std::string(5000, ']') + "}";
  auto nested = resolvePPPInputs(deep, "pptp", Manual{});
  auto parsed = parsePPP(nested.text, "pptp");
  EXPECT_EQ(parsed.allowedIps, std::vector<std::string>{});
}

TEST(ManualConfig, BuildsTheDocument) {
  Manual form;
  form.endpoint = " h:1701 ";
  form.username = " u ";
  form.password = " p ";
  form.preshared_key = "k";
  form.routes = {"10.0.0.0/8"};
  EXPECT_EQ(
      manualConfig("l2tp", form),
      R"({"dns":null,"endpoint":"h:1701","password":" p ","preshared_key":"k","routes":["10.0.0.0/8"],"username":"u"})");
  EXPECT_EQ(manualConfig("pptp", form),
            R"({"dns":null,"endpoint":"h:1701","password":" p ","routes":["10.0.0.0/8"],"username":"u"})");
  try {
    manualConfig("openvpn", form);
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.text(), "VPN_METHOD_NOT_ALLOWED");
  }
}

TEST(RestorePPPMaskedSecrets, Rules) {
  auto stored =
      parsePPP(R"({"endpoint":"h:1701","username":"u","password":"pw","preshared_key":"k"})", "l2tp");
  EXPECT_EQ(restorePPPMaskedSecrets(stored.maskedConfig, stored.config, "l2tp"), stored.config);

  auto pptp = parsePPP(R"({"endpoint":"h:1723","username":"u","password":"pw"})", "pptp");
  auto restored = restorePPPMaskedSecrets(
      R"({"username":"u","endpoint":"h:1723","password":"********","preshared_key":"********"})", pptp.config,
      "pptp");
  EXPECT_EQ(restored,
            "{\n  \"endpoint\": \"h:1723\",\n  \"password\": \"pw\",\n"
            "  \"preshared_key\": \"********\",\n  \"username\": \"u\"\n}\n");
  EXPECT_THAT(restorePPPMaskedSecrets(R"({"password":" ******** "})", pptp.config, "pptp"),
              HasSubstr("\" ******** \""));
  EXPECT_THROW(restorePPPMaskedSecrets("password = ********", pptp.config, "pptp"), common::Error);
  EXPECT_THROW(restorePPPMaskedSecrets(R"({"preshared_key":"********"})", pptp.config, "l2tp"),
               common::Error);
}

}  // namespace
}  // namespace vpn
