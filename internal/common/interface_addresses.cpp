/*
 * Walks the system's address list once and copies what it needs from each named entry, so the
 * result outlives that list. The address family decides how an entry's raw address and netmask
 * bytes are read into a Prefix.
 */
#include "common/interface_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "common/error.h"

namespace common {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

// The one bits of a netmask.
int maskBits(const uint8_t* bytes, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

template <size_t N> std::optional<Prefix> prefixOf(const void* addr, const void* mask, int fullBits) {
  std::array<uint8_t, N> bytes{};
  std::memcpy(bytes.data(), addr, N);
  // Without a netmask the address counts as a single host, /32 or /128.
  const int bits = mask ? maskBits(static_cast<const uint8_t*>(mask), N) : fullBits;
  if constexpr (N == 4)
    return Prefix::make(Addr::v4(bytes), bits);
  else
    return Prefix::make(Addr::v6(bytes), bits);
}

std::optional<Prefix> entryPrefix(const ifaddrs& entry) {
  // getifaddrs may list an interface without an address; it stays in the result, with no prefix.
  if (entry.ifa_addr == nullptr) return std::nullopt;
  if (entry.ifa_addr->sa_family == AF_INET) {
    // The netmask may be null, hence the test before its member's address is taken.
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
    return prefixOf<4>(&reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr,
                       mask ? &mask->sin_addr : nullptr, 32);
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
    return prefixOf<16>(&reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr)->sin6_addr,
                        mask ? &mask->sin6_addr : nullptr, 128);
  }
  return std::nullopt;
}

}  // namespace

std::vector<InterfaceAddress> listInterfaceAddresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) throwSystem("getifaddrs", "");
  // Owns the list from here on, so it is freed even when building the result throws.
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // The label is a std::string, which must not be built from a null pointer.
    if (entry->ifa_name == nullptr) continue;
    out.push_back({entry->ifa_name, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0,
                   entryPrefix(*entry)});
  }
  return out;
}

}  // namespace common
