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
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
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

namespace detail {
struct BlockingCallBase;
}

struct BlockingPoolOptions {
  // Threads started with the pool and kept for its whole life (at least 1).
  std::size_t threads = 8;
  // The pool grows up to this many threads while jobs wait for one.
  std::size_t max_threads = 64;
  // A thread beyond `threads` that found no job for this long exits.
  std::chrono::milliseconds idle_timeout{10'000};
};

// Threads for blocking calls (file I/O, directory walks). A job waits in a
// FIFO queue only while `max_threads` jobs run already: with fewer, a new
// thread starts for it, so slow jobs do not hold up quick ones. Threads
// beyond the starting ones exit after idling. Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
  // executor with fn's result; an exception from `fn` is rethrown there.
  // Cancelling the awaiting coroutine resumes it at once with
  // `operation_aborted`. A job whose waiter was cancelled before the job
  // started never runs (a write the caller was told was cancelled does not
  // land later); one that has started cannot be interrupted, runs to its
  // end, and its result is dropped. Throws `shut_down` after shutdown().
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> spawn_blocking(F fn);

  // Waits for running jobs to end and stops the threads; queued jobs that
  // have not started are dropped.
  void shutdown();

  // Threads alive now, busy or idle (for diagnostics).
  std::size_t thread_count() const;

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

 private:
  // Queues `job` and waits for `call` to finish, for every result type
  // alike: rethrows what the job threw; a waiter that leaves first
  // (cancelled, or its frame destroyed) marks the call abandoned, so a job
  // that has not started never does.
  asio::awaitable<void> await_job(std::shared_ptr<detail::BlockingCallBase> call,
                                  std::unique_ptr<Job> job);
  // Queues `job`, starting a thread for it when none is free and the bound
  // allows; false once the pool is shut down.
  bool submit(std::unique_ptr<Job> job);
  void work(std::list<std::thread>::iterator self);
  void start_thread_locked();
  void join_exited();

  const BlockingPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable jobs_cv_;   // a job was queued, or shutdown
  std::condition_variable exit_cv_;   // a thread exited
  std::deque<std::unique_ptr<Job>> queue_;
  std::list<std::thread> threads_;  // alive
  std::list<std::thread> exited_;   // ended, to be joined
  std::size_t idle_ = 0;            // threads waiting for a job
  std::size_t starting_ = 0;        // threads started, not yet looking for one
  bool stopping_ = false;
};

struct RuntimeOptions {
  // Threads that run coroutines; 0 takes the number of hardware threads.
  unsigned worker_threads = 0;
  // Threads for blocking work: started at once and kept.
  unsigned blocking_threads = 8;
  // Bound of the blocking pool, which grows while jobs wait for a thread.
  unsigned max_blocking_threads = 64;
  // Blocking threads beyond `blocking_threads` exit after idling this long.
  std::chrono::milliseconds blocking_idle_timeout{10'000};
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

// The part of a blocking call's state that does not depend on its result.
struct BlockingCallBase {
  std::mutex mu;
  WaitQueue waiters;
  bool done = false;  // guarded by mu; the value and `error` are written before it
  bool started = false;    // guarded by mu
  bool abandoned = false;  // guarded by mu: the waiter left before the start
  std::exception_ptr error;

  // On the pool thread: false when the waiter left before the start (the
  // job is then dropped), else marks the call started.
  bool start();
  // On the pool thread, after the result is in place: wakes the waiter.
  void finish();
};

template <class R>
struct BlockingCall : BlockingCallBase {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Value> value;
};

template <class Fn>
struct BlockingJob final : BlockingPool::Job {
  Fn fn;
  explicit BlockingJob(Fn f) : fn(std::move(f)) {}
  void run() override { fn(); }
};

}  // namespace detail

template <class F, class R>
asio::awaitable<R> BlockingPool::spawn_blocking(F fn) {
  auto call = std::make_shared<detail::BlockingCall<R>>();
  auto job = [call, fn = std::move(fn)]() mutable {
    if (!call->start()) return;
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
    call->finish();
  };
  std::unique_ptr<Job> queued = std::make_unique<detail::BlockingJob<decltype(job)>>(std::move(job));
  co_await await_job(call, std::move(queued));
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
