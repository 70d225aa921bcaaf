// Background tasks of the service graph that nobody awaits for a result
// (the MCP settings load, and later the watchers and sweeps). Each runs
// under a wrapper that turns the way it ends into one log line with the
// task's name (field `task`, target "brelm"):
//  - it returned: INFO "background task returned -- retired";
//  - it was cancelled: WARN "background task cancelled: <why>";
//  - an exception escaped it: ERROR "background task panicked -- aborting
//    process ...: <what>", then the process aborts at once, without an
//    orderly shutdown: the task left shared state half-changed.
// A task ends for good; nothing restarts it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "async/task.h"

namespace brelm::app {

// The wrapper of one supervised task. Dropping it leaves the task running.
// Move-only; join() is awaited by one coroutine at a time.
class SupervisedTask {
 public:
  SupervisedTask() = default;
  SupervisedTask(async::JoinHandle<void> wrapper, async::AbortHandle task)
      : wrapper_(std::move(wrapper)), task_(std::move(task)) {}

  // Completes once the task has ended and its end is logged, however it
  // ended. Cancelling the waiter stops the wait, not the task.
  boost::asio::awaitable<void> join();
  bool is_finished() const { return wrapper_.is_finished(); }
  // Cancels the task itself (the wrapper then logs the WARN); no effect
  // once it has ended. Thread-safe.
  void abort() const { task_.abort(); }

 private:
  async::JoinHandle<void> wrapper_;
  async::AbortHandle task_;
};

// Starts `task` under its wrapper on `executor`. `task` must own what it
// uses (handles and copied values); it borrows nothing from the caller.
SupervisedTask spawn_supervised(std::string name, boost::asio::any_io_executor executor,
                                boost::asio::awaitable<void> task);

}  // namespace brelm::app
