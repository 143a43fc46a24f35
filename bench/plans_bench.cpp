// One plans() pass over a large catalog and many clients, as every network
// reconcile runs it, beside the same work done by one CompilePolicy per client.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "policy/policy_plan.h"

namespace {

namespace fs = std::filesystem;
using namespace policy;

constexpr int kServers = 20;
constexpr int kGroupsPerServer = 5;

// Group g holds up to 8 KiB of /24 networks inside 10.g.0.0/16 and 172.16-31.
std::string groupEntries(int g) {
  std::string text;
  for (int i = 0;; ++i) {
    std::string line = (i % 2 ? "172." + std::to_string(16 + g % 16) : "10." + std::to_string(g % 256)) +
                       "." + std::to_string(i / 2 % 256) + ".0/24 # site " + std::to_string(i) + "\n";
    // Testing before the append keeps the text within the limit and ending on a whole line.
    if (text.size() + line.size() > kMaxNetworkListBytes) return text;
    text += line;
  }
}

class Fleet : public ServerClientSource {
 public:
  Fleet(int groups, int clients) {
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/plans-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    PolicyCatalog catalog;
    catalog.revision = 1;
    for (int g = 0; g < groups; ++g) {
      std::string id = "group-" + std::to_string(g);
      (*catalog.groups)[id] = NetworkGroup{.id = id, .name = id, .entries = groupEntries(g), .uplink_id = ""};
    }
    fs::path file = dir_ / "policy.json";
    // The unnamed stream closes at the end of this statement, so the catalog is fully on disk
    // before its mode changes.
    std::ofstream(file) << common::json::encode(catalog);
    ::chmod(file.c_str(), 0600);

    for (int s = 0; s < kServers; ++s) {
      std::string key = "wg" + std::to_string(s);
      PlanServer& server = state_.servers[key];
      server.transport = "wireguard";
      server.client_network = "10.200." + std::to_string(s) + ".0/24";
      server.defaults = {{}, "input-networks", "forward-networks", "nat-masquerade"};
      for (int k = 0; k < kGroupsPerServer; ++k) {
        // Servers take consecutive runs of five groups, wrapping at the catalog size. With 50
        // groups, server 10 gets groups 0 to 4 again, as server 0 does; with 200, groups 100 to
        // 199 belong to no server.
        server.defaults.group_ids.push_back("group-" + std::to_string((s * kGroupsPerServer + k) % groups));
      }
      server.enabled = true;
    }
    for (int c = 0; c < clients; ++c) {
      int s = c % kServers;
      std::string key = "wg" + std::to_string(s);
      std::string name = "c" + std::to_string(c);
      // The entry must exist even though it overrides nothing: the per-client benchmark looks it
      // up with at(), which throws on a missing name.
      state_.servers[key].clients[name] = ClientPolicyOverride{};
      int host = 2 + c / kServers;
      clients_[key].push_back(
          {name, "10.200." + std::to_string(s) + "." + std::to_string(host % 254 + 1) + "/32"});
    }
    for (auto& [key, list] : clients_) {
      // String order, not numeric: c100 comes before c20.
      std::sort(list.begin(), list.end(), [](const Client& a, const Client& b) { return a.name < b.name; });
    }
  }
  ~Fleet() override { fs::remove_all(dir_); }

  // Looks up by server name alone and returns a copy; an unknown name gives an empty list.
  std::vector<Client> ServerClients(const std::string&, const std::string& name) override {
    return clients_[name];
  }

  PolicySource source() const { return {.webState = dir_, .policyUID = geteuid(), .simpleMode = true}; }
  const PlanState& state() const { return state_; }

 private:
  fs::path dir_;
  PlanState state_;
  std::map<std::string, std::vector<Client>> clients_;
};

void BM_Plans(benchmark::State& st) {
  // Built outside the timed loop, so writing the catalog is not measured.
  Fleet fleet(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  for (auto _ : st) {
    auto bound = plans(fleet.source(), fleet.state(), fleet);
    benchmark::DoNotOptimize(bound.data());
  }
  // Items are clients, which makes the rate clients per second in both benchmarks.
  st.SetItemsProcessed(st.iterations() * st.range(1));
}
BENCHMARK(BM_Plans)->Args({50, 1000})->Args({200, 1000})->Args({200, 5000})->Unit(benchmark::kMillisecond);

// The same clients compiled one by one, each validating the catalog again.
void BM_CompilePolicyPerClient(benchmark::State& st) {
  Fleet fleet(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  // Loaded once before timing, so reading the file is not part of this figure.
  LoadedPolicy loaded = policy::policy(fleet.source());
  for (auto _ : st) {
    for (const auto& [key, server] : fleet.state().servers) {
      for (const auto& client : fleet.ServerClients(server.transport, key)) {
        // The input takes a bare address, so the /32 suffix is cut off.
        PolicyInput in{.expectedRevision = loaded.catalog.revision,
                       .serverDefaults = server.defaults,
                       .clientOverride = server.clients.at(client.name),
                       .uplinkName = "system",
                       .clientAddresses = {client.address.substr(0, client.address.find('/'))},
                       .ownPools = {server.client_network},
                       .peerPools = {},
                       .denyText = ""};
        benchmark::DoNotOptimize(CompilePolicy(loaded.catalog, in));
      }
    }
  }
  st.SetItemsProcessed(st.iterations() * st.range(1));
}
// Shares the 50 by 1000 case with BM_Plans, the pair to compare directly.
BENCHMARK(BM_CompilePolicyPerClient)->Args({50, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
