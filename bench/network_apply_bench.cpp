// What one network reconcile costs on a real kernel: the client firewall
// rendered, checked, loaded and read back at growing rule counts; the
// steady pass that only reads it back; and a server table mirroring main
// tables of growing size. It needs root and re-runs itself inside fresh
// namespaces (tests/support/netns-run), so the host's tables stay untouched.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <limits.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "awggateway/source_routing.h"
#include "common/command.h"
#include "common/context.h"
#include "common/host_paths.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/undo.h"
#include "integration/per_rule_firewall.h"
#include "policy/policy_plan.h"
#include "scale_state.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "vpn/paths.h"
#include "vpngateway/reconcile/conntrack.h"
#include "vpngateway/reconcile/firewall.h"
#include "vpngateway/reconcile/firewall_health.h"
#include "vpngateway/reconcile/system_routes.h"
#include "vpngateway/reconcile/table_readback.h"
#include "vpngateway/service/runtime_service.h"

namespace {

using common::Addr;
using common::Context;
using common::Prefix;
using namespace vpngateway;
using bench::loadNow;
using bench::processCPU;
using bench::timedOperation;
using Clock = std::chrono::steady_clock;

constexpr const char* kRunDir = common::host::kRuntimePrivateRunDir;
constexpr const char* kDaemonState = common::host::kRuntimeStateDir;
constexpr const char* kWebStateDir = common::host::kWebStateDir;
constexpr int kServers = 20;
constexpr int kNetworksPerClient = 10;
constexpr int kSamples = 7;  // no-change passes and floors per row

void must(const std::vector<std::string>& argv) {
  common::ExecRunner exec;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  common::CommandResult r = exec.Run(Context().withTimeout(std::chrono::minutes(5)), argv[0], args);
  if (!r.ok()) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    throw std::runtime_error(text + ": " + r.output);
  }
}

std::vector<std::string> serverNames() {
  std::vector<std::string> names;
  for (int s = 0; s < kServers; ++s) names.push_back("wg" + std::to_string(s));
  return names;
}

// Clients spread over the servers, each with ten forwarded and masqueraded
// networks, its peers' pools and the networks service: about 60 rules each.
std::vector<policy::BoundPolicy> fleetOf(int rules) {
  std::vector<policy::BoundPolicy> fleet;
  policy::PrefixSet peers;
  for (int s = 0; s < kServers; ++s) {
    peers.push_back(Prefix::make(Addr::v4({10, 100, uint8_t(s), 0}), 24).value());
  }
  policy::PrefixSet networks;
  for (int n = 0; n < kNetworksPerClient; ++n) {
    networks.push_back(Prefix::make(Addr::v4({192, 168, uint8_t(n), 0}), 24).value());
  }
  const int perClient = 4 * kNetworksPerClient + kServers;
  const int clients = std::max(1, (rules - 3 * kServers) / perClient);
  for (int c = 0; c < clients; ++c) {
    int s = c % kServers;
    int host = 2 + c / kServers;
    policy::BoundPolicy b;
    b.server = "wg" + std::to_string(s);
    b.uplink = "system";
    b.egress = std::vector<std::string>{"eth0"};
    b.plan.sources = {Addr::v4({10, 100, uint8_t(s), uint8_t(host)})};
    b.plan.peer_networks = peers;
    b.plan.input_services = {{"networks", 0}};
    b.plan.forward = networks;
    b.plan.nat = networks;
    b.plan.uplink = "system";
    fleet.push_back(std::move(b));
  }
  return fleet;
}

int ruleLines(const std::string& text) {
  int n = 0;
  for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) ++n;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_RenderClientFirewall(benchmark::State& st) {
  std::vector<policy::BoundPolicy> fleet = fleetOf(int(st.range(0)));
  std::string text;
  for (auto _ : st) {
    text = RenderClientFirewall(serverNames(), fleet);
    benchmark::DoNotOptimize(text.data());
  }
  st.counters["rules"] = ruleLines(text);
}
BENCHMARK(BM_RenderClientFirewall)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A changed table: render, write, nft --check, nft --file, nft -j list.
// The phases are timed apart (seconds per pass).
class PhaseRunner : public common::CommandRunner {
 public:
  common::CommandResult Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    auto start = Clock::now();
    common::CommandResult r = exec_.Run(ctx, program, args);
    (args[0] == "--check" ? check : load) += Clock::now() - start;
    return r;
  }
  common::CommandResult RunStdout(const Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args) override {
    auto start = Clock::now();
    common::CommandResult r = exec_.RunStdout(ctx, program, args);
    list += Clock::now() - start;
    return r;
  }
  Clock::duration check{}, load{}, list{};

 private:
  common::ExecRunner exec_;
};

void BM_FirewallApply(benchmark::State& st) {
  std::vector<policy::BoundPolicy> fleet = fleetOf(int(st.range(0)));
  PhaseRunner runner;
  Clock::duration render{};
  std::string text;
  int passes = 0;
  for (auto _ : st) {
    ClientFirewall firewall(runner, kRunDir);  // fresh: nothing applied yet
    auto start = Clock::now();
    text = RenderClientFirewall(serverNames(), fleet);
    render += Clock::now() - start;
    firewall.firewall(Context().withTimeout(std::chrono::minutes(5)), text);
    ++passes;
  }
  st.counters["rules"] = ruleLines(text);
  st.counters["render_s"] = seconds(render) / passes;
  st.counters["check_s"] = seconds(runner.check) / passes;
  st.counters["load_s"] = seconds(runner.load) / passes;
  st.counters["readback_s"] = seconds(runner.list) / passes;
}
BENCHMARK(BM_FirewallApply)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The steady reconcile: the same text, the kernel untouched: one read-back.
void BM_FirewallUnchanged(benchmark::State& st) {
  common::ExecRunner runner;
  ClientFirewall firewall(runner, kRunDir);
  std::string text = RenderClientFirewall(serverNames(), fleetOf(int(st.range(0))));
  firewall.firewall(Context(), text);
  for (auto _ : st) firewall.firewall(Context().withTimeout(std::chrono::minutes(5)), text);
  if (firewall.firewallGeneration() != 1) st.SkipWithError("applied again");
  st.counters["rules"] = ruleLines(text);
}
BENCHMARK(BM_FirewallUnchanged)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The read-back's own work, without nft: parse, scrub, sort, hash.
void BM_FirewallFingerprint(benchmark::State& st) {
  common::ExecRunner runner;
  ClientFirewall firewall(runner, kRunDir);
  firewall.firewall(Context(), RenderClientFirewall(serverNames(), fleetOf(int(st.range(0)))));
  std::string listing =
      runner.RunStdout(Context(), "nft", {"-j", "list", "table", "inet", "brenix_corporate"}).output;
  for (auto _ : st) benchmark::DoNotOptimize(firewallFingerprint(listing));
  st.counters["listing_MB"] = double(listing.size()) / 1e6;
}
BENCHMARK(BM_FirewallFingerprint)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// ---- the client firewall's share of a reconcile pass, set form beside the
// per-rule form it replaced, at servers x clients x prefixes ----

