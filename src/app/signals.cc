/*
 * Registers four termination signals one by one on a Boost.Asio signal_set and hands them out one
 * per awaited call. arm() records for each signal whether its registration succeeded, so one
 * refusal leaves the others usable. next() reads those flags to choose between waiting on the set
 * and parking on a timer.
 */
#include "app/signals.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace brelm::app {

struct InterruptSignals::Impl {
  explicit Impl(const boost::asio::any_io_executor& executor) : set(executor), idle(executor) {}
  boost::asio::signal_set set;
  boost::asio::steady_timer idle;  // the wait of a set with nothing registered
  // The four flags are written in arm() before the object is handed out and only read afterwards.
  bool interrupt = false;
  bool terminate = false;
  bool hangup = false;
  bool quit = false;
};

InterruptSignals::InterruptSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptSignals::~InterruptSignals() = default;

std::shared_ptr<InterruptSignals> InterruptSignals::arm(
    const boost::asio::any_io_executor& executor) {
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code failed;
  impl->set.add(SIGINT, failed);
  impl->interrupt = !failed;
  failed.clear();
  impl->set.add(SIGTERM, failed);
  impl->terminate = !failed;
  failed.clear();
  impl->set.add(SIGHUP, failed);
  impl->hangup = !failed;
  failed.clear();
  // A quit from the keyboard (Ctrl-\\) or a supervisor ends the process in
  // order too, not with the core dump of its default action.
  impl->set.add(SIGQUIT, failed);
  impl->quit = !failed;
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<InterruptSignals>(new InterruptSignals(std::move(impl)));
}

bool InterruptSignals::interrupt_armed() const { return impl_->interrupt; }
bool InterruptSignals::terminate_armed() const { return impl_->terminate; }

boost::asio::awaitable<int> InterruptSignals::next() {
  if (!impl_->interrupt && !impl_->terminate && !impl_->hangup && !impl_->quit) {
    // The latest time the clock can hold, so in practice only cancellation ends this wait, and it
    // leaves next() as an exception.
    impl_->idle.expires_at(boost::asio::steady_timer::time_point::max());
    co_await impl_->idle.async_wait(boost::asio::use_awaitable);
  }
  const int signal = co_await impl_->set.async_wait(boost::asio::use_awaitable);
  co_return signal;
}

}  // namespace brelm::app
