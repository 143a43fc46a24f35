// A port inventory for unit tests: the test sets what each protocol lists,
// or that it cannot be read, and sees every read.
//
//   auto ports = std::make_shared<testsupport::FakeListeningPorts>();
//   ports->set(common::SocketProtocol::kUdp, {{53, 51820}});
//   ports->set(common::SocketProtocol::kTcp, std::nullopt);   // unreadable
//   ... code under test ...
//   EXPECT_THAT(ports->reads(), ElementsAre(SocketProtocol::kUdp));
//
// Both protocols list nothing until set. Safe to use from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/listening_ports.h"

namespace testsupport {

class FakeListeningPorts : public common::ListeningPorts {
 public:
  std::optional<std::set<int>> Read(const common::Context& ctx, common::SocketProtocol protocol) override;

  void set(common::SocketProtocol protocol, std::optional<std::set<int>> ports);
  // The protocols read so far, in order.
  std::vector<common::SocketProtocol> reads() const;

 private:
  mutable std::mutex mu_;
  std::map<common::SocketProtocol, std::optional<std::set<int>>> ports_;
  std::vector<common::SocketProtocol> reads_;
};

}  // namespace testsupport
