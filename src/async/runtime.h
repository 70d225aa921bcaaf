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
// are still suspended: those waiting on Asio's own operations (timers,
// sockets) as well as those waiting in the queues of this kit's primitives
// (channels, notifies, locks, joins of tasks). Their frames are destroyed
// without resuming them: destructors run, no code after the `co_await`
// does. So a task still running at the end of a program frees everything
// it holds, and a frame must not hold raw pointers that its destructors
// use to objects that die before the runtime.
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
#include "async/parked.h"
#include "async/task.h"

namespace brelm::async {

namespace asio = boost::asio;

struct BlockingPoolOptions {
  // Threads started with the pool and kept for its whole life (at least 1).
  std::size_t threads = 8;
  // The pool grows up to this many threads while jobs wait for one.
  std::size_t max_threads = 64;
  // A thread beyond `threads` that found no job for this long exits.
  std::chrono::milliseconds idle_timeout{10'000};
};

namespace detail {

// What a blocking call's waiter and its job share. Only the value slot
// depends on the result type (BlockingCall<R>), so the handing over, the
// waiting and the cancellation are compiled once, in runtime.cc.
struct BlockingCallBase {
  std::mutex mu;
  WaitQueue waiters;
  bool done = false;  // guarded by mu; the value and `error` are written before it
  bool started = false;    // guarded by mu
  bool abandoned = false;  // guarded by mu: the waiter left before the start
  std::exception_ptr error;
};

template <class R>
struct BlockingCall : BlockingCallBase {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Value> value;
};

// Marks a call abandoned when its waiter leaves without the result
// (cancelled, or its frame destroyed); a call that has not started then
// never does.
struct AbandonOnExit {
  std::shared_ptr<BlockingCallBase> call;
  ~AbandonOnExit();
};

// Suspends the caller until `call` is done (or the caller is cancelled).
asio::awaitable<void> wait_blocking(std::shared_ptr<BlockingCallBase> call);

}  // namespace detail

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
  // Waits for `call`, whose `job` it queues first; returns the job's value.
  template <class R>
  asio::awaitable<R> await_call(std::shared_ptr<detail::BlockingCall<R>> call,
                                std::unique_ptr<Job> job);
  // Queues a blocking call's job; throws `shut_down` after shutdown().
  void start(std::unique_ptr<Job> job);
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

  // Out of line: the conversion to any_io_executor is a large instantiation.
  asio::any_io_executor executor();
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

  // Stops the workers and the blocking pool, then drops the coroutines
  // still suspended in the primitives' queues and in the HTTP client's
  // waits (their frames go with the context, when the Runtime is
  // destroyed); the destructor calls it.
  void shutdown();

 private:
  // block_on's core, compiled once for every result type (block_on keeps
  // the value in its own frame): runs `body` as a task and blocks until it
  // has ended; rethrows what escaped it.
  void run_until_finished(asio::awaitable<void> body);

  asio::io_context io_;  // destroyed after the pool
  // The context's record of the calls suspended in waits it does not know
  // of (the workers' in the primitives' queues, the HTTP client's).
  ParkedCalls& parked_;
  BlockingPool blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mu_;
};

namespace detail {

// A blocking call's job: runs on a pool thread unless its waiter left
// first, and hands the result (or the exception) over to the waiter.
struct BlockingTask : BlockingPool::Job {
  std::shared_ptr<BlockingCallBase> call;
  explicit BlockingTask(std::shared_ptr<BlockingCallBase> c) : call(std::move(c)) {}
  void run() final;
  // Runs the caller's function and stores its value in the call.
  virtual void invoke() = 0;
};

template <class R, class Fn>
struct BlockingJob final : BlockingTask {
  Fn fn;
  BlockingJob(std::shared_ptr<BlockingCall<R>> c, Fn f)
      : BlockingTask(std::move(c)), fn(std::move(f)) {}
  void invoke() override {
    auto& slot = static_cast<BlockingCall<R>&>(*call).value;
    if constexpr (std::is_void_v<R>) {
      fn();
      slot.emplace();
    } else {
      slot.emplace(fn());
    }
  }
};

}  // namespace detail

template <class F, class R>
asio::awaitable<R> BlockingPool::spawn_blocking(F fn) {
  // Not a coroutine itself: only the job is built per function, and the
  // waiting frame is one per result type.
  auto call = std::make_shared<detail::BlockingCall<R>>();
  std::unique_ptr<Job> job = std::make_unique<detail::BlockingJob<R, F>>(call, std::move(fn));
  return await_call<R>(std::move(call), std::move(job));
}

template <class R>
asio::awaitable<R> BlockingPool::await_call(std::shared_ptr<detail::BlockingCall<R>> call,
                                            std::unique_ptr<Job> job) {
  std::shared_ptr<detail::BlockingCallBase> base = call;
  detail::AbandonOnExit abandon{base};
  start(std::move(job));
  co_await detail::wait_blocking(std::move(base));
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    run_until_finished(std::move(body));
  } else {
    std::optional<T> out;
    run_until_finished(keep_result(std::move(body), out));
    return std::move(*out);
  }
}

}  // namespace brelm::async
