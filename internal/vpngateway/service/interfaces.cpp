#include "vpngateway/service/interfaces.h"

#include <map>
#include <string_view>

#include "common/interface_addresses.h"

namespace vpngateway {

namespace {

// An IPv4 address with a label ("eth0:1") is listed under the label; it
// belongs to the interface before the colon, which no interface name holds.
std::string interfaceOf(std::string_view label) { return std::string(label.substr(0, label.find(':'))); }

}  // namespace

std::vector<RuntimeInterface> runtimeInterfaces() {
  std::map<std::string, RuntimeInterface> byName;
  for (const auto& entry : common::listInterfaceAddresses()) {
    if (entry.loopback) continue;
    const std::string name = interfaceOf(entry.label);
    auto& iface = byName[name];
    iface.name = name;
    iface.up = entry.up;
    if (entry.prefix) iface.addresses.push_back(entry.prefix->toString());
  }

  std::vector<RuntimeInterface> out;
  out.reserve(byName.size());
  for (auto& [name, iface] : byName) out.push_back(std::move(iface));
  return out;
}

}  // namespace vpngateway
