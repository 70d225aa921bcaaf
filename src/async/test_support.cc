/*
 * Out-of-line coroutine and blocking helpers: the waits suspend on a timer held in their own
 * frame, and the blocking calls hand one void awaitable to the runtime.
 */
#include "async/test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"

namespace brelm::async::testing {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void block_on(Runtime& rt, asio::awaitable<void> body) { rt.block_on(std::move(body)); }

void block_on_both(Runtime& rt, asio::awaitable<void> a, asio::awaitable<void> b) {
  using asio::experimental::awaitable_operators::operator&&;
  // Awaitables are move-only, so both are given up here; the joined one is again void, as block_on
  // above takes.
  rt.block_on(std::move(a) && std::move(b));
}

asio::awaitable<void> forever() {
  // No clock reading gets past this expiry, so only cancellation ends the wait, by an exception
  // that unwinds the awaiting frames.
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::steady_clock::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace brelm::async::testing
