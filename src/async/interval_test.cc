#include "async/interval.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;
using Clock = Interval::Clock;

// Ticks once, stalls the thread for five periods, then ticks three more
// times; returns the scheduled instants of the four ticks and when the
// first one completed.
struct Ticks {
  Clock::time_point began;
  std::vector<Clock::time_point> scheduled;
};

Ticks tick_around_a_stall(MissedTicks missed, Clock::duration period) {
  Ticks t;
  auto r = run_single_threaded([](MissedTicks missed, Clock::duration period,
                                  Ticks& t) -> asio::awaitable<void> {
    Interval every(co_await asio::this_coro::executor, period, missed);
    t.began = Clock::now();
    t.scheduled.push_back(co_await every.tick());
    std::this_thread::sleep_for(5 * period);  // the caller is late
    for (int i = 0; i < 3; ++i) t.scheduled.push_back(co_await every.tick());
  }(missed, period, t));
  EXPECT_TRUE(r.ok());
  return t;
}

TEST(IntervalTest, FirstTickIsImmediate) {
  for (MissedTicks missed : {MissedTicks::kBurst, MissedTicks::kDelay}) {
    Ticks t = tick_around_a_stall(missed, std::chrono::milliseconds(10));
    ASSERT_EQ(t.scheduled.size(), 4u);
    EXPECT_LE(t.scheduled[0], t.began);
  }
}

TEST(IntervalTest, BurstKeepsTheScheduleAndCatchesUp) {
  const auto period = std::chrono::milliseconds(10);
  Ticks t = tick_around_a_stall(MissedTicks::kBurst, period);
  ASSERT_EQ(t.scheduled.size(), 4u);
  for (size_t i = 1; i < t.scheduled.size(); ++i) {
    EXPECT_EQ(t.scheduled[i] - t.scheduled[i - 1], period);
  }
}

TEST(IntervalTest, DelayShiftsTheScheduleAfterALateTick) {
  const auto period = std::chrono::milliseconds(10);
  Ticks t = tick_around_a_stall(MissedTicks::kDelay, period);
  ASSERT_EQ(t.scheduled.size(), 4u);
  // The late tick keeps its own time and fires at once...
  EXPECT_EQ(t.scheduled[1] - t.scheduled[0], period);
  // ...and the next one is a full period after that late firing, which
  // came at least five periods after the start.
  EXPECT_GE(t.scheduled[2] - t.scheduled[0], 6 * period);
  EXPECT_GE(t.scheduled[3] - t.scheduled[2], period);
}

}  // namespace
}  // namespace brelm::async
