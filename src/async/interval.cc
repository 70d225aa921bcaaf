/*
 * Ticks and resets share one instant, `next_`: a tick sleeps until it, then moves it on.
 */
#include "async/interval.h"

#include <boost/asio/use_awaitable.hpp>
#include <cassert>

namespace brelm::async {

namespace {
constexpr auto kLateTolerance = std::chrono::milliseconds(5);
}

Interval::Interval(const asio::any_io_executor& ex, Clock::duration period,
                   MissedTicks missed)
    : timer_(ex), period_(period), missed_(missed), next_(Clock::now()) {
  assert(period > Clock::duration::zero());
}

asio::awaitable<Interval::Clock::time_point> Interval::tick() {
  timer_.expires_at(next_);
  // A cancelled wait throws here, before `next_` moves, so a later tick waits for the same
  // instant.
  co_await timer_.async_wait(asio::use_awaitable);
  const Clock::time_point scheduled = next_;
  const Clock::time_point now = Clock::now();
  if (missed_ == MissedTicks::kDelay && now > scheduled + kLateTolerance) {
    // With a 10 ms period, a tick due at 0 but completed at 50 sets 60, not 10.
    next_ = now + period_;
  } else {
    next_ = scheduled + period_;
  }
  co_return scheduled;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace brelm::async
