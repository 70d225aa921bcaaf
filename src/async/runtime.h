// The async runtime: one io_context run by N worker threads for coroutines,
// and a separate pool of threads for blocking work (file I/O, directory
// scans, DNS), so that no blocking call stalls the coroutines.
//
//   Runtime rt({.worker_threads = 4});
//   int n = rt.block_on(main_task());            // from a non-runtime thread
//   std::string s = co_await rt.blocking().spawn_blocking(read_file);
//
// Built once at start-up; everything async is handed its executor (and the
// blocking pool where it needs one). Destroying the Runtime stops the
// workers, lets running blocking jobs finish, and drops whatever coroutines
// are still suspended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cassert>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/detail/wait_queue.h"
#include "async/task.h"

namespace brelm::async {

namespace asio = boost::asio;

// Threads for blocking calls. Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
  // executor with fn's result; an exception from `fn` is rethrown there.
  // Cancelling the awaiting coroutine resumes it at once with
  // `operation_aborted`; `fn` itself cannot be interrupted, runs to its end,
  // and its result is dropped.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> spawn_blocking(F fn);

  // Waits for running jobs to end and stops the threads; queued jobs that
  // have not started are dropped.
  void shutdown();

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

struct RuntimeOptions {
  // Threads that run coroutines; 0 takes the number of hardware threads.
  unsigned worker_threads = 0;
  // Threads for blocking work.
  unsigned blocking_threads = 8;
};

// Owns the io_context, its worker threads and the blocking pool.
// `executor`, `spawn` and `spawn_blocking` are thread-safe; `block_on` must
// not be called from a runtime thread (it would wait on itself).
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  BlockingPool& blocking() { return blocking_; }
  unsigned worker_threads() const { return static_cast<unsigned>(workers_.size()); }
  // True on this runtime's worker threads: where blocking calls must not run.
  bool is_worker_thread() const;

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) {
    return async::spawn(executor(), std::move(body));
  }

  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> spawn_blocking(F fn) {
    return blocking_.spawn_blocking(std::move(fn));
  }

  // Runs `body` as a task and blocks the calling thread until it ends;
  // returns its value or rethrows what escaped it.
  template <class T>
  T block_on(asio::awaitable<T> body);

  // Stops the workers and the blocking pool; the destructor calls it.
  void shutdown();

 private:
  asio::io_context io_;  // declared first: destroyed after the pool
  BlockingPool blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mu_;
};

namespace detail {

template <class R>
struct BlockingCall {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mu;
  WaitQueue waiters;
  bool done = false;  // guarded by mu; `value`/`error` are written before it
  std::optional<Value> value;
  std::exception_ptr error;
};

}  // namespace detail

template <class F, class R>
asio::awaitable<R> BlockingPool::spawn_blocking(F fn) {
  auto call = std::make_shared<detail::BlockingCall<R>>();
  asio::post(pool_, [call, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        call->value.emplace();
      } else {
        call->value.emplace(fn());
      }
    } catch (...) {
      call->error = std::current_exception();
    }
    detail::WakeList wakes;
    {
      std::lock_guard lock(call->mu);
      call->done = true;
      call->waiters.take_all(wakes);
    }
    detail::wake_all(wakes);
  });
  co_await detail::suspend(call, &detail::BlockingCall<R>::waiters,
                           std::make_shared<detail::WaitNodeBase>(),
                           [&](detail::WakeList&) { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> body) {
  assert(!is_worker_thread() && "block_on from a worker would wait on itself");
  std::promise<void> done;
  std::future<void> ready = done.get_future();
  auto st = detail::start_task<T>(
      executor(), std::move(body),
      [&done](JoinResult<T>&) { done.set_value(); });
  ready.wait();
  std::lock_guard lock(st->mu);
  if (st->result->ok()) {
    if constexpr (!std::is_void_v<T>) return std::move(st->result->value());
    else return;
  }
  std::rethrow_exception(st->exception);
}

}  // namespace brelm::async
