/*
 * Parses, prints and computes with IP addresses and prefixes. Both families share one 16-byte
 * array: an IPv4 address sits in the last four bytes behind the ::ffff: prefix, and the bit length
 * of 32 or 128 tells it from a mapped IPv6 address. Prefix operations shift IPv4 lengths by 96
 * with heldBits, so withHostBits serves both families. Failed parsing gives nullopt, while
 * stepping or masking an invalid value gives a default-constructed one.
 */
#include "common/netaddr.h"

#include <cstdio>

#include "common/strings.h"

namespace common {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted quad into out[0..3]: four fields of 1 to 3 digits, 0 to 255, no
// leading zero.
bool parseIPv4Fields(std::string_view s, uint8_t* out) {
  int val = 0;
  int digits = 0;
  int field = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || i == s.size() - 1) return false;  // empty field
      if (field == 3) return false;                        // too many fields
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // Three dots must have been seen, and the fourth field, which no dot closes, needs a digit of
  // its own.
  if (field != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// Groups of 1 to 4 hex digits separated by ':', at most one "::" standing for
// at least one zero group, an optional dotted-quad tail in place of the last
// two groups.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset the "::" stands at
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexDigitValue(s[off]);
      if (h < 0) break;
      // The index is zero-based, so a fifth hex digit is the first to fail here.
      if (off > 3) return std::nullopt;  // more than four digits
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return std::nullopt;  // empty group
    if (off < s.size() && s[off] == '.') {
      // The dotted tail must fill the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // The loop above has read the first field as hex, but s has not moved, so the whole dotted
      // quad is parsed again from its start and acc is dropped.
      if (!parseIPv4Fields(s, &ip[i])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single trailing colon, as in "1:", is refused here, which also guarantees a character to
    // look at after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;  // too short
    int n = 16 - i;
    // Moves the groups after the "::" to the end, last byte first so that overlapping bytes are
    // not overwritten before they are copied. For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and
    // 2 go to 15 and 14, then bytes 2 to 13 are cleared.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" standing for no group
  }
  return ip;
}

// Decimal prefix length: digits only, no leading zero except "0" itself.
std::optional<int> parseBits(std::string_view s) {
  // Three digits at most keep the sum small; a value such as 999 passes here and is refused by
  // Prefix::make.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The 16 bytes with every bit from position `bits` on (counted over the
// whole 128-bit value) set to `one` or cleared.
std::array<uint8_t, 16> withHostBits(std::array<uint8_t, 16> b, int bits, bool one) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    // For an IPv4 /20, bits is 116: bytes 0 to 13 are kept whole, byte 14 has keep 4 and mask
    // 0xf0, and byte 15 has mask 0.
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    b[i] = one ? static_cast<uint8_t>(b[i] | ~mask) : static_cast<uint8_t>(b[i] & mask);
  }
  return b;
}

// Dotted decimal, written by hand: every pass prints thousands of client
// addresses.
std::string string4(const std::array<uint8_t, 16>& b) {
  char buf[16];
  char* put = buf;
  for (int i = 12; i < 16; ++i) {
    if (i > 12) *put++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *put++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *put++ = static_cast<char>('0' + v / 10 % 10);
    *put++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, put);
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups written "::".
std::string string6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 means a single zero group never becomes "::", and the strict comparison
  // below keeps the first of two equal runs.
  int zeroStart = -1, zeroLen = 1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > zeroLen) {
      zeroStart = i;
      zeroLen = j - i;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      // The loop's own increment supplies the last step over the run.
      i += zeroLen - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon. The groups 1,0,0,2,0,0,0,3 print
    // as 1:0:0:2::3.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<Addr> Addr::parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> b;
      if (!parseIPv4Fields(text, b.data())) return std::nullopt;
      return v4(b);
    }
    if (c == ':') {
      auto b = parseIPv6(text);
      if (!b) return std::nullopt;
      return v6(*b);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

Addr Addr::v4(std::array<uint8_t, 4> bytes) {
  Addr a;
  a.bits_ = 32;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) a.bytes_[i] = kV4InV6Prefix[i];
  for (int i = 0; i < 4; ++i) a.bytes_[12 + i] = bytes[i];
  return a;
}

Addr Addr::v6(std::array<uint8_t, 16> bytes) {
  Addr a;
  a.bits_ = 128;
  a.bytes_ = bytes;
  return a;
}

Addr Addr::v4FromUint(uint32_t n) {
  return v4({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)});
}

