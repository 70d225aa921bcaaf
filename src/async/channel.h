// Multi-producer, single-consumer channels: bounded and unbounded.
//
//   auto [tx, rx] = channel<Op>(512);
//   co_await tx.send(op);              // waits while 512 items are queued
//   while (std::optional<Op> op = co_await rx.recv()) handle(*op);
//   // recv yields nullopt once every sender is gone and the queue is empty
//
// Senders are counted: copies share the channel, and the channel closes for
// the receiver when the last copy is destroyed (items already queued are
// still received). When the receiver is destroyed or closed, sends fail and
// hand the value back; senders waiting for room get theirs back too.
//
// Bounded senders that find the channel full wait in FIFO order; room that
// frees up goes to the longest waiting sender. A waiting send that is
// cancelled sends nothing; a receive that is cancelled takes nothing, so
// racing `recv()` against another operation does not lose items.
//
// Thread-safety: any number of threads may send (each through its own
// sender object, or copies of one); one coroutine at a time receives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
struct SendSlot {
  std::optional<T> value;  // taken by the receiver, or left to hand back
  bool delivered = false;
};

template <class T>
struct MpscState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 1;
  bool accepting = true;  // false once the receiver is closed or gone
  WaitQueue receivers;    // plain nodes: woken to look again
  WaitQueue blocked;      // WaitNode<SendSlot<T>>: senders waiting for room
  // Plain threads blocked in Sender::blocking_send wait here for room or
  // the end of accepting; notified under `mu` whenever either may change.
  std::condition_variable room;
  std::size_t thread_senders = 0;
  // A plain thread blocked in Receiver::blocking_recv waits here for an
  // item or the last sender's end; notified under `mu` on either.
  std::condition_variable arrived;
  std::size_t thread_receivers = 0;

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  // Moves waiting senders' values into the queue while there is room.
  void admit_blocked(WakeList& wakes) {
    while (!blocked.empty() && has_room()) {
      auto& slot = static_cast<WaitNode<SendSlot<T>>&>(blocked.front()).payload;
      items.push_back(std::move(*slot.value));
      slot.value.reset();
      slot.delivered = true;
      wakes.push_back(blocked.pop_front());
    }
    if (thread_senders > 0) room.notify_all();
  }
  // Stops accepting: every waiting sender gets its value back.
  void stop_accepting(WakeList& wakes) {
    accepting = false;
    blocked.take_all(wakes);
    if (thread_senders > 0) room.notify_all();
  }
  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    WakeList wakes;
    {
      std::lock_guard lock(mu);
      if (--senders == 0) {
        receivers.take_all(wakes);
        if (thread_receivers > 0) arrived.notify_all();
      }
    }
    wake_all(wakes);
  }
  // Queues `value` when possible; on failure `value` is left untouched.
  enum class Push { kDone, kFull, kClosed };
  Push try_push(T& value, WakeList& wakes) {
    if (!accepting) return Push::kClosed;
    if (!has_room() || !blocked.empty()) return Push::kFull;
    items.push_back(std::move(value));
    receivers.take_all(wakes);
    if (thread_receivers > 0) arrived.notify_all();
    return Push::kDone;
  }
};

// Shared sender bookkeeping: copies count, destruction uncounts.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<MpscState<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) *this = SenderBase(o);
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~SenderBase() { reset(); }

  // True once the receiver is closed or gone: every send will fail.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->accepting;
  }
  bool valid() const { return st_ != nullptr; }

 protected:
  void reset() {
    if (st_) std::exchange(st_, nullptr)->drop_sender();
  }
  std::shared_ptr<MpscState<T>> st_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; nullopt once every sender is gone and nothing is queued.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::MpscState<T>> st = st_;
    for (;;) {
      {
        detail::WakeList wakes;
        std::unique_lock lock(st->mu);
        if (!st->items.empty()) {
          std::optional<T> item(std::move(st->items.front()));
          st->items.pop_front();
          st->admit_blocked(wakes);
          lock.unlock();
          detail::wake_all(wakes);
          co_return item;
        }
        if (st->senders == 0) co_return std::nullopt;
      }
      co_await detail::suspend(
          st, &detail::MpscState<T>::receivers,
          std::make_shared<detail::WaitNodeBase>(),
          [&](detail::WakeList&) { return !st->items.empty() || st->senders == 0; });
      co_await detail::throw_if_cancelled();
    }
  }

  // For a plain thread outside the runtime (never a runtime worker): the
  // next item, blocking the thread until one is queued; nullopt once every
  // sender is gone and nothing is queued.
  std::optional<T> blocking_recv() {
    detail::WakeList wakes;
    std::unique_lock lock(st_->mu);
    ++st_->thread_receivers;
    st_->arrived.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
    --st_->thread_receivers;
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(st_->items.front()));
    st_->items.pop_front();
    st_->admit_blocked(wakes);
    lock.unlock();
    detail::wake_all(wakes);
    return item;
  }

  base::Result<T, TryRecvError> try_recv() {
    detail::WakeList wakes;
    std::unique_lock lock(st_->mu);
    if (st_->items.empty()) {
      return base::Fail(st_->senders == 0 ? TryRecvError::kClosed : TryRecvError::kEmpty);
    }
    T item = std::move(st_->items.front());
    st_->items.pop_front();
    st_->admit_blocked(wakes);
    lock.unlock();
    detail::wake_all(wakes);
    return item;
  }

  // Refuses further sends; queued items can still be received.
  void close() {
    detail::WakeList wakes;
    {
      std::lock_guard lock(st_->mu);
      st_->stop_accepting(wakes);
    }
    detail::wake_all(wakes);
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  void drop() {
    if (!st_) return;
    std::shared_ptr<detail::MpscState<T>> st = std::move(st_);
    detail::WakeList wakes;
    std::deque<T> orphans;
    {
      std::lock_guard lock(st->mu);
      st->stop_accepting(wakes);
      orphans.swap(st->items);
    }
    detail::wake_all(wakes);
  }
  std::shared_ptr<detail::MpscState<T>> st_;
};