// A web state with one group of `prefixes` networks and `clients` clients
// spread over `servers` servers, each with the DNS input, forwarded and
// masqueraded networks, as the daemon's plans() reads them.
class PlanFleet : public policy::ServerClientSource {
 public:
  // With `own`, every client has a group of its own instead: `prefixes`
  // networks no other client has.
  PlanFleet(int servers, int clients, int prefixes, bool own = false) {
    char tmpl[] = "/tmp/network-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string entries;
    for (int n = 0; n < prefixes; ++n) entries += "192.168." + std::to_string(n) + ".0/24\n";
    policy::PolicyCatalog catalog;
    catalog.revision = 1;
    (*catalog.groups)["lan"] = NetworkGroup{.id = "lan", .name = "lan", .entries = entries, .uplink_id = ""};
    for (int c = 0; own && c < clients; ++c) {
      std::string mine;
      for (int n = 0; n < prefixes; ++n) {
        const int i = c * prefixes + n;
        mine += std::to_string(16 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + ".0/24\n";
      }
      const std::string id = "g" + std::to_string(c);
      (*catalog.groups)[id] = NetworkGroup{.id = id, .name = id, .entries = mine, .uplink_id = ""};
    }
    const std::string file = dir_ + "/policy.json";
    std::ofstream(file) << common::json::encode(catalog);
    ::chmod(file.c_str(), 0600);
    // The system uplink leaves by eth0: without a device nothing would be
    // forwarded and the table would hold no client . prefix sets.
    state_.systemEgress[""] = {"eth0"};
    for (int s = 0; s < servers; ++s) {
      policy::PlanServer& server = state_.servers[name(s)];
      server.transport = "wireguard";
      server.client_network = pool(s) + "0/18";  // room for 16k clients
      server.defaults = {{"lan"}, "input-dns", "forward-networks", "nat-masquerade"};
      server.enabled = true;
      serverNames_.push_back(name(s));
    }
    for (int c = 0; c < clients; ++c) {
      const int s = c % servers;
      const std::string client = "c" + std::to_string(c);
      ClientPolicyOverride override;
      if (own) {
        override.groups_mode = "replace";
        override.group_ids = {"g" + std::to_string(c)};
      }
      state_.servers[name(s)].clients[client] = override;
      clients_[name(s)].push_back({client, ""});
    }
    for (int s = 0; s < servers; ++s) {
      auto& list = clients_[name(s)];
      std::sort(list.begin(), list.end(), [](const Client& a, const Client& b) { return a.name < b.name; });
      for (size_t i = 0; i < list.size(); ++i) {
        const int host = 2 + int(i);
        list[i].address = pool(s, host / 256) + std::to_string(host % 256) + "/32";
      }
    }
  }
  ~PlanFleet() override { std::filesystem::remove_all(dir_); }

  std::vector<Client> ServerClients(const std::string&, const std::string& key) override {
    return clients_[key];
  }
  policy::PolicySource source() const {
    return {.webState = dir_, .policyUID = ::geteuid(), .simpleMode = true};
  }
  const policy::PlanState& state() const { return state_; }
  const std::vector<std::string>& servers() const { return serverNames_; }

 private:
  static std::string name(int s) { return "wg" + std::to_string(s); }
  // "10.A.B." of server s's /18 pool, `offset` /24s into it.
  static std::string pool(int s, int offset = 0) {
    return "10." + std::to_string(64 + s / 4) + "." + std::to_string(s % 4 * 64 + offset) + ".";
  }

  std::string dir_;
  policy::PlanState state_;
  std::map<std::string, std::vector<Client>> clients_;
  std::vector<std::string> serverNames_;
};

double rssMB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

// Puts one UDP entry per client into the kernel's conntrack table.
void trackEveryClient(const std::vector<policy::BoundPolicy>& bound) {
  nfct_handle* h = nfct_open(CONNTRACK, 0);
  for (const policy::BoundPolicy& b : bound) {
    nf_conntrack* ct = nfct_new();
    uint32_t src = 0, dst = 0;
    ::inet_pton(AF_INET, b.plan.sources[0].toString().c_str(), &src);
    ::inet_pton(AF_INET, "192.168.0.2", &dst);
    nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
    nfct_set_attr_u32(ct, ATTR_IPV4_SRC, src);
    nfct_set_attr_u32(ct, ATTR_IPV4_DST, dst);
    nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_UDP);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(40000));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(53));
    nfct_setobjopt(ct, NFCT_SOPT_SETUP_REPLY);
    nfct_set_attr_u32(ct, ATTR_TIMEOUT, 300);
    nfct_query(h, NFCT_Q_CREATE, ct);
    nfct_destroy(ct);
  }
  nfct_close(h);
}

