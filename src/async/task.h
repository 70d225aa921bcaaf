// Tasks: coroutines spawned to run on their own, with a handle to abort them
// and to learn how they ended.
//
//   JoinHandle<int> h = spawn(ex, compute());
//   h.abort();                       // from any thread
//   JoinResult<int> r = co_await h.join();
//   if (!r && r.error().is_cancelled()) ...
//
// Every task runs on a strand of its own, so that a task never runs on two
// threads at once and an abort (delivered through the task's cancellation
// slot) is serialised with the task's own steps. Aborting makes the task's
// current (or next) suspension throw `operation_aborted`; the frames unwind
// and their RAII guards run, exactly as when the task returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/detail/wait_queue.h"
#include "base/result.h"

namespace brelm::async {

namespace asio = boost::asio;

// How a task ended when it did not return: it was aborted, or an exception
// escaped it ("panicked"), whose text is kept.
struct JoinError {
  enum class Kind : std::uint8_t { kCancelled, kPanicked };
  Kind kind = Kind::kCancelled;
  // "task was cancelled" or "task panicked: <exception text>".
  std::string message;

  bool is_cancelled() const { return kind == Kind::kCancelled; }
  bool is_panic() const { return kind == Kind::kPanicked; }
  const std::string& what() const { return message; }

  static JoinError cancelled();
  static JoinError panicked(std::string_view what);
};

template <class T>
using JoinResult = base::Result<T, JoinError>;

namespace detail {

// Classifies the exception in flight: `operation_aborted` after an abort is a
// cancellation, anything else a panic.
JoinError classify_exception(std::exception_ptr error, bool abort_requested);

// A strand on the context behind `ex`, so that each task is serialised on
// its own rather than with the task that spawned it.
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

// The part of a task's state that does not depend on its result type: the
// spawn, the abort, the wait for the end and the wake-ups are compiled once
// (task.cc), whatever the tasks return.
struct TaskControl : std::enable_shared_from_this<TaskControl> {
  // Out of line: the members' construction and destruction are compiled
  // once, not in every source that spawns.
  TaskControl();
  ~TaskControl();

  std::mutex mu;
  WaitQueue joiners;
  bool finished = false;         // guarded by mu
  bool abort_requested = false;  // guarded by mu
  asio::any_io_executor strand;
  // Emitted only on `strand`, where the task's slots are assigned.
  asio::cancellation_signal signal;
  std::exception_ptr exception;  // what escaped the task, if anything
  // Runs on the task's strand once the result is in place (task groups,
  // block_on); before the joiners are woken.
  std::function<void()> on_finish;

  void abort();
  bool is_finished();

  // Takes the exception escaping the task (the one in flight): keeps it and
  // says whether it stands for an abort or a panic.
  JoinError fail(std::exception_ptr escaped);
  // Marks the task finished once its result is in place; runs on_finish,
  // wakes the joiners.
  void complete();
};

template <class T>
struct TaskState : TaskControl {
  // Written once by the task before `finished` is set under mu; read only
  // after that.
  std::optional<JoinResult<T>> result;
};

// Starts `run` (a task's body wrapped by run_task) on `st`'s strand, with
// the task's cancellation slot bound: one co_spawn for every result type.
void launch(std::shared_ptr<TaskControl> st, asio::awaitable<void> run);

// Suspends the caller until `st` has finished; cancelling the caller stops
// the wait (operation_aborted), not the task.
asio::awaitable<void> wait_finished(std::shared_ptr<TaskControl> st);

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st,
                               asio::awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->result.emplace();
    } else {
      T value = co_await std::move(body);
      st->result.emplace(std::move(value));
    }
  } catch (...) {
    JoinError error = st->fail(std::current_exception());
    st->result.emplace(base::Fail(std::move(error)));
  }
  st->complete();
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(const asio::any_io_executor& ex,
                                         asio::awaitable<T> body) {
  auto st = std::make_shared<TaskState<T>>();
  st->strand = task_strand(ex);
  launch(st, run_task<T>(st, std::move(body)));
  return st;
}

// Same, with `on_finish(JoinResult<T>&)` run on the task's strand once the
// result is in place (before the joiners are woken).
template <class T, class OnFinish>
std::shared_ptr<TaskState<T>> start_task(const asio::any_io_executor& ex,
                                         asio::awaitable<T> body, OnFinish on_finish) {
  auto st = std::make_shared<TaskState<T>>();
  st->strand = task_strand(ex);
  // The hook lives in the state it reads: a plain pointer, no cycle.
  st->on_finish = [raw = st.get(), f = std::move(on_finish)]() mutable { f(*raw->result); };
  launch(st, run_task<T>(st, std::move(body)));
  return st;
}

}  // namespace detail

