#include "async/runtime.h"

#include <algorithm>

namespace brelm::async {

namespace {
thread_local const Runtime* current_runtime = nullptr;
}

BlockingPool::BlockingPool(std::size_t threads)
    : pool_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  pool_.stop();
  pool_.join();
}

Runtime::Runtime(RuntimeOptions options)
    : blocking_(options.blocking_threads), work_(io_.get_executor()) {
  unsigned n = options.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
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
}

}  // namespace brelm::async
