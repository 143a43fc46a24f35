// The host's interfaces as the daemon reports them: every interface but the
// loopback, with its addresses and whether it is administratively up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vpngateway {

struct RuntimeInterface {
  std::string name;
  // Each address in CIDR form, "192.168.1.1/24", in the kernel's order.
  std::vector<std::string> addresses;
  // The up flag, not the carrier.
  bool up = false;

  template <class V> void visit(V& v) {
    v("name", name);
    v("addresses", addresses);
    v("up", up);
  }
};

// The interface list, sorted by name in byte order. Throws the first error
// of listing interfaces or their addresses.
std::vector<RuntimeInterface> runtimeInterfaces();

// Where code needs the interface list injected (tests give a fixed one).
using InterfaceInventory = std::function<std::vector<RuntimeInterface>()>;

}  // namespace vpngateway
