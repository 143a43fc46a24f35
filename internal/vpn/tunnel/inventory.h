// The client tunnel inventory: the tunnels of the client sources'
// configuration files joined with the stored client records, with their unit
// state and live WireGuard counters. It changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "vpn/store.h"
#include "vpn/tunnel/config.h"

namespace vpn {

// One client tunnel as the inventory reports it.
struct Tunnel {
  std::string name;
  std::string transport;
  bool active = false;
  bool autostart = false;
  std::optional<std::vector<std::string>> addresses;  // null when no list is known
  std::string endpoint;
  std::optional<std::vector<std::string>> allowed_ips;
  std::string latest_handshake_at;
  std::optional<int64_t> handshake_age_seconds;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  bool managed = false;
  bool can_enable = false;
  std::string enable_blocker;
  bool route_all_traffic = false;
  std::string last_error;
  std::string last_error_at;

  template <class V> void visit(V& v) {
    v("name", name);
    v("transport", transport);
    v("active", active);
    v("autostart", autostart);
    v("addresses", addresses);
    v("endpoint", endpoint, common::json::kOmitEmpty);
    v("allowed_ips", allowed_ips);
    v("latest_handshake_at", latest_handshake_at, common::json::kOmitEmpty);
    v("handshake_age_seconds", handshake_age_seconds, common::json::kOmitEmpty);
    v("rx_bytes", rx_bytes);
    v("tx_bytes", tx_bytes);
    v("managed", managed);
    v("can_enable", can_enable);
    v("enable_blocker", enable_blocker, common::json::kOmitEmpty);
    v("route_all_traffic", route_all_traffic);
    v("last_error", last_error, common::json::kOmitEmpty);
    v("last_error_at", last_error_at, common::json::kOmitEmpty);
  }
  bool operator==(const Tunnel&) const = default;
};

// The inventory and the manager clock's time at its start (UTC, RFC 3339
// with nanoseconds).
struct TunnelsResult {
  std::vector<Tunnel> tunnels;
  std::string readAt;
};

// The import request that parses a stored record again: its name,
// transport, method "text", stored configuration and, unless left out, its
// stored credentials as the manual form's user name and password.
Input recordInput(const Record& rec, bool withCredentials = true);

// What the lenient reading of a WireGuard-style file finds: the interface
// addresses, the first peer endpoint and the allowed IPs of all peers.
struct PublicTunnelConfig {
  std::vector<std::string> addresses;
  std::string endpoint;
  std::vector<std::string> allowedIPs;
};

// Reads the file with trustedConfig and picks out Address, Endpoint and
// AllowedIPs; anything else in it is ignored. Throws trustedConfig's errors
// and "line too long" for one unbroken line of the whole size limit.
PublicTunnelConfig publicConfig(const std::string& path);

// Appends the non-empty items of a comma-separated text, trimmed, in order.
std::vector<std::string> appendValues(std::vector<std::string> list, std::string_view text);

}  // namespace vpn
