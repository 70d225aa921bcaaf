#include "async/detail/wait_queue.h"

#include <boost/asio/post.hpp>

namespace brelm::async::detail {

void wake(const NodePtr& node, error_code ec) {
  asio::any_io_executor ex = node->executor;
  // The node carries the handler (which must not be copied) to the
  // caller's executor; `ex` in the lambda keeps the tracked work alive
  // until the handler has run.
  asio::post(ex, [node, ec, ex]() {
    auto handler = std::move(node->handler);
    node->executor = nullptr;
    std::move(handler)(ec);
  });
}

void wake_all(WakeList& nodes, error_code ec) {
  for (const NodePtr& node : nodes) wake(node, ec);
  nodes.clear();
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state =
      co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace brelm::async::detail
