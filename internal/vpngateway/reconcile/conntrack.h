// The connection flush after the client firewall changed: the tracked
// connections of every client that lost something are dropped in one pass
// over netlink, so no client keeps a connection the new table refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/netaddr.h"
#include "policy/policy_plan.h"

namespace vpngateway {

// Deletes every tracked IPv4 connection whose original source is one of
// `sources`: one dump of the kernel's table, then one delete per match, in
// process. Returns how many were deleted. Throws CONNTRACK_FLUSH_FAILED
// when the table cannot be read or a delete fails (one already gone is no
// failure).
size_t dropConnectionsFrom(const std::set<common::Addr>& sources);

// What one client may do, as the table grants it.
struct ClientGrants {
  std::string devices;  // its uplink or egress devices
  std::string uplink;
  policy::PrefixSet deny;
  policy::PrefixSet peers;
  std::set<std::pair<std::string, int>> services;
  policy::PrefixSet forward;
  policy::PrefixSet nat;
};

// Which clients to flush: the grants of the last flush are kept, and the
// next one takes only the clients that are gone or lost something since
// (the first takes every client). A failed drop keeps its clients for the
// next call. One owner, under the service mutex.
class ClientConnectionFlush {
 public:
  using Dropper = std::function<size_t(const std::set<common::Addr>&)>;
  explicit ClientConnectionFlush(Dropper drop = dropConnectionsFrom) : drop_(std::move(drop)) {}

  // After a change of the table; throws the dropper's error.
  void afterChange(const std::vector<policy::BoundPolicy>& bound);
  // The drop a failed one still owes, with the grants as they were.
  void retryOwed();
  // True while a failed drop has clients left to flush.
  bool owed() const { return !pending_.empty(); }

 private:
  using Key = std::pair<std::string, common::Addr>;  // server, client address
  Dropper drop_;
  bool flushedOnce_ = false;
  std::map<Key, ClientGrants> granted_;
  std::set<common::Addr> pending_;  // of a drop that failed
};

}  // namespace vpngateway
