// Notify: a wake-up call with one stored wake. `notify_one` wakes one
// waiting coroutine, or, when none waits, leaves a single stored wake that
// the next `notified` takes at once; further calls before that are merged
// into it. For "something changed, look again" signals (the credential
// handlers telling the settings watcher), where many changes in a row need
// one look.
//
// Thread-safe; copies of a Notify share one state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace brelm::async {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();

  void notify_one();
  // Waits for a wake (a stored one counts and is used up). Cancellable: a
  // cancelled wait takes no wake.
  boost::asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace brelm::async
