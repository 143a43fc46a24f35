#include "scale_state.h"

#include <cstdio>
#include <stdexcept>

namespace bench {

void makeServersAndClients(Gateway& gw, int servers, int clients) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto start = Clock::now();
  for (int s = 0; s < servers; ++s) {
    try {
      gw.createServer(serverCreate(s, clients));
    } catch (const std::exception& e) {
      throw std::runtime_error("server " + std::to_string(s) + ": " + e.what());
    }
  }
  const double serversS = seconds(Clock::now() - start);
  start = Clock::now();
  for (int s = 0; s < servers; ++s) {
    for (int c = 0; c < clients; ++c) gw.issueClient("wg" + std::to_string(s), "c" + std::to_string(c));
  }
  gw.save();
  std::printf("setup: %d servers in %.1f s, %d clients in %.1f s\n", servers, serversS, servers * clients,
              seconds(Clock::now() - start));
  std::fflush(stdout);
  gw.reconcile();  // settles whatever the creates left to the pass
}

}  // namespace bench
