// Notify: a wake-up call with one stored wake. `notify_one` wakes one
// waiting coroutine, or, when none waits, leaves a single stored wake that
// the next `notified` takes at once; further calls before that are merged
// into it. For "something changed, look again" signals (the credential
// handlers telling the settings watcher), where many changes in a row need
// one look.
//
// `until_notified(op)` awaits an operation unless a wake comes first: a
// loop that waits for one item after another, and must also stop when
// something else happens, spends no exception per item on the wait that
// did not win (see below).
//
// Thread-safe; copies of a Notify share one state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "async/task.h"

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

  // Awaits `op` unless a wake comes first (a stored one counts): `op`'s
  // value, or nullopt when the wake came first, `op` was cancelled and has
  // unwound (a cancelled receive takes nothing) and the wake is used up.
  // When `op` ends with a value, no wake is used up: one that came
  // meanwhile stays stored for the next wait. The wait for the wake is an
  // operation of its own, not a coroutine, and ends without an exception
  // when `op` wins. An exception from `op` propagates; cancelling the
  // caller cancels both and throws `operation_aborted`. Both sides run
  // where the sides of a `race` do: on the caller's strand, or on one of
  // their own when the caller has none.
  template <class T>
  boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>>
  until_notified(boost::asio::awaitable<T> op) {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    boost::asio::awaitable<void> kept = keep_result(std::move(op), value);
    const bool ended = co_await ended_before_wake(std::move(kept));
    if (!ended) value.reset();
    co_return value;
  }

 private:
  // The race behind `until_notified`, compiled once for every result type:
  // true when `op` ended with its value (kept by keep_result), false when
  // the wake came first.
  boost::asio::awaitable<bool> ended_before_wake(boost::asio::awaitable<void> op);

  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace brelm::async
