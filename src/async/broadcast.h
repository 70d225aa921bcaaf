// Broadcast channel: every value sent reaches every receiver subscribed at
// the time, through a ring of fixed capacity.
//
//   auto [tx, rx0] = broadcast_channel<Event>(1024);
//   BroadcastReceiver<Event> rx = tx.subscribe();
//   auto r = co_await rx.recv();
//   if (!r && r.error().is_lagged()) ...   // missed r.error().skipped values
//
// The ring keeps the last `capacity` values. A receiver that falls further
// behind loses the oldest ones: its next receive reports "lagged by N" (the
// count it missed) and the one after resumes at the oldest value still kept.
// A value is freed as soon as every receiver has read it (or it is
// overwritten). Sending never waits; with no receiver the value is dropped
// and comes back in the error.
//
// Senders are counted like those of an mpsc channel: when the last one is
// destroyed, receivers get kClosed after reading what is left. New
// receivers come from `subscribe()` (or `resubscribe()`) and start with the
// next value sent. Senders are copyable and thread-safe; a receiver is
// move-only and used by one coroutine at a time. T must be copyable.
//
// The ring holds only what some receiver has still to read: it starts
// small with the first value that reaches a receiver, doubles while a
// receiver falls behind (up to `capacity` slots, where the oldest values
// start to be lost), goes back to its small size once every receiver has
// caught up and the ring has not had to grow for eight times its size in
// values (a burst the receivers follow in steps does not shrink and grow it
// again each step), and is freed when the last receiver goes. A channel
// that is followed but quiet (a live session between turns) holds what its
// receivers last needed, not `capacity`, and nothing once its owner, who
// knows it is quiet, releases the ring with everything in it read
// (`release_read_ring`).
//
// A queued receiver (`subscribe_queued(n)`) has a queue of its own
// instead: every value sent reaches it whenever it reads, as long as its
// queue holds fewer than `n`; what finds it full is counted, and after the
// values queued before them it reads "lagged by N". For a reader that must
// not lose values to a burst it cannot follow at once (a sender that sends
// thousands of values in a millisecond, a reader whose thread is not
// scheduled for a while); each value is copied into each such queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/channel_error.h"
#include "async/detail/wait_queue.h"
#include "base/result.h"

namespace brelm::async {

namespace asio = boost::asio;

namespace detail {
// The queue of one queued receiver; guarded by its channel's mutex.
template <class T>
struct BroadcastQueue {
  BroadcastQueue(std::size_t cap, bool (*counted)(const T&)) : capacity(cap), tally(counted) {}
  const std::size_t capacity;
  bool (*const tally)(const T&);  // of the values lost, those to count apart; may be null
  // Values in order; a value that found the queue full adds to a lag
  // notice at its end (one past the capacity).
  std::deque<base::Result<T, RecvError>> items;

  void push(T value) {
    if (items.size() < capacity) {
      items.emplace_back(std::move(value));
      return;
    }
    const std::uint64_t tallied = tally != nullptr && tally(value) ? 1 : 0;
    if (!items.empty() && !items.back() && items.back().error().is_lagged()) {
      ++items.back().error().skipped;
      items.back().error().tallied += tallied;
    } else {
      items.emplace_back(base::Fail(RecvError{RecvError::Kind::kLagged, 1, tallied}));
    }
  }
};

template <class T>
struct BroadcastState {
  struct Slot {
    std::uint64_t seq = 0;
    std::size_t unread = 0;  // receivers that still have to read this value
    std::optional<T> value;
  };

  // The ring's size once every receiver has caught up.
  static constexpr std::size_t kQuietSlots = 8;

  std::mutex mu;
  const std::size_t capacity;
  // Empty, or kQuietSlots..capacity slots while receivers may read it. Below
  // `capacity` no unread value is ever overwritten: the ring grows instead.
  std::vector<Slot> ring;
  std::size_t kept = 0;    // slots holding a value
  std::uint64_t grown_at = 0;  // `tail` when the ring last grew
  std::uint64_t tail = 0;  // sequence number of the next value
  std::size_t senders = 1;
  std::size_t receivers = 0;  // of the ring
  std::vector<std::shared_ptr<BroadcastQueue<T>>> queues;  // the queued receivers'
  WaitQueue waiters;  // receivers waiting for a value; woken to look again

  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::uint64_t oldest() const {
    return tail > capacity ? tail - capacity : 0;
  }
  // Only while the ring is allocated (some value was kept since the last
  // receiver left).
  Slot& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }

  // The slot for the value numbered `tail`, growing the ring first when
  // that slot still holds a value some receiver has to read.
  Slot& slot_for_tail() {
    const std::size_t quiet = std::min(capacity, kQuietSlots);
    if (ring.empty()) ring.resize(quiet);
    if (ring.size() < capacity && slot(tail).value) {
      std::vector<Slot> grown(std::min(capacity, ring.size() * 2));
      for (Slot& s : ring) {
        if (s.value) grown[s.seq % grown.size()] = std::move(s);
      }
      ring.swap(grown);
      grown_at = tail;
    }
    return slot(tail);
  }

