// An execution context's record of what must be dropped when it ends: the
// calls suspended in waits that the context does not know of (the queues
// of this kit's primitives, the waits of the HTTP client), and whatever
// else holds such calls (an HTTP client's transfers in flight).
//
// Such a call is owned by what it waits in: the entry holds the
// coroutine's completion handler, which owns the coroutine's frames. Those
// frames commonly hold the waited-on object in turn (a join holds the
// task's state, a receive its channel, a request its transfer), so a call
// that is still waiting when its context ends forms a cycle that nothing
// would ever break. Asio destroys the handlers waiting in its own queues
// (timers, sockets, posts) when the context goes; this record does the
// same for the rest: forget_all() makes every listed entry give up what it
// holds, and destroying the handlers hands each suspended coroutine back
// to the stopped context, which destroys its frames when it is destroyed
// itself.
//
// The record is a service of the context: the context's shutdown (at its
// destruction, once no thread runs it) calls forget_all(), before the
// scheduler's own shutdown destroys what was handed back. A Runtime calls
// it earlier, as soon as its threads have stopped. The entries are split
// by address over several lists so that threads seldom meet on one lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace brelm::async {

class ParkedCalls;

// What the forgotten entries give up, destroyed (in the order kept) once
// the record's locks are released: destroying a handler may destroy
// frames, and with them other entries that unlist themselves.
class Trash {
 public:
  Trash() = default;
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;
  ~Trash() {
    for (auto& item : items_) item.reset();
  }

  // Moves `value` in. An any_completion_handler is moved by construction,
  // which leaves the source empty (its move assignment recurses without end
  // in this Boost release).
  template <class T>
  void keep(T&& value) {
    using V = std::remove_cvref_t<T>;
    Item item(new V(std::forward<T>(value)), [](void* p) { delete static_cast<V*>(p); });
    items_.push_back(std::move(item));
  }

 private:
  using Item = std::unique_ptr<void, void (*)(void*)>;
  std::vector<Item> items_;
};

// An entry of a ParkedCalls record. A derived class whose forget() uses its
// own members unlists itself first thing in its destructor, so that a
// forget_all running meanwhile never meets it half destroyed.
class Parked {
 public:
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Names the record the entry goes into when listed (null: none); set
  // before it is first listed, never changed after.
  void set_record(ParkedCalls* record) { record_ = record; }
  // Lists the entry in its record, if it has one.
  void list();
  // Takes the entry out of its record; false when it was not listed (any
  // more): after forget_all, what it held is gone.
  bool unlist() { return listed_.load(std::memory_order_acquire) && unlist_listed(); }

 protected:
  Parked() = default;
  virtual ~Parked() { unlist(); }

  // Moves what keeps the call alive (handlers, executors, transfers) into
  // `trash`; runs under the record's lock, so it destroys nothing itself.
  virtual void forget(Trash& trash) = 0;

 private:
  friend class ParkedCalls;
  bool unlist_listed();

  ParkedCalls* record_ = nullptr;
  // Written under the record's lock; read without it to skip the lock
  // when the entry was never listed.
  std::atomic<bool> listed_{false};
  Parked* prev_ = nullptr;  // the record's, under its lock
  Parked* next_ = nullptr;
};

class ParkedCalls final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ParkedCalls(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  // The record of the context behind `ex`, made on first use.
  static ParkedCalls& of(const boost::asio::any_io_executor& ex);

  // Lists `entry` here.
  void add(Parked& entry);

  // Unlists every entry and lets it give up what it holds (a listed call
  // will never complete: a later completion finds nothing to resume).
  // Call once no thread runs the context and while the context still
  // exists: the destroyed handlers post their coroutines' unwinding into
  // it, and the context's destruction destroys those frames. Returns how
  // many entries it dropped.
  std::size_t forget_all();

 private:
  friend class Parked;
  void shutdown() override { forget_all(); }
  bool remove(Parked& entry);

  struct alignas(64) Shard {
    std::mutex mu;
    Parked* head = nullptr;
  };
  Shard& shard_of(const Parked& entry);

  std::array<Shard, 16> shards_;
};

}  // namespace brelm::async
