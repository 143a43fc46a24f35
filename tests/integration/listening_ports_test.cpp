// The in-process port inventory against the real `ss -H -lun` / `-ltn` over
// sockets of every kind the daemon meets: bound to any address, to one, to a
// device, IPv4, IPv6 and v4-mapped, connected or not, TCP listening or not,
// wireguard-go's port and a kernel-owned UDP socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/listening_ports.h"
#include "common/unique_fd.h"
#include "support/ns.h"
#include "support/ss_ports.h"

namespace {

using common::SocketProtocol;
using common::UniqueFd;
using testsupport::mustRun;

// Ports 43001 and 43002 lie outside the 41xxx and 42xxx ranges of the test's cases, so finding one
// can only be due to the WireGuard or VXLAN device.
constexpr int kWireGuardPort = 43001;
constexpr int kKernelPort = 43002;

// One socket the test holds open while the tables are read.
struct Socket {
  int type = SOCK_DGRAM;
  std::string address;
  int port = 0;
  bool v6only = false;
  std::string device;
  bool listen = false;
  std::optional<int> connectTo;  // a port on the same address

  Socket onlyV6() const {
    return with([](Socket& s) { s.v6only = true; });
  }
  Socket onDevice(std::string name) const {
    return with([&](Socket& s) { s.device = name; });
  }
  Socket listening() const {
    return with([](Socket& s) { s.listen = true; });
  }
  Socket connected(int to) const {
    return with([&](Socket& s) { s.connectTo = to; });
  }

 private:
  // Changes a copy and returns it, so calls chain on a temporary: `tcp("::1",
  // 42005).onlyV6().listening()` carries both settings and leaves each earlier value as it was.
  template <class F> Socket with(F change) const {
    Socket s = *this;
    change(s);
    return s;
  }
};

Socket udp(std::string address, int port) {
  Socket s;
  s.address = std::move(address);
  s.port = port;
  return s;
}

Socket tcp(std::string address, int port) {
  Socket s = udp(std::move(address), port);
  s.type = SOCK_STREAM;
  return s;
}

sockaddr_storage socketAddress(const std::string& address, int port, socklen_t& size) {
  sockaddr_storage ss{};
  if (address.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1) << address;
    size = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1) << address;
    size = sizeof(*in6);
  }
  return ss;
}

// The steps run in the order the kernel needs: options, bind, listen, connect. The socket stays in
// the kernel's tables only while the returned descriptor is open, so the caller must keep it until
// the tables are read.
UniqueFd openSocket(const Socket& s) {
  socklen_t size = 0;
  const sockaddr_storage local = socketAddress(s.address, s.port, size);
  UniqueFd fd(::socket(local.ss_family, s.type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd) << std::strerror(errno);
  const int on = 1, off = 0;
  if (local.ss_family == AF_INET6) {
    // Set both ways, since the default for a new socket follows the net.ipv6.bindv6only sysctl. It
    // must come before bind, as Linux refuses the change on a bound socket.
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, s.v6only ? &on : &off, sizeof(int)), 0);
  }
  if (!s.device.empty()) {
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, s.device.c_str(),
                           static_cast<socklen_t>(s.device.size())),
              0);
  }
  // Binding before connect fixes the local port to the one the case looks for; connect alone would
  // pick an ephemeral one.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), size), 0)
      << s.address << ":" << s.port << ": " << std::strerror(errno);
  if (s.listen) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  if (s.connectTo) {
    const sockaddr_storage peer = socketAddress(s.address, *s.connectTo, size);
    // On UDP this sends nothing and only sets the peer, which takes the socket out of the
    // unconnected state that `ss -l` lists. On TCP the handshake completes in the listener's
    // backlog, so nobody has to call accept.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), size), 0) << std::strerror(errno);
  }
  return fd;
}

