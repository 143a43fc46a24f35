/*
 * Feeds hand-built netlink datagrams to readDiagDumpDatagram and checks the step it returns and
 * the ports it collects. The helpers build bytes from the inside out: message lays down one header
 * and payload, socketRecord and done fill in the payloads, and joined strings messages into one
 * datagram. No socket is opened, so the table can hold answers a real kernel would seldom give.
 */
#include "common/listening_ports.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header carries the unpadded length while the buffer is rounded up to the netlink alignment,
// so joined messages start where the reader's aligned step lands.
Bytes message(std::uint16_t type, std::uint32_t sequence, const void* payload, size_t size) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + size);
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = sequence;
  Bytes out(NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(out.data(), &header, sizeof(header));
  if (size > 0) std::memcpy(out.data() + NLMSG_HDRLEN, payload, size);
  return out;
}

// The default sequence of 1 is the one the test passes to the reader; another value makes a stale
// answer.
Bytes socketRecord(int port, std::uint32_t sequence = 1) {
  inet_diag_msg msg{};
  msg.idiag_family = AF_INET;
  msg.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  msg.id.idiag_dport = htons(9);  // the remote port never counts
  return message(SOCK_DIAG_BY_FAMILY, sequence, &msg, sizeof(msg));
}

Bytes done(int status) { return message(NLMSG_DONE, 1, &status, sizeof(status)); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DiagDump, DatagramsOfTheDumpAnswer) {
  nlmsgerr refused{};
  refused.error = -EINVAL;
  Bytes pastTheEnd = socketRecord(53);
  // The header still claims the full length, so the reader must notice that 8 bytes are gone.
  pastTheEnd.resize(pastTheEnd.size() - 8);
  inet_diag_msg shortRecord{};
  struct Case {
    std::string what;
    Bytes datagram;
    DiagDumpStep want;
    std::set<int> ports;
  } cases[] = {
      {"sockets, more to come",
       joined({socketRecord(51820), socketRecord(53)}),
       DiagDumpStep::kMore,
       {53, 51820}},
      {"the last sockets and the end", joined({socketRecord(500), done(0)}), DiagDumpStep::kDone, {500}},
      {"no port", socketRecord(0), DiagDumpStep::kMore, {}},
      {"a no-op between sockets",
       joined({socketRecord(1), message(NLMSG_NOOP, 1, nullptr, 0), socketRecord(65535)}),
       DiagDumpStep::kMore,
       {1, 65535}},
      {"an empty datagram", {}, DiagDumpStep::kMore, {}},
      {"the end of a dump that broke off", done(-EINTR), DiagDumpStep::kFailed, {}},
      {"an error answer", message(NLMSG_ERROR, 1, &refused, sizeof(refused)), DiagDumpStep::kFailed, {}},
      {"a header cut short", Bytes(10, 0), DiagDumpStep::kFailed, {}},
      {"a length past the datagram", pastTheEnd, DiagDumpStep::kFailed, {}},
      {"a length shorter than a header",
       [] {
         Bytes b = socketRecord(53);
         // On a little-endian host the length becomes 4, less than the 16 bytes of a header.
         b[0] = 4;
         b[1] = b[2] = b[3] = 0;
         return b;
       }(),
       DiagDumpStep::kFailed,
       {}},
      {"a socket record cut short",
       message(SOCK_DIAG_BY_FAMILY, 1, &shortRecord, 8),
       DiagDumpStep::kFailed,
       {}},
      {"another request's answer", socketRecord(53, 2), DiagDumpStep::kFailed, {}},
      {"a type never asked for", message(SOCK_DIAG_BY_FAMILY + 1, 1, nullptr, 0), DiagDumpStep::kFailed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<int> ports;
    EXPECT_EQ(readDiagDumpDatagram(c.datagram, 1, ports), c.want);
    // Ports read before a bad message stay in the set, so after a failure its content is not part
    // of the contract.
    if (c.want != DiagDumpStep::kFailed) {
      EXPECT_EQ(ports, c.ports);
    }
  }
}

}  // namespace
}  // namespace common
