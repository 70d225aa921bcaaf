/*
 * Starts coroutines as tasks on strands, cancels them and reports how they ended. A TaskControl
 * carries the state shared by a task, its aborter and its joiners: abort() signals through the
 * task's strand, fail() turns an escaped exception into a JoinError, and complete() marks the end
 * and wakes those queued by wait_finished(). Apart from that, race() and finished_within() run two
 * operations side by side until one ends, moving onto a strand first when the executor is a bare
 * context's.
 */
#include "async/task.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <utility>

namespace brelm::async {

JoinError JoinError::cancelled() {
  return JoinError{Kind::kCancelled, "task was cancelled"};
}

JoinError JoinError::panicked(std::string_view what) {
  return JoinError{Kind::kPanicked, "task panicked: " + std::string(what)};
}

std::string TimedOut::message() const {
  return "timed out after " + std::to_string(after.count()) + " ms";
}

// Ends when either side does, by success or by exception; the group then cancels the other and
// waits for it to stop. Exceptions are handed back in the result, not thrown. The first field is 0
// if `a` finished first and 1 if `b` did.
asio::awaitable<RaceEnd> race(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  // On the strand the nested call gets nullopt here, so it recurses only once.
  if (std::optional<asio::any_io_executor> strand = detail::strand_for_race(ex)) {
    asio::awaitable<RaceEnd> serial = race(std::move(a), std::move(b));
    const RaceEnd end = co_await asio::co_spawn(*strand, std::move(serial), asio::use_awaitable);
    co_return end;
  }
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return RaceEnd{order[0], a_error, b_error};
}

namespace detail {

JoinError classify_exception(std::exception_ptr error, bool abort_requested) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Both conditions are needed: an aborted operation in a task nobody aborted counts as a panic.
    if (abort_requested && e.code() == asio::error::operation_aborted) {
      return JoinError::cancelled();
    }
    return JoinError::panicked(e.what());
  } catch (const std::exception& e) {
    return JoinError::panicked(e.what());
  } catch (...) {
    return JoinError::panicked("unknown exception");
  }
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  // A strand of a strand would serialise the new task with its spawner, so
  // look through to the context's own executor.
  using IoEx = asio::io_context::executor_type;
  using PoolEx = asio::thread_pool::executor_type;
  if (const auto* e = ex.target<IoEx>()) return asio::make_strand(*e);
  if (const auto* s = ex.target<asio::strand<IoEx>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* e = ex.target<PoolEx>()) return asio::make_strand(*e);
  if (const auto* s = ex.target<asio::strand<PoolEx>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  // Other executors are wrapped as they are, including the tracked ones strand_for_race() lets
  // through.
  return asio::make_strand(ex);
}

std::optional<asio::any_io_executor> strand_for_race(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  using PoolEx = asio::thread_pool::executor_type;
  using TrackedIoEx = decltype(asio::prefer(std::declval<IoEx>(), asio::execution::outstanding_work.tracked));
  using TrackedPoolEx = decltype(asio::prefer(std::declval<PoolEx>(), asio::execution::outstanding_work.tracked));
  // target() matches the exact type only, so the work-tracking variants have to be tested
  // separately.
  const bool bare = ex.target<IoEx>() != nullptr || ex.target<TrackedIoEx>() != nullptr ||
                    ex.target<PoolEx>() != nullptr || ex.target<TrackedPoolEx>() != nullptr;
  if (!bare) return std::nullopt;
  return task_strand(ex);
}

TaskControl::TaskControl() = default;
TaskControl::~TaskControl() = default;

void TaskControl::abort() {
  {
    std::lock_guard lock(mu);
    if (finished || abort_requested) return;
    abort_requested = true;
  }
  // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on. The
  // task may finish before this handler runs, hence the second look at `finished`.
  asio::post(strand, [self = shared_from_this()] {
    bool done;
    {
      std::lock_guard lock(self->mu);
      done = self->finished;
    }
    if (!done) self->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<bool> finished_within(std::chrono::steady_clock::duration limit,
                                      asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  if (std::optional<asio::any_io_executor> strand = strand_for_race(ex)) {
    asio::awaitable<bool> serial = finished_within(limit, std::move(op));
    const bool finished = co_await asio::co_spawn(*strand, std::move(serial), asio::use_awaitable);
    co_return finished;
  }
  asio::steady_timer timer(ex, limit);
  // Not `op || timer`: that waits for the first *success*, so an exception
  // from `op` would sit out the whole timeout.
  auto [order, error, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The first to finish decides: if the timer won, the result is false even if `op` still
  // completed or threw while being cancelled.
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return true;
  }
  // A timer that was cancelled did not reach the limit, so this must not be reported as a timeout.
  if (timer_ec) throw boost::system::system_error(timer_ec);
  co_return false;
}

bool TaskControl::is_finished() {
  std::lock_guard lock(mu);
  return finished;
}

JoinError TaskControl::fail(std::exception_ptr escaped) {
  bool aborted;
  {
    std::lock_guard lock(mu);
    aborted = abort_requested;
    exception = escaped;
  }
  return classify_exception(std::move(escaped), aborted);
}

void TaskControl::complete() {
  WakeList wakes;
  {
    std::lock_guard lock(mu);
    // Set under the same lock that empties the queue, so a joiner either is in `wakes` or sees
    // `finished` and does not wait. Queued joiners wake only after on_finish has returned, which
    // runs without the lock.
    finished = true;
    joiners.take_all(wakes);
  }
  if (on_finish) on_finish();
  wake_all(wakes);
}

void launch(std::shared_ptr<TaskControl> st, asio::awaitable<void> run) {
  // Strand and slot are taken out before `st` moves into the completion handler. That handler
  // keeps the control, and with it the signal behind the slot, alive until the coroutine ends; it
  // ignores any exception that gets this far.
  asio::any_io_executor strand = st->strand;
  asio::cancellation_slot slot = st->signal.slot();
  asio::co_spawn(std::move(strand), std::move(run),
                 asio::bind_cancellation_slot(slot, [st = std::move(st)](std::exception_ptr) {}));
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskControl> st) {
  // Fetched beforehand because `st` is moved from in the same call that builds the lambda.
  TaskControl* raw = st.get();
  return suspend(std::move(st), &TaskControl::joiners, std::make_shared<WaitNodeBase>(),
                 [raw](WakeList&) { return raw->finished; });
}

}  // namespace detail
}  // namespace brelm::async
