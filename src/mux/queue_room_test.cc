#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "async/test_support.h"
#include "mux/internal.h"

namespace brelm::mux {
namespace {

namespace asio = boost::asio;

std::vector<std::string> frames_of(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  for (std::size_t n : sizes) out.emplace_back(n, 'x');
  return out;
}

// The run of frames that fits is taken from the first on, never past a
// frame that does not fit (frames keep their order).
TEST(QueueRoom, TakesTheRunThatFitsByCountAndBytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> queued;
    std::vector<std::size_t> offered;
    std::size_t taken;
  };
  const std::vector<std::size_t> almost_full_by_count(kQueueCapacity - 1, 1);
  const std::vector<Case> cases = {
      {"room for all", {}, {10, 10, 10}, 3},
      {"count bound", almost_full_by_count, {1, 1}, 1},
      {"byte bound", {kQueueBytes - 5}, {5, 1}, 1},
      {"no frame past one that does not fit", {kQueueBytes - 5}, {10, 1}, 0},
      {"a larger frame enters an empty queue only", {}, {kQueueBytes + 1, 1}, 1},
      {"full by bytes", {kQueueBytes}, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gauge = std::make_shared<QueueGauge>();
    QueueRoom room(gauge);
    const std::vector<std::string> queued = frames_of(c.queued);
    ASSERT_EQ(room.try_reserve(queued), queued.size());
    const std::vector<std::string> offered = frames_of(c.offered);
    EXPECT_EQ(room.try_reserve(offered), c.taken);
    std::size_t bytes = 0;
    for (const std::string& f : queued) bytes += f.size();
    for (std::size_t i = 0; i < c.taken; ++i) bytes += offered[i].size();
    EXPECT_EQ(gauge->frames.load(), queued.size() + c.taken);
    EXPECT_EQ(gauge->bytes.load(), bytes);
  }
}

// A sender waiting for room gets the room that frees up: a sender that
// comes later does not take it first, waiting or not.
TEST(QueueRoom, AWaitingSenderIsNotOvertaken) {
  auto body = []() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto yield = [&] { return asio::post(ex, asio::use_awaitable); };
    QueueRoom room;
    const std::vector<std::string> full(kQueueCapacity, "x");
    EXPECT_EQ(room.try_reserve(full), kQueueCapacity);

    bool first = false;
    bool second = false;
    auto reserve_one = [](QueueRoom& r, bool& got) -> asio::awaitable<void> {
      co_await r.reserve(1);
      got = true;
    };
    async::JoinHandle<void> a = async::spawn(ex, reserve_one(room, first));
    co_await yield();
    const std::vector<std::string> one{"x"};
    room.release(1, 1);
    EXPECT_EQ(room.try_reserve(one), 0u);  // the room is the waiting sender's
    async::JoinHandle<void> b = async::spawn(ex, reserve_one(room, second));
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);  // full again

    room.release(1, 1);
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_TRUE(second);
    EXPECT_EQ(room.try_reserve(one), 0u);
    room.release(1, 1);
    EXPECT_EQ(room.try_reserve(one), 1u);
    // A sender still waiting (a fault above) must not hold the run open.
    a.abort();
    b.abort();
  };
  async::JoinResult<void> done = async::testing::run_single_threaded(body());
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace brelm::mux
