#include "async/detail/wait_queue.h"

#include <boost/asio/post.hpp>

namespace brelm::async::detail {

void wake(const NodePtr& node, error_code ec) {
  // The wake takes the handler (the suspended coroutine) out of the node:
  // the coroutine's frame holds the node, so a handler left in it would
  // keep the two alive together when the wake never runs (its context
  // stopped first). Destroyed unrun, the wake destroys the coroutine.
  // `ex` in the lambda keeps the tracked work alive until the handler has
  // run.
  asio::any_io_executor ex = std::exchange(node->executor, nullptr);
  // Not `=`: Asio 1.81's move assignment of any_completion_handler
  // recurses without end.
  asio::any_completion_handler<void(error_code)> handler;
  handler.swap(node->handler);
  asio::post(ex, [handler = std::move(handler), ec, ex]() mutable { std::move(handler)(ec); });
}

void wake_all(WakeList& nodes, error_code ec) {
  for (const NodePtr& node : nodes) wake(node, ec);
  nodes.clear();
}

namespace {

// Links the node (or resumes at once when the wait is over already) from
// inside the caller's suspension, and hooks the caller's cancellation.
struct LinkNode {
  Suspension s;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::prefer(
        asio::get_associated_executor(handler),
        asio::execution::outstanding_work.tracked);
    s.node->executor = std::move(ex);
    // Not `=`: Asio 1.81's move assignment of any_completion_handler
    // recurses without end.
    asio::any_completion_handler<void(error_code)> erased(std::move(handler));
    s.node->handler.swap(erased);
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
    // The slot is only touched on the coroutine's executor, which is
    // also where a cancellation is emitted; a node woken meanwhile from
    // another thread resumes there later, after this returns, and its
    // resumption clears the slot again.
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
};

}  // namespace

asio::awaitable<void> suspend_node(Suspension s) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
      LinkNode{std::move(s)}, asio::use_awaitable);
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state =
      co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace brelm::async::detail
