#include "common/listening_ports.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/unique_fd.h"

namespace common {

namespace {

// A dump answers at once; this only bounds a kernel that never does.
constexpr auto kDumpTimeout = std::chrono::seconds(2);
// Larger than any datagram the kernel sends for a dump (at most 32 KiB).
constexpr size_t kDatagramBuffer = 64 * 1024;

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 diag;
};

bool sendDumpRequest(int fd, std::uint8_t family, std::uint8_t protocol, std::uint32_t sequence) {
  DumpRequest req{};
  req.header.nlmsg_len = sizeof(req);
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = sequence;
  req.diag.sdiag_family = family;
  req.diag.sdiag_protocol = protocol;
  // What ss -l lists (CLOSE and LISTEN), asked only where it exists:
  // unconnected UDP sockets are in CLOSE, listening TCP ones in LISTEN. A
  // TCP socket in CLOSE is in no table the dump reads, and asking for it
  // makes the kernel walk every established connection of the host.
  req.diag.idiag_states = protocol == IPPROTO_TCP ? (1u << TCP_LISTEN) : (1u << TCP_CLOSE);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent =
      ::sendto(fd, &req, sizeof(req), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  return sent == static_cast<ssize_t>(sizeof(req));
}

// Waits for the next datagram within the caller's deadline and the dump's own bound.
bool awaitDatagram(int fd, const Context& ctx) {
  const auto wait = std::min<Context::Clock::duration>(ctx.remaining(), kDumpTimeout);
  const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready == 1 && (p.revents & POLLIN) != 0;
}

bool readDump(int fd, const Context& ctx, std::uint32_t sequence, std::set<int>& ports) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  for (;;) {
    if (!awaitDatagram(fd, ctx)) return false;
    ssize_t n;
    do {
      n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) > buffer.size()) return false;
    switch (readDiagDumpDatagram({buffer.data(), static_cast<size_t>(n)}, sequence, ports)) {
      case DiagDumpStep::kMore:
        continue;
      case DiagDumpStep::kDone:
        return true;
      case DiagDumpStep::kFailed:
        return false;
    }
  }
}

}  // namespace

DiagDumpStep readDiagDumpDatagram(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                  std::set<int>& ports) {
  size_t offset = 0;
  while (offset < datagram.size()) {
    const size_t left = datagram.size() - offset;
    nlmsghdr header;
    if (left < sizeof(header)) return DiagDumpStep::kFailed;
    std::memcpy(&header, datagram.data() + offset, sizeof(header));
    if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > left || header.nlmsg_seq != sequence) {
      return DiagDumpStep::kFailed;
    }
    const auto* payload = datagram.data() + offset + NLMSG_HDRLEN;
    const size_t payloadSize = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's own status follows; a negative one means it broke off.
        int status = 0;
        if (payloadSize >= sizeof(status)) std::memcpy(&status, payload, sizeof(status));
        return status < 0 ? DiagDumpStep::kFailed : DiagDumpStep::kDone;
      }
      case NLMSG_NOOP:
        break;
      case SOCK_DIAG_BY_FAMILY: {
        inet_diag_msg msg;
        if (payloadSize < sizeof(msg)) return DiagDumpStep::kFailed;
        std::memcpy(&msg, payload, sizeof(msg));
        const int port = ntohs(msg.id.idiag_sport);
        if (port >= 1) ports.insert(port);
        break;
      }
      default:  // NLMSG_ERROR and anything unasked for
        return DiagDumpStep::kFailed;
    }
    offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
  }
  return DiagDumpStep::kMore;
}

std::optional<std::set<int>> SocketDiagPorts::Read(const Context& ctx, SocketProtocol protocol) {
  if (ctx.done()) return std::nullopt;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  const std::uint8_t ipProtocol = protocol == SocketProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  std::set<int> ports;
  std::uint32_t sequence = 0;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    ++sequence;
    if (!sendDumpRequest(fd.get(), family, ipProtocol, sequence)) return std::nullopt;
    if (!readDump(fd.get(), ctx, sequence, ports)) return std::nullopt;
  }
  return ports;
}

}  // namespace common
