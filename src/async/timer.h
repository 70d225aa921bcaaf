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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <memory>

#include "async/task.h"
#include "base/clock.h"
#include "base/result.h"

namespace brelm::async {

namespace asio = boost::asio;

// A call-back a Timer will make; destroying it first cancels it. Destroy it
// on the executor the call-back runs on, so that the two never overlap.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

class Timer {
 public:
  virtual ~Timer() = default;

  virtual const base::Clock& clock() const = 0;
  base::SteadyTime now() const { return clock().steady_now(); }

  // Completes once the clock reaches `deadline` (at once when it has).
  // Cancelling the caller ends the sleep with `operation_aborted`.
  virtual asio::awaitable<void> sleep_until(base::SteadyTime deadline) = 0;
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);
  // Runs `fire` through `ex` once the clock reaches `deadline` (posted, never
  // inline, also when the deadline has passed), unless the alarm is
  // destroyed first.
  virtual std::unique_ptr<Alarm> alarm(const asio::any_io_executor& ex,
                                       base::SteadyTime deadline,
                                       std::function<void()> fire) = 0;
};

// The process's timer over base::real_clock(). Never null.
std::shared_ptr<Timer> real_timer();

// A timer over any clock whose steady time follows the real one (the real
// clock, or a clock offset from it). Its alarms wait in one queue per
// process, served by one thread that sleeps until the earliest: an alarm
// cancelled before its time (a call that finished within its budget) makes
// no system call. A waiting alarm holds its executor's work, as an armed
// Asio timer would.
class ClockTimer final : public Timer {
 public:
  explicit ClockTimer(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}
  const base::Clock& clock() const override { return *clock_; }
  asio::awaitable<void> sleep_until(base::SteadyTime deadline) override;
  std::unique_ptr<Alarm> alarm(const asio::any_io_executor& ex, base::SteadyTime deadline,
                               std::function<void()> fire) override;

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
  std::unique_ptr<Alarm> alarm(const asio::any_io_executor& ex, base::SteadyTime deadline,
                               std::function<void()> fire) override;

  // Moves the clock forward by `d`, wakes every sleeper and fires every
  // alarm that is due.
  void advance(std::chrono::nanoseconds d);
  // Sleepers and alarms waiting right now (for tests that must know a task
  // is waiting on the clock).
  std::size_t sleepers() const;
  base::ManualClock& manual_clock() { return *clock_; }

  struct State;

 private:
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<State> state_;
};

// The error of `with_deadline` when the deadline came first.
struct DeadlinePassed {};

namespace detail {
// Runs `op` (which keeps its own result) against `deadline`: true when the
// deadline came first and `op` was cancelled and has unwound. Compiled once
// for every result type. `op` runs where the sides of a `race` do.
asio::awaitable<bool> race_deadline(Timer& timer, base::SteadyTime deadline,
                                    asio::awaitable<void> op);
}  // namespace detail

// Awaits `op` until `deadline` on `timer`. `op` is started (and runs until
// its first suspension) even when the deadline has passed already. When
// the deadline comes first, `op` is cancelled and unwinds before this
// returns DeadlinePassed. An exception from `op` propagates; cancelling the
// caller cancels `op`. Costs one spawned frame and one alarm, and no
// exception on the path where `op` finishes in time.
template <class T>
asio::awaitable<base::Result<T, DeadlinePassed>> with_deadline(Timer& timer,
                                                               base::SteadyTime deadline,
                                                               asio::awaitable<T> op) {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  asio::awaitable<void> body = keep_result(std::move(op), value);
  const bool passed = co_await detail::race_deadline(timer, deadline, std::move(body));
  if (passed) co_return base::Fail(DeadlinePassed{});
  if constexpr (std::is_void_v<T>) {
    co_return base::Result<void, DeadlinePassed>();
  } else {
    co_return std::move(*value);
  }
}

}  // namespace brelm::async
