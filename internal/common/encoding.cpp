/*
 * Bytes are turned into base64 or hexadecimal text and back. One encode and one decode serve all
 * base64 variants: a Base64Kind picks the alphabet, the padding and the strictness, and the public
 * functions only choose the kind. The inverse tables are built at compile time, so decoding a
 * character is a single lookup. Malformed text gives nullopt, or false from hexDecodeTo, and no
 * exception is thrown for it.
 */
#include "common/encoding.h"

#include <array>
#include <cstdint>

#include "common/strings.h"

namespace common {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's place in the alphabet, or -1.
constexpr std::array<int8_t, 256> valuesOf(std::string_view alphabet) {
  std::array<int8_t, 256> value{};
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return value;
}
constexpr std::array<int8_t, 256> kStdValues = valuesOf(kStdAlphabet);
constexpr std::array<int8_t, 256> kURLValues = valuesOf(kURLAlphabet);

struct Base64Kind {
  std::string_view alphabet;
  const std::array<int8_t, 256>* values;  // the alphabet's inverse
  // When set, decode demands "=" to close a short group; when not, it refuses any "=".
  bool padded;
  // Refuses a short final group whose unused bits are not zero, which the other kinds ignore.
  bool strict;
};

constexpr Base64Kind kStd{kStdAlphabet, &kStdValues, true, false};
constexpr Base64Kind kRawStd{kStdAlphabet, &kStdValues, false, false};
constexpr Base64Kind kURL{kURLAlphabet, &kURLValues, true, false};
constexpr Base64Kind kRawURL{kURLAlphabet, &kURLValues, false, false};
constexpr Base64Kind kStrictStd{kStdAlphabet, &kStdValues, true, true};

std::string encode(const Base64Kind& kind, std::string_view data) {
  std::string out;
  // The reserve counts a short last group in full while the resize below covers whole groups only,
  // so the tail is appended without a new allocation: 5 bytes reserve 8 characters and resize to
  // 4.
  out.reserve((data.size() + 2) / 3 * 4);
  // Whole groups are written in place: keys of thousands of peers pass here.
  out.resize(data.size() / 3 * 4);
  char* put = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    *put++ = kind.alphabet[v >> 18 & 63];
    *put++ = kind.alphabet[v >> 12 & 63];
    *put++ = kind.alphabet[v >> 6 & 63];
    *put++ = kind.alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One byte left over gives two characters and two give three. "a" is 0x61, its upper six bits
  // are 24 and its lower two, shifted up, are 16, hence "YQ" and then "==" if padded.
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += kind.alphabet[v >> 18 & 63];
  out += kind.alphabet[v >> 12 & 63];
  if (rest == 2) out += kind.alphabet[v >> 6 & 63];
  if (kind.padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

bool isNewline(char c) { return c == '\r' || c == '\n'; }

// Group after group: up to four alphabet characters
// (CR/LF skipped), or a short final group closed by padding or the end.
std::optional<std::string> decode(const Base64Kind& kind, std::string_view src) {
  const std::array<int8_t, 256>& value = *kind.values;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    // The places a short group leaves empty stay zero, so the same shifts serve every length.
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;
    bool last = false;
    for (int j = 0; j < 4;) {
      if (si == src.size()) {
        // Text that ends on a group border is complete; empty text decodes to an empty string.
        if (j == 0) return out;
        // A single character carries six bits, too few for a byte, and a padded kind may not
        // simply stop within a group.
        if (j == 1 || kind.padded) return std::nullopt;
        len = j;
        last = true;
        break;
      }
      char c = src[si++];
      int8_t v = value[static_cast<uint8_t>(c)];
      if (v >= 0) {
        q[j++] = static_cast<uint8_t>(v);
        continue;
      }
      if (isNewline(c)) continue;
      if (c != '=' || !kind.padded) return std::nullopt;
      // Padding: "==" after two characters, "=" after three.
      if (j < 2) return std::nullopt;
      // After two characters a second "=" must follow, and line breaks may stand between the two.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size() || src[si] != '=') return std::nullopt;
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return std::nullopt;  // data after the padding
      len = j;
      last = true;
      break;
    }
    // The four values make 24 bits, and each cast below keeps the lowest eight of what was shifted
    // down. Two characters yield one byte, three yield two.
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8);
    if (len == 4) out += static_cast<char>(v);
    // "YQ==" gives 0x610000, whose low 16 bits are zero. "YR==" gives 0x611000 and is refused
    // here, though the other padded kinds read it as "a" too.
    if (kind.strict && len < 4 && (v & (len == 3 ? 0xffu : 0xffffu)) != 0) return std::nullopt;
    if (last) return out;
  }
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(kStd, data); }
std::string base64RawEncode(std::string_view data) { return encode(kRawStd, data); }
std::string base64URLEncode(std::string_view data) { return encode(kURL, data); }
std::string base64RawURLEncode(std::string_view data) { return encode(kRawURL, data); }

std::optional<std::string> base64Decode(std::string_view text) { return decode(kStd, text); }
std::optional<std::string> base64RawDecode(std::string_view text) { return decode(kRawStd, text); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode(kURL, text); }
std::optional<std::string> base64RawURLDecode(std::string_view text) { return decode(kRawURL, text); }
std::optional<std::string> base64StrictDecode(std::string_view text) { return decode(kStrictStd, text); }

std::string hexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The bytes are taken as unsigned so that values from 0x80 up still shift to an index between 0
  // and 15.
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// This asks about the standard alphabet only, so "-", "_" and the padding "=" give false.
bool isBase64Char(char c) { return kStdValues[static_cast<uint8_t>(c)] >= 0; }

// The size of the output fixes the length of text accepted. On a bad digit the bytes before it are
// already written, so the output means nothing after false.
bool hexDecodeTo(std::string_view text, std::span<unsigned char> out) {
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigitValue(text[2 * i]);
    const int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  if (!hexDecodeTo(text, {reinterpret_cast<unsigned char*>(out.data()), out.size()})) return std::nullopt;
  return out;
}

}  // namespace common