// A failed read is recorded as a test failure and yields an empty set, so the caller's comparisons
// still run.
std::set<int> readPorts(SocketProtocol protocol) {
  auto ports = common::SocketDiagPorts().Read(common::Context::background(), protocol);
  EXPECT_TRUE(ports);
  return ports.value_or(std::set<int>{});
}

// `prefix` goes in front of the command: {"ip", "netns", "exec", "portsother"} makes it `ip netns
// exec portsother ss -H -lun`, which lists another namespace's sockets.
std::set<int> ssPorts(SocketProtocol protocol, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"ss", "-H", protocol == SocketProtocol::kTcp ? "-ltn" : "-lun"});
  return testsupport::socketPorts(mustRun(argv));
}

class ListeningPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    mustRun({"ip", "link", "set", "lo", "up"});
  }
  // Runs after every test, also those that never made these links, so the outcome of each delete
  // is ignored.
  void TearDown() override {
    testsupport::run({"ip", "link", "delete", "wgp"});
    testsupport::run({"ip", "link", "delete", "vxp"});
  }
};

TEST_F(ListeningPorts, ReadsWhatSsLists) {
  // `listed` is what `ss -l` should show: false for connected sockets and for TCP that is bound
  // but not listening.
  struct Case {
    std::string what;
    Socket socket;
    bool listed;
  } cases[] = {
      {"udp4 on any address", udp("0.0.0.0", 41001), true},
      {"udp4 on one address", udp("127.0.0.1", 41002), true},
      {"udp4 bound to a device", udp("0.0.0.0", 41003).onDevice("lo"), true},
      {"udp6 on any address, v6 only", udp("::", 41004).onlyV6(), true},
      {"udp6 on any address, dual stack", udp("::", 41005), true},
      {"udp6 on one address", udp("::1", 41006).onlyV6(), true},
      {"udp6 on a v4-mapped address", udp("::ffff:127.0.0.1", 41007), true},
      {"udp4 connected", udp("127.0.0.1", 41008).connected(41002), false},
      {"udp6 connected", udp("::1", 41009).onlyV6().connected(41006), false},
      {"tcp4 listening on any address", tcp("0.0.0.0", 42001).listening(), true},
      {"tcp4 listening on one address", tcp("127.0.0.1", 42002).listening(), true},
      {"tcp4 listening on a device", tcp("0.0.0.0", 42003).onDevice("lo").listening(), true},
      {"tcp6 listening, dual stack", tcp("::", 42004).listening(), true},
      {"tcp6 listening, v6 only", tcp("::1", 42005).onlyV6().listening(), true},
      {"tcp6 listening on a v4-mapped address", tcp("::ffff:127.0.0.1", 42006).listening(), true},
      {"tcp4 bound, not listening", tcp("0.0.0.0", 42007), false},
      {"tcp4 connected to a listener", tcp("127.0.0.1", 42008).connected(42002), false},
  };
  std::vector<UniqueFd> held;
  // Table order matters: the listener on 42002 must be open before the case on 42008 connects to
  // it. `held` keeps all of them open up to the last check.
  for (const auto& c : cases) held.push_back(openSocket(c.socket));

  // wireguard-go's sockets (IPv4 and IPv6) and a socket the kernel owns, as
  // a kernel WireGuard interface's is; that module is absent here, a VXLAN
  // device's socket is of the same kind.
  mustRun({"wireguard-go", "wgp"});
  mustRun({"wg", "set", "wgp", "listen-port", std::to_string(kWireGuardPort)});
  mustRun({"ip", "link", "set", "wgp", "up"});
  mustRun({"ip", "link", "add", "vxp", "type", "vxlan", "id", "7", "dstport", std::to_string(kKernelPort),
           "local", "127.0.0.1"});
  // The kernel opens a VXLAN device's UDP socket when the device comes up, not when it is added.
  mustRun({"ip", "link", "set", "vxp", "up"});
  // The port is bound by another process, so it may show up late. The wait asks ss and not the
  // reader under test, so a fault in the reader shows in the comparisons below and not as a
  // timeout here.
  ASSERT_TRUE(testsupport::waitUntil([] { return ssPorts(SocketProtocol::kUdp).contains(kWireGuardPort); }))
      << "wireguard-go never bound its port";

  const std::set<int> udp = readPorts(SocketProtocol::kUdp);
  const std::set<int> tcp = readPorts(SocketProtocol::kTcp);
  // Whole sets are compared, so a port that no case names also fails the test if only one side has
  // it.
  EXPECT_EQ(udp, ssPorts(SocketProtocol::kUdp));
  EXPECT_EQ(tcp, ssPorts(SocketProtocol::kTcp));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& mine = c.socket.type == SOCK_DGRAM ? udp : tcp;
    const auto& other = c.socket.type == SOCK_DGRAM ? tcp : udp;
    EXPECT_EQ(mine.contains(c.socket.port), c.listed);
    // Each port is used by one protocol only, so finding it in the other set means the reader
    // mixed the two up.
    EXPECT_FALSE(other.contains(c.socket.port));
  }
  EXPECT_TRUE(udp.contains(kWireGuardPort));
  EXPECT_TRUE(udp.contains(kKernelPort));
}

