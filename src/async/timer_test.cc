#include "async/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "async/oneshot.h"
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

}  // namespace
}  // namespace brelm::async
