/*
 * Lists the host's network interfaces with their addresses in CIDR form, leaving out loopback. The
 * system reports one entry per address, so the entries are gathered by interface name, with
 * labelled addresses folded into their interface, and returned in name order. An interface without
 * an IP address is still listed, with no addresses.
 */
#include "vpngateway/runtime_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/netaddr.h"

namespace vpngateway {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

// The leading one bits of a netmask.
int maskBits(const uint8_t* bytes, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

// "ADDR/LEN" of an IPv4 or IPv6 interface address, nothing for other families.
std::optional<std::string> cidrText(const ifaddrs& entry) {
  // getifaddrs may report an interface with no address; the caller still records its name and
  // state.
  if (entry.ifa_addr == nullptr) return std::nullopt;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    // Without a netmask the address counts as a single host, /32 here and /128 for IPv6.
    int bits = 32;
    if (entry.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
      bits = maskBits(reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
    }
    return common::Addr::v4(bytes).toString() + "/" + std::to_string(bits);
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    int bits = 128;
    if (entry.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
      bits = maskBits(reinterpret_cast<const uint8_t*>(&mask->sin6_addr), 16);
    }
    return common::Addr::v6(bytes).toString() + "/" + std::to_string(bits);
  }
  return std::nullopt;
}

// An IPv4 address with a label ("eth0:1") is listed under the label; it
// belongs to the interface before the colon, which no interface name holds.
std::string interfaceOf(std::string_view label) {
  return std::string(label.substr(0, label.find(':')));
}

}  // namespace

std::vector<RuntimeInterface> runtimeInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) common::throwSystem("getifaddrs", "");
  // Owned from here on, so the list is freed even if building the result throws.
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  std::map<std::string, RuntimeInterface> byName;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = interfaceOf(entry->ifa_name);
    // Finds or creates the record: entries "eth0" and "eth0:1" both land in "eth0", each adding
    // its address.
    auto& iface = byName[name];
    iface.name = name;
    // Written again by each entry of the interface, so the last one's flag stands.
    iface.up = (entry->ifa_flags & IFF_UP) != 0;
    if (auto cidr = cidrText(*entry)) iface.addresses.push_back(*cidr);
  }

  std::vector<RuntimeInterface> out;
  out.reserve(byName.size());
  for (auto& [name, iface] : byName) out.push_back(std::move(iface));
  return out;
}

}  // namespace vpngateway
