#include "async/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;

TEST(WatchTest, SendWithoutReceiversStoresNothing) {
  auto [tx, rx] = watch_channel<std::string>("idle");
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_TRUE(tx.is_closed());

  auto sent = tx.send("running");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().value, "running");
  EXPECT_EQ(tx.get(), "idle");

  // A later subscriber starts from the value that was really stored.
  WatchReceiver<std::string> late = tx.subscribe();
  EXPECT_EQ(late.get(), "idle");
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(tx.send("running").ok());
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.get_and_update(), "running");
  EXPECT_FALSE(late.has_changed());

  // send_replace stores even without receivers.
  { auto drop = std::move(late); }
  EXPECT_EQ(tx.send_replace("shutdown"), "running");
  EXPECT_EQ(tx.get(), "shutdown");
}

TEST(WatchTest, ReceiversSeeLatestValueAndCountChangesMadeBeforeWaiting) {
  Runtime rt({.worker_threads = 2});
  auto seen = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = watch_channel<int>(0);
    WatchReceiver<int> copy = rx;  // starts where rx stands
    EXPECT_EQ(tx.receiver_count(), 2u);

    // Three stores before anyone looks: one change, the latest value.
    for (int v = 1; v <= 3; ++v) EXPECT_TRUE(tx.send(v).ok());
    std::vector<int> seen;
    EXPECT_TRUE(co_await rx.changed());
    seen.push_back(rx.get());
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());

    // A store from another task wakes a waiting receiver.
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, [](WatchSender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      EXPECT_TRUE(tx.send(4).ok());
      // tx goes away here: the receiver sees the end after the last value.
    }(std::move(tx)));
    EXPECT_TRUE(co_await rx.changed());
    seen.push_back(rx.get());
    EXPECT_FALSE(co_await rx.changed());
    seen.push_back(rx.get());  // the last value stays readable
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<int>{3, 4, 4}));
}

}  // namespace
}  // namespace brelm::async
