/*
 * Pins down the base64 and hex functions with fixed texts and with round trips. The tables hold a
 * text and the wanted result, where nullopt means the decoder must refuse it, so a decoder grown
 * too lenient fails here just as one that loses data does. Padded, raw, URL-safe and strict
 * variants are set against each other on the same bytes, and seeded random data then goes through
 * the base64 encoders and back. The tests share no state.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace common {
namespace {

using Decoder = std::function<std::optional<std::string>(std::string_view)>;
using Encoder = std::function<std::string(std::string_view)>;

// One table serves both directions. Lengths 0 to 6 meet each remainder modulo three: "f" leaves
// one byte over and takes two characters and "==", "fo" leaves two and takes three characters and
// "=", "foo" leaves none.
TEST(Base64, EncodesRFC4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
    const char* raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64RawEncode(c.in), c.raw);
    EXPECT_EQ(base64Decode(c.std), c.in);
    EXPECT_EQ(base64StrictDecode(c.std), c.in);
    EXPECT_EQ(base64RawDecode(c.raw), c.in);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60. Values 62
  // and 63 are the two on which the alphabets differ, so these two bytes tell them apart.
  const std::string bytes = "\xfb\xff";
  EXPECT_EQ(base64Encode(bytes), "+/8=");
  EXPECT_EQ(base64URLEncode(bytes), "-_8=");
  EXPECT_EQ(base64RawURLEncode(bytes), "-_8");
  EXPECT_EQ(base64URLDecode("-_8="), bytes);
  EXPECT_EQ(base64RawURLDecode("-_8"), bytes);
  EXPECT_FALSE(base64Decode("-_8="));
  EXPECT_FALSE(base64URLDecode("+/8="));
  EXPECT_FALSE(base64RawDecode("-_8"));
  EXPECT_FALSE(base64RawURLDecode("+/8"));
}

TEST(Base64, PaddedDecoding) {
  using namespace std::string_view_literals;
  struct Case {
    // A view rather than a C string, so the case with an embedded NUL keeps its full length. Cut
    // at the NUL it would read "Zm9v" and decode to "foo".
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYg==", "foob"},
      {"Zg", std::nullopt},  // padding missing
      {"Zm8", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"=", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zm8==", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // data after the padding
      {"Zm8=a", std::nullopt},
      {"Z", std::nullopt},
      // CR and LF are skipped anywhere, also between the pad characters.
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm9vYmFy\n", "foobar"},
      {"\nZg==", "f"},
      {"Zg=\n=", "f"},
      {"Zg==\r\n", "f"},
      {"\n", ""},
      // Every other byte outside the alphabet is refused.
      {"Zm9v YmFy", std::nullopt},
      {"Zm9v\tYmFy", std::nullopt},
      {" Zg==", std::nullopt},
      {"Zg== ", std::nullopt},
      {"Zm9v\0YmFy"sv, std::nullopt},
      {"Zm9v\xc3\xa9", std::nullopt},
      // Leftover bits: accepted by default, refused by the strict decoder.
      {"YQ==", "a"},
      {"YR==", "a"},
      {"Zm9=", "fo"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in), c.want) << '"' << c.in << '"';
  // "Q" is 16 (010000) and "R" is 17 (010001). One byte needs only the top two bits of the second
  // character, so "R" leaves a non-zero bit over. In "Zm9=" the "9" is 61 (111101), whose low two
  // bits are left over.
  EXPECT_EQ(base64StrictDecode("YQ=="), "a");
  EXPECT_FALSE(base64StrictDecode("YR=="));
  EXPECT_FALSE(base64StrictDecode("Zm9="));
  // Strictness concerns the leftover bits alone: line ends are still skipped and missing padding
  // is still refused.
  EXPECT_EQ(base64StrictDecode("Zm8=\n"), "fo");
  EXPECT_FALSE(base64StrictDecode("Zm8"));
}

TEST(Base64, RawDecoding) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vY\nmE", "fooba"},
      {"Z", std::nullopt},  // one character holds no byte
      {"Zm9vY", std::nullopt},
      {"Zg==", std::nullopt},  // no padding in raw text
      {"Zm8=", std::nullopt},
      {"YR", "a"},
  };
  // No text here uses a character on which the alphabets differ, so both raw decoders must agree
  // on the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(base64RawDecode(c.in), c.want) << '"' << c.in << '"';
    EXPECT_EQ(base64RawURLDecode(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(Base64, RoundTripsEveryLength) {
  struct Kind {
    Encoder enc;
    Decoder dec;
  };
  // base64Encode stands here twice because the strict decoder must accept whatever it writes.
  const Kind kinds[] = {{base64Encode, base64Decode},
                        {base64Encode, base64StrictDecode},
                        {base64RawEncode, base64RawDecode},
                        {base64URLEncode, base64URLDecode},
                        {base64RawURLEncode, base64RawURLDecode}};
  // A fixed seed, so a failing length fails again with the same bytes.
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 70; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (const auto& k : kinds) EXPECT_EQ(k.dec(k.enc(data)), data) << n;
  }
}

TEST(Base64, KeysAndTokensHaveTheirDocumentedLengths) {
  // 32 bytes are ten groups of three and two bytes over: eleven groups of four characters, the
  // last with one "=". The 24 bytes below are eight full groups, hence 32 characters and nothing
  // to pad.
  const std::string key(32, '\x42');
  std::string text = base64Encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64RawURLEncode(std::string(24, '\xff')).size(), 32u);
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  // The length is given because the first byte is NUL; without it the string would be empty.
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexDecode("00ff10ab"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(hexDecode("00FF10AB"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(hexDecode(""), "");
  EXPECT_FALSE(hexDecode("0"));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode("0x00"));
  EXPECT_FALSE(hexDecode("00 "));
  EXPECT_FALSE(hexDecode(" 00"));
  // The bytes next to each digit range, and bytes above ASCII.
  for (const char* text : {"/0", "0:", "@0", "0G", "`0", "0g", "\xc3\xa9", "\xff\xfe"}) {
    // Each text has an even length, so the refusal must come from the character and not from the
    // digit count.
    EXPECT_FALSE(hexDecode(text)) << text;
  }
  EXPECT_EQ(hexDecode("09afAF"), std::string("\x09\xaf\xaf", 3));
}

}  // namespace
}  // namespace common
