/*
 * Turns netlink notifications into one wake-up. The constructor joins two multicast groups, one
 * for nftables and one for links; wait() polls both sockets and passes a ready one to drain(),
 * which empties it and tells whether a message there matters. The kernel's socket buffers are the
 * only queue between two calls of wait().
 */
#include "vpngateway/reconcile/kernel_events.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "vpngateway/reconcile/table_readback.h"

namespace vpngateway {

namespace {

// Every kind of nftables object names its table in attribute 1.
static_assert(NFTA_TABLE_NAME == 1 && NFTA_CHAIN_TABLE == 1 && NFTA_RULE_TABLE == 1 && NFTA_SET_TABLE == 1 &&
              NFTA_SET_ELEM_LIST_TABLE == 1 && NFTA_OBJ_TABLE == 1 && NFTA_FLOWTABLE_TABLE == 1);
constexpr uint16_t kTableAttribute = 1;

// Room for a burst: a large table's own load notifies every element.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// How often a wait looks at its context.
constexpr auto kContextLook = std::chrono::milliseconds(500);

common::UniqueFd subscribe(int protocol, unsigned group) {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  const int size = kReceiveBuffer;
  // nl_pid stays zero, so the kernel picks a free port id. A failed join gives back an empty
  // descriptor, which is what watching() tests.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return common::UniqueFd();
  }
  // Only a larger buffer; the default still works.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return fd;
}

}  // namespace

KernelEvents::KernelEvents(std::string_view table)
    : table_(table),
      nft_(subscribe(NETLINK_NETFILTER, NFNLGRP_NFTABLES)),
      links_(subscribe(NETLINK_ROUTE, RTNLGRP_LINK)) {
  if (!watching()) {
    common::logLine(
        "kernel change notifications unavailable; the client firewall is checked by each pass only");
  }
}

// Reads on after the first match until recv() fails, EAGAIN being the usual end; messages left
// behind would wake the next wait() for the same change.
bool KernelEvents::drain(int fd, bool nftables) {
  std::vector<char> buffer(64 * 1024);
  bool counts = false;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped what did not fit: anything may have changed.
      if (errno == ENOBUFS) {
        counts = true;
        continue;
      }
      return counts;
    }
    auto left = static_cast<int>(got);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (!nftables) {
        counts = counts || msg->nlmsg_type == RTM_NEWLINK;
        continue;
      }
      if ((msg->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
      const auto type = static_cast<uint16_t>(msg->nlmsg_type & 0xff);
      // NEWGEN closes a transaction and names no table. The length test must come before the
      // family is read from the body.
      if (type == NFT_MSG_NEWGEN || msg->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) continue;
      const auto* body = static_cast<const nfgenmsg*>(NLMSG_DATA(msg));
      // The same table name in another family is a different table.
      if (body->nfgen_family != NFPROTO_INET) continue;
      counts = counts || nftAttributeText(msg, kTableAttribute) == table_;
    }
  }
}

bool KernelEvents::wait(const common::Context& ctx) {
  if (!watching()) {
    while (ctx.sleepFor(std::chrono::hours(1))) {
    }
    return false;
  }
  for (;;) {
    if (ctx.done()) return false;
    pollfd fds[] = {{nft_.get(), POLLIN, 0}, {links_.get(), POLLIN, 0}};
    // With 200 ms left the poll gets 200. The lower bound of 1 matters once the context has run
    // out: a negative timeout would block without end.
    const auto wait = std::min<std::chrono::milliseconds>(
        kContextLook, std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()));
    if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 1))) < 0 && errno != EINTR) {
      return false;
    }
    if (ctx.done()) return false;
    bool counts = false;
    // Tests for any bit, not just POLLIN: an overflow shows as POLLERR, and the recv() in drain()
    // fetches and clears it.
    if (fds[0].revents != 0) counts = drain(nft_.get(), true) || counts;
    if (fds[1].revents != 0) counts = drain(links_.get(), false) || counts;
    if (counts) return true;
  }
}

}  // namespace vpngateway