  // A slot's value is gone (read by every receiver that had to): once no
  // slot holds one, a grown ring that has not grown for a while goes back
  // to its quiet size.
  void release(Slot& s) {
    s.value.reset();
    if (--kept == 0 && ring.size() > std::min(capacity, kQuietSlots) &&
        tail - grown_at >= 8 * ring.size()) {
      std::vector<Slot>(std::min(capacity, kQuietSlots)).swap(ring);
    }
  }

  // A receiver at `next` stops reading: it no longer holds the values it
  // has not read.
  void forget_reader(std::uint64_t next) {
    for (std::uint64_t seq = std::max(next, oldest()); seq < tail && !ring.empty(); ++seq) {
      Slot& s = slot(seq);
      if (s.seq == seq && s.unread > 0 && --s.unread == 0) release(s);
    }
  }

  // One receive attempt for a receiver at `next`, under mu.
  std::optional<base::Result<T, RecvError>> try_take(std::uint64_t& next) {
    if (next < oldest()) {
      std::uint64_t skipped = oldest() - next;
      next = oldest();
      return base::Result<T, RecvError>(
          base::Fail(RecvError{RecvError::Kind::kLagged, skipped}));
    }
    if (next < tail) {
      Slot& s = slot(next++);
      if (--s.unread == 0) {
        base::Result<T, RecvError> r(std::move(*s.value));
        release(s);
        return r;
      }
      return base::Result<T, RecvError>(*s.value);
    }
    if (senders == 0) {
      return base::Result<T, RecvError>(
          base::Fail(RecvError{RecvError::Kind::kClosed, 0}));
    }
    return std::nullopt;
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}  // receivers already counted
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next value, a lag notice, or kClosed once every sender is gone and
  // nothing is left to read. A cancelled receive takes nothing.
  asio::awaitable<base::Result<T, RecvError>> recv() {
    std::shared_ptr<detail::BroadcastState<T>> st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (auto r = st->try_take(next_)) co_return std::move(*r);
      }
      co_await detail::suspend(st, &detail::BroadcastState<T>::waiters,
                               std::make_shared<detail::WaitNodeBase>(),
                               [&](detail::WakeList&) {
                                 return next_ < st->tail || st->senders == 0;
                               });
      co_await detail::throw_if_cancelled();
    }
  }

  // Like recv, with kEmpty when nothing new is there yet.
  base::Result<T, RecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (auto r = st_->try_take(next_)) return std::move(*r);
    return base::Fail(RecvError{RecvError::Kind::kEmpty, 0});
  }

  // The channel's identity: the same for every receiver and sender of one
  // channel, and not reused by another channel while this receiver lives.
  const void* channel() const { return st_.get(); }

  // The sequence number of the next value this receiver takes; after a
  // value is received, that value's is one less. With `channel()` it names
  // a value the same way for every receiver.
  std::uint64_t position() const { return next_; }

  // A new receiver of the same channel starting with the next value sent.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver(st_, st_->tail);
  }

 private:
  void drop() {
    if (!st_) return;
    std::shared_ptr<detail::BroadcastState<T>> st = std::move(st_);
    std::vector<typename detail::BroadcastState<T>::Slot> freed;  // destroyed unlocked
    std::lock_guard lock(st->mu);
    --st->receivers;
    st->forget_reader(next_);
    // Later receivers start at the tail: nobody can read the ring again.
    if (st->receivers == 0) {
      freed.swap(st->ring);
      st->kept = 0;
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

// A receiver with a queue of its own (see the top). Move-only; used by one
// coroutine at a time.
template <class T>
class BroadcastQueueReceiver {
 public:
  BroadcastQueueReceiver() = default;
  BroadcastQueueReceiver(std::shared_ptr<detail::BroadcastState<T>> st,
                         std::shared_ptr<detail::BroadcastQueue<T>> q)
      : st_(std::move(st)), q_(std::move(q)) {}  // already listed
  BroadcastQueueReceiver(BroadcastQueueReceiver&&) noexcept = default;
  BroadcastQueueReceiver& operator=(BroadcastQueueReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~BroadcastQueueReceiver() { drop(); }

  // The next value, a lag notice, or kClosed once every sender is gone and
  // the queue is empty. A cancelled receive takes nothing.
  asio::awaitable<base::Result<T, RecvError>> recv() {
    std::shared_ptr<detail::BroadcastState<T>> st = st_;
    std::shared_ptr<detail::BroadcastQueue<T>> q = q_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (auto r = take(*st, *q)) co_return std::move(*r);
      }
      co_await detail::suspend(st, &detail::BroadcastState<T>::waiters,
                               std::make_shared<detail::WaitNodeBase>(),
                               [&](detail::WakeList&) { return !q->items.empty() || st->senders == 0; });
      co_await detail::throw_if_cancelled();
    }
  }

  // Like recv, with kEmpty when nothing is queued.
  base::Result<T, RecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (auto r = take(*st_, *q_)) return std::move(*r);
    return base::Fail(RecvError{RecvError::Kind::kEmpty, 0});
  }

 private:
  static std::optional<base::Result<T, RecvError>> take(detail::BroadcastState<T>& st,
                                                        detail::BroadcastQueue<T>& q) {
    if (!q.items.empty()) {
      base::Result<T, RecvError> r = std::move(q.items.front());
      q.items.pop_front();
      return r;
    }
    if (st.senders == 0) return base::Result<T, RecvError>(base::Fail(RecvError{RecvError::Kind::kClosed, 0}));
    return std::nullopt;
  }
  void drop() {
    if (!st_) return;
    std::shared_ptr<detail::BroadcastState<T>> st = std::move(st_);
    std::shared_ptr<detail::BroadcastQueue<T>> q = std::move(q_);  // freed unlocked
    std::lock_guard lock(st->mu);
    std::erase(st->queues, q);
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::shared_ptr<detail::BroadcastQueue<T>> q_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    detail::WakeList wakes;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->waiters.take_all(wakes);
    }
    detail::wake_all(wakes);
  }

  // Sends `value` to every current receiver; returns how many there are.
  // With none the value is dropped and comes back in the error.
  base::Result<std::size_t, SendError<T>> send(T value) {
    std::size_t reached = 0;
    std::optional<T> dropped = deliver(std::move(value), reached, nullptr);
    if (dropped) return base::Fail(SendError<T>{std::move(*dropped)});
    return reached;
  }

  // Sends `value` like send (a value nobody receives is dropped) and
  // answers the channel's position after it: every value sent before,
  // this one included, has a smaller position (a receiver's position()
  // names them), and a receiver subscribed later starts at it or beyond.
  std::uint64_t send_numbered(T value) {
    std::size_t reached = 0;
    std::uint64_t next = 0;
    (void)deliver(std::move(value), reached, &next);
    return next;
  }

  // The position the next value sent to the ring takes.
  std::uint64_t next_position() const {
    std::lock_guard lock(st_->mu);
    return st_->tail;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->tail);
  }

  // A queued receiver (see the top) that reads every value sent from now
  // on, while its queue holds fewer than `capacity` (at least 1). `tally`
  // (called under the channel's lock, on the sender's thread) picks the
  // values lost to a full queue that its lag notices count apart in
  // `tallied`: a reader that can get some of what it lost back elsewhere
  // knows exactly how many of the others it lost.
  BroadcastQueueReceiver<T> subscribe_queued(std::size_t capacity,
                                             bool (*tally)(const T&) = nullptr) const {
    assert(capacity > 0);
    auto q = std::make_shared<detail::BroadcastQueue<T>>(capacity, tally);
    std::lock_guard lock(st_->mu);
    st_->queues.push_back(q);
    return BroadcastQueueReceiver<T>(st_, std::move(q));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers + st_->queues.size();
  }

  // Frees the ring when no receiver has anything left to read in it; the
  // next value sent allocates it again. For an owner that knows the
  // channel has gone quiet for a while (a live session between turns),
  // which the ring cannot tell from a pause between two values. True when
  // it freed a ring.
  bool release_read_ring() {
    std::vector<typename detail::BroadcastState<T>::Slot> freed;  // destroyed unlocked
    std::lock_guard lock(st_->mu);
    if (st_->kept != 0 || st_->ring.empty()) return false;
    freed.swap(st_->ring);
    return true;
  }

  // The slots the ring holds now (0 while nobody reads it).
  std::size_t ring_slots() const {
    std::lock_guard lock(st_->mu);
    return st_->ring.size();
  }

 private:
  // The value back when nobody receives it; `next`, when given, gets the
  // ring's position after the value.
  std::optional<T> deliver(T value, std::size_t& reached, std::uint64_t* next) {
    detail::WakeList wakes;
    std::optional<T> overwritten;
    {
      std::lock_guard lock(st_->mu);
      const std::size_t ring_readers = st_->receivers;
      reached = ring_readers + st_->queues.size();
      if (next != nullptr) *next = st_->tail + (ring_readers > 0 ? 1 : 0);
      if (reached == 0) return std::optional<T>(std::move(value));
      for (std::size_t i = 0; i < st_->queues.size(); ++i) {
        const bool last = ring_readers == 0 && i + 1 == st_->queues.size();
        st_->queues[i]->push(last ? std::move(value) : T(value));
      }
      if (ring_readers > 0) {
        auto& slot = st_->slot_for_tail();
        overwritten.swap(slot.value);
        if (!overwritten) ++st_->kept;
        slot.seq = st_->tail++;
        slot.unread = ring_readers;
        slot.value.emplace(std::move(value));
      }
      st_->waiters.take_all(wakes);
    }
    detail::wake_all(wakes);
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// A broadcast channel keeping the last `capacity` (at least 1) values. The
// receiver returned with it may be dropped at once; `subscribe` makes more.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  st->receivers = 1;
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

}  // namespace brelm::async