// Arguments: clients, prefixes, own. The CPU work of a changed pass's
// network half, no program run: plans() over one server's clients, then the
// table text (the set form with the listeners' drops).
void BM_PlansAndRender(benchmark::State& st) {
  PlanFleet fleet(1, int(st.range(0)), int(st.range(1)), st.range(2) != 0);
  double plansS = 0, renderS = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    const std::vector<policy::BoundPolicy> bound = policy::plans(fleet.source(), fleet.state(), fleet);
    plansS += seconds(Clock::now() - t);
    t = Clock::now();
    benchmark::DoNotOptimize(
        withListenPortDrops(RenderClientFirewall(fleet.servers(), bound), {{51820, ""}}));
    renderS += seconds(Clock::now() - t);
  }
  st.counters["plans_s"] = plansS / double(st.iterations());
  st.counters["render_s"] = renderS / double(st.iterations());
}
BENCHMARK(BM_PlansAndRender)
    ->ArgNames({"clients", "prefixes", "own"})
    ->Args({10000, 10, 1})
    ->Args({10000, 10, 0})
    ->Unit(benchmark::kMillisecond);

// Arguments: servers, clients, prefixes, 1 for the set form (the daemon's)
// or 0 for the per-rule form, 1 when each client has a list of its own
// (else they all share one). Each kind of pass timed apart:
//  plans_s       plans() over the fleet
//  render_s      the table text
//  changed_s     the table deleted, then firewall(): load, read-back
//  bare_apply_s  beside it, the bare `nft --file` of the same file
//  nft_load_MB   the peak RSS of nft loading it (either load)
//  replaced_s    firewall() with one client fewer, the old table in force
//  unchanged_s   firewall() with the kernel untouched: one read-back (median)
//  floor_s       the bare kernel dump that read-back must do (median)
//  nft_list_s    beside it, a bare `nft -j list` of the table (median)
//  flush_s     every client's connections dropped: one netlink pass (sets)
//              or one `conntrack -D -s` per client (per-rule form)
//  rss_MB      this process after the pass and malloc_trim; hwm_MB its peak
void BM_ClientFirewallPass(benchmark::State& st) {
  const bool sets = st.range(3) == 1;
  PlanFleet fleet(int(st.range(0)), int(st.range(1)), int(st.range(2)), st.range(4) == 1);
  common::ExecRunner runner;
  const Context ctx = Context().withTimeout(std::chrono::minutes(30));
  double plansS = 0, renderS = 0, changedS = 0, bareApplyS = 0, replacedS = 0, unchangedS = 0, floorS = 0,
         nftListS = 0, flushS = 0, nftLoadMB = 0;
  size_t textBytes = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    const std::vector<policy::BoundPolicy> bound = policy::plans(fleet.source(), fleet.state(), fleet);
    plansS = seconds(Clock::now() - t);
    t = Clock::now();
    const std::string text =
        withListenPortDrops(sets ? RenderClientFirewall(fleet.servers(), bound)
                                 : testsupport::RenderPerRuleClientFirewall(fleet.servers(), bound),
                            {{51820, ""}});
    renderS = seconds(Clock::now() - t);
    textBytes = text.size();
    runner.Run(ctx, "nft", {"delete", "table", "inet", "brenix_corporate"});
    ClientFirewall firewall(runner, kRunDir);
    t = Clock::now();
    firewall.firewall(ctx, text);
    changedS = seconds(Clock::now() - t);
    // nft's own load of the same file over the same table, as the floor.
    runner.Run(ctx, "nft", {"delete", "table", "inet", "brenix_corporate"});
    t = Clock::now();
    runner.Run(ctx, "nft", {"--file", firewall.policyFile()}).check();
    bareApplyS = seconds(Clock::now() - t);
    // The largest child so far is one of the two loads of the table.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    nftLoadMB = double(children.ru_maxrss) / 1024.0;
    // The no-change pass and its floor in turn, which one first changing
    // with each sample; medians, as one sample swings with the machine's load.
    std::vector<double> unchanged, floor, nftList;
    const auto noChange = [&] {
      const auto start = Clock::now();
      firewall.firewall(ctx, text);
      unchanged.push_back(seconds(Clock::now() - start));
    };
    const auto bare = [&] {
      auto start = Clock::now();
      dumpKernelTable(ctx, kClientFirewallTable, [](TablePart, const nlmsghdr*) {});
      floor.push_back(seconds(Clock::now() - start));
      start = Clock::now();
      runner.RunStdout(ctx, "nft", {"-j", "list", "table", "inet", "brenix_corporate"}).check();
      nftList.push_back(seconds(Clock::now() - start));
    };
    for (int i = 0; i < kSamples; ++i) {
      if (i % 2 == 0) {
        noChange();
        bare();
      } else {
        bare();
        noChange();
      }
    }
    unchangedS = median(unchanged);
    floorS = median(floor);
    nftListS = median(nftList);
    if (firewall.firewallGeneration() != 1) st.SkipWithError("applied again");
    // A change with the old table in force, as a client removal makes it.
    const std::vector<policy::BoundPolicy> fewer(bound.begin(), bound.end() - 1);
    const std::string smaller =
        withListenPortDrops(sets ? RenderClientFirewall(fleet.servers(), fewer)
                                 : testsupport::RenderPerRuleClientFirewall(fleet.servers(), fewer),
                            {{51820, ""}});
    t = Clock::now();
    firewall.firewall(ctx, smaller);
    replacedS = seconds(Clock::now() - t);
    trackEveryClient(bound);
    t = Clock::now();
    if (sets) {
      ClientConnectionFlush flush;
      flush.afterChange(bound);
    } else {
      for (const policy::BoundPolicy& b : bound) {
        runner.Run(ctx, "conntrack", {"-D", "-s", b.plan.sources[0].toString()});
      }
    }
    flushS = seconds(Clock::now() - t);
  }
  ::malloc_trim(0);
  st.counters["plans_s"] = plansS;
  st.counters["render_s"] = renderS;
  st.counters["text_MB"] = double(textBytes) / 1e6;
  st.counters["changed_s"] = changedS;
  st.counters["bare_apply_s"] = bareApplyS;
  st.counters["nft_load_MB"] = nftLoadMB;
  st.counters["replaced_s"] = replacedS;
  st.counters["unchanged_s"] = unchangedS;
  st.counters["floor_s"] = floorS;
  st.counters["ratio"] = unchangedS / floorS;
  st.counters["nft_list_s"] = nftListS;
  st.counters["flush_s"] = flushS;
  st.counters["rss_MB"] = rssMB("VmRSS:");
  st.counters["hwm_MB"] = rssMB("VmHWM:");
}
BENCHMARK(BM_ClientFirewallPass)
    ->ArgNames({"servers", "clients", "prefixes", "sets", "own"})
    ->Args({1, 100, 10, 0, 0})
    ->Args({1, 100, 10, 1, 0})
    ->Args({1, 1000, 10, 0, 0})
    ->Args({1, 1000, 10, 1, 0})
    ->Args({1, 1000, 10, 1, 1})
    ->Args({1, 10000, 4, 1, 0})
    ->Args({1, 10000, 4, 1, 1})
    ->Args({1, 10000, 10, 1, 1})
    ->Args({100, 10000, 10, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- the real daemon: its whole reconcile pass and its memory ----

double daemonMB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

// BENCH_DAEMON_WRAP (words split at spaces, such as "strace -f -o FILE")
// runs the daemon under that program, to see where a pass goes. Without
// its loop (the test build), every pass is one the bench asked for.
std::unique_ptr<testsupport::BackgroundProcess> startDaemon(const std::filesystem::path& log,
                                                            bool wrapped = false, bool loop = true) {
  std::vector<std::string> argv;
  const char* wrap = wrapped ? std::getenv("BENCH_DAEMON_WRAP") : nullptr;
  for (std::string_view rest = wrap ? wrap : ""; !rest.empty();) {
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) argv.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  argv.push_back(loop ? testsupport::daemonPath() : testsupport::testDaemonPath());
  if (!loop) argv.push_back("-test-without-reconcile-loop");
  auto daemon = std::make_unique<testsupport::BackgroundProcess>(argv, log);
  if (!testsupport::waitUntil(
          [&] { return testsupport::connects(testsupport::kDaemonSocket) || !daemon->running(); },
          std::chrono::minutes(10)) ||
      !daemon->running()) {
    throw std::runtime_error("the daemon did not start: " + daemon->output());
  }
  return daemon;
}

double timedReconcile() { return timedOperation({{"action", "reconcile"}}); }

// The whole content of a file, read as plainly as can be.
size_t bareRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  char buffer[65536];
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += size_t(n);
  ::close(fd);
  return total;
}

// The device's answer to "get=1" on its control socket, read to its end.
size_t bareDeviceRead(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = std::string(vpn::paths::kWireGuardSocketDir) + "/" + name + ".sock";
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("connect " + path);
  const std::string ask = "get=1\n\n";
  if (::write(fd, ask.data(), ask.size()) != ssize_t(ask.size())) throw std::runtime_error("write " + path);
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, size_t(n));
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) break;
  }
  ::close(fd);
  return answer.size();
}

