// How long a request with a valid session waits on the Store while a burst
// of 20 logins (wrong passwords, 20 hosts) derives its keys: with the
// derivation under the Store's lock, and outside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "web/setup.h"
#include "web/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLogins = 20;

// Times in milliseconds: the first two over the session requests made during one burst, the third
// for the burst as a whole.
struct Figures {
  double medianMs = 0;
  double maxMs = 0;
  double burstMs = 0;
};

// Each call builds its own store in a new temporary directory, so nothing of the first mode's
// state reaches the second.
Figures measure(bool deriveOutsideLock) {
  char tmpl[] = "/tmp/web-login-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string password = web::Initialize(dir + "/state", "admin");
  web::StoreOptions options;
  options.deriveOutsideLock = deriveOutsideLock;
  auto store = web::Open(dir + "/state", dir + "/audit", options);
  const std::string token = store->Login("admin", password, "192.0.2.1");

  std::vector<std::thread> logins;
  std::atomic<int> done{0};
  const auto start = Clock::now();
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back([&, i] {
      try {
        store->Login("admin", "wrong-password", "198.51.100." + std::to_string(i + 1));
      } catch (const std::exception&) {
      }
      // Counted after the catch, so a refused login counts as well; otherwise the loop below would
      // never end.
      ++done;
    });
  }
  std::vector<double> waits;
  while (done < kLogins) {
    const auto t0 = Clock::now();
    store->SessionAccess(token);
    store->sessionTiming(token, false, {});
    // One sample covers both store calls; the 5 ms pause between samples stays out of it.
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read once the loop has seen the last login finish, so it can include one final session request
  // and its pause.
  const double burst = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto& t : logins) t.join();
  std::filesystem::remove_all(dir);
  std::sort(waits.begin(), waits.end());
  // With an even count this takes the upper of the two middle values: of 10 sorted waits, index 5.
  return {waits[waits.size() / 2], waits.back(), burst};
}

}  // namespace

int main() {
  for (const bool outside : {false, true}) {
    const Figures f = measure(outside);
    std::printf(
        "derivation %-13s session request wait: median %.1f ms, max %.1f ms; burst of %d logins %.0f ms\n",
        outside ? "outside lock:" : "under lock:", f.medianMs, f.maxMs, kLogins, f.burstMs);
  }
}
