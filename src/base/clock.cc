/*
 * Reads real time from the standard clocks, keeps a settable pair of times for tests, and converts
 * wall time to and from Unix counts. ManualClock guards both times with one mutex, but now() and
 * steady_now() lock it separately, so an advance() on another thread may fall between the two
 * reads.
 */
#include "base/clock.h"

namespace brelm::base {
namespace {

class RealClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> real_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// The steady time starts a day past the steady epoch so that code which
// subtracts an interval from "now" never underflows the representation.
ManualClock::ManualClock(WallTime start)
    : wall_(start), steady_(SteadyTime{} + std::chrono::hours(24)) {}

WallTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // The cast is needed where the system clock's tick is coarser than a nanosecond; any remainder
  // is then dropped.
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  if (d > std::chrono::nanoseconds::zero()) {
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::int64_t unix_millis(WallTime t) {
  // floor, unlike duration_cast, rounds down below zero: 1 ns before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_seconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime from_unix_millis(std::int64_t ms) {
  return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms))};
}

}  // namespace brelm::base