// What a no-change pass over one running WireGuard server reads, each read
// done bare, in its order (as strace shows it): the programs it runs (the
// unit's two states, the main table for the routes and the system path, one
// listing of every table and of the rules that all servers' route checks
// share); the files it reads (its own state, the web server's policy, the
// server records, the server's keys and client list, and every client's
// preshared key, which the peer check compares with the device's, and the
// server's configuration, which the pass writes only when it differs); the
// device's peers from its control socket; and the kernel's ruleset
// generation, which spares both tables their listings.
double barePassReads(common::CommandRunner& runner) {
  const std::string unit = "wg-quick@wg0.service";
  const std::vector<std::vector<std::string>> reads = {
      {"systemctl", "is-active", unit},
      {"systemctl", "is-enabled", unit},
      {"ip", "-N", "-j", "-4", "route", "show", "table", "main"},
      {"ip", "-N", "-j", "-4", "route", "show", "table", "main"},
      {"ip", "-j", "-4", "route", "show", "table", "main"},
      {"ip", "-j", "-4", "route", "show", "table", "all"},
      {"ip", "-j", "-4", "rule", "show"}};
  // wg0.conf: the pass compares its render with it before writing.
  std::vector<std::string> files = {std::string(kWebStateDir) + "/policy.json",
                                    std::string(vpn::paths::kWireGuardDir) + "/wg0.conf"};
  for (const auto& e : std::filesystem::recursive_directory_iterator(kDaemonState)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file()) continue;
    if (name.ends_with(".psk") || name == "clients.json" || name.rfind("server.", 0) == 0 ||
        name == "runtime.json" || e.path().parent_path().filename() == "servers") {
      files.push_back(e.path().string());
    }
  }
  const auto t = Clock::now();
  for (const auto& argv : reads) {
    runner.RunStdout(Context(), argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())).check();
  }
  for (const std::string& file : files) benchmark::DoNotOptimize(bareRead(file));
  benchmark::DoNotOptimize(bareDeviceRead("wg0"));
  benchmark::DoNotOptimize(readRulesetGeneration());
  benchmark::DoNotOptimize(readRulesetGeneration());
  return seconds(Clock::now() - t);
}

// The `prefixes` networks of client c's own group: /28s of 10.128.0.0/9
// that no other client has.
std::string ownEntries(int c, int prefixes) {
  std::string out;
  for (int n = 0; n < prefixes; ++n) {
    const uint32_t at = (10u << 24 | 128u << 16) + uint32_t(c * prefixes + n) * 16;
    out += std::to_string(at >> 24) + "." + std::to_string(at >> 16 & 255) + "." +
           std::to_string(at >> 8 & 255) + "." + std::to_string(at & 255) + "/28\n";
  }
  return out;
}

common::json::Value group(const std::string& id, const std::string& entries) {
  return {{"id", id}, {"name", id}, {"entries", entries}, {"uplink_id", ""}};
}

