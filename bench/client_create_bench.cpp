// What one client-create costs through the real daemon's socket as the
// server it goes to grows, beside the bare work of a create in the same
// run, on real wireguard-go and nft in fresh namespaces (the program re-runs
// itself through netns-run; root). For each size the daemon is stopped, the
// clients are issued while it is down (the manager's own code, the list and
// the configuration written once), the daemon started over that state, and
// then, one after another:
//   create_s   a client-create over the socket (median of RUNS), the
//              status call that reads the revision before it left out
//   bare_s     its bare work (median of RUNS): wg genkey, wg pubkey,
//              wg genpsk, `wg set` of the peer on an interface holding as
//              many peers, and `nft add element` into a set holding as many
//              addresses
// and after the last size BULK creates in a row, their total time.
// DAEMON_LOG=FILE keeps what the daemons wrote.
//
//   client_create_bench [SIZES] [RUNS] [BULK]   defaults "0,1000,5000,10000" 5 1000
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/json.h"
#include "scale_state.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "vpngateway/service/runtime_service.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The output of a program that must succeed.
std::string must(const std::string& program, const std::vector<std::string>& args) {
  common::ExecRunner exec;
  common::CommandResult r = exec.RunStdout(Context().withTimeout(std::chrono::minutes(10)), program, args);
  if (!r.ok()) throw std::runtime_error(program + " " + (args.empty() ? "" : args[0]) + ": " + r.output);
  return r.output;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

double create(const std::string& client) {
  return timedOperation({{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", client}});
}

std::unique_ptr<testsupport::BackgroundProcess> startDaemon(const fs::path& log, const std::string& path) {
  auto daemon = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{testsupport::daemonPath()}, log,
      std::vector<std::string>{"PATH=" + path, "BRENIX_NETWORK_APPLY=1"});
  if (!testsupport::waitUntil(
          [&] { return testsupport::connects(testsupport::kDaemonSocket) || !daemon->running(); },
          std::chrono::minutes(10)) ||
      !daemon->running()) {
    throw std::runtime_error("the daemon did not start: " + daemon->output());
  }
  // Its first pass has settled the state once status answers.
  testsupport::adminOperation({{"action", "status"}}, std::chrono::minutes(10));
  return daemon;
}

// SIGTERM to the daemon alone: its process group also holds wireguard-go.
void stopDaemon(testsupport::BackgroundProcess& daemon) {
  ::kill(daemon.pid(), SIGTERM);
  testsupport::waitUntil([&] { return !daemon.running(); }, std::chrono::minutes(2));
}

// "10.9.x.y" for the n-th address of the bare work's own /16.
std::string bareAddress(int n) {
  return "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// A WireGuard interface and an nft set beside the daemon's, each holding
// `size` entries, for the bare work to add one more to.
class BareFloor {
 public:
  explicit BareFloor(int size) : dir_() {
    must("wireguard-go", {"wgbare"});
    const std::string conf = (dir_.path() / "wgbare.conf").string();
    {
      std::ofstream out(conf);
      out << "[Interface]\nPrivateKey = " << firstLine(must("wg", {"genkey"})) << "\nListenPort = 51999\n";
      for (int n = 0; n < size; ++n) {
        out << "\n[Peer]\nPublicKey = " << fakeKey(n) << "\nAllowedIPs = " << bareAddress(n) << "/32\n";
      }
    }
    must("wg", {"setconf", "wgbare", conf});
    std::ostringstream nft;
    nft << "table inet bench_bare {\n set clients { type ipv4_addr; flags interval;";
    for (int n = 0; n < size; ++n) nft << (n == 0 ? " elements = { " : ", ") << bareAddress(n);
    nft << (size > 0 ? " }" : "") << " }\n}\n";
    const std::string script = (dir_.path() / "bare.nft").string();
    std::ofstream(script) << nft.str();
    must("nft", {"-f", script});
  }
  ~BareFloor() {
    common::ExecRunner exec;
    exec.Run(Context(), "nft", {"delete", "table", "inet", "bench_bare"});
    exec.Run(Context(), "ip", {"link", "del", "wgbare"});
  }
  BareFloor(const BareFloor&) = delete;
  BareFloor& operator=(const BareFloor&) = delete;

  // The programs of one create's bare work, for address `n`, taken back after.
  double once(int n) {
    const std::string psk = (dir_.path() / "psk").string();
    const std::string address = bareAddress(n);
    const auto t = Clock::now();
    const std::string priv = firstLine(must("wg", {"genkey"}));
    const std::string pub = firstLine(must("sh", {"-c", "printf '%s\\n' \"$0\" | wg pubkey", priv}));
    std::ofstream(psk) << firstLine(must("wg", {"genpsk"})) << "\n";
    must("wg", {"set", "wgbare", "peer", pub, "preshared-key", psk, "allowed-ips", address + "/32"});
    must("nft", {"add", "element", "inet", "bench_bare", "clients", "{", address, "}"});
    const double s = seconds(Clock::now() - t);
    must("wg", {"set", "wgbare", "peer", pub, "remove"});
    must("nft", {"delete", "element", "inet", "bench_bare", "clients", "{", address, "}"});
    return s;
  }

 private:
  // A distinct valid public key for peer n (any 32 bytes will do).
  static std::string fakeKey(int n) {
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key(43, 'A');
    for (int i = 0; i < 6; ++i) key[i] = kDigits[(n >> (6 * i)) & 63];
    key[42] = 'E';
    return key + "=";
  }
  testsupport::TempDir dir_;
};

// Issues clients "c<from>".."c<to-1>" to the stopped daemon's wg0, with the
// empty override client-create would store.
void seed(int from, int to) {
  std::vector<std::string> names;
  for (int c = from; c < to; ++c) names.push_back("c" + std::to_string(c));
  seedPeerClients(kStateDir, "wg0", names);
  auto service = vpngateway::NewRuntimeService(kStateDir, kWebState, kRunDir);
  for (const std::string& name : names) {
    service->forTest().state().serverMap()["wg0"].clients[name] = vpngateway::ClientPolicyOverride{};
  }
  service->forTest().save();
}

std::vector<int> sizesFrom(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

int run(const std::vector<int>& sizes, int runs, int bulk) {
  testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  testsupport::FakeSystemd systemd;
  testsupport::TempDir bin, logs;
  const std::string path = standinFirst(bin);
  testsupport::writeWebPolicy(testsupport::kOfficePolicy);

  // Kept to the end: its process group holds the server's wireguard-go.
  auto first = startDaemon(logs.path() / "first.log", path);
  json::Value server = testsupport::officeServer(true);
  server["input"]["server_address"] = "10.8.0.1/18";
  server["input"]["client_network"] = "10.8.0.0/18";
  timedOperation({{"action", "server-create"}, {"server", server}});
  stopDaemon(*first);

  std::printf("%8s %10s %10s %7s %6s\n", "clients", "create_s", "bare_s", "ratio", "load");
  std::fflush(stdout);
  int seeded = 0;
  int made = 0;
  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> daemons;
  for (const int size : sizes) {
    if (size > seeded) seed(seeded, size);
    seeded = std::max(seeded, size);
    daemons.push_back(startDaemon(logs.path() / ("daemon" + std::to_string(size) + ".log"), path));
    BareFloor floor(size);
    std::vector<double> ours, bare;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(create("n" + std::to_string(made++)));
      bare.push_back(floor.once(i));
    }
    std::printf("%8d %10.3f %10.3f %7.2f %6.1f\n", size, median(ours), median(bare),
                median(ours) / median(bare), loadNow());
    std::fflush(stdout);
    if (size != sizes.back()) stopDaemon(*daemons.back());
  }
  if (bulk > 0) {
    const auto t = Clock::now();
    for (int i = 0; i < bulk; ++i) create("n" + std::to_string(made++));
    std::printf("%d creates in a row at %d clients: %.1f s (%.3f s each), load %.1f\n", bulk, sizes.back(),
                seconds(Clock::now() - t), seconds(Clock::now() - t) / bulk, loadNow());
  }
  // DAEMON_LOG=FILE keeps what the daemons wrote, to read their own timings.
  if (const char* keep = std::getenv("DAEMON_LOG")) {
    std::ofstream out(keep);
    for (auto& daemon : daemons) out << daemon->output();
  }
  for (auto& daemon : daemons) daemon->stop();
  first->stop();
  common::ExecRunner().Run(Context(), "ip", {"link", "del", "wg0"});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::enterTestNamespaces(argc, argv);
  try {
    const std::vector<int> sizes = sizesFrom(argc > 1 ? argv[1] : "0,1000,5000,10000");
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    const int bulk = argc > 3 ? std::stoi(argv[3]) : 1000;
    return run(sizes, runs, bulk);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client_create_bench: %s\n", e.what());
    return 1;
  }
}
