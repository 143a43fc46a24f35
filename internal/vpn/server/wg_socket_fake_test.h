// A WireGuard control socket served by a unit test: it listens where
// wireguard-go would ("<dir>/<name>.sock"), reads one request and answers
// it from a callback; no answer closes the connection unanswered, as a
// dying interface does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/unique_fd.h"
#include "vpn/server/wg_device.h"

namespace vpn::testing {

// The "get=1" answer a userspace interface gives for this state.
inline std::string uapiAnswer(const std::string& privateKeyB64, const WgDeviceState& device) {
  // A key that is not valid base64 becomes an empty string, so its line still appears but with
  // nothing after the "=".
  auto hex = [](const std::string& b64) { return common::hexEncode(common::base64Decode(b64).value_or("")); };
  std::string out = "private_key=" + hex(privateKeyB64) + "\n";
  out += "listen_port=" + std::to_string(device.listenPort) + "\n";
  if (device.fwmark != 0) out += "fwmark=" + std::to_string(device.fwmark) + "\n";
  for (const auto& p : device.peers) {
    out += "public_key=" + hex(p.publicKey) + "\n";
    out +=
        "preshared_key=" + (p.presharedKey == "(none)" ? std::string(64, '0') : hex(p.presharedKey)) + "\n";
    out += "protocol_version=1\n";
    if (p.endpoint != "(none)") out += "endpoint=" + p.endpoint + "\n";
    out += "last_handshake_time_sec=" + std::to_string(p.latestHandshake) + "\n";
    out += "last_handshake_time_nsec=0\n";
    out += "tx_bytes=" + std::to_string(p.txBytes) + "\n";
    out += "rx_bytes=" + std::to_string(p.rxBytes) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p.persistentKeepalive) + "\n";
    for (const auto& ip : p.allowedIPs) out += "allowed_ip=" + ip + "\n";
  }
  // The blank line after errno ends the answer, just as a blank line ends the request in serve.
  return out + "errno=0\n\n";
}

// One background thread takes connections one after another and runs the callback on itself. State
// the callback shares with the test needs its own lock, and a callback that blocks also holds back
// later connections and the destructor.
class FakeWgSocket {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& request)>;

  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns; the connection waits in the backlog until serve accepts it.
  FakeWgSocket(const std::string& path, Answer answer) : path_(path), answer_(std::move(answer)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    // Copying at most one byte less than the field holds keeps a zero at the end, since addr
    // starts zeroed.
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    listen_ = common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
    EXPECT_EQ(::listen(listen_.get(), 16), 0);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is joined before any member goes away, because serve uses them all through this. A
  // callback still waiting must return first.
  ~FakeWgSocket() {
    thread_.request_stop();
    thread_.join();
    ::unlink(path_.c_str());
  }
  FakeWgSocket(const FakeWgSocket&) = delete;
  FakeWgSocket& operator=(const FakeWgSocket&) = delete;

  // Requests read so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_.get(), POLLIN, 0};
      // The 20 ms limit is what lets the loop notice a stop request while no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      common::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string request;
      char buf[256];
      // A request may arrive in pieces and is complete at its blank line. A closed connection or a
      // second of silence also ends the reading, and whatever came is still recorded and handed to
      // the callback.
      while (!request.ends_with("\n\n")) {
        pollfd c{conn.get(), POLLIN, 0};
        if (::poll(&c, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in requests(). The lock is released before the callback runs.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (auto reply = answer_(request)) {
        ::send(conn.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
      }
    }
  }

  std::string path_;
  Answer answer_;
  common::UniqueFd listen_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last, so that it starts after the members it uses exist.
  std::jthread thread_;
};

}  // namespace vpn::testing
