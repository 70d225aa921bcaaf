// A group of tasks whose results are collected by index, where one failure
// cancels the rest.
//
//   TaskGroup<Result<Out, Error>> group(ex);
//   for (auto& call : calls) group.spawn(run(call));    // index 0, 1, ...
//   std::vector<JoinResult<Result<Out, Error>>> all = co_await group.join();
//
// A task fails when an exception escapes it, or when its value is a result
// type (has `ok()`) holding an error. On the first failure every other
// unfinished task is aborted (their slots then read "task was cancelled");
// `cancel()` does the same on request. Tasks run in parallel, each on a
// strand of its own.
//
// `join` waits for every task, also aborted ones, so that their guards have
// run when it returns. If the coroutine awaiting `join` is cancelled, the
// group cancels its tasks, still waits for them to unwind, and then throws
// `operation_aborted`. Destroying the group aborts its unfinished tasks
// without waiting.
//
// `spawn`, `cancel` and `size` may be called from any thread; one coroutine
// at a time joins, once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/detail/wait_queue.h"
#include "async/task.h"

namespace brelm::async {

namespace asio = boost::asio;

namespace detail {

template <class T>
bool is_failure(const JoinResult<T>& r) {
  if (!r) return r.error().is_panic();
  if constexpr (requires(const T& v) { static_cast<bool>(v.ok()); }) {
    return !r.value().ok();
  } else {
    return false;
  }
}

template <class T>
struct GroupState {
  std::mutex mu;
  std::vector<std::optional<JoinResult<T>>> results;
  std::vector<AbortHandle> tasks;
  std::size_t running = 0;
  bool cancelled = false;
  WaitQueue joiners;

  // Aborts every task (finished ones ignore it). Call without holding mu.
  void abort_all() {
    std::vector<AbortHandle> handles;
    {
      std::lock_guard lock(mu);
      cancelled = true;
      handles = tasks;
    }
    for (const AbortHandle& h : handles) h.abort();
  }
};

}  // namespace detail

template <class T>
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex)
      : ex_(std::move(ex)), st_(std::make_shared<detail::GroupState<T>>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { st_->abort_all(); }

  // Starts `body`; returns its index in the results. A task spawned after a
  // failure or cancel() is aborted at once.
  std::size_t spawn(asio::awaitable<T> body) {
    std::size_t index;
    {
      std::lock_guard lock(st_->mu);
      index = st_->results.size();
      st_->results.emplace_back();
      st_->tasks.emplace_back();
      ++st_->running;
    }
    std::weak_ptr<detail::GroupState<T>> weak = st_;
    auto task = detail::start_task<T>(ex_, std::move(body),
                                      [weak, index](JoinResult<T>& r) {
                                        if (auto st = weak.lock()) finished(*st, index, r);
                                      });
    bool cancelled;
    {
      std::lock_guard lock(st_->mu);
      st_->tasks[index] = AbortHandle(task);
      cancelled = st_->cancelled;
    }
    if (cancelled) task->abort();
    return index;
  }

  // Aborts every unfinished task.
  void cancel() { st_->abort_all(); }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->results.size();
  }

  // Waits for every task spawned so far; their outcomes, by index.
  asio::awaitable<std::vector<JoinResult<T>>> join() {
    std::shared_ptr<detail::GroupState<T>> st = st_;
    auto all_done = [&](detail::WakeList&) { return st->running == 0; };
    bool interrupted = false;
    try {
      co_await detail::suspend(st, &detail::GroupState<T>::joiners,
                               std::make_shared<detail::WaitNodeBase>(), all_done);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      interrupted = true;
    }
    if (interrupted) {
      st->abort_all();
      bool was = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await detail::suspend(st, &detail::GroupState<T>::joiners,
                               std::make_shared<detail::WaitNodeBase>(), all_done,
                               /*cancellable=*/false);
      co_await asio::this_coro::throw_if_cancelled(was);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    std::vector<JoinResult<T>> out;
    std::lock_guard lock(st->mu);
    out.reserve(st->results.size());
    for (auto& r : st->results) out.push_back(std::move(*r));
    co_return out;
  }

 private:
  static void finished(detail::GroupState<T>& st, std::size_t index, JoinResult<T>& r) {
    bool failed = detail::is_failure(r);
    detail::WakeList wakes;
    bool first_failure;
    {
      std::lock_guard lock(st.mu);
      st.results[index].emplace(std::move(r));
      first_failure = failed && !st.cancelled;
      if (--st.running == 0) st.joiners.take_all(wakes);
    }
    if (first_failure) st.abort_all();
    detail::wake_all(wakes);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<detail::GroupState<T>> st_;
};

}  // namespace brelm::async
