/*
 * Answers port reads from a map that the test fills, and logs each read under the same mutex.
 */
#include "support/fake_listening_ports.h"

namespace testsupport {

std::optional<std::set<int>> FakeListeningPorts::Read(const common::Context&,
                                                      common::SocketProtocol protocol) {
  std::lock_guard lock(mu_);
  reads_.push_back(protocol);
  auto it = ports_.find(protocol);
  // A protocol never set gives an empty set; one set to nullopt gives nullopt.
  return it == ports_.end() ? std::set<int>{} : it->second;
}

void FakeListeningPorts::set(common::SocketProtocol protocol, std::optional<std::set<int>> ports) {
  std::lock_guard lock(mu_);
  ports_[protocol] = std::move(ports);
}

std::vector<common::SocketProtocol> FakeListeningPorts::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace testsupport