// Aborts a task without owning its result. Copyable; thread-safe.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> c)
      : control_(std::move(c)) {}

  // Requests cancellation; no effect on a task that has finished.
  void abort() const {
    if (control_) control_->abort();
  }
  bool is_finished() const { return !control_ || control_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// Aborts a task when destroyed: for work that must not outlive the scope
// that started it (dropping the scope cancels the work). Move-only.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(AbortHandle h) : handle_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&& o) noexcept : handle_(std::exchange(o.handle_, AbortHandle())) {}
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      handle_.abort();
      handle_ = std::exchange(o.handle_, AbortHandle());
    }
    return *this;
  }
  ~AbortOnDrop() { handle_.abort(); }
  // Lets the task run on after all.
  void disarm() { handle_ = AbortHandle(); }

 private:
  AbortHandle handle_;
};

// The handle of a spawned task. Dropping it detaches the task, which runs on.
// Move-only. `abort` and `is_finished` may be called from any thread; `join`
// is awaited by one coroutine at a time and yields the result once.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st)
      : st_(std::move(st)) {}

  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // Waits for the task to end: its value, or how it failed to return.
  // Cancelling the waiting coroutine stops the wait, not the task.
  asio::awaitable<JoinResult<T>> join() {
    std::shared_ptr<detail::TaskState<T>> st = st_;
    co_await detail::wait_finished(st);
    std::lock_guard lock(st->mu);
    co_return std::move(*st->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` as a task on a new strand of the context behind `ex`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return JoinHandle<T>(detail::start_task<T>(ex, std::move(body)));
}

// The error of `with_timeout` when time ran out first.
struct TimedOut {
  std::chrono::milliseconds after{0};
  // "timed out after <N> ms"
  std::string message() const;
};

namespace detail {
// The race behind `with_timeout`, compiled once for every result type:
// true when `op` finished first, false when `limit` ran out first (after
// `op` has unwound). An exception from `op` propagates; cancelling the
// caller cancels both and throws `operation_aborted`.
asio::awaitable<bool> finished_within(std::chrono::steady_clock::duration limit,
                                      asio::awaitable<void> op);

// Where the sides of a race run when its caller's executor may run two
// handlers at once (the bare executor of a context or a pool, which any
// number of threads may run): a new strand on it, so that the loser is
// never cancelled on one thread while it takes its next step on another.
// Nothing when the caller runs on a strand (every task does): the sides
// then stay serialised with whatever else runs there.
std::optional<asio::any_io_executor> strand_for_race(const asio::any_io_executor& ex);

}  // namespace detail

// Awaits `op` and keeps its value in `out` (an engaged std::monostate or
// the like for a void `op`), which must outlive the await: turns an
// operation of any result type into a branch of `race`, `with_timeout` or
// `with_deadline` without compiling the race again for that type.
template <class T, class V>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::optional<V>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    T result = co_await std::move(op);
    out.emplace(std::move(result));
  }
}

// How `race` ended: which branch finished first and what escaped each.
struct RaceEnd {
  std::size_t first = 0;  // 0: `a`, 1: `b`
  std::exception_ptr a_error;
  std::exception_ptr b_error;
};

// Runs `a` and `b` together on the caller's executor. When one of them
// ends (returns or throws), the other is cancelled; returns once both have
// ended, so that what each kept (see keep_result) is in place. Cancelling
// the caller cancels both. The sides run on the caller's strand (every
// task has one); a caller on the bare executor of a context or a pool has
// them run on a strand of their own (see strand_for_race).
asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b);

// Awaits `op` for at most `limit`. When the time runs out first, `op` is
// cancelled and unwinds (its guards run) before this returns TimedOut. An
// exception from `op` propagates at once. `op` must honour cancellation at
// its suspension points, or the timeout waits for it. Cancelling the caller
// cancels `op` and throws `operation_aborted`. `op` runs where the sides
// of a `race` do.
template <class T, class Rep, class Period>
asio::awaitable<base::Result<T, TimedOut>> with_timeout(
    std::chrono::duration<Rep, Period> limit, asio::awaitable<T> op) {
  const std::chrono::steady_clock::duration wait = limit;
  if constexpr (std::is_void_v<T>) {
    const bool finished = co_await detail::finished_within(wait, std::move(op));
    if (finished) co_return base::Result<void, TimedOut>();
  } else {
    std::optional<T> value;
    asio::awaitable<void> stored = keep_result(std::move(op), value);
    const bool finished = co_await detail::finished_within(wait, std::move(stored));
    if (finished) co_return std::move(*value);
  }
  co_return base::Fail(TimedOut{std::chrono::duration_cast<std::chrono::milliseconds>(limit)});
}

}  // namespace brelm::async
