// The loop's two tickers: a tick that falls due while the previous one is
// still being served waits, but never more than one of them.
#pragma once

#include "common/context.h"

namespace vpngateway {

class Ticker {
 public:
  using Clock = common::Context::Clock;
  Ticker(Clock::time_point start, Clock::duration period) : next_(start + period), period_(period) {}

  // When the next tick falls due.
  Clock::time_point next() const { return next_; }
  // True when a tick is due by `now`. However many fell due since the last
  // one was taken, they count as one; the next is the first after `now`.
  bool take(Clock::time_point now) {
    if (now < next_) return false;
    next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace vpngateway
