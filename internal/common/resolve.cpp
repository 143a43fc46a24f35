/*
 * Turns a host name into addresses while the caller's wait stays bounded by its context.
 * lookupHost answers literals itself; otherwise it starts a detached thread that runs resolveInto
 * and publishes the outcome in a LookupState under its mutex. The caller watches that state and
 * the context in turn. Both threads share ownership of the state, so a worker that outlives the
 * call still has somewhere to write.
 */
#include "common/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace common {

namespace {

struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::vector<Addr> addrs;
};

std::vector<Addr> addressesOf(const addrinfo* list) {
  std::vector<Addr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Addr a;
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      a = Addr::v4(b);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      a = Addr::v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

void resolveInto(const std::string& host, const std::shared_ptr<LookupState>& state) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is named because getaddrinfo would otherwise repeat an address for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  std::vector<Addr> addrs;
  if (status == 0) {
    addrs = addressesOf(list);
    ::freeaddrinfo(list);
  }
  {
    // The lookup and the conversion are finished before locking, so the caller's polling never
    // blocks on the resolver.
    std::lock_guard lock(state->mu);
    state->status = status;
    state->addrs = std::move(addrs);
    state->done = true;
  }
  state->cv.notify_all();
}

}  // namespace

std::vector<Addr> lookupHost(const Context& ctx, std::string_view hostIn) {
  const std::string host(hostIn);
  // Comes before the context check, so a literal succeeds even when the context has ended.
  if (auto literal = Addr::parse(host)) return {*literal};
  ctx.check();

  auto state = std::make_shared<LookupState>();
  std::thread(resolveInto, host, state).detach();

  std::unique_lock lock(state->mu);
  // The context has no waker of its own for us: look at it every few
  // milliseconds while the worker runs.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  while (!state->done) {
    if (ctx.done()) {
      lock.unlock();
      ctx.check();
    }
    // Capped by the time left: with 5 ms to go the context is looked at again after about 5 ms,
    // not 20.
    auto wait = std::min<Context::Clock::duration>(kPoll, ctx.remaining());
    state->cv.wait_for(lock, wait, [&] { return state->done; });
  }
  if (state->status != 0) {
    // EAI_SYSTEM leaves the cause in errno, which is per thread and was set on the worker.
    const char* reason = state->status == EAI_SYSTEM ? "system error" : ::gai_strerror(state->status);
    throw Error("lookup " + host + ": " + reason);
  }
  if (state->addrs.empty()) throw Error("lookup " + host + ": no such host");
  return state->addrs;
}

}  // namespace common