// The router of the daemon rows: eth0 with the default route, the web
// server's catalog, and one WireGuard server wg0 with its clients. The
// server is made by a first daemon (kept to the end: stopping it would end
// the server's wireguard-go too); the clients are issued by the manager's
// own code while no daemon runs, their list and the server's configuration
// written once (through the API each would cost a pass, and one by one the
// list and configuration are rewritten per client); the daemon then starts
// over that state and its first pass brings the interface to it.
struct FleetShape {
  int clients = 0;
  int prefixes = 10;
  // Each client reaches a group of its own instead of the server's "office".
  bool own = false;
  // The first `sharers` clients reach "shared" as well: 500 /28s of 10.96.0.0/12.
  int sharers = 0;
  std::string network = "10.8.0.0/18";
};

class DaemonFleet {
 public:
  explicit DaemonFleet(const FleetShape& shape) : shape_(shape) {
    testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    must({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"});
    must({"ip", "address", "add", "198.51.100.1/24", "dev", "eth0"});
    must({"ip", "link", "set", "eth0", "up"});
    must({"ip", "link", "set", "eth0p", "up"});
    must({"ip", "route", "add", "default", "via", "198.51.100.2"});
    std::string entries;
    for (int n = 0; n < shape.prefixes; ++n) entries += "192.168." + std::to_string(n) + ".0/24\n";
    catalog = {{"schema", 1},
               {"revision", 0},
               {"groups", {{"office", group("office", entries)}}},
               {"profiles", common::json::Value::object()}};
    for (int c = 0; shape.own && c < shape.clients; ++c) {
      catalog["groups"]["g" + std::to_string(c)] =
          group("g" + std::to_string(c), ownEntries(c, shape.prefixes));
    }
    if (shape.sharers > 0) {
      std::string shared;
      for (int n = 0; n < 500; ++n) {
        shared += "10.96." + std::to_string(n / 16) + "." + std::to_string(n % 16 * 16) + "/28\n";
      }
      catalog["groups"]["shared"] = group("shared", shared);
    }
    writeCatalog();
    first = startDaemon(logs.path() / "first.log");
    const std::string address = shape.network.substr(0, shape.network.rfind('.')) + ".1" +
                                shape.network.substr(shape.network.find('/'));
    timedOperation({{"action", "server-create"},
                    {"server",
                     {{"input",
                       {{"name", "wg0"},
                        {"transport", "wireguard"},
                        {"listen_port", 51820},
                        {"server_address", address},
                        {"client_network", shape.network},
                        {"published_endpoint", "198.51.100.1:51820"}}},
                      {"defaults", {{"group_ids", {"office"}}}},
                      {"autostart", true}}}});
    ::kill(first->pid(), SIGTERM);
    testsupport::waitUntil([&] { return !first->running(); }, std::chrono::minutes(1));
    const auto t = Clock::now();
    std::vector<std::string> names;
    for (int c = 0; c < shape.clients; ++c) names.push_back("c" + std::to_string(c));
    bench::seedPeerClients(kDaemonState, "wg0", names);
    auto service = NewRuntimeService(kDaemonState, kWebStateDir, kRunDir);
    for (int c = 0; c < shape.clients; ++c) {
      ClientPolicyOverride o;
      if (shape.own || c < shape.sharers) {
        o.groups_mode = "replace";
        if (shape.own) o.group_ids.push_back("g" + std::to_string(c));
        if (c < shape.sharers) o.group_ids.push_back("shared");
      }
      service->forTest().state().serverMap()["wg0"].clients[names[c]] = o;
    }
    service->forTest().save();
    issueS = seconds(Clock::now() - t);
  }
  ~DaemonFleet() {
    first->stop();
    common::ExecRunner exec;
    exec.Run(Context(), "ip", {"link", "del", "wg0"});
    exec.Run(Context(), "ip", {"link", "del", "eth0"});
  }

  // The catalog as the web server writes it: a change raises its revision.
  void writeCatalog() {
    catalog["revision"] = catalog["revision"].get<int>() + 1;
    testsupport::writeWebPolicy(common::json::encodeValue(catalog));
  }

  common::json::Value catalog;
  testsupport::TempDir logs;
  std::unique_ptr<testsupport::BackgroundProcess> first;
  double issueS = 0;

 private:
  FleetShape shape_;
};

// Arguments: clients, prefixes. The daemon (zund-vpn-runtimed, as the
// integration tests start it) over a DaemonFleet whose clients all have
// the group of `prefixes` networks, forwarded by eth0. Counters:
//  unchanged_s  a "reconcile" operation with nothing to change: the whole
//               pass (the manager's and the network's) plus the API round
//  floor_s      the reads that pass makes, run bare (barePassReads)
//  list_s       the bare `nft -j list` of the client table alone
//  changed_s    the client table deleted, then a "reconcile" operation
//  start_MB     the daemon's VmRSS once its socket answers (after its first pass)
//  pass_MB      its VmRSS right after the passes; hwm_MB its VmHWM then
//  idle_MB      its VmRSS after 12 s without requests (one tick of its own)
void BM_DaemonPass(benchmark::State& st) {
  const int clients = int(st.range(0));
  const int prefixes = int(st.range(1));
  if (std::filesystem::exists(std::string(kDaemonState) + "/runtime.json")) {
    st.SkipWithError("one row per process: --benchmark_filter=BM_DaemonPass/clients:N/");
    return;
  }
  DaemonFleet fleet({.clients = clients, .prefixes = prefixes});
  auto& logs = fleet.logs;
  const double issueS = fleet.issueS;
  auto t = Clock::now();
  auto daemon = startDaemon(logs.path() / "daemon.log", true);
  const pid_t pid = daemon->pid();
  const double startMB = daemonMB(pid, "VmRSS:");
  common::ExecRunner runner;
  std::vector<double> unchanged, floor, listing, changed;
  for (auto _ : st) {
    for (int i = 0; i < kSamples; ++i) {
      unchanged.push_back(timedReconcile());
      floor.push_back(barePassReads(runner));
      t = Clock::now();
      runner.RunStdout(Context(), "nft", {"-j", "list", "table", "inet", "brenix_corporate"}).check();
      listing.push_back(seconds(Clock::now() - t));
    }
    runner.Run(Context(), "nft", {"delete", "table", "inet", "brenix_corporate"}).check();
    changed.push_back(timedReconcile());
  }
  st.counters["pass_MB"] = daemonMB(pid, "VmRSS:");
  st.counters["hwm_MB"] = daemonMB(pid, "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  st.counters["idle_MB"] = daemonMB(pid, "VmRSS:");
  if (const char* copy = std::getenv("BENCH_DAEMON_SMAPS")) {
    std::ofstream(copy) << std::ifstream("/proc/" + std::to_string(pid) + "/smaps").rdbuf();
  }
  st.counters["start_MB"] = startMB;
  st.counters["issue_s"] = issueS;
  st.counters["unchanged_s"] = median(unchanged);
  st.counters["floor_s"] = median(floor);
  st.counters["list_s"] = median(listing);
  st.counters["ratio"] = median(unchanged) / median(floor);
  st.counters["changed_s"] = median(changed);
  const std::string table =
      runner.RunStdout(Context(), "nft", {"list", "table", "inet", "brenix_corporate"}).output;
  // All clients share the group: the client set by the group's prefix set.
  if (table.find("ip saddr @clients_0 ip daddr @nets_0") == std::string::npos ||
      table.find("10.8.0.2") == std::string::npos || table.find("192.168.0.0/24") == std::string::npos) {
    st.SkipWithError("clients missing");
  }
  daemon->stop();
}
BENCHMARK(BM_DaemonPass)
    ->ArgNames({"clients", "prefixes"})
    ->Args({100, 10})
    ->Args({1000, 10})
    ->Args({10000, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- a change, a drift and idle time: each beside its floor in the same run ----

// One line of the table the daemon rows print: size, what, ours, floor,
// ratio, load, and what else the floor is made of.
void printRow(const std::string& size, const std::string& what, double ours, double floor,
              const std::string& besides = "") {
  std::printf("| %s | %s | %.3f s | %.3f s | %.2f | %.1f |%s\n", size.c_str(), what.c_str(), ours, floor,
              floor > 0 ? ours / floor : 0.0, loadNow(), besides.c_str());
  std::fflush(stdout);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client table as the daemon last wrote it to policy.nft, without the
// two lines that make its load replace the table.
std::string writtenTable() {
  const std::string text = fileText(std::string(kRunDir) + "/policy.nft");
  size_t at = text.find('\n');
  at = at == std::string::npos ? at : text.find('\n', at + 1);
  return at == std::string::npos ? "" : text.substr(at + 1);
}

// The same text on a table of the bench's own, which the daemon neither
// watches nor reads: the floors' loads never touch the daemon's table.
std::string onFloorTable(std::string text) {
  const std::string ours = kClientFirewallTable, floor = "bench_floor";
  for (size_t at = text.find(ours); at != std::string::npos; at = text.find(ours, at + floor.size())) {
    text.replace(at, ours.size(), floor);
  }
  return text;
}

double timedLoad(common::CommandRunner& runner, const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  const auto t = Clock::now();
  runner.Run(Context(), "nft", {"--file", path}).check();
  return seconds(Clock::now() - t);
}

struct ChangeFloor {
  double delta = 0;  // nft --file of the element changes alone (or the whole table)
  double whole = 0;  // nft --file of the whole table after the change
};

// nft's bare loads of the change from `before` to `after`, on the floor
// table standing as `before`.
ChangeFloor changeFloorHere(common::CommandRunner& runner, const std::string& before,
                            const std::string& after);

// The same, in a network namespace of its own: the floor's commits must
// not move the ruleset generation of the daemon's namespace, as no other
// program's commits would on a router between two changes.
ChangeFloor changeFloor(common::CommandRunner& runner, const std::string& before, const std::string& after) {
  ChangeFloor floor;
  std::exception_ptr failed;
  std::thread apart([&] {
    try {
      // Only this thread, and what it starts, moves.
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
      floor = changeFloorHere(runner, before, after);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  apart.join();
  if (failed) std::rethrow_exception(failed);
  return floor;
}

ChangeFloor changeFloorHere(common::CommandRunner& runner, const std::string& before,
                            const std::string& after) {
  const std::string replace = "add table inet bench_floor\ndelete table inet bench_floor\n";
  timedLoad(runner, "/run/bench-floor.nft", replace + onFloorTable(before));
  ChangeFloor floor;
  const std::optional<std::string> change = elementChanges(before, after);
  if (change && !change->empty()) {
    floor.delta = timedLoad(runner, "/run/bench-floor-change.nft", onFloorTable(*change));
  }
  floor.whole = timedLoad(runner, "/run/bench-floor.nft", replace + onFloorTable(after));
  // More than set elements changed: the whole table is the change.
  if (!change) floor.delta = floor.whole;
  runner.Run(Context(), "nft", {"delete", "table", "inet", "bench_floor"}).check();
  return floor;
}

// The group's first network swapped for one no group has (and back, the
// next time).
void swapFirstNetwork(common::json::Value& group) {
  std::string entries = group["entries"].get<std::string>();
  const size_t nl = entries.find('\n');
  const std::string first = entries.substr(0, nl);
  const std::string spare = first == "10.127.255.0/28" ? "10.127.255.16/28" : "10.127.255.0/28";
  group["entries"] = spare + entries.substr(nl);
}

// Arguments: clients, prefixes, own, sharers. The test daemon, without its
// loop, over a DaemonFleet (client network 10.8.0.0/16) with its first pass
// done; then, each timed through the daemon's socket beside its floor:
//  no-change   a "reconcile" operation with nothing changed; floor: the
//              reads that pass makes, run bare (barePassReads)
//  group       one network of one group swapped (client c0's own group,
//              or "office" when shared), then a "reconcile" operation
//  delete      a client-delete; with sharers, of one of the clients that
//              share the 500 networks, from 16 to 15 and on
//  create      a client-create (keys, peer, profile, then its pass)
// A change's floor is what its pass must do at least: the reads of a
// no-change pass, run bare, and nft's bare load of the same element
// changes on a table of the bench's own; beside it, the ratio to that load
// alone and to nft's load of the whole table. Printed as rows of a table;
// the medians are the counters.
// Samples of each kind per row: a row at 20,000 clients takes minutes to set up.
constexpr int kChangeRowSamples = 3;

void BM_DaemonChange(benchmark::State& st) {
  if (std::filesystem::exists(std::string(kDaemonState) + "/runtime.json")) {
    st.SkipWithError("one row per process: --benchmark_filter=BM_DaemonChange/clients:N/...");
    return;
  }
  const FleetShape shape{.clients = int(st.range(0)),
                         .prefixes = int(st.range(1)),
                         .own = st.range(2) != 0,
                         .sharers = int(st.range(3)),
                         .network = "10.8.0.0/16"};
  DaemonFleet fleet(shape);
  auto daemon = startDaemon(fleet.logs.path() / "daemon.log", true, false);
  const std::string size = std::to_string(shape.clients) + (shape.own ? " own" : " shared") + " x" +
                           std::to_string(shape.prefixes) +
                           (shape.sharers ? ", " + std::to_string(shape.sharers) + " sharing 500" : "");
  common::ExecRunner runner;
  std::map<std::string, std::vector<double>> ours, floors, deltas, wholes;
  // A change's pass reads what a no-change pass reads, and loads the change.
  const auto change = [&](const std::string& what, const std::function<double()>& step) {
    const std::string before = writtenTable();
    const double s = step();
    const ChangeFloor floor = changeFloor(runner, before, writtenTable());
    const double reads = barePassReads(runner);
    char besides[160];
    std::snprintf(besides, sizeof besides, " delta alone %.3f s (%.2f), whole table %.3f s (%.2f)",
                  floor.delta, s / floor.delta, floor.whole, s / floor.whole);
    printRow(size, what + " (floor: its reads and its delta)", s, reads + floor.delta, besides);
    ours[what].push_back(s);
    floors[what].push_back(reads + floor.delta);
    deltas[what].push_back(floor.delta);
    wholes[what].push_back(floor.whole);
  };
  for (auto _ : st) {
    for (int i = 0; i < kChangeRowSamples; ++i) {
      const double s = timedReconcile();
      const double floor = barePassReads(runner);
      printRow(size, "no-change (floor: its reads)", s, floor);
      ours["no-change"].push_back(s);
      floors["no-change"].push_back(floor);
    }
    for (int i = 0; i < kChangeRowSamples; ++i) {
      change("group", [&] {
        swapFirstNetwork(fleet.catalog["groups"][shape.own ? "g0" : "office"]);
        fleet.writeCatalog();
        return timedReconcile();
      });
      const int gone = shape.sharers > 0 ? i : shape.clients - 1 - i;
      change("delete", [&] {
        return timedOperation(
            {{"action", "client-delete"}, {"server_id", "wg0"}, {"client_id", "c" + std::to_string(gone)}});
      });
      // The new client takes the place of the one gone: its groups, so
      // that the table's sets stay the same sets.
      common::json::Value groups = common::json::Value::array();
      if (shape.own) groups.push_back("g" + std::to_string(gone));
      if (gone < shape.sharers) groups.push_back("shared");
      common::json::Value client = common::json::Value::object();
      if (!groups.empty()) client = {{"groups_mode", "replace"}, {"group_ids", groups}};
      change("create", [&] {
        return timedOperation({{"action", "client-create"},
                               {"server_id", "wg0"},
                               {"client_id", "n" + std::to_string(i)},
                               {"client", client}});
      });
    }
  }
  for (const auto& [what, samples] : ours) {
    st.counters[what + "_s"] = median(samples);
    st.counters[what + "_floor_s"] = median(floors[what]);
    st.counters[what + "_ratio"] = median(samples) / median(floors[what]);
    if (wholes[what].empty()) continue;
    st.counters[what + "_delta_s"] = median(deltas[what]);
    st.counters[what + "_whole_s"] = median(wholes[what]);
  }
  st.counters["load"] = loadNow();
  daemon->stop();
}
BENCHMARK(BM_DaemonChange)
    ->ArgNames({"clients", "prefixes", "own", "sharers"})
    ->Args({1000, 10, 1, 0})
    ->Args({5000, 10, 1, 0})
    ->Args({10000, 10, 1, 0})
    ->Args({10000, 10, 0, 0})
    ->Args({20000, 10, 0, 0})
    // Each sharer's list holds its own networks too, so it is drawn as
    // pairs: 9,500 own and 16 sharing 500 stay under the element limit.
    ->Args({9500, 10, 1, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The CPU time this process and its children have used.
double ownCPU() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

// The lines of the daemon's log that say a tick failed.
int failedTicks(const testsupport::BackgroundProcess& daemon) {
  const std::string log = daemon.output();
  int n = 0;
  for (size_t at = log.find("reconciliation failed"); at != std::string::npos;
       at = log.find("reconciliation failed", at + 1)) {
    ++n;
  }
  return n;
}

// Arguments: clients, prefixes, own. The shipped daemon, its loop on, over
// a DaemonFleet:
//  idle     its CPU over a minute without requests (six ticks), beside the
//           CPU of the reads of six no-change passes run bare
//  drift    `nft flush ruleset`, as another tool would: the seconds until
//           the client table stands again as it was, and the ticks that
//           failed over the minute after
void BM_DaemonIdleAndDrift(benchmark::State& st) {
  if (std::filesystem::exists(std::string(kDaemonState) + "/runtime.json")) {
    st.SkipWithError("one row per process: --benchmark_filter=BM_DaemonIdleAndDrift/clients:N/...");
    return;
  }
  const FleetShape shape{.clients = int(st.range(0)),
                         .prefixes = int(st.range(1)),
                         .own = st.range(2) != 0,
                         .network = "10.8.0.0/16"};
  DaemonFleet fleet(shape);
  auto daemon = startDaemon(fleet.logs.path() / "daemon.log", true, true);
  const std::string size = std::to_string(shape.clients) + (shape.own ? " own" : " shared") + " x" +
                           std::to_string(shape.prefixes);
  common::ExecRunner runner;
  const auto fingerprint = [] { return readKernelTableFingerprint(Context(), kClientFirewallTable); };
  for (auto _ : st) {
    // The first tick after the start, then a minute of ticks alone.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const double before = processCPU(daemon->pid());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double idle = processCPU(daemon->pid()) - before;
    const double mine = ownCPU();
    for (int i = 0; i < 6; ++i) barePassReads(runner);
    const double reads = ownCPU() - mine;
    printRow(size, "idle CPU over a minute (floor: CPU of six passes' reads)", idle, reads);
    st.counters["idle_cpu_s"] = idle;
    st.counters["reads_cpu_s"] = reads;

    const std::string standing = fingerprint();
    const int failedBefore = failedTicks(*daemon);
    runner.Run(Context(), "nft", {"flush", "ruleset"}).check();
    const auto t = Clock::now();
    std::string now;
    while (Clock::now() - t < std::chrono::minutes(5)) {
      common::bestEffort([&] { now = fingerprint(); });
      if (now == standing) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double restored = seconds(Clock::now() - t);
    std::this_thread::sleep_for(std::chrono::seconds(60) - (Clock::now() - t));
    const int failed = failedTicks(*daemon) - failedBefore;
    std::printf(
        "| %s | drift (flush ruleset): table back after %.3f s%s; %d failed ticks in the minute after | "
        "load %.1f |\n",
        size.c_str(), restored, now == standing ? "" : " (never)", failed, loadNow());
    std::fflush(stdout);
    st.counters["restored_s"] = restored;
    st.counters["failed_ticks"] = failed;
  }
  st.counters["load"] = loadNow();
  daemon->stop();
}
BENCHMARK(BM_DaemonIdleAndDrift)
    ->ArgNames({"clients", "prefixes", "own"})
    ->Args({10000, 10, 1})
    ->Args({20000, 10, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A router whose main table holds `routes` routes on eth0 besides its
// link route, and a server wg0 on the implicit system uplink.
class MainTable {
 public:
  explicit MainTable(int routes) {
    // The kernel has no dummy links; a veth with both ends here will do.
    for (const auto& [name, address] :
         {std::pair{"wg0", "10.8.0.1/24"}, std::pair{"eth0", "198.51.100.1/24"}}) {
      std::string peer = std::string(name) + "p";
      must({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
      must({"ip", "address", "add", address, "dev", name});
      must({"ip", "link", "set", name, "up"});
      must({"ip", "link", "set", peer, "up"});
    }
    std::string batch = "/run/bench-routes.batch";
    {
      std::ofstream out(batch);
      out << "route add default via 198.51.100.2 dev eth0 metric 100\n";
      for (int i = 0; i + 1 < routes; ++i) {
        out << "route add 10." << (20 + i / 65536) << "." << (i / 256 % 256) << "." << (i % 256)
            << "/32 via 198.51.100.2 dev eth0\n";
      }
    }
    must({"ip", "-batch", batch});
    state.servers["wg0"].client_network = "10.8.0.0/24";
    state.servers["wg0"].enabled = true;
  }
  ~MainTable() {
    common::ExecRunner exec;
    exec.Run(Context(), "ip", {"link", "del", "wg0"});
    exec.Run(Context(), "ip", {"link", "del", "eth0"});
    exec.Run(Context(), "ip", {"-4", "rule", "del", "priority", table()});
    exec.Run(Context(), "ip", {"-4", "route", "flush", "table", table()});
  }
  static std::string table() { return std::to_string(awggateway::ClientRouteTable("wg0")); }
  policy::PlanState state;
};

// A healthy tick for a system-routed server: the main table listed and
// selected, then the server's table and the rules listed and compared.
void BM_SystemPathHealthy(benchmark::State& st) {
  MainTable main(int(st.range(0)));
  common::ExecRunner runner;
  ServerRoutes routes(runner, [](std::string_view) {});
  FirewallHooks none{[](const Context&) {}, [](const Context&) {}};
  routes.loadSystemPaths(Context(), main.state);
  routes.reconcileServers(Context().withTimeout(std::chrono::minutes(30)), main.state, none);
  for (auto _ : st) {
    routes.loadSystemPaths(Context(), main.state);
    SystemPath desired = desiredSystemRoutes(routes.systemPaths().at(""));
    if (!systemPathsHealthy(Context(), runner, "wg0", "10.8.0.0/24", desired)) {
      st.SkipWithError("not healthy");
    }
  }
  st.counters["main_routes"] = double(st.range(0));
}
BENCHMARK(BM_SystemPathHealthy)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The rebuild after the server's table was lost: one `ip route replace` per
// mirrored route, then the rule and the read-back.
void BM_SystemPathRebuild(benchmark::State& st) {
  MainTable main(int(st.range(0)));
  common::ExecRunner runner;
  ServerRoutes routes(runner, [](std::string_view) {});
  routes.loadSystemPaths(Context(), main.state);
  const SystemPath& path = routes.systemPaths().at("");
  const std::string table = MainTable::table();
  for (auto _ : st) {
    st.PauseTiming();
    runner.Run(Context(), "ip", {"-4", "route", "flush", "table", table});
    st.ResumeTiming();
    reconcileSystemPaths(Context().withTimeout(std::chrono::minutes(30)), runner, "wg0", "10.8.0.0/24", path);
  }
  st.counters["main_routes"] = double(st.range(0));
  st.counters["ms_per_route"] = benchmark::Counter(double(st.range(0)) * double(st.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SystemPathRebuild)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  testsupport::enterTestNamespaces(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
