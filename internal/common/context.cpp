/*
 * Contexts form a tree of shared State nodes: a child holds its parent strongly, the parent lists
 * its children weakly, so a branch that nobody uses frees itself. Nothing is copied down the tree
 * when a context ends. Instead err() walks up the parent chain for the earliest deadline and the
 * earliest cancel, and done(), check() and remaining() build on its answer. cancel() stamps its
 * node and then walks down the tree only to wake sleepers, which look upward again to learn
 * whether they ended. A stepped clock, if there is one, is handed from parent to child.
 */
#include "common/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace common {

struct Context::State {
  std::shared_ptr<State> parent;
  std::shared_ptr<SteppedClock> stepped;      // none: the steady clock
  std::optional<Clock::time_point> deadline;  // own deadline only
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> canceledAt;
  unsigned long wakeups = 0;  // bumped on every notification, so no wake-up is lost
  std::vector<std::weak_ptr<State>> children;

  // The children are gathered as strong pointers under the lock and visited after it is released,
  // so the walk holds one node's lock at a time and no child can be freed before its turn.
  void notifyTree() {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      ++wakeups;
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
    }
    cv.notify_all();
    for (auto& k : kids) k->notifyTree();
  }
};

namespace {

std::optional<Context::Clock::time_point> effectiveDeadline(const Context::State* s) {
  std::optional<Context::Clock::time_point> best;
  for (; s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

// The earliest cancellation of this context or an ancestor.
std::optional<Context::Clock::time_point> firstCancel(Context::State* s) {
  std::optional<Context::Clock::time_point> first;
  for (; s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->canceledAt && (!first || *s->canceledAt < *first)) first = s->canceledAt;
  }
  return first;
}

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    s->stepped = parent->stepped;
    std::lock_guard lock(parent->mu);
    auto& kids = parent->children;
    // Dropping expired entries at each derivation keeps the list of a long-lived parent from
    // growing with every short-lived child.
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
    kids.push_back(s);
  }
  return s;
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::onClock(std::shared_ptr<SteppedClock> clock) {
  auto s = std::make_shared<State>();
  s->stepped = std::move(clock);
  return Context(std::move(s));
}

Context::Clock::time_point Context::now() const {
  return state_->stepped ? state_->stepped->now() : Clock::now();
}

Context::Clock::time_point SteppedClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void SteppedClock::advanceTo(Context::Clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = std::max(now_, t);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  auto s = child(state_);
  s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(now() + timeout); }

Context Context::withCancel() const { return Context(child(state_)); }

void Context::cancel() const {
  {
    std::lock_guard lock(state_->mu);
    // A repeated cancel keeps the first time, because err() compares it with the deadline.
    if (state_->canceledAt) return;
    state_->canceledAt = now();
  }
  state_->notifyTree();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return effectiveDeadline(state_.get());
}

// Whichever came first decides the error, so a finished context never
// changes its reason: a cancel after the deadline still reads "deadline
// exceeded", a deadline passing after a cancel still reads "canceled".
std::optional<Error> Context::err() const {
  auto canceled = firstCancel(state_.get());
  auto d = deadline();
  // A tie goes to the deadline: with both at 20 ms the error is the deadline's, with the cancel at
  // 19 ms it is the cancel's.
  if (d && now() >= *d && (!canceled || *d <= *canceled)) return Error(kDeadlineExceeded);
  if (canceled) return Error(kContextCanceled);
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

Context::Clock::duration Context::remaining() const {
  if (done()) return Clock::duration::zero();
  auto d = deadline();
  if (!d) return Clock::duration::max();
  return std::max(Clock::duration::zero(), *d - now());
}

void Context::check() const {
  if (auto e = err()) throw *e;
}

bool Context::sleepFor(Clock::duration d) const {
  // The cap of a year keeps the sum from overflowing when the caller passes
  // Clock::duration::max().
  auto until = now() + std::min(d, Clock::duration(std::chrono::hours(24 * 365)));
  if (state_->stepped) {  // the sleep takes no real time
    if (done()) return false;
    auto dl = deadline();
    state_->stepped->advanceTo(dl && *dl < until ? *dl : until);
    return !done();
  }
  std::unique_lock lock(state_->mu);
  while (true) {
    // The counter is read before done() runs without the lock. done() takes this same mutex, so it
    // cannot run under it, and a cancel that slips in between changes the counter and sends the
    // loop round again instead of into a wait nobody would end.
    auto seen = state_->wakeups;
    lock.unlock();
    if (done()) return false;
    lock.lock();
    if (state_->wakeups != seen) continue;
    if (Clock::now() >= until) return true;
    auto wake = until;
    if (auto dl = effectiveDeadline(state_.get()); dl && *dl < wake) wake = *dl;
    // Cancellation of an ancestor notifies this state's cv through notifyTree.
    state_->cv.wait_until(lock, wake);
  }
}

}  // namespace common
