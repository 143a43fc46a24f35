/*
 * Checks the key derivation against published answers, then follows a credential from creation
 * through verification to its stored JSON, and ends with the password rules and the tokens. Tests
 * about real passwords run the full iteration count; the one about names and lengths passes in a
 * constant key instead, which keeps it fast and its hash predictable.
 */
#include "web/credentials.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/json.h"

namespace web {
namespace {

TEST(PBKDF2, KnownAnswers) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t bytes;
    std::string hex;
  };
  const Case cases[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // The widely published SHA-256 vectors in the style of RFC 6070.
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      // 600000 iterations, cross-checked with Python's hashlib.pbkdf2_hmac.
      {"password", "salt", kPBKDF2Iterations, 32,
       "669cfe52482116fda1aa2cbe409b2f56c8e4563752b7a28f6eaab614ee005178"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::hexEncode(pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.bytes)), c.hex)
        << c.password << " " << c.iterations;
  }
  // Ties pbkdf2Key to the fourth case, so a change to the iteration count or the key length makes
  // this fail.
  EXPECT_EQ(common::hexEncode(pbkdf2Key("password", "salt")), cases[3].hex);
}

TEST(Credentials, VerifyTakesOnlyTheRightPassword) {
  const Credential c = credential("admin", "Correct-horse1");
  // Two hex digits per byte: 16 bytes of salt and 32 of key.
  EXPECT_EQ(c.salt.size(), 32u);
  EXPECT_EQ(c.hash.size(), 64u);
  EXPECT_EQ(c.salt, common::hexEncode(*common::hexDecode(c.salt)));  // lower case
  EXPECT_FALSE(c.must_change);
  EXPECT_TRUE(c.verify("Correct-horse1"));
  EXPECT_FALSE(c.verify("Correct-horse2"));  // same length, last byte differs
  // One byte over the limit, so it is refused by length without a derivation.
  EXPECT_FALSE(c.verify(std::string(1025, 'A')));

  // A second credential of the same password draws its own salt.
  EXPECT_NE(deriveCredential("admin", "Correct-horse1", 8, true).salt, c.salt);
}

TEST(Credentials, StoredFormAndItsChecks) {
  Credential c;
  c.username = "admin";
  // No derivation is needed: 'a' and 'b' are hex digits, so these decode to 16 and 32 bytes and
  // pass the form checks.
  c.salt = std::string(32, 'a');
  c.hash = std::string(64, 'b');
  // must_change is left out while false and appears only in the second encoding, between schema
  // and username.
  EXPECT_EQ(common::json::encode(c),
            R"({"schema":1,"username":"admin","salt":")" + c.salt + R"(","hash":")" + c.hash + R"("})");
  c.must_change = true;
  EXPECT_EQ(common::json::encode(c), R"({"schema":1,"must_change":true,"username":"admin","salt":")" +
                                         c.salt + R"(","hash":")" + c.hash + R"("})");
  Credential back;
  common::json::decodeState(common::json::parseOne(common::json::encode(c)), back);
  EXPECT_EQ(back, c);
  EXPECT_TRUE(validStoredCredential(c));

  struct Case {
    const char* what;
    void (*spoil)(Credential&);
  };
  const Case bad[] = {
      {"schema 2", [](Credential& x) { x.schema = 2; }},
      {"name", [](Credential& x) { x.username = "-admin"; }},
      {"short salt", [](Credential& x) { x.salt.resize(30); }},
      {"salt not hex", [](Credential& x) { x.salt[0] = 'g'; }},
      {"long hash", [](Credential& x) { x.hash += "00"; }},
  };
  // Each case spoils a fresh copy, so exactly one rule is broken. The 30-digit salt is still good
  // hex but only 15 bytes, and the longer hash decodes to 33, so both fail on length and not on
  // decoding.
  for (const auto& b : bad) {
    Credential x = c;
    b.spoil(x);
    EXPECT_FALSE(validStoredCredential(x)) << b.what;
  }
  // Upper-case hex is accepted when read, although new credentials are written in lower case.
  EXPECT_TRUE([&] {
    Credential upper = c;
    upper.salt = std::string(32, 'A');
    return validStoredCredential(upper);
  }());
}

TEST(Credentials, PasswordRules) {
  struct Case {
    std::string password;
    bool valid;
    const char* what;
  };
  // It has a capital and more than eight bytes, so only a count of code points can refuse it.
  const std::string ru7 = "Жжжжжжж";  // 7 code points, 14 bytes
  // The minimum counts code points and the maximum counts bytes: "Ж" with 1022 letters is 1023
  // code points but exactly 1024 bytes, and passes.
  const Case cases[] = {
      {"abcdefgh", false, "no upper-case letter"},
      {"Abcdefg", false, "seven characters"},
      {"Abcdefgh", true, "eight with one capital"},
      {ru7, false, "seven Cyrillic code points, fourteen bytes"},
      {ru7 + "ж", true, "eight Cyrillic code points, capital Zhe"},
      {"Äbcdefgh", true, "Latin-1 capital"},
      {"ñññññññÑ", true, "eight two-byte code points"},
      {"12345678", false, "digits only"},
      {"ÿÿÿÿÿÿÿÿ", false, "Latin-1 lower case only"},
      {"A" + std::string(1023, 'a'), true, "1024 bytes"},
      {"A" + std::string(1024, 'a'), false, "1025 bytes"},
      {"Ж" + std::string(1022, 'a'), true, "1024 bytes with a two-byte capital"},
      {"Abcdefg\xff", false, "invalid UTF-8"},
      {"Abcdef\xc3", false, "truncated sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(validPassword(c.password), c.valid) << c.what;
  EXPECT_THROW(credential("admin", "abcdefgh"), common::Error);
}

TEST(Credentials, DerivationChecksNameAndLength) {
  // Returns 32 bytes whatever it is given. "abcdef" has no capital and is still accepted, because
  // deriveCredential applies only the byte limits and the name pattern.
  const DeriveKey cheap = [](std::string_view, std::string_view) { return std::string(32, 'k'); };
  EXPECT_EQ(deriveCredential("admin", "abcdef", 6, true, cheap).hash,
            common::hexEncode(std::string(32, 'k')));
  // One byte under the minimum of 6, a space in the name, and one byte over the maximum of 1024.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"admin", "abcde"}, {"bad name", "abcdefgh"}, {"admin", std::string(1025, 'a')}}) {
    try {
      deriveCredential(name, password, 6, true, cheap);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << name;
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), kInvalidCredential);
    }
  }
}

TEST(Credentials, TokensAndTheirKeys) {
  const std::string a = randomToken();
  EXPECT_EQ(a.size(), 64u);
  // Decoding and encoding again gives the same text only if the token was lower-case hex to begin
  // with.
  EXPECT_EQ(a, common::hexEncode(*common::hexDecode(a)));
  EXPECT_NE(a, randomToken());
  // The standard SHA-256 answer for "abc": the token's characters are hashed as they stand, not
  // the bytes their hex would decode to.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace web
