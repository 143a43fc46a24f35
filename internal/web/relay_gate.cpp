/*
 * Counts relays in all and per session, and lets concurrent reads of one key share a call. The
 * Place that enter returns calls leave when it is destroyed, so each admission is given back once.
 * For reads, the first reader of a key runs the call in lead without the lock, then publishes the
 * result under mu_ and wakes those waiting in read.
 */
#include "web/relay_gate.h"

#include "common/error.h"
#include "web/frontend.h"

namespace web {

std::optional<RelayGate::Place> RelayGate::enter(const std::string& session) {
  std::lock_guard lock(mu_);
  size_t& mine = bySession_[session];
  if (used_ >= atOnce_ || mine >= perSession_) {
    // The lookup above has just made a zero entry for an unknown session; a refusal must not leave
    // it behind.
    if (mine == 0) bySession_.erase(session);
    return std::nullopt;
  }
  ++used_;
  ++mine;
  return Place(*this, session);
}

void RelayGate::leave(const std::string& session) {
  std::lock_guard lock(mu_);
  --used_;
  const auto it = bySession_.find(session);
  if (it != bySession_.end() && --it->second == 0) bySession_.erase(it);
}

SharedAnswer SharedReads::read(const std::string& key, const common::Context& ctx,
                               const std::function<std::string(const common::Context&)>& call) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto [it, first] = flights_.try_emplace(key);
    if (first) it->second = std::make_shared<Flight>();
    const std::shared_ptr<Flight> flight = it->second;
    if (first) {
      lock.unlock();
      return lead(key, flight, ctx, call);
    }
    ++waiting_;
    ended_.wait(lock, [&] { return flight->done; });
    --waiting_;
    // The error belongs to the reader that left, so this one tries again, leading a new call or
    // joining one already begun.
    if (flight->abandoned) continue;
    if (!flight->answer) throw common::Error(flight->error);
    return *flight->answer;
  }
}

size_t SharedReads::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

SharedAnswer SharedReads::lead(const std::string& key, const std::shared_ptr<Flight>& flight,
                               const common::Context& ctx,
                               const std::function<std::string(const common::Context&)>& call) {
  SharedAnswer answer;
  std::string error;
  bool failed = false;
  try {
    answer.body = std::make_shared<const std::string>(call(ctx));
    answer.tag = entityTag(*answer.body);
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  }
  {
    std::lock_guard lock(mu_);
    flight->done = true;
    flight->abandoned = failed && ctx.done();
    if (failed) {
      flight->error = error;
    } else {
      flight->answer = answer;
    }
    // Later readers now start a fresh call, while the waiters still hold this flight by
    // shared_ptr.
    flights_.erase(key);
  }
  ended_.notify_all();
  if (failed) throw common::Error(error);
  return answer;
}

}  // namespace web
