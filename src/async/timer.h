// Timer: the seam through which async code sleeps and bounds work by a
// deadline, over a base::Clock. Production code uses real_timer() (the
// real clock and Asio timers); tests use ManualTimer over a
// base::ManualClock, whose sleepers wake only when the test advances the
// clock, so that waits, call deadlines and expiries run without real time.
//
//   std::shared_ptr<Timer> t = real_timer();
//   co_await t->sleep_for(50ms);
//   auto r = co_await with_deadline(*t, t->now() + 2s, work());
//   if (!r) ...   // the deadline passed first; `work` was cancelled
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>

#include "async/task.h"
#include "base/clock.h"
#include "base/result.h"

namespace brelm::async {

namespace asio = boost::asio;

class Timer {
 public:
  virtual ~Timer() = default;

  virtual const base::Clock& clock() const = 0;
  base::SteadyTime now() const { return clock().steady_now(); }

  // Completes once the clock reaches `deadline` (at once when it has).
  // Cancelling the caller ends the sleep with `operation_aborted`.
  virtual asio::awaitable<void> sleep_until(base::SteadyTime deadline) = 0;
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);
};

// The process's timer over base::real_clock(). Never null.
std::shared_ptr<Timer> real_timer();

// A timer over any clock whose steady time follows the real one (the real
// clock, or a clock offset from it).
class ClockTimer final : public Timer {
 public:
  explicit ClockTimer(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}
  const base::Clock& clock() const override { return *clock_; }
  asio::awaitable<void> sleep_until(base::SteadyTime deadline) override;

 private:
  std::shared_ptr<const base::Clock> clock_;
};

// A timer whose sleepers wake when `advance` moves its ManualClock past
// their deadline (the clock moved directly wakes nobody until the next
// advance).
class ManualTimer final : public Timer {
 public:
  explicit ManualTimer(
      std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>());
  ~ManualTimer() override;

  const base::Clock& clock() const override { return *clock_; }
  asio::awaitable<void> sleep_until(base::SteadyTime deadline) override;

  // Moves the clock forward by `d` and wakes every sleeper that is due.
  void advance(std::chrono::nanoseconds d);
  // Sleepers waiting right now (for tests that must know a task is asleep).
  std::size_t sleepers() const;
  base::ManualClock& manual_clock() { return *clock_; }

  struct State;

 private:
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<State> state_;
};

// The error of `with_deadline` when the deadline came first.
struct DeadlinePassed {};

// Awaits `op` until `deadline` on `timer`. `op` is started (and runs until
// its first suspension) even when the deadline has passed already. When
// the deadline comes first, `op` is cancelled and unwinds before this
// returns DeadlinePassed. An exception from `op` propagates at once;
// cancelling the caller cancels `op`.
template <class T>
asio::awaitable<base::Result<T, DeadlinePassed>> with_deadline(Timer& timer,
                                                               base::SteadyTime deadline,
                                                               asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap_optional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, timer.sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    if constexpr (std::is_void_v<T>) {
      co_return base::Result<void, DeadlinePassed>();
    } else {
      co_return std::move(*value);
    }
  }
  if (sleep_error) std::rethrow_exception(sleep_error);
  co_return base::Fail(DeadlinePassed{});
}

}  // namespace brelm::async
