#include "async/timer.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "async/detail/alarms.h"
#include "async/detail/wait_queue.h"

namespace brelm::async {

namespace bi = boost::intrusive;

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

using SteadyClock = std::chrono::steady_clock;

// A ClockTimer alarm while it waits for its time.
struct QueuedAlarm final : Alarm, bi::set_base_hook<bi::optimize_size<true>> {
  ~QueuedAlarm() override;

  SteadyClock::time_point at;
  // The context behind `ex`, to find the alarms of a context that ends.
  const asio::execution_context* ctx = nullptr;
  // The executor the call-back goes to, holding the context's work while
  // the alarm waits (a context with nothing else to do keeps running until
  // the alarm has fired or gone, as it would for an armed Asio timer).
  asio::any_io_executor ex;
  std::function<void()> fire;
  // Set once the call-back has been posted: the alarm's destruction then
  // only cancels it through the shared state.
  std::shared_ptr<AlarmState> posted;
  bool queued = false;  // guarded by the queue's mutex

  friend bool operator<(const QueuedAlarm& a, const QueuedAlarm& b) { return a.at < b.at; }
};

// Every ClockTimer alarm of the process waits in this one queue, ordered by
// its time on the steady clock and served by one thread that sleeps until
// the earliest. The thread is woken only when an alarm comes earlier than
// the time it will wake by itself; an alarm destroyed before its time is
// only unlinked. So a call bounded by a far deadline (a turn's budget of
// minutes), the common case, arms nothing and makes no system call; an
// Asio timer would cost one to arm and one to cancel, per call.
class AlarmQueue {
 public:
  // Never destroyed: alarms may be dropped during static destruction.
  static AlarmQueue& instance() {
    static AlarmQueue* const queue = new AlarmQueue();
    return *queue;
  }

