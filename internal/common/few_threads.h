// Work over many independent items (files, sockets) on a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace common {

// Runs step(i) for every i below n, on up to 4 threads (the caller's among
// them), and returns once every step has. Each step must throw nothing and
// touch only what belongs to its own i.
void eachOnFewThreads(std::size_t n, const std::function<void(std::size_t)>& step);

}  // namespace common
