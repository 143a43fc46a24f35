// The result record of every state-changing operation of the manager.
#pragma once

#include <string>

namespace vpn {

struct MutationResult {
  // "created", "updated", "autostart-updated", "enabled", "disabled",
  // "restarted", "deleted", "revoked".
  std::string state;
  std::string name;
  std::string transport;
  bool active = false;
  bool autostart = false;

  template <class V> void visit(V& v) {
    v("state", state);
    v("name", name);
    v("transport", transport);
    v("active", active);
    v("autostart", autostart);
  }
  bool operator==(const MutationResult&) const = default;
};

}  // namespace vpn
