// The session's channels carry operations, events and status between
// coroutines; a slow follower of the events learns that it lagged.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/test_support.h"
#include "async/task.h"
#include "protocol/session_channels.h"

namespace brelm::protocol {
namespace {

namespace asio = boost::asio;

// Tests the three channels made by make_session_channels, each on a runtime with two worker
// threads, with block_on running a coroutine to its end. Operations wait in a bounded queue,
// events drop the oldest entries for a follower that falls behind, and status keeps just the
// newest value. The coroutine bodies use EXPECT with explicit exits, because gtest's ASSERT macros
// use a plain `return`, which a coroutine may not contain.
TEST(SessionChannels, OperationsArriveInOrderAndTheChannelHoldsFiveHundredTwelve) {
  async::Runtime rt({.worker_threads = 2});
  auto got = async::testing::block_on(rt, [](async::Runtime& rt) -> asio::awaitable<std::vector<size_t>> {
    SessionChannels ch = make_session_channels();
    for (size_t i = 0; i < kOpChannelCapacity; ++i) {
      // Each operation carries its index as text, which lets the receive loop check the order.
      EXPECT_TRUE(ch.ops.try_send(op::Op{op::Inject{std::to_string(i)}}).ok());
    }
    // With the queue full, try_send fails at once instead of waiting.
    auto full = ch.ops.try_send(op::Op{op::Cancel{}});
    EXPECT_FALSE(full.ok());
    // A producer waits for a free slot, then its operation goes in last.
    auto producer = rt.spawn([](async::Sender<op::Op> tx) -> asio::awaitable<bool> {
      // The sender arrives as a parameter and so lives in the coroutine's frame. A lambda capture
      // would dangle, because the lambda object is gone once the spawn statement ends.
      co_return (co_await tx.send(op::Op{op::Shutdown{}})).ok();
    }(ch.ops));
    std::vector<size_t> kinds;
    // Runs one step past the capacity, to take the waiting producer's operation too.
    for (size_t i = 0; i <= kOpChannelCapacity; ++i) {
      std::optional<op::Op> o = co_await ch.ops_rx.recv();
      EXPECT_TRUE(o);
      // EXPECT does not stop the test, so this keeps an empty result from being dereferenced.
      if (!o) break;
      if (i < kOpChannelCapacity) {
        EXPECT_EQ(std::get<op::Inject>(o->value).text, std::to_string(i));
      }
      kinds.push_back(o->value.index());
    }
    // Joined after draining; joined earlier, the producer would still be waiting for a slot and
    // neither side could go on.
    auto sent = co_await producer.join();
    EXPECT_TRUE(sent.ok() && *sent);
    co_return kinds;
  }(rt));
  ASSERT_EQ(got.size(), kOpChannelCapacity + 1);
  // The number is the alternative's position in the operation variant, so reordering that variant
  // changes it.
  EXPECT_EQ(got.back(), 7u);  // Shutdown
}

constexpr uint64_t kSent = kEventBroadcastCapacity + 76;

TEST(SessionChannels, EventsReachFollowersAndASlowOneLags) {
  async::Runtime rt({.worker_threads = 2});
  async::testing::block_on(rt, []() -> asio::awaitable<void> {
    SessionChannels ch = make_session_channels();
    // Both subscribe before the first send, so both are owed the full sequence.
    auto fast = ch.events.subscribe();
    auto slow = ch.events.subscribe();
    // The fast follower keeps pace and sees every event, in order.
    for (uint64_t i = 0; i < kSent; ++i) {
      EXPECT_TRUE(ch.events.send(event::Event{event::TurnStarted{i}}).ok());
      auto e = co_await fast.recv();
      EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
      if (!e.ok()) co_return;
      EXPECT_EQ(std::get<event::TurnStarted>(e->value).turn, i);
    }
    // The slow one lost the oldest 76 and resumes at the oldest kept.
    auto lag = co_await slow.recv();
    EXPECT_FALSE(lag.ok());
    if (lag.ok()) co_return;
    EXPECT_TRUE(lag.error().is_lagged());
    EXPECT_EQ(lag.error().skipped, 76u);
    auto next = co_await slow.recv();
    EXPECT_TRUE(next.ok());
    if (next.ok()) {
      // Turns count from 0, so the 76 lost events are 0 to 75 and the next one is 76.
      EXPECT_EQ(std::get<event::TurnStarted>(next->value).turn, 76u);
    }
    EXPECT_EQ(event::event_name(event::Event{event::RouteModelsUpdated{}}), "RouteModelsUpdated");
  }());
}

TEST(SessionChannels, StatusWatchShowsTheNewestValueAndWakesOnEveryChange) {
  using status::Status;
  async::Runtime rt({.worker_threads = 2});
  auto seen = async::testing::block_on(rt, [](async::Runtime& rt) -> asio::awaitable<std::vector<Status>> {
    SessionChannels ch = make_session_channels();
    EXPECT_EQ(ch.status_rx.get_and_update(), Status::kIdle);
    // Two changes before the reader looks: it sees only the newest.
    EXPECT_TRUE(ch.status.send(Status::kRunning).ok());
    EXPECT_TRUE(ch.status.send(Status::kIdle).ok());
    // The acknowledgements pace the sender. Without them, quick sends could merge into one and the
    // reader would miss a status.
    auto [ack, ack_rx] = async::unbounded_channel<int>();
    auto reader = rt.spawn([](async::WatchReceiver<Status> rx,
                              async::UnboundedSender<int> ack) -> asio::awaitable<std::vector<Status>> {
      std::vector<Status> out;
      while (co_await rx.changed()) {
        out.push_back(rx.get_and_update());
        (void)ack.send(0);
        if (out.back() == Status::kShutdown) break;
      }
      co_return out;
    }(std::move(ch.status_rx), std::move(ack)));
    // Waits until the reader has taken the pending idle value, before running is sent over it.
    co_await ack_rx.recv();
    for (Status s : {Status::kRunning, Status::kIdle, Status::kShutdown}) {
      EXPECT_TRUE(ch.status.send(s).ok());
      co_await ack_rx.recv();
    }
    auto out = co_await reader.join();
    EXPECT_TRUE(out.ok());
    co_return out.ok() ? *out : std::vector<Status>{};
  }(rt));
  // The first entry is idle although idle had already been read: a send counts as a change even
  // when the value equals the last one seen.
  EXPECT_EQ(seen, (std::vector<Status>{Status::kIdle, Status::kRunning, Status::kIdle,
                                      Status::kShutdown}));
}

}  // namespace
}  // namespace brelm::protocol