// More sockets than one answer datagram of the kernel holds.
TEST_F(ListeningPorts, ReadsADumpOfManyDatagrams) {
  std::vector<UniqueFd> held;
  std::set<int> want;
  // Opens 1200 sockets, 45000 to 46199: even ports on IPv4, odd ones on IPv6, so the dumps of both
  // families are long.
  for (int port = 45000; port < 46200; ++port) {
    held.push_back(openSocket(udp(port % 2 == 0 ? "0.0.0.0" : "::", port)));
    want.insert(port);
  }
  // `want` holds just these ports, so any other UDP socket in the namespace, such as one of a
  // leftover wgp or vxp, would fail this.
  EXPECT_EQ(readPorts(SocketProtocol::kUdp), want);
  EXPECT_EQ(readPorts(SocketProtocol::kUdp), ssPorts(SocketProtocol::kUdp));
}

// A thread in another network namespace reads that namespace's sockets, as
// a program it started would.
TEST_F(ListeningPorts, ReadsTheNamespaceOfTheCallingThread) {
  testsupport::Netns other("portsother");
  const UniqueFd mine = openSocket(udp("0.0.0.0", 44001));
  // Declared outside the thread so that the socket outlives it. A socket stays in the namespace it
  // was created in, and ss must still find it there after the join.
  UniqueFd theirs;
  std::set<int> read;
  // setns moves only the calling thread, so the switch ends with this one and the test's own
  // thread stays where it was. A failed ASSERT leaves just the lambda; `read` is then empty and
  // the check for 44002 below fails.
  std::thread([&] {
    const UniqueFd ns(::open("/run/netns/portsother", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ns);
    ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << std::strerror(errno);
    theirs = openSocket(udp("0.0.0.0", 44002));
    read = readPorts(SocketProtocol::kUdp);
  }).join();
  EXPECT_EQ(read, ssPorts(SocketProtocol::kUdp, {"ip", "netns", "exec", "portsother"}));
  EXPECT_TRUE(read.contains(44002));
  EXPECT_FALSE(read.contains(44001));
  // Reading again from the test's thread shows the other direction: its view has 44001 and nothing
  // of the other namespace.
  const auto here = readPorts(SocketProtocol::kUdp);
  EXPECT_TRUE(here.contains(44001));
  EXPECT_FALSE(here.contains(44002));
}

TEST_F(ListeningPorts, AnEndedContextReadsNothing) {
  const auto ctx = common::Context::background().withCancel();
  ctx.cancel();
  // The context is cancelled before the call, so the read must report failure; an empty set would
  // pass for "no ports in use".
  EXPECT_FALSE(common::SocketDiagPorts().Read(ctx, SocketProtocol::kUdp));
}

}  // namespace
