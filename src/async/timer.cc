#include "async/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "async/detail/wait_queue.h"

namespace brelm::async {

asio::awaitable<void> Timer::sleep_for(std::chrono::nanoseconds d) {
  co_await sleep_until(now() + d);
}

std::shared_ptr<Timer> real_timer() {
  static const std::shared_ptr<Timer> timer = std::make_shared<ClockTimer>(base::real_clock());
  return timer;
}

asio::awaitable<void> ClockTimer::sleep_until(base::SteadyTime deadline) {
  auto left = deadline - clock_->steady_now();
  if (left <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Far deadlines (time_point::max() and near it) would overflow the
  // timer's own arithmetic: wait as long as the timer can.
  if (left > std::chrono::hours(24 * 365 * 100)) {
    t.expires_at(asio::steady_timer::time_point::max());
  } else {
    t.expires_after(left);
  }
  co_await t.async_wait(asio::use_awaitable);
}

struct ManualTimer::State {
  std::mutex mu;
  detail::WaitQueue sleepers;  // WaitNode<SteadyTime>: each sleeper's deadline
};

ManualTimer::ManualTimer(std::shared_ptr<base::ManualClock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

ManualTimer::~ManualTimer() = default;

asio::awaitable<void> ManualTimer::sleep_until(base::SteadyTime deadline) {
  auto node = std::make_shared<detail::WaitNode<base::SteadyTime>>();
  node->payload = deadline;
  std::shared_ptr<State> st = state_;
  std::shared_ptr<base::ManualClock> clock = clock_;
  co_await detail::suspend(st, &State::sleepers, node, [&](detail::WakeList&) {
    return clock->steady_now() >= deadline;
  });
}

void ManualTimer::advance(std::chrono::nanoseconds d) {
  detail::WakeList due;
  {
    std::lock_guard lock(state_->mu);
    clock_->advance(d);
    const base::SteadyTime now = clock_->steady_now();
    detail::WakeList all;
    state_->sleepers.take_all(all);
    for (auto& node : all) {
      auto& deadline = static_cast<detail::WaitNode<base::SteadyTime>&>(*node).payload;
      if (deadline <= now) {
        due.push_back(std::move(node));
      } else {
        state_->sleepers.push_back(std::move(node));
      }
    }
  }
  detail::wake_all(due);
}

std::size_t ManualTimer::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size();
}

}  // namespace brelm::async
