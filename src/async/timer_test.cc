#include "async/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace std::chrono_literals;
using testing::run_single_threaded;

// Lets other tasks of the context run until `ready` holds.
template <class Ready>
asio::awaitable<void> until(Ready ready) {
  while (!ready()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(ManualTimer, SleepersWakeOnlyWhenTheirDeadlineIsReached) {
  auto timer = std::make_shared<ManualTimer>();
  auto r = run_single_threaded([](std::shared_ptr<ManualTimer> t) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int woke = 0;
    auto sleeper = [](ManualTimer& t, std::chrono::seconds d, int& woke) -> asio::awaitable<void> {
      co_await t.sleep_for(d);
      ++woke;
    };
    JoinHandle<void> a = spawn(ex, sleeper(*t, 10s, woke));
    JoinHandle<void> b = spawn(ex, sleeper(*t, 20s, woke));
    co_await until([&] { return t->sleepers() == 2; });
    t->advance(9s);
    co_await until([&] { return true; });
    EXPECT_EQ(woke, 0);
    t->advance(1s);  // exactly at the first deadline
    (void)co_await a.join();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(t->sleepers(), 1u);
    b.abort();  // a cancelled sleep leaves the queue
    EXPECT_TRUE((co_await b.join()).error().is_cancelled());
    EXPECT_EQ(t->sleepers(), 0u);
    co_await t->sleep_until(t->now() - 1s);  // a passed deadline does not wait
    co_return woke;
  }(timer));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
}

// Work that never finishes is stopped, and unwinds, whether the deadline
// comes first or the caller is cancelled; the alarm goes with the call.
TEST(WithDeadline, StopsTheWorkAtTheDeadlineOrWhenTheCallerIsCancelled) {
  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "caller cancelled");
    auto timer = std::make_shared<ManualTimer>();
    std::atomic<bool> released{false};
    auto r = run_single_threaded([](std::shared_ptr<ManualTimer> t, std::atomic<bool>* released,
                                    bool by_deadline) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto work = [](std::atomic<bool>* released) -> asio::awaitable<int> {
        testing::Guard g(released);
        co_await testing::forever();
        co_return 1;
      };
      auto bounded = spawn(ex, with_deadline(*t, t->now() + 5s, work(released)));
      co_await until([&] { return t->sleepers() == 1; });
      if (by_deadline) {
        t->advance(5s);
      } else {
        bounded.abort();
      }
      auto out = co_await bounded.join();
      EXPECT_EQ(t->sleepers(), 0u);
      if (by_deadline) co_return out.ok() && !out->ok();
      co_return !out.ok() && out.error().is_cancelled();
    }(timer, &released, by_deadline));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(released.load());  // unwound before the result came back
  }
}

