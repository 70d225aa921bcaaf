#include "async/notify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

#include "async/detail/wait_queue.h"

namespace brelm::async {

namespace detail {
struct NotifyState {
  std::mutex mu;
  bool stored = false;
  WaitQueue waiters;
};
}  // namespace detail

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() {
  detail::NodePtr woken;
  {
    std::lock_guard lock(st_->mu);
    if (st_->waiters.empty()) {
      st_->stored = true;
      return;
    }
    woken = st_->waiters.pop_front();
  }
  detail::wake(woken);
}

boost::asio::awaitable<void> Notify::notified() {
  std::shared_ptr<detail::NotifyState> st = st_;
  co_await detail::suspend(st, &detail::NotifyState::waiters,
                           std::make_shared<detail::WaitNodeBase>(), [&](detail::WakeList&) {
                             if (!st->stored) return false;
                             st->stored = false;
                             return true;
                           });
}

boost::asio::awaitable<bool> Notify::ended_before_wake(boost::asio::awaitable<void> op) {
  namespace asio = boost::asio;
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  if (std::optional<asio::any_io_executor> strand = detail::strand_for_race(caller)) {
    asio::awaitable<bool> serial = ended_before_wake(std::move(op));
    const bool ended = co_await asio::co_spawn(*strand, std::move(serial), asio::use_awaitable);
    co_return ended;
  }
  std::shared_ptr<detail::NotifyState> st = st_;
  auto take_stored = [&st](detail::WakeList&) {
    if (!st->stored) return false;
    st->stored = false;
    return true;
  };
  // `take_stored` lives in this frame until the group has ended; the wait
  // calls it only when it starts.
  detail::Suspension wait{st, &st->mu, &st->waiters, std::make_shared<detail::WaitNodeBase>(),
                          [](void* r, detail::WakeList& w) -> bool {
                            return (*static_cast<decltype(take_stored)*>(r))(w);
                          },
                          &take_stored, nullptr, true};
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, wake_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          detail::async_suspend(std::move(wait), ex, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool woken = !wake_ec;
  if (!op_error) {
    // `op` ended with its value (first, or together with the wake): the
    // value counts and a wake it overtook stays for the next wait.
    if (woken) notify_one();
    co_return true;
  }
  if (woken) {
    // A named copy: clang cannot capture a structured binding.
    const std::exception_ptr failure = op_error;
    const bool aborted = [&failure] {
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
      } catch (...) {
        return false;
      }
    }();
    if (aborted) co_return false;
    notify_one();  // `op` failed on its own: the wake is not its answer
  }
  std::rethrow_exception(op_error);
}

}  // namespace brelm::async
