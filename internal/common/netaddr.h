// IP addresses and prefixes with the parsing rules used everywhere in the
// system: no zones, no leading zeros in IPv4 octets, prefix lengths without
// sign or leading zero, canonical text (RFC 5952 for IPv6). Nothing else in
// the code parses addresses by hand.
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

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; other addresses unchanged.
  Addr unmap() const;
  // 32 or 128; 0 for the invalid address.
  int bitLen() const { return bits_; }
  bool isLoopback() const;
  bool isUnspecified() const;
  bool isLinkLocalUnicast() const;
  bool isMulticast() const;
  // The 4 or 16 bytes in network order.
  std::array<uint8_t, 16> bytes16() const { return bytes_; }
  std::array<uint8_t, 4> bytes4() const;  // requires is4()
  // The next and previous address (wrapping gives the invalid address).
  Addr next() const;
  Addr prev() const;
  // Canonical text: "10.0.0.1", "fd00::1", "::ffff:10.0.0.1"; "invalid IP" when invalid.
  std::string toString() const;

  auto operator<=>(const Addr&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first 4 bytes
  int bits_ = 0;
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // "ADDR/LEN" with LEN decimal digits, no sign, no leading zero (but "0"),
  // at most the address's bit length. Host bits are kept as written.
  static std::optional<Prefix> parse(std::string_view text);
  // Requires 0 <= bits <= addr.bitLen().
  static std::optional<Prefix> make(Addr addr, int bits);

  bool valid() const { return addr_.valid(); }
  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  // Host bits cleared.
  Prefix masked() const;
  bool isSingleIP() const { return valid() && bits_ == addr_.bitLen(); }
  // Same family and inside the masked prefix.
  bool contains(const Addr& a) const;
  // The two prefixes share at least one address.
  bool overlaps(const Prefix& other) const;
  // Highest address of the masked prefix.
  Addr lastAddr() const;
  // "ADDR/LEN" with the address as held (host bits unchanged).
  std::string toString() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

}  // namespace common
