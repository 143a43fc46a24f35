/*
 * Hands out indexes through one shared atomic counter, so a thread that finishes early simply
 * takes the next.
 */
#include "common/few_threads.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace common {

void eachOnFewThreads(std::size_t n, const std::function<void(std::size_t)>& step) {
  constexpr unsigned kMostThreads = 4;
  const std::size_t threads =
      std::min<std::size_t>({n, kMostThreads, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) step(i);
  };
  // Declared last, so destroyed first: the jthreads join while `next` and `work` still exist, and
  // the return waits for them.
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  if (n > 0) work();
}

}  // namespace common