TEST(WithDeadline, WorkThatFinishesFirstKeepsItsValueEvenPastTheDeadline) {
  auto timer = std::make_shared<ManualTimer>();
  auto r = run_single_threaded([](std::shared_ptr<ManualTimer> t) -> asio::awaitable<int> {
    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    auto in_time = co_await with_deadline(*t, t->now() + 1s, quick());
    EXPECT_EQ(in_time.value(), 7);
    // A deadline that has passed still starts the work once; what
    // finishes without suspending wins.
    auto late = co_await with_deadline(*t, t->now() - 1s, quick());
    co_return late.ok() ? *late : -1;
  }(timer));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST(ClockTimer, SleepsOnTheRealClockAndBoundsWork) {
  auto r = run_single_threaded([]() -> asio::awaitable<bool> {
    auto t = real_timer();
    auto start = t->now();
    co_await t->sleep_for(2ms);
    if (t->now() - start < 2ms) co_return false;
    auto late = co_await with_deadline(*t, t->now() + 2ms, testing::forever());
    auto quick = []() -> asio::awaitable<int> { co_return 3; };
    auto in_time = co_await with_deadline(*t, t->now() + 1h, quick());
    co_return !late.ok() && in_time.ok() && *in_time == 3;
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// Alarms of the real timer wait in one queue of the process: each fires
// once, through its own executor, in deadline order; one whose deadline
// has passed is posted at once; one dropped before its time never fires.
// A waiting alarm keeps its context running and a dropped one lets it stop,
// so run() returns here only once the far alarm is gone. An alarm armed
// once another's time has come is posted after that one whatever its own
// deadline: they are armed in deadline order, 100 ms apart, so that a
// busy machine stalling this thread between two of them changes nothing.
TEST(ClockTimer, AlarmsFireOnceInDeadlineOrderAndOnlyWhileHeld) {
  asio::io_context io;
  auto t = real_timer();
  const auto now = t->now();
  std::vector<int> fired;  // touched only on io's thread
  std::vector<std::unique_ptr<Alarm>> alarms(6);
  auto arm = [&](int i, std::chrono::milliseconds after, std::function<void()> also = {}) {
    alarms[i] = t->alarm(io.get_executor(), now + after, [&fired, i, also] {
      fired.push_back(i);
      if (also) also();
    });
  };
  arm(4, -1ms);
  arm(1, 100ms);
  arm(5, 150ms);
  alarms[5].reset();
  arm(2, 200ms);
  arm(0, 300ms, [&] { alarms[3].reset(); });  // the last to fire drops the far one
  arm(3, std::chrono::hours(1));
  io.run();
  EXPECT_EQ(fired, (std::vector<int>{4, 1, 2, 0}));
}

// A context that ends while one of its alarms waits, with no Runtime to
// forget them (a bare io_context of a tool's own): the alarm neither fires
// nor releases work later on the context that takes the freed memory (made
// right after, of the same size, it usually gets the same address), which
// runs on to its own alarm.
TEST(ClockTimer, AnAlarmOfAContextThatEndedIsForgotten) {
  auto t = real_timer();
  const auto now = t->now();
  bool ended_fired = false;
  auto ended = std::make_unique<asio::io_context>();
  const std::unique_ptr<Alarm> waiting = t->alarm(ended->get_executor(), now + 50ms, [&] { ended_fired = true; });
  ended.reset();
  auto next = std::make_unique<asio::io_context>();
  bool next_fired = false;
  const std::unique_ptr<Alarm> own = t->alarm(next->get_executor(), now + 150ms, [&] { next_fired = true; });
  next->run();  // returns once its own alarm has fired: it holds the work
  EXPECT_TRUE(next_fired);
  EXPECT_FALSE(ended_fired);
}

// Many tasks on several threads bound work by deadlines that pass while the
// work runs, that never come, or that have passed already, while a third of
// them are aborted by another task: every task ends, work cut off by its
// deadline has unwound before the result came back, and work that finished
// kept its value. (Run under ThreadSanitizer too.)
TEST(WithDeadline, ManyTasksRacingDeadlinesAndAbortsOnSeveralThreads) {
  constexpr int kTasks = 600;
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  struct Outcome {
    std::atomic<bool> released{false};
    std::atomic<int> state{0};  // 1 value, 2 deadline passed, 3 cancelled
  };
  std::vector<Outcome> outcomes(kTasks);
  std::vector<JoinHandle<void>> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt.spawn([](int i, Outcome* out) -> asio::awaitable<void> {
      auto t = real_timer();
      auto work = [](int i, std::atomic<bool>* released) -> asio::awaitable<int> {
        testing::Guard g(released);
        co_await testing::sleep_for(std::chrono::microseconds(i % 7 * 300));
        co_return i;
      };
      const auto budgets = std::array{std::chrono::microseconds(-100), std::chrono::microseconds(900),
                                      std::chrono::microseconds(3'600'000'000)};
      // The aborted tasks (every third) spread over the three budgets.
      const auto deadline = t->now() + budgets[static_cast<size_t>(i / 3 % 3)];
      try {
        auto r = co_await with_deadline(*t, deadline, work(i, &out->released));
        if (r) {
          EXPECT_EQ(*r, i);
          out->state = 1;
        } else {
          EXPECT_TRUE(out->released.load());
          out->state = 2;
        }
      } catch (const boost::system::system_error&) {
        out->state = 3;
        throw;
      }
    }(i, &outcomes[i])));
  }
  for (int i = 0; i < kTasks; i += 3) tasks[static_cast<size_t>(i)].abort();
  int ended = 0, passed = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto r = rt.block_on(tasks[static_cast<size_t>(i)].join());
    ended += r.ok() || r.error().is_cancelled();
    passed += outcomes[static_cast<size_t>(i)].state == 2;
    const Outcome& o = outcomes[static_cast<size_t>(i)];
    if (o.state == 1 || o.state == 2) {
      EXPECT_TRUE(o.released.load()) << "task " << i;
    }
  }
  EXPECT_EQ(ended, kTasks);
  // Work whose deadline has passed before it starts is cut off at its first
  // suspension: the alarm is queued on the strand before the work's own wait.
  EXPECT_GT(passed, 0);
}

// Runtimes torn down while the deadlines of their tasks come due: the
// process's alarm thread must neither post into a context being destroyed
// nor release work on one that is gone (AddressSanitizer sees either). The
// alarms spread over the moments around each teardown.
TEST(WithDeadline, ARuntimeEndsWhileItsDeadlinesComeDue) {
  constexpr int kRounds = 30;
  constexpr int kTasks = 40;
  auto t = real_timer();
  for (int round = 0; round < kRounds; ++round) {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    std::atomic<int> started{0};
    for (int i = 0; i < kTasks; ++i) {
      rt.spawn([](std::shared_ptr<Timer> t, int i, std::atomic<int>* started)
                   -> asio::awaitable<void> {
        started->fetch_add(1);
        (void)co_await with_deadline(*t, t->now() + std::chrono::microseconds(i * 25),
                                     testing::forever());
      }(t, i, &started));
    }
    while (started.load() < kTasks / 2) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace brelm::async
