// The local ports of the sockets `ss -H -lun` and `ss -H -ltn` list, read
// in process from the kernel's socket diagnostics (what ss itself asks),
// so that a status call or a port check starts no program.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "common/context.h"

namespace common {

// udp: unconnected UDP sockets, whether bound to any address, to one or to
// a device (kernel sockets such as WireGuard's included); tcp: TCP sockets
// in LISTEN. Both cover IPv4 and IPv6.
enum class SocketProtocol { kUdp, kTcp };

// The seam the VPN manager reads ports through; tests give their own.
class ListeningPorts {
 public:
  virtual ~ListeningPorts() = default;
  // Ports 1..65535; nothing when the table cannot be read.
  virtual std::optional<std::set<int>> Read(const Context& ctx, SocketProtocol protocol) = 0;
};

// Asks NETLINK_SOCK_DIAG for IPv4 and then IPv6 sockets in CLOSE or LISTEN
// state, as ss -l does. The socket lives in the network namespace of the
// calling thread, as a program that thread started would.
class SocketDiagPorts : public ListeningPorts {
 public:
  std::optional<std::set<int>> Read(const Context& ctx, SocketProtocol protocol) override;
};

// One datagram of a sock_diag dump answer, request `sequence`: adds the
// local ports it lists to `ports`.
enum class DiagDumpStep { kMore, kDone, kFailed };
DiagDumpStep readDiagDumpDatagram(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                  std::set<int>& ports);

}  // namespace common
