/*
 * Fills a gateway with many servers and clients, and supplies the load, CPU and operation timings
 * that benchmarks print. Setup creates every server first, then issues clients in bulk per server,
 * saves once and runs a single reconcile pass. Issuing writes to two places: the manager's files
 * under the state directory, and the service's in-memory map, which reaches disk only with the
 * save.
 */
#include "scale_state.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "statefile/statefile.h"
#include "support/runtimed.h"
#include "vpn/server/server_ppp.h"
#include "vpn/server/vpn_servers.h"

namespace bench {

void seedPeerClients(const std::string& stateDir, const std::string& server,
                     const std::vector<std::string>& clients) {
  auto manager = vpn::NewLinuxWireGuard({stateDir});
  // Held to the end, so the list read below cannot change under a holder of the same lock before
  // it is written back.
  auto lock = manager->lockForTest();
  vpn::VPNServers& servers = manager->serversForTest();
  const vpn::ServerRecord rec = servers.loadServer("wireguard", server);
  // Starts from the clients already present, so the rewrite keeps them.
  std::vector<vpn::ServerClientRecord> list = servers.serverClients(rec);
  list.reserve(list.size() + clients.size());
  for (const std::string& client : clients) {
    // The growing list is passed in, so each client is issued against all those before it.
    vpn::IssuedServerClient issued = servers.issueClientMaterial(client, list, rec);
    statefile::Bytes(servers.serverClientProfilePath(rec, client), issued.profile, 0600);
    list.push_back(std::move(issued.record));
  }
  servers.writeServerClientList(rec, list);
  servers.writeServerProvider(rec);
}

void Gateway::issueClients(const std::string& server, const std::vector<std::string>& clients) {
  // Guards the service's state; the manager's own lock is taken inside, in that order.
  std::lock_guard lock(service_->forTest().mu());
  seedPeerClients(kStateDir, server, clients);
  for (const std::string& client : clients) {
    service_->forTest().state().serverMap()[server].clients[client] = vpngateway::ClientPolicyOverride{};
  }
}

void makeServersAndClients(Gateway& gw, int servers, int clients) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto start = Clock::now();
  for (int s = 0; s < servers; ++s) {
    try {
      gw.createServer(serverCreate(s, clients));
    } catch (const std::exception& e) {
      // Adds the index, since the loop stops at the first server that fails.
      throw std::runtime_error("server " + std::to_string(s) + ": " + e.what());
    }
  }
  const double serversS = seconds(Clock::now() - start);
  start = Clock::now();
  std::vector<std::string> names;
  for (int c = 0; c < clients; ++c) names.push_back("c" + std::to_string(c));
  // Every server gets the same names, so 10 servers with 100 names make 1000 clients.
  for (int s = 0; s < servers; ++s) gw.issueClients("wg" + std::to_string(s), names);
  gw.save();
  std::printf("setup: %d servers in %.1f s, %d clients in %.1f s\n", servers, serversS, servers * clients,
              seconds(Clock::now() - start));
  std::fflush(stdout);
  // Runs after the figures are printed, so neither includes it.
  gw.reconcile();  // settles whatever the creates left to the pass
}

double loadNow() {
  // Stays 0 if the file cannot be read.
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double processCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name sits in parentheses and may hold spaces or brackets, so splitting starts
  // after the last one: "42 (a b) S 1" leaves "S 1", whose first word is field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime, cutime, cstime
  }
  // Ticks become seconds: 250 ticks at 100 per second are 2.5.
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

double timedOperation(json::Value mutation) {
  auto [code, view] = testsupport::adminOperation({{"action", "status"}}, std::chrono::minutes(10));
  mutation["revision"] = view["revision"];
  // Started after the status call, so only the mutation's round trip is timed.
  const auto start = std::chrono::steady_clock::now();
  auto [status, body] = testsupport::adminOperation(std::move(mutation), std::chrono::minutes(10));
  if (status != 200) throw std::runtime_error("operation failed: " + json::encodeValue(body));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
