#include "async/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <list>
#include <mutex>
#include <vector>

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

namespace {

// The state an alarm shares with its pending call-back, which may outlive
// it. `cancelled` is set on the alarm's executor, where the call-back runs.
struct AlarmState {
  std::function<void()> fire;
  std::atomic<bool> cancelled{false};
  void run() {
    if (!cancelled.load()) fire();
  }
};

class SteadyAlarm final : public Alarm {
 public:
  SteadyAlarm(const asio::any_io_executor& ex, std::shared_ptr<AlarmState> st)
      : timer_(ex), st_(std::move(st)) {}
  ~SteadyAlarm() override {
    st_->cancelled.store(true);
    timer_.cancel();
  }
  asio::steady_timer& timer() { return timer_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<AlarmState> st_;
};

}  // namespace

std::unique_ptr<Alarm> ClockTimer::alarm(const asio::any_io_executor& ex,
                                         base::SteadyTime deadline, std::function<void()> fire) {
  auto st = std::make_shared<AlarmState>();
  st->fire = std::move(fire);
  auto alarm = std::make_unique<SteadyAlarm>(ex, st);
  auto left = deadline - clock_->steady_now();
  if (left > std::chrono::hours(24 * 365 * 100)) {
    alarm->timer().expires_at(asio::steady_timer::time_point::max());
  } else {
    alarm->timer().expires_after(std::max<asio::steady_timer::duration>(
        std::chrono::duration_cast<asio::steady_timer::duration>(left),
        asio::steady_timer::duration::zero()));
  }
  alarm->timer().async_wait([st](boost::system::error_code ec) {
    if (!ec) st->run();
  });
  return alarm;
}

struct ManualTimer::State {
  struct PendingAlarm {
    base::SteadyTime deadline;
    asio::any_io_executor ex;
    std::shared_ptr<AlarmState> st;
  };
  std::mutex mu;
  detail::WaitQueue sleepers;  // WaitNode<SteadyTime>: each sleeper's deadline
  std::list<PendingAlarm> alarms;
};

namespace {
class ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::shared_ptr<ManualTimer::State> owner, std::shared_ptr<AlarmState> st)
      : owner_(std::move(owner)), st_(std::move(st)) {}
  ~ManualAlarm() override;

 private:
  std::shared_ptr<ManualTimer::State> owner_;
  std::shared_ptr<AlarmState> st_;
};
}  // namespace

ManualAlarm::~ManualAlarm() {
  st_->cancelled.store(true);
  std::lock_guard lock(owner_->mu);
  owner_->alarms.remove_if([&](const ManualTimer::State::PendingAlarm& a) { return a.st == st_; });
}

std::unique_ptr<Alarm> ManualTimer::alarm(const asio::any_io_executor& ex,
                                          base::SteadyTime deadline, std::function<void()> fire) {
  auto st = std::make_shared<AlarmState>();
  st->fire = std::move(fire);
  {
    std::lock_guard lock(state_->mu);
    if (clock_->steady_now() < deadline) {
      state_->alarms.push_back({deadline, ex, st});
      return std::make_unique<ManualAlarm>(state_, st);
    }
  }
  asio::post(ex, [st] { st->run(); });
  return std::make_unique<ManualAlarm>(state_, st);
}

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
  std::vector<State::PendingAlarm> ringing;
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
    for (auto it = state_->alarms.begin(); it != state_->alarms.end();) {
      if (it->deadline <= now) {
        ringing.push_back(std::move(*it));
        it = state_->alarms.erase(it);
      } else {
        ++it;
      }
    }
  }
  detail::wake_all(due);
  for (auto& a : ringing) asio::post(a.ex, [st = a.st] { st->run(); });
}

std::size_t ManualTimer::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size() + state_->alarms.size();
}

}  // namespace brelm::async
