// Clock: where components read the time. Wall time (for timestamps that
// are written down or shown) and monotonic time (for timeouts, intervals
// and elapsed measurements) come from one object, built once at start-up
// and handed to whoever needs it, so that tests can swap in ManualClock and
// get byte-stable timestamps and deterministic expiry.
//
// Thread-safety: every Clock's methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace brelm::base {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time (UTC, may jump when the system time is set).
  virtual WallTime now() const = 0;
  // The current monotonic time; never goes backwards.
  virtual SteadyTime steady_now() const = 0;
};

// The process's real clock. Lives for the whole program; never null.
std::shared_ptr<const Clock> real_clock();

// A clock that moves only when told to. Starts at the given wall time and
// at an arbitrary fixed steady time; advance() moves both by the same
// amount, set_wall() moves the wall time alone (as a system clock change
// would).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});

  WallTime now() const override;
  SteadyTime steady_now() const override;

  // Moves both times forward by `d` (a negative `d` moves the wall time back
  // but leaves the steady time where it is: monotonic time never recedes).
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  SteadyTime steady_;
};

// Milliseconds and seconds since the Unix epoch, truncated towards negative
// infinity (a time before 1970 gives a negative count).
std::int64_t unix_millis(WallTime t);
std::int64_t unix_seconds(WallTime t);
// The wall time `ms` milliseconds after the Unix epoch.
WallTime from_unix_millis(std::int64_t ms);

}  // namespace brelm::base
