// Watch channel: one sender publishes the latest value of some state; any
// number of receivers read it and can wait for it to change. Receivers see
// the latest value only; values replaced before a receiver looked are
// skipped.
//
//   auto [tx, rx] = watch_channel<Status>(Status::kIdle);
//   tx.send(Status::kRunning);         // fails (stores nothing) without receivers
//   while (co_await rx.changed()) use(rx.get_and_update());
//
// Each value has a version; a receiver remembers the version it last saw
// (at creation: the current one). `changed()` completes when a newer value
// was stored since, including one stored before the wait began, and marks it
// seen. It yields false once the sender is gone and nothing newer is left.
//
// The sender is move-only and owned by one place (share it behind a pointer
// if needed); receivers are copyable, and a copy starts with the version its
// origin had seen. All member functions are thread-safe with respect to the
// other end; one receiver object is used by one coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "async/channel_error.h"
#include "async/detail/wait_queue.h"
#include "base/result.h"

namespace brelm::async {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_gone = false;
  WaitQueue waiters;  // woken on every store and when the sender leaves

  explicit WatchState(T initial) : value(std::move(initial)) {}
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}  // receivers already counted
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept
      : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) {
      std::lock_guard lock(st_->mu);
      --st_->receivers;
    }
  }

  // A copy of the latest value; does not mark it seen.
  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A copy of the latest value, marked seen.
  T get_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // True when a value newer than the last one seen has been stored.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks it seen: true.
  // False when the sender is gone and no newer value is left.
  asio::awaitable<bool> changed() {
    std::shared_ptr<detail::WatchState<T>> st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->sender_gone) co_return false;
      }
      co_await detail::suspend(st, &detail::WatchState<T>::waiters,
                               std::make_shared<detail::WaitNodeBase>(),
                               [&](detail::WakeList&) {
                                 return st->version != seen_ || st->sender_gone;
                               });
      co_await detail::throw_if_cancelled();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Stores `value` and wakes the waiting receivers. With no receiver at all
  // nothing is stored and the value comes back in the error.
  base::Result<void, SendError<T>> send(T value) {
    detail::WakeList wakes;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return base::Fail(SendError<T>{std::move(value)});
      std::swap(st_->value, value);
      ++st_->version;
      st_->waiters.take_all(wakes);
    }
    detail::wake_all(wakes);
    return {};
  }

  // Stores `value` whether or not anyone receives; returns the old value.
  T send_replace(T value) {
    detail::WakeList wakes;
    {
      std::lock_guard lock(st_->mu);
      std::swap(st_->value, value);
      ++st_->version;
      st_->waiters.take_all(wakes);
    }
    detail::wake_all(wakes);
    return value;
  }

  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
  // True when no receiver exists (sends would store nothing).
  bool is_closed() const { return receiver_count() == 0; }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  void drop() {
    if (!st_) return;
    std::shared_ptr<detail::WatchState<T>> st = std::move(st_);
    detail::WakeList wakes;
    {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      st->waiters.take_all(wakes);
    }
    detail::wake_all(wakes);
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  st->receivers = 1;
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace brelm::async
