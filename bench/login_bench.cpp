// One login's key derivation against a bare PKCS5_PBKDF2_HMAC with the same
// parameters: the Store's own work around the derivation should stay small.
// Run: build/bench/login_bench --benchmark_min_time=3
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "statefile/statefile.h"
#include "web/credentials.h"
#include "web/store.h"

namespace {

constexpr const char* kPassword = "Bench-password1";

void BM_BarePBKDF2(benchmark::State& state) {
  const std::string salt(16, 's');
  unsigned char key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, 15, reinterpret_cast<const unsigned char*>(salt.data()), 16, 600000,
                      EVP_sha256(), 32, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_BarePBKDF2)->Unit(benchmark::kMillisecond);

void BM_CredentialVerify(benchmark::State& state) {
  const web::Credential c = web::credential("admin", kPassword);
  for (auto _ : state) benchmark::DoNotOptimize(c.verify(kPassword));
}
BENCHMARK(BM_CredentialVerify)->Unit(benchmark::kMillisecond);

// A whole successful Login: throttle, derivation, token, synced audit line.
void BM_StoreLogin(benchmark::State& state) {
  char tmpl[] = "/tmp/zund-login-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string stateDir = dir + "/state";
  ::mkdir(stateDir.c_str(), 0700);
  statefile::Write(stateDir + "/admin.json", web::credential("admin", kPassword));
  auto store = web::Open(stateDir, dir + "/audit");
  for (auto _ : state) benchmark::DoNotOptimize(store->Login("admin", kPassword, "192.0.2.1"));
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreLogin)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
