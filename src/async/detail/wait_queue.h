// The waiting machinery shared by every primitive of the async kit.
//
// A coroutine that must wait (for an item, a lock, a change) creates a
// WaitNode, and `suspend` links it into one of the primitive's queues under
// the primitive's mutex. Whoever makes the wait unnecessary unlinks the node
// under that same mutex and, after unlocking, calls `wake`, which posts the
// resumption to the coroutine's own executor. A cancellation of the waiting
// coroutine unlinks the node the same way and resumes it with
// `operation_aborted`; the `linked` flag decides which of the two came first,
// so a node is completed exactly once.
//
// No mutex is held while a coroutine is resumed: wakes are collected in a
// WakeList under the lock and run after it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/parked.h"

namespace brelm::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct WaitNodeBase;
using NodePtr = std::shared_ptr<WaitNodeBase>;

// One suspended call. Everything except `payload` (in WaitNode<P>) belongs
// to the machinery; `linked` and `pos` are guarded by the owner's mutex.
//
// When a runtime's worker suspends the call, the node's record is that of
// the runtime's context, and the node is listed there while it is queued
// (under the owner's mutex), so that a runtime that ends drops the
// suspended coroutine (see ParkedCalls). Calls suspended elsewhere are not
// listed: the record never holds a node of another context.
struct WaitNodeBase : Parked {
  // Out of line: a node dropped while still queued leaves its record
  // before its handler goes.
  ~WaitNodeBase() override;
  asio::any_completion_handler<void(error_code)> handler;
  // The caller's executor, with outstanding work tracked so that a context
  // run by `run()` does not return while the call is suspended.
  asio::any_io_executor executor;
  bool linked = false;
  std::list<NodePtr>::iterator pos;

 protected:
  // The call will never be woken: a later wake of the node finds no
  // executor and does nothing.
  void forget(Trash& trash) override;
};

// A node with data that the waker and the woken call exchange (a value to
// hand over, a count of permits). The waker writes it under the owner's
// mutex; the woken call reads it after it resumes.
template <class Payload>
struct WaitNode : WaitNodeBase {
  Payload payload{};
};

using WakeList = std::vector<NodePtr>;

// FIFO of suspended calls. Not synchronised: the owner's mutex guards it.
class WaitQueue {
 public:
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  WaitNodeBase& front() const { return *nodes_.front(); }

  void push_back(NodePtr node) {
    WaitNodeBase* raw = node.get();
    raw->pos = nodes_.insert(nodes_.end(), std::move(node));
    raw->linked = true;
    raw->list();
  }
  NodePtr pop_front() {
    NodePtr node = std::move(nodes_.front());
    nodes_.pop_front();
    node->linked = false;
    node->unlist();
    return node;
  }
  void remove(WaitNodeBase& node) {
    node.linked = false;
    node.unlist();
    nodes_.erase(node.pos);
  }
  // Unlinks every node into `out`, oldest first.
  void take_all(WakeList& out) {
    while (!nodes_.empty()) out.push_back(pop_front());
  }

 private:
  std::list<NodePtr> nodes_;
};

// Resumes an unlinked node's coroutine with `ec` on its own executor.
// Call without holding the owner's mutex.
void wake(const NodePtr& node, error_code ec = {});
void wake_all(WakeList& nodes, error_code ec = {});

// A plain thread (no runtime worker) may wake a coroutine whose runtime
// then finishes and is destroyed while that thread is still inside the
// wake, releasing its executor copies. A runtime's shutdown calls this,
// after its workers are joined, so its context outlives every such wake
// already begun. `mark_runtime_worker` tells the wakes apart, and names
// the record (that of the runtime's context) the worker's suspended calls
// are listed in.
void wait_for_outside_wakes();
void mark_runtime_worker(ParkedCalls& parked);

// Throws operation_aborted when the calling coroutine has been cancelled.
// A call that was woken checks this before it takes anything, so that a
// cancelled receive (for example the losing side of `a || b`) leaves the
// item in its channel.
asio::awaitable<void> throw_if_cancelled();

// Suspends the calling coroutine on `owner->*queue` until a waker unlinks the
// node and wakes it. `ready(WakeList&)` runs under `owner->mu` just before
// linking; when it returns true the wait is over already and the coroutine
// resumes at once. Wakes that `ready` collects run after the unlock.
//
// A cancelled wait throws `operation_aborted`. When the owner has
// `after_cancel(WakeList&)`, it runs under the mutex after the node left the
// queue (a lock may now be grantable to the next in line). With
// `cancellable` false the wait ignores cancellation.
//
// `owner` must be the primitive's shared state: the caller's frame keeps it
// alive while linked, and the cancellation handler holds it only weakly.
//
// Only the small coroutine below is compiled per primitive and call site;
// the suspension itself (`suspend_node`) is compiled once.
struct Suspension {
  std::shared_ptr<void> owner;  // the cancellation handler holds it weakly
  std::mutex* mu;               // the owner's
  WaitQueue* queue;             // in the owner
  NodePtr node;
  bool (*ready)(void* ready_state, WakeList& wakes);
  void* ready_state;            // the caller's `ready`, alive across the wait
  void (*after_cancel)(void* owner, WakeList& wakes);  // null when none
  bool cancellable;
};

asio::awaitable<void> suspend_node(Suspension s);

// The suspension itself, once the caller's handler is erased: links the
// node (or wakes it at once when `ready` says the wait is over) and hooks
// `slot`. Compiled once; `async_suspend` and `suspend_node` call it.
void link_node(Suspension s, asio::any_completion_handler<void(error_code)> handler,
               asio::any_io_executor executor, asio::cancellation_slot slot);

// The same wait as an asynchronous operation rather than a coroutine: it
// completes with `operation_aborted` as an error code when cancelled,
// throwing nothing, so the losing side of a race ends without an exception.
// A handler without an executor of its own (a parallel group's) completes
// on `ex`, which must be where its cancellation is emitted (the caller's
// strand).
template <class CompletionToken>
auto async_suspend(Suspension s, const asio::any_io_executor& ex, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(error_code)>(
      [](auto handler, Suspension s, asio::any_io_executor fallback) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler, fallback),
                                                asio::execution::outstanding_work.tracked);
        // Not `=`: Asio 1.81's move assignment of any_completion_handler
        // recurses without end.
        asio::any_completion_handler<void(error_code)> erased(std::move(handler));
        link_node(std::move(s), std::move(erased), std::move(ex), slot);
      },
      token, std::move(s), ex);
}

template <class Owner, class QueueOwner, class Ready>
asio::awaitable<void> suspend(std::shared_ptr<Owner> owner,
                              WaitQueue QueueOwner::*queue, NodePtr node,
                              Ready ready, bool cancellable = true) {
  void (*after_cancel)(void*, WakeList&) = nullptr;
  if constexpr (requires(Owner& o, WakeList& w) { o.after_cancel(w); }) {
    after_cancel = [](void* o, WakeList& w) { static_cast<Owner*>(o)->after_cancel(w); };
  }
  std::mutex* mu = &owner->mu;
  WaitQueue* q = &((*owner).*queue);
  Suspension s{std::move(owner), mu, q, std::move(node),
               [](void* r, WakeList& w) -> bool { return (*static_cast<Ready*>(r))(w); },
               &ready, after_cancel, cancellable};
  co_await suspend_node(std::move(s));
}

}  // namespace brelm::async::detail
