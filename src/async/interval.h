// Interval timer for periodic work in a coroutine. The first tick completes
// at once; later ticks follow every `period`.
//
//   Interval every(ex, 5s, MissedTicks::kDelay);
//   for (;;) { co_await every.tick(); poll(); }
//
// When the caller is late for a tick (it was busy, or the machine stalled),
// the behaviour decides what follows:
//   kBurst: ticks keep their schedule (start + k * period); the missed ones
//           complete back to back until the schedule is caught up.
//   kDelay: the late tick completes at once and the next comes one period
//           after it; the schedule shifts.
// A tick counts as late once it is more than 5 ms past its time, so that
// ordinary timer latency does not shift the schedule.
//
// Used by one coroutine at a time. A pending tick honours cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace brelm::async {

namespace asio = boost::asio;

enum class MissedTicks : std::uint8_t { kBurst, kDelay };

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  Interval(const asio::any_io_executor& ex, Clock::duration period,
           MissedTicks missed = MissedTicks::kBurst);

  // Completes at the next tick; yields the time the tick was scheduled for.
  asio::awaitable<Clock::time_point> tick();

  // Restarts the schedule: the next tick comes one period from now.
  void reset();

  Clock::duration period() const { return period_; }
  MissedTicks missed_ticks() const { return missed_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;
};

}  // namespace brelm::async
