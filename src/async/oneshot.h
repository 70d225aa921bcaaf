// One-shot channel: one value, sent at most once, from one sender to one
// receiver. Used for replies: the requester keeps the receiver and hands the
// sender to whoever answers.
//
//   auto [tx, rx] = oneshot_channel<Answer>();
//   requests.send(Request{std::move(tx)});
//   std::optional<Answer> a = co_await rx.recv();   // nullopt: dropped unanswered
//
// A sender destroyed without sending closes the channel (the receiver gets
// nullopt). The sender can see that the receiver is gone (`is_closed`, or
// await `closed()`), and a send to a gone receiver fails with the value
// handed back. Both ends are move-only; each is used by one coroutine at a
// time, and the two ends may live on different threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel_error.h"
#include "async/detail/wait_queue.h"
#include "base/result.h"

namespace brelm::async {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue receivers;  // woken when a value arrives or the sender leaves
  WaitQueue senders;    // woken when the receiver leaves
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  bool valid() const { return st_ != nullptr; }

  // Delivers `value` and uses the sender up. Fails, handing the value back,
  // when the receiver is gone.
  base::Result<void, SendError<T>> send(T value) {
    std::shared_ptr<detail::OneshotState<T>> st = std::move(st_);
    detail::WakeList wakes;
    {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      if (st->receiver_gone) return base::Fail(SendError<T>{std::move(value)});
      st->value.emplace(std::move(value));
      st->receivers.take_all(wakes);
    }
    detail::wake_all(wakes);
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

  // Completes when the receiver is gone (at once if it is already).
  asio::awaitable<void> closed() {
    std::shared_ptr<detail::OneshotState<T>> st = st_;
    co_await detail::suspend(st, &detail::OneshotState<T>::senders,
                             std::make_shared<detail::WaitNodeBase>(),
                             [&](detail::WakeList&) { return st->receiver_gone; });
  }

 private:
  void drop() {
    if (!st_) return;
    std::shared_ptr<detail::OneshotState<T>> st = std::move(st_);
    detail::WakeList wakes;
    {
      std::lock_guard lock(st->mu);
      st->sender_gone = true;
      st->receivers.take_all(wakes);
    }
    detail::wake_all(wakes);
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or nullopt when the sender went away without sending (or the
  // value has been taken already). A cancelled wait leaves the value in place.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::OneshotState<T>> st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (st->value) co_return take(*st);
        if (st->sender_gone || st->receiver_gone) co_return std::nullopt;
      }
      co_await detail::suspend(st, &detail::OneshotState<T>::receivers,
                               std::make_shared<detail::WaitNodeBase>(),
                               [&](detail::WakeList&) { return st->value || st->sender_gone; });
      co_await detail::throw_if_cancelled();
    }
  }

  base::Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->value) return *take(*st_);
    bool over = st_->sender_gone || st_->receiver_gone;
    return base::Fail(over ? TryRecvError::kClosed : TryRecvError::kEmpty);
  }

  // Gives up on the value: the sender sees the channel closed, and later
  // receives yield nullopt. Idempotent.
  void close() {
    if (!st_) return;
    detail::OneshotState<T>* st = st_.get();
    detail::WakeList wakes;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st->mu);
      st->receiver_gone = true;
      dropped.swap(st->value);
      st->senders.take_all(wakes);
    }
    detail::wake_all(wakes);
  }

 private:
  static std::optional<T> take(detail::OneshotState<T>& st) {
    std::optional<T> v;
    v.swap(st.value);
    return v;
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace brelm::async
