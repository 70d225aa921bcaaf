/*
 * Checks that ManualClock moves its two times by the right amounts, that Unix counts round down,
 * and that the real clock follows the system's.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace brelm::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothTimesButSteadyNeverRecedes) {
  ManualClock clock(from_unix_millis(1'000));
  const SteadyTime s0 = clock.steady_now();

  clock.advance(1500ms);
  EXPECT_EQ(unix_millis(clock.now()), 2'500);
  EXPECT_EQ(clock.steady_now() - s0, 1500ms);

  // The wall time goes from 2500 to 500 ms, while the steady time keeps the 1500 ms gained before.
  clock.advance(-2s);
  EXPECT_EQ(unix_millis(clock.now()), 500);
  EXPECT_EQ(clock.steady_now() - s0, 1500ms);

  clock.set_wall(from_unix_millis(-1));
  EXPECT_EQ(clock.steady_now() - s0, 1500ms);
  EXPECT_EQ(unix_millis(clock.now()), -1);
}

TEST(UnixTime, TruncatesTowardsNegativeInfinity) {
  const WallTime before_epoch = WallTime{} - 1ns;
  EXPECT_EQ(unix_millis(before_epoch), -1);
  EXPECT_EQ(unix_seconds(before_epoch), -1);
  EXPECT_EQ(unix_seconds(from_unix_millis(1'999)), 1);
}

TEST(RealClock, WallTimeIsNearSystemTime) {
  auto clock = real_clock();
  ASSERT_NE(clock, nullptr);
  const auto diff = clock->now() - std::chrono::system_clock::now();
  // The two reads happen at different moments, so they are compared with a wide margin.
  EXPECT_LT(std::chrono::abs(diff), 1h);
  const SteadyTime a = clock->steady_now();
  // Two quick reads may be equal, hence LE.
  EXPECT_LE(a, clock->steady_now());
}

}  // namespace
}  // namespace brelm::base
