#include "async/detail/wait_queue.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace brelm::async::detail {

namespace {
thread_local bool on_runtime_worker = false;
// The record of the context of the runtime whose worker this thread is.
thread_local ParkedCalls* worker_parked = nullptr;
// Wakes in progress on threads outside every runtime.
std::atomic<std::size_t> outside_wakes{0};

void wake_node(const NodePtr& node, error_code ec);
}  // namespace

void mark_runtime_worker(ParkedCalls& parked) {
  on_runtime_worker = true;
  worker_parked = &parked;
}

WaitNodeBase::~WaitNodeBase() { unlist(); }

void WaitNodeBase::forget(Trash& trash) {
  trash.keep(std::move(handler));
  trash.keep(std::exchange(executor, nullptr));
}

void wait_for_outside_wakes() {
  while (outside_wakes.load() != 0) std::this_thread::yield();
}

void wake(const NodePtr& node, error_code ec) {
  if (on_runtime_worker) {
    wake_node(node, ec);
    return;
  }
  // Counted before the post, so the resumed coroutine (and whatever ends
  // its runtime after it) comes after the count; uncounted once every
  // executor copy of this wake is gone.
  outside_wakes.fetch_add(1);
  wake_node(node, ec);
  outside_wakes.fetch_sub(1);
}

namespace {
void wake_node(const NodePtr& node, error_code ec) {
  // The wake takes the handler (the suspended coroutine) out of the node:
  // the coroutine's frame holds the node, so a handler left in it would
  // keep the two alive together when the wake never runs (its context
  // stopped first). Destroyed unrun, the wake destroys the coroutine.
  // `ex` in the lambda keeps the tracked work alive until the handler has
  // run.
  asio::any_io_executor ex = std::exchange(node->executor, nullptr);
  // Dropped by its context's end (ParkedCalls::forget_all): nothing to resume.
  if (!ex) return;
  // Not `=`: Asio 1.81's move assignment of any_completion_handler
  // recurses without end.
  asio::any_completion_handler<void(error_code)> handler;
  handler.swap(node->handler);
  asio::post(ex, [handler = std::move(handler), ec, ex]() mutable { std::move(handler)(ec); });
}

}  // namespace

void wake_all(WakeList& nodes, error_code ec) {
  for (const NodePtr& node : nodes) wake(node, ec);
  nodes.clear();
}

void link_node(Suspension s, asio::any_completion_handler<void(error_code)> handler,
               asio::any_io_executor executor, asio::cancellation_slot slot) {
  // Listed while queued when the call belongs to the runtime of this worker
  // (a call resumed on another context is not its to drop).
  if (worker_parked != nullptr &&
      &asio::query(executor, asio::execution::context) == &worker_parked->context()) {
    s.node->set_record(worker_parked);
  }
  s.node->executor = std::move(executor);
  s.node->handler.swap(handler);
  WakeList wakes;
  std::unique_lock lock(*s.mu);
  if (s.ready(s.ready_state, wakes)) {
    lock.unlock();
    wake_all(wakes);
    wake(s.node);
    return;
  }
  s.queue->push_back(s.node);
  lock.unlock();
  wake_all(wakes);
  // The slot is only touched on the caller's executor, which is also where
  // a cancellation is emitted; a node woken meanwhile from another thread
  // resumes there later, after this returns, and its resumption clears the
  // slot again.
  if (s.cancellable && slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<void>(s.owner), mu = s.mu, queue = s.queue,
                 node = s.node, after_cancel = s.after_cancel](asio::cancellation_type) {
      std::shared_ptr<void> o = weak.lock();
      if (!o) return;
      WakeList others;
      {
        std::lock_guard guard(*mu);
        if (!node->linked) return;
        queue->remove(*node);
        if (after_cancel) after_cancel(o.get(), others);
      }
      wake_all(others);
      wake(node, asio::error::operation_aborted);
    });
  }
}

asio::awaitable<void> suspend_node(Suspension s) {
  // The awaiting coroutine's handler carries its executor: `ex` is unused.
  return async_suspend(std::move(s), asio::any_io_executor(), asio::use_awaitable);
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state =
      co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace brelm::async::detail
