// IP addresses and prefixes with the parsing rules used everywhere in the
// system: no zones, no leading zeros in IPv4 octets, prefix lengths without
// sign or leading zero, canonical text (RFC 5952 for IPv6). Nothing else in
// the code parses addresses by hand.
//
// No zones. An IPv4-mapped IPv6 address ("::ffff:10.0.0.1") is an IPv6
// address until unmap() turns it into IPv4, and a prefix keeps its host bits until masked(). Callers that
// treat a mapped text as IPv4 unmap it; callers that refuse it test is4In6().
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class Addr {
 public:
  Addr() = default;  // the invalid (zero) address
  // Dotted-quad IPv4 ("10.0.0.1") or IPv6 ("fd00::1", "::ffff:10.0.0.1").
  // Refused: zones ("fe80::1%eth0"), leading zeros ("010.0.0.1"), brackets,
  // white space, anything else.
  static std::optional<Addr> parse(std::string_view text);
  static Addr v4(std::array<uint8_t, 4> bytes);
  static Addr v6(std::array<uint8_t, 16> bytes);
  // The IPv4 address whose big-endian value is n (10.0.0.1 is 0x0a000001).
  static Addr v4FromUint(uint32_t n);

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; other addresses unchanged.
  Addr unmap() const;
  // 32 or 128; 0 for the invalid address.
  int bitLen() const { return bits_; }
  // These four look through an IPv4-mapped address to the IPv4 one.
  bool isLoopback() const;          // 127.0.0.0/8, ::1
  bool isLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool isMulticast() const;         // 224.0.0.0/4, ff00::/8
  // Not unspecified, not 255.255.255.255, not loopback, multicast or
  // link-local unicast. Private ranges count as global.
  bool isGlobalUnicast() const;
  bool isUnspecified() const;  // 0.0.0.0 or ::
  // The 16 bytes in network order; an IPv4 address as ::ffff:a.b.c.d.
  std::array<uint8_t, 16> bytes16() const { return bytes_; }
  // The 4 bytes of an IPv4 or IPv4-mapped address (the last four bytes).
  std::array<uint8_t, 4> bytes4() const;
  // bytes4() as a big-endian number.
  uint32_t v4Uint() const;
  // The next and previous address (wrapping gives the invalid address).
  Addr next() const;
  Addr prev() const;
  // Canonical text: "10.0.0.1", "fd00::1", "::ffff:10.0.0.1"; "invalid IP" when invalid.
  std::string toString() const;

  // The invalid address first, then IPv4, then IPv6, each by numeric value.
  auto operator<=>(const Addr&) const = default;

 private:
  int bits_ = 0;                     // declared first: the family orders first
  std::array<uint8_t, 16> bytes_{};  // IPv4 held as ::ffff:a.b.c.d
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // "ADDR/LEN" with LEN decimal digits, no sign, no leading zero (but "0"),
  // at most the address's bit length. Host bits are kept as written. An
  // IPv4-mapped address stays IPv6 ("::ffff:10.0.0.0/104").
  static std::optional<Prefix> parse(std::string_view text);
  // A prefix, or a bare address standing for its full-length prefix
  // ("10.0.0.1" gives 10.0.0.1/32).
  static std::optional<Prefix> parsePrefixOrAddr(std::string_view text);
  // Requires a valid address and 0 <= bits <= addr.bitLen().
  static std::optional<Prefix> make(Addr addr, int bits);

  bool valid() const { return addr_.valid(); }
  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  // Host bits cleared.
  Prefix masked() const;
  // An IPv4-mapped prefix of length 96 or more as the IPv4 prefix it spans
  // (::ffff:10.1.2.3/120 gives 10.1.2.3/24); anything else unchanged.
  Prefix unmap() const;
  bool isSingleIP() const { return valid() && bits_ == addr_.bitLen(); }
  // Same family and inside the masked prefix: an IPv4-mapped address is not
  // inside an IPv4 prefix.
  bool contains(const Addr& a) const;
  // The two prefixes share at least one address (never across families).
  bool overlaps(const Prefix& other) const;
  // Lowest (network) and highest address of the masked prefix.
  Addr firstAddr() const { return masked().addr_; }
  Addr lastAddr() const;
  // The mask as an address of the same family: 255.255.255.0 for a /24.
  Addr netmask() const;
  // "ADDR/LEN" with the address as held (host bits unchanged);
  // "invalid Prefix" when invalid.
  std::string toString() const;

  // By address (IPv4 first), then by length, shorter first.
  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

// The host and port of "host:port":
// the port follows the last colon and may be empty; an IPv6 host comes in
// square brackets, which are dropped. False when the text does not split
// (no colon, a bare IPv6 address, stray brackets).
bool splitHostPort(std::string_view text, std::string& host, std::string& port);

}  // namespace common