bool Addr::is4In6() const {
  if (!is6()) return false;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (bytes_[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

// Mapped and plain IPv4 addresses hold the same bytes, so changing the bit length is the whole
// conversion.
Addr Addr::unmap() const {
  if (!is4In6()) return *this;
  Addr a = *this;
  a.bits_ = 32;
  return a;
}

bool Addr::isLoopback() const {
  Addr a = unmap();
  if (a.is4()) return a.bytes_[12] == 127;
  if (a.is6()) return a == Addr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return false;
}

bool Addr::isLinkLocalUnicast() const {
  Addr a = unmap();
  if (a.is4()) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  // fe80::/10 fixes ten bits: the first byte and the top two bits of the second.
  if (a.is6()) return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::isMulticast() const {
  Addr a = unmap();
  if (a.is4()) return (a.bytes_[12] & 0xf0) == 0xe0;
  if (a.is6()) return a.bytes_[0] == 0xff;
  return false;
}

bool Addr::isUnspecified() const {
  if (is4()) return v4Uint() == 0;
  if (is6()) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool Addr::isGlobalUnicast() const {
  if (!valid()) return false;
  Addr a = unmap();
  if (a.is4() && (a.v4Uint() == 0 || a.v4Uint() == 0xffffffffu)) return false;
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

std::array<uint8_t, 4> Addr::bytes4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

uint32_t Addr::v4Uint() const {
  return static_cast<uint32_t>(bytes_[12]) << 24 | static_cast<uint32_t>(bytes_[13]) << 16 |
         static_cast<uint32_t>(bytes_[14]) << 8 | bytes_[15];
}

Addr Addr::next() const {
  if (!valid()) return {};
  Addr a = *this;
  int low = is4() ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return {};
}

Addr Addr::prev() const {
  if (!valid()) return {};
  Addr a = *this;
  int low = is4() ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return {};
}

std::string Addr::toString() const {
  if (is4()) return string4(bytes_);
  // Must come before the general IPv6 case, which would print the last four bytes as hex groups.
  if (is4In6()) return "::ffff:" + string4(bytes_);
  if (is6()) return string6(bytes_);
  return "invalid IP";
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Addr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto bits = parseBits(text.substr(slash + 1));
  if (!bits) return std::nullopt;
  return make(*addr, *bits);
}

std::optional<Prefix> Prefix::parsePrefixOrAddr(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return parse(text);
  auto addr = Addr::parse(text);
  if (!addr) return std::nullopt;
  return make(*addr, addr->bitLen());
}

// Refuses lengths the family cannot have, such as 33 for IPv4. Host bits are kept as given;
// masked() clears them.
std::optional<Prefix> Prefix::make(Addr addr, int bits) {
  if (!addr.valid() || bits < 0 || bits > addr.bitLen()) return std::nullopt;
  Prefix p;
  p.addr_ = addr;
  p.bits_ = bits;
  return p;
}

// IPv4 bits are counted within the last 32 of the 128 held bits.
static int heldBits(const Addr& a, int bits) { return a.is4() ? bits + 96 : bits; }

Prefix Prefix::masked() const {
  if (!valid()) return {};
  Prefix p = *this;
  auto b = withHostBits(addr_.bytes16(), heldBits(addr_, bits_), false);
  p.addr_ = addr_.is4() ? Addr::v4({b[12], b[13], b[14], b[15]}) : Addr::v6(b);
  return p;
}

Prefix Prefix::unmap() const {
  if (!valid() || !addr_.is4In6() || bits_ < 96) return *this;
  Prefix p;
  p.addr_ = addr_.unmap();
  p.bits_ = bits_ - 96;
  return p;
}

bool Prefix::contains(const Addr& a) const {
  // Families are not mixed: a mapped IPv6 address is never inside an IPv4 prefix unless the caller
  // unmaps it first.
  if (!valid() || a.bitLen() != addr_.bitLen()) return false;
  auto want = withHostBits(addr_.bytes16(), heldBits(addr_, bits_), false);
  auto got = withHostBits(a.bytes16(), heldBits(a, bits_), false);
  return want == got;
}

bool Prefix::overlaps(const Prefix& other) const {
  if (!valid() || !other.valid()) return false;
  if (addr_.bitLen() != other.addr_.bitLen()) return false;
  int shorter = bits_ < other.bits_ ? bits_ : other.bits_;
  return make(addr_, shorter)->contains(other.addr_);
}

Addr Prefix::lastAddr() const {
  if (!valid()) return {};
  auto b = withHostBits(addr_.bytes16(), heldBits(addr_, bits_), true);
  return addr_.is4() ? Addr::v4({b[12], b[13], b[14], b[15]}) : Addr::v6(b);
}

Addr Prefix::netmask() const {
  if (!valid()) return {};
  auto b = withHostBits({}, 0, true);  // all ones
  b = withHostBits(b, heldBits(addr_, bits_), false);
  return addr_.is4() ? Addr::v4({b[12], b[13], b[14], b[15]}) : Addr::v6(b);
}

std::string Prefix::toString() const {
  if (!valid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

// Splits at the last colon and writes host and port only on success. The port text is not checked,
// and either part may come back empty.
bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t openFrom = 0, closeFrom = 0;  // where a stray '[' or ']' would begin
  std::string_view h;
  if (text.front() == '[') {
    const size_t end = text.find(']');
    // The closing bracket must stand right before the last colon: in "[::1]:80" they are at 4 and
    // 5, and the host is "::1".
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = text.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    h = text.substr(0, colon);
    // An IPv6 host without brackets is refused, since "::1:80" could be an address alone.
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (text.find('[', openFrom) != std::string_view::npos) return false;
  if (text.find(']', closeFrom) != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(text.substr(colon + 1));
  return true;
}

}  // namespace common
