// What the kernel tells of changes that may leave the client firewall short:
// any change of its table by anyone (another program's `flush ruleset`, as
// nftables.service runs it, takes the table away), and every link that
// appears or changes (a WireGuard interface the table does not cover yet).
// Read from netlink notifications, so the daemon puts the table back at
// once instead of at its next pass.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/unique_fd.h"

namespace vpngateway {

class KernelEvents {
 public:
  // Subscribes at once: a change from here on is seen by the next wait(),
  // even one made before it is called. Without the netlink sockets (no
  // privilege, an old kernel) wait() only waits for its context.
  explicit KernelEvents(std::string_view table);
  KernelEvents(const KernelEvents&) = delete;
  KernelEvents& operator=(const KernelEvents&) = delete;

  // True when the subscriptions stand.
  bool watching() const { return nft_ && links_; }
  // Blocks until at least one such change was notified since the last
  // call, or ctx ends (false). Changes that came together count once; a
  // notification the kernel had to drop (a full socket) counts as one.
  bool wait(const common::Context& ctx);

 private:
  // Reads everything waiting on fd; true when something of it counts.
  bool drain(int fd, bool nftables);

  std::string table_;
  common::UniqueFd nft_;
  common::UniqueFd links_;
};

}  // namespace vpngateway
