#include "async/notify.h"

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

}  // namespace brelm::async
