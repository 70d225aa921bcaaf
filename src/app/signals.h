// SIGINT, SIGTERM, SIGHUP and SIGQUIT registered ahead of the waits on
// them. A hang-up (the terminal closed, an ssh session dropped) or a quit
// (Ctrl-\\) ends a server as a termination signal does, in order, rather
// than at once as their default actions would. A server arms its sets before it prints its ready line: a
// spawner may signal the moment it has read the line, and a signal that
// arrives between the registration and the wait is kept for the wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace brelm::app {

class InterruptSignals {
 public:
  // Registers the four signals on `executor` now.
  static std::shared_ptr<InterruptSignals> arm(const boost::asio::any_io_executor& executor);
  ~InterruptSignals();

  bool interrupt_armed() const;  // SIGINT registered
  bool terminate_armed() const;  // SIGTERM registered

  // The next signal of the set (SIGINT, SIGTERM, SIGHUP or SIGQUIT), also one that
  // came before the call. Never completes when none is registered.
  boost::asio::awaitable<int> next();

 private:
  struct Impl;
  explicit InterruptSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelm::app
