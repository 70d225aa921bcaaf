#include "async/runtime.h"

#include "async/detail/alarms.h"
#include "async/detail/wait_queue.h"

#include <algorithm>
#include <system_error>

namespace brelm::async {

namespace {
thread_local const Runtime* current_runtime = nullptr;
}

namespace {
BlockingPoolOptions checked(BlockingPoolOptions o) {
  o.threads = std::max<std::size_t>(o.threads, 1);
  o.max_threads = std::max(o.max_threads, o.threads);
  return o;
}
}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(checked(options)) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.threads; ++i) start_thread_locked();
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::start_thread_locked() {
  // The thread finds its own entry to move to `exited_` when it ends; it
  // cannot look before `mu_` is released.
  auto it = threads_.emplace(threads_.end());
  try {
    *it = std::thread([this, it] { work(it); });
    ++starting_;
  } catch (const std::system_error&) {
    threads_.erase(it);  // the queued job waits for a thread that exists
  }
}

bool BlockingPool::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || threads_.empty()) return false;
    queue_.push_back(std::move(job));
    // Every idle or starting thread takes one queued job; jobs beyond them
    // get a new thread while the bound allows.
    if (queue_.size() > idle_ + starting_ && threads_.size() < options_.max_threads) {
      start_thread_locked();
    } else if (idle_ > 0) {
      jobs_cv_.notify_one();
    }
  }
  join_exited();
  return true;
}

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::run_until_finished(asio::awaitable<void> body) {
  assert(!is_worker_thread() && "block_on from a worker would wait on itself");
  std::promise<void> done;
  std::future<void> ready = done.get_future();
  auto st = std::make_shared<detail::TaskState<void>>();
  st->strand = detail::task_strand(executor());
  st->on_finish = [&done] { done.set_value(); };
  detail::launch(st, detail::run_task<void>(st, std::move(body)));
  ready.wait();
  std::lock_guard lock(st->mu);
  if (!st->result->ok()) std::rethrow_exception(st->exception);
}

void BlockingPool::start(std::unique_ptr<Job> job) {
  if (!submit(std::move(job))) throw boost::system::system_error(asio::error::shut_down);
}

namespace detail {

AbandonOnExit::~AbandonOnExit() {
  std::lock_guard lock(call->mu);
  if (!call->done) call->abandoned = true;
}

asio::awaitable<void> wait_blocking(std::shared_ptr<BlockingCallBase> call) {
  BlockingCallBase* raw = call.get();
  return suspend(std::move(call), &BlockingCallBase::waiters, std::make_shared<WaitNodeBase>(),
                 [raw](WakeList&) { return raw->done; });
}

void BlockingTask::run() {
  {
    std::lock_guard lock(call->mu);
    if (call->abandoned) return;
    call->started = true;
  }
  try {
    invoke();
  } catch (...) {
    call->error = std::current_exception();
  }
  WakeList wakes;
  {
    std::lock_guard lock(call->mu);
    call->done = true;
    call->waiters.take_all(wakes);
  }
  wake_all(wakes);
}

}  // namespace detail

void BlockingPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (stopping_) break;
    if (!queue_.empty()) {
      std::unique_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->run();
      job.reset();  // the job's captures go before the lock is taken again
      lock.lock();
      continue;
    }
    ++idle_;
    bool woken = jobs_cv_.wait_for(lock, options_.idle_timeout,
                                   [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && threads_.size() > options_.threads) break;
  }
  exited_.splice(exited_.end(), threads_, self);
  exit_cv_.notify_all();
}

void BlockingPool::join_exited() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
  }
  for (std::thread& t : done) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    jobs_cv_.notify_all();
    exit_cv_.wait(lock, [&] { return threads_.empty(); });
    dropped.swap(queue_);
  }
  join_exited();
}

Runtime::Runtime(RuntimeOptions options)
    : parked_(asio::use_service<ParkedCalls>(io_)),
      blocking_({.threads = options.blocking_threads,
                 .max_threads = options.max_blocking_threads,
                 .idle_timeout = options.blocking_idle_timeout}),
      work_(io_.get_executor()) {
  unsigned n = options.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      detail::mark_runtime_worker(parked_);
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::is_worker_thread() const { return current_runtime == this; }

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mu_);
  work_.reset();
  io_.stop();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // Blocking jobs may still post completions to the stopped context; it
  // outlives the pool, so those posts stay valid.
  blocking_.shutdown();
  // A plain thread may still be inside a wake whose coroutine has already
  // finished; the context must outlive it.
  detail::wait_for_outside_wakes();
  // A coroutine still waiting in a primitive's queue may own that
  // primitive through its frame (a join holds the task's state): only
  // taking its handler out breaks the cycle, so that the context frees it.
  // The context's shutdown would do it too, but only after the services
  // made since the Runtime (its reactor, its strands) have gone down; here
  // it comes before any of them.
  parked_.forget_all();
  // Timer alarms must neither post into the context nor release work on it
  // once it is destroyed; the coroutines awaiting them go with it.
  detail::forget_alarms(io_);
}

}  // namespace brelm::async