  void add(QueuedAlarm& a) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.insert(a);
      a.queued = true;
      if (a.at < wake_at_) {
        wake_at_ = a.at;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  void forget(const asio::execution_context& ctx) {
    // Released after the unlock: a call-back's captures may take locks of
    // their own when destroyed.
    std::vector<asio::any_io_executor> work;
    std::vector<std::function<void()>> calls;
    {
      std::unique_lock lock(mu_);
      posted_cv_.wait(lock, [&] { return !posting_; });
      for (auto it = queue_.begin(); it != queue_.end();) {
        QueuedAlarm& a = *it;
        if (a.ctx != &ctx) {
          ++it;
          continue;
        }
        it = queue_.erase(it);
        a.queued = false;
        work.push_back(std::move(a.ex));
        calls.push_back(std::move(a.fire));
      }
    }
  }

  void remove(QueuedAlarm& a) {
    std::lock_guard lock(mu_);
    if (a.queued) {
      queue_.erase(queue_.iterator_to(a));
      a.queued = false;
    } else if (a.posted) {
      a.posted->cancelled.store(true);
    }
  }

 private:
  AlarmQueue() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    struct Due {
      asio::any_io_executor ex;
      std::shared_ptr<AlarmState> st;
    };
    std::vector<Due> due;
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = SteadyClock::now();
      while (!queue_.empty() && queue_.begin()->at <= now) {
        QueuedAlarm& a = *queue_.begin();
        queue_.erase(queue_.begin());
        a.queued = false;
        a.posted = std::make_shared<AlarmState>();
        a.posted->fire = std::move(a.fire);
        due.push_back({std::move(a.ex), a.posted});
      }
      wake_at_ = queue_.empty() ? SteadyClock::time_point::max() : queue_.begin()->at;
      if (!due.empty()) {
        // `posting_` holds off a context's end (forget) until the posts
        // and the release of the work they carry are done.
        posting_ = true;
        lock.unlock();
        for (Due& d : due) asio::post(d.ex, [st = std::move(d.st)] { st->run(); });
        due.clear();
        lock.lock();
        posting_ = false;
        posted_cv_.notify_all();
        continue;
      }
      if (wake_at_ == SteadyClock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, wake_at_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable posted_cv_;  // `posting_` went false
  bi::multiset<QueuedAlarm> queue_;  // guarded by mu_
  bool posting_ = false;             // guarded by mu_: posts are in flight
  // When the thread wakes by itself; guarded by mu_.
  SteadyClock::time_point wake_at_ = SteadyClock::time_point::max();
  std::thread thread_;
};

QueuedAlarm::~QueuedAlarm() { AlarmQueue::instance().remove(*this); }

// Forgets a context's alarms when the context ends, whoever owns it: a
// context's services are shut down before it is destroyed, this one before
// the scheduler it was made after. An alarm left waiting would later post
// into the freed context and release the work it holds there, on whatever
// took the context's memory since (another context, which then runs out
// of work and stops).
class AlarmsOfAContext final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit AlarmsOfAContext(asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override { AlarmQueue::instance().forget(context()); }
};
asio::execution_context::id AlarmsOfAContext::id;

// An alarm that will never ring: its time lies beyond any wait.
struct SilentAlarm final : Alarm {};

}  // namespace

std::unique_ptr<Alarm> ClockTimer::alarm(const asio::any_io_executor& ex,
                                         base::SteadyTime deadline, std::function<void()> fire) {
  const auto left = deadline - clock_->steady_now();
  if (left <= std::chrono::nanoseconds::zero()) {
    auto st = std::make_shared<AlarmState>();
    st->fire = std::move(fire);
    auto a = std::make_unique<QueuedAlarm>();
    a->posted = st;
    asio::post(ex, [st] { st->run(); });
    return a;
  }
  if (left > std::chrono::hours(24 * 365 * 100)) return std::make_unique<SilentAlarm>();
  auto a = std::make_unique<QueuedAlarm>();
  a->at = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(left);
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<AlarmsOfAContext>(ctx);
  a->ctx = &ctx;
  a->ex = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  a->fire = std::move(fire);
  AlarmQueue::instance().add(*a);
  return a;
}

namespace detail {
void forget_alarms(const asio::execution_context& ctx) { AlarmQueue::instance().forget(ctx); }
}  // namespace detail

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

namespace detail {
namespace {
// What the alarm and the caller's cancellation share with the bounded work.
struct DeadlineRace {
  asio::cancellation_signal signal;
  bool fired = false;  // touched only on the caller's executor
};
}  // namespace

asio::awaitable<bool> race_deadline(Timer& timer, base::SteadyTime deadline,
                                    asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  if (std::optional<asio::any_io_executor> strand = strand_for_race(ex)) {
    asio::awaitable<bool> serial = race_deadline(timer, deadline, std::move(op));
    const bool fired = co_await asio::co_spawn(*strand, std::move(serial), asio::use_awaitable);
    co_return fired;
  }
  auto race = std::make_shared<DeadlineRace>();
  // `op` listens to our own signal; the caller's cancellation is relayed
  // into it from the slot this coroutine would hand its own operations.
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot relay = outer.slot();
  if (relay.is_connected()) {
    relay.assign([race](asio::cancellation_type type) { race->signal.emit(type); });
  }
  std::unique_ptr<Alarm> alarm = timer.alarm(ex, deadline, [race] {
    race->fired = true;
    race->signal.emit(asio::cancellation_type::terminal);
  });
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(ex, std::move(op),
                            asio::bind_cancellation_slot(race->signal.slot(), asio::use_awaitable));
  } catch (...) {
    error = std::current_exception();
  }
  alarm.reset();
  if (relay.is_connected()) relay.clear();
  if (error) {
    if (race->fired && outer.cancelled() == asio::cancellation_type::none) co_return true;
    std::rethrow_exception(error);
  }
  co_return false;
}

}  // namespace detail

}  // namespace brelm::async