// Sending side of a bounded channel. Copyable; see the file comment.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues `value`, waiting while the channel is full. Fails, handing the
  // value back, when the receiver is closed or gone.
  asio::awaitable<base::Result<void, SendError<T>>> send(T value) {
    std::shared_ptr<detail::MpscState<T>> st = this->st_;
    detail::WakeList wakes;
    {
      std::unique_lock lock(st->mu);
      auto push = st->try_push(value, wakes);
      if (push != detail::MpscState<T>::Push::kFull) {
        lock.unlock();
        detail::wake_all(wakes);
        if (push == detail::MpscState<T>::Push::kClosed) {
          co_return base::Fail(SendError<T>{std::move(value)});
        }
        co_return base::Result<void, SendError<T>>();
      }
    }
    auto node = std::make_shared<detail::WaitNode<detail::SendSlot<T>>>();
    node->payload.value.emplace(std::move(value));
    co_await detail::suspend(
        st, &detail::MpscState<T>::blocked, node, [&](detail::WakeList& w) {
          auto push = st->try_push(*node->payload.value, w);
          if (push == detail::MpscState<T>::Push::kFull) return false;
          node->payload.delivered = push == detail::MpscState<T>::Push::kDone;
          if (node->payload.delivered) node->payload.value.reset();
          return true;
        });
    if (node->payload.delivered) co_return base::Result<void, SendError<T>>();
    co_return base::Fail(SendError<T>{std::move(*node->payload.value)});
  }

  // For a plain thread outside the runtime (never a runtime worker): queues
  // `value`, blocking the thread while the channel is full. Fails, handing
  // the value back, when the receiver is closed or gone.
  base::Result<void, SendError<T>> blocking_send(T value) {
    detail::WakeList wakes;
    std::unique_lock lock(this->st_->mu);
    for (;;) {
      auto push = this->st_->try_push(value, wakes);
      if (push == detail::MpscState<T>::Push::kClosed) {
        return base::Fail(SendError<T>{std::move(value)});
      }
      if (push == detail::MpscState<T>::Push::kDone) break;
      ++this->st_->thread_senders;
      this->st_->room.wait(lock);
      --this->st_->thread_senders;
    }
    lock.unlock();
    detail::wake_all(wakes);
    return {};
  }

  // Queues `value` when there is room now.
  base::Result<void, TrySendError<T>> try_send(T value) {
    detail::WakeList wakes;
    std::unique_lock lock(this->st_->mu);
    auto push = this->st_->try_push(value, wakes);
    lock.unlock();
    detail::wake_all(wakes);
    switch (push) {
      case detail::MpscState<T>::Push::kDone:
        return {};
      case detail::MpscState<T>::Push::kFull:
        return base::Fail(TrySendError<T>{TrySendError<T>::Kind::kFull, std::move(value)});
      case detail::MpscState<T>::Push::kClosed:
        break;
    }
    return base::Fail(TrySendError<T>{TrySendError<T>::Kind::kClosed, std::move(value)});
  }
};

// Sending side of an unbounded channel: sends never wait. Copyable.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Queues `value`; fails, handing it back, when the receiver is closed or gone.
  base::Result<void, SendError<T>> send(T value) {
    detail::WakeList wakes;
    std::unique_lock lock(this->st_->mu);
    auto push = this->st_->try_push(value, wakes);
    lock.unlock();
    detail::wake_all(wakes);
    if (push == detail::MpscState<T>::Push::kClosed) {
      return base::Fail(SendError<T>{std::move(value)});
    }
    return {};
  }
};

// A bounded channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto st = std::make_shared<detail::MpscState<T>>();
  st->capacity = capacity;
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::MpscState<T>>();
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace brelm::async
