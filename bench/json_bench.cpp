// The JSON the daemon spends most on at scale: a server's clients.json read
// at every idle tick and status call, and the status reply written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "vpn/server/server.h"
#include "vpngateway/service/api.h"

namespace {

namespace json = common::json;

// Times JSON decoding and encoding on made-up data. Builder functions derive each client's name,
// address, key and creation time from its index alone, so runs work on identical input. Two
// benchmarks encode 10,000 client records once and then decode that text in the timed loop, once
// all ASCII and once with a non-ASCII last name. The other two encode a plain client list and a
// status view of 100 servers with 100 peers each. Building the input stays outside the timed
// loops.
constexpr int kClients = 10000;
constexpr int kStatusServers = 100;
constexpr int kStatusPeers = 100;

// A WireGuard public key's form: 43 base64 characters and one '='.
std::string publicKey(std::uint32_t seed) {
  static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key;
  for (int i = 0; i < 43; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top 6 of the 32 bits give an index from 0 to 63, so it stays inside the alphabet; seed 0
    // becomes 1013904223 after one step, which picks index 15, 'P'.
    key += kBase64[seed >> 26];
  }
  return key + "=";
}

std::string clientAddress(int c) {
  return "10.200." + std::to_string(c / 250) + "." + std::to_string(c % 250 + 2) + "/32";
}

// Each part starts from an offset that fixes its width, so every timestamp has the same length:
// client 9999 gives 05:26:59.179182081. The product c * 7919 is an int and would overflow above c
// = 271181.
std::string createdAt(int c) {
  return "2026-12-15T05:" + std::to_string(10 + c / 600 % 50) + ":" + std::to_string(10 + c % 50) + "." +
         std::to_string(100000000 + c * 7919 % 900000000) + "Z";
}

// A peer server's clients as the daemon issues them: no serial, no expiry.
std::vector<vpn::ServerClientRecord> clientRecords(int n) {
  std::vector<vpn::ServerClientRecord> list;
  for (int c = 0; c < n; ++c) {
    list.push_back({.name = "client-" + std::to_string(c),
                    .serial = "",
                    .address = clientAddress(c),
                    .public_key = publicKey(static_cast<std::uint32_t>(c)),
                    .created_at = createdAt(c),
                    .expires_at = ""});
  }
  return list;
}

std::vector<vpn::ServerClient> listedClients(int n) {
  std::vector<vpn::ServerClient> list;
  for (int c = 0; c < n; ++c) {
    // Every third client is downloadable, so both boolean values appear in the output.
    list.push_back({.name = "client-" + std::to_string(c),
                    .address = clientAddress(c),
                    .created_at = createdAt(c),
                    .expires_at = "",
                    .can_download = c % 3 == 0});
  }
  return list;
}

vpngateway::RuntimeView statusView() {
  vpngateway::RuntimeView view;
  view.revision = 42;
  for (int s = 0; s < kStatusServers; ++s) {
    const std::string name = "wg" + std::to_string(s);
    vpngateway::RuntimeServerView& server = view.servers[name];
    server.input.name = name;
    server.input.transport = "wireguard";
    server.input.listen_address = "0.0.0.0";
    server.input.listen_port = 51820 + s;
    server.input.server_address = "10.100." + std::to_string(s) + ".1/24";
    server.input.client_network = "10.100." + std::to_string(s) + ".0/24";
    server.input.dns = {"10.100." + std::to_string(s) + ".1"};
    server.input.published_endpoint = "vpn.example.net:" + std::to_string(51820 + s);
    server.owner = "admin";
    server.defaults = {
        {"group-" + std::to_string(s % 7)}, "input-networks", "forward-networks", "nat-masquerade"};
    // Created first because the peer loop below dereferences it.
    server.clients.emplace();
    server.enabled = server.autostart = server.active = true;
    server.peers = listedClients(kStatusPeers);
    for (const auto& peer : server.peers) (*server.clients)[peer.name] = {};
  }
  view.ports.emplace();
  for (int s = 0; s < kStatusServers; ++s)
    view.ports->push_back({"udp", 51820 + s, "wg" + std::to_string(s)});
  return view;
}

void BM_DecodeClientsFile(benchmark::State& state) {
  const std::string text = json::encode(clientRecords(kClients));
  {
    std::vector<vpn::ServerClientRecord> check;
    json::decodeStateText(text, check);
    // Checked once before timing: a decoder that lost or altered a field would otherwise be
    // measured as if it worked.
    if (json::encode(check) != text) {
      std::fprintf(stderr, "clients.json does not read back\n");
      std::abort();
    }
  }
  for (auto _ : state) {
    // A new list each pass, so its allocation and destruction are part of the measured time.
    std::vector<vpn::ServerClientRecord> list;
    json::decodeStateText(text, list);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeClientsFile)->Unit(benchmark::kMillisecond);

// The same file with its last client's name past ASCII, which the plain
// reading leaves to the parser only at the end.
void BM_DecodeClientsFileNotPlainAtTheEnd(benchmark::State& state) {
  std::vector<vpn::ServerClientRecord> records = clientRecords(kClients);
  records.back().name = "caf\xc3\xa9";
  const std::string text = json::encode(records);
  for (auto _ : state) {
    std::vector<vpn::ServerClientRecord> list;
    json::decodeStateText(text, list);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeClientsFileNotPlainAtTheEnd)->Unit(benchmark::kMillisecond);

void BM_EncodeClientList(benchmark::State& state) {
  const std::vector<vpn::ServerClient> list = listedClients(kClients);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::encode(list);
    // Every pass encodes the same list, so the last size stands for all of them in the throughput
    // below.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeClientList)->Unit(benchmark::kMillisecond);

void BM_EncodeStatusView(benchmark::State& state) {
  const vpngateway::RuntimeView view = statusView();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::encode(view);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // The size of one encoded reply, not the total over all iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStatusView)->Unit(benchmark::kMillisecond);

}  // namespace
