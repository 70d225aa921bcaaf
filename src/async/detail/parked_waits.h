// A runtime's record of the calls suspended in the wait queues of the async
// primitives (channels, notifies, locks, task joins, ...).
//
// Such a call is owned by the queue it waits in: the node holds the
// coroutine's completion handler, which owns the coroutine's frames. Those
// frames commonly hold the primitive's shared state in turn (a join holds
// the task's state, a receive its channel), so a coroutine that is still
// waiting when its runtime ends forms a cycle with the primitive that
// nothing would ever break. Asio destroys the handlers waiting in its own
// queues (timers, sockets, posts) when the context goes; this record does
// the same for ours: forget_parked_waits() takes the handlers out of every
// node still listed, and destroying them hands each suspended coroutine
// back to the stopped context, which destroys its frames when it is
// destroyed itself.
//
// A node is listed while it is queued (WaitQueue::push_back lists it,
// every unlink unlists it, under the owner's mutex); only calls suspended
// on a runtime's own worker threads are listed, so the record never holds
// a node of another context. The lists are split by node address so that
// the workers seldom meet on the same lock.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <array>
#include <mutex>

#include "async/detail/wait_queue.h"

namespace brelm::async::detail {

class ParkedWaits {
 public:
  ParkedWaits() = default;
  ParkedWaits(const ParkedWaits&) = delete;
  ParkedWaits& operator=(const ParkedWaits&) = delete;

  // The context whose calls are recorded here; set before its threads run.
  const boost::asio::execution_context* context() const { return context_; }
  void bind(const boost::asio::execution_context& context) { context_ = &context; }

  void add(WaitNodeBase& node);
  void remove(WaitNodeBase& node);

  // Unlists every node and destroys its handler and executor (the call will
  // never be woken: a later wake of the node does nothing); the nodes stay
  // in their queues until their owners go. Call once the context's threads
  // have stopped and while the context still exists: the destroyed
  // handlers post their coroutines' unwinding into it, and the context's
  // destruction destroys those frames. Returns how many calls it dropped.
  std::size_t forget_all();

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    WaitNodeBase* head = nullptr;
  };
  Shard& shard_of(const WaitNodeBase& node);

  const boost::asio::execution_context* context_ = nullptr;
  std::array<Shard, 16> shards_;
};

}  // namespace brelm::async::detail
