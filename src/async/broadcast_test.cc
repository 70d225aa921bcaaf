#include "async/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Every value `rx` reads until the channel closes, pausing briefly after
// each `pause_every` of them (never with 0).
asio::awaitable<std::vector<int>> broadcast_read_all(BroadcastReceiver<int> rx,
                                                     std::size_t pause_every = 0) {
  std::vector<int> values;
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      EXPECT_TRUE(r.error().is_closed()) << r.error().message();
      co_return values;
    }
    values.push_back(*r);
    if (pause_every != 0 && values.size() % pause_every == 0) {
      co_await sleep_for(std::chrono::microseconds(30));
    }
  }
}

TEST(BroadcastTest, SlowReceiverIsToldHowManyItMissedThenResumesAtOldest) {
  auto [tx, rx] = broadcast_channel<int>(4);
  for (int v = 0; v < 10; ++v) EXPECT_EQ(*tx.send(v), 1u);

  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.ok());
  EXPECT_TRUE(lag.error().is_lagged());
  EXPECT_EQ(lag.error().skipped, 6u);
  EXPECT_EQ(lag.error().message(), "lagged by 6");
  for (int v = 6; v < 10; ++v) EXPECT_EQ(*rx.try_recv(), v);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::kEmpty);
}

// The position send_numbered answers is the one after its value, as every
// receiver numbers it; with nobody reading it is where the next
// subscriber starts.
TEST(BroadcastTest, NumberedSendsNameTheReceiversPositions) {
  auto [tx, rx] = broadcast_channel<int>(8);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send_numbered(1), 0u);  // dropped: nobody reads
  auto first = tx.subscribe();
  EXPECT_EQ(first.position(), 0u);
  EXPECT_EQ(tx.send_numbered(2), 1u);
  EXPECT_EQ(tx.send_numbered(3), 2u);
  auto second = tx.subscribe();
  EXPECT_EQ(second.position(), 2u);
  EXPECT_EQ(tx.send_numbered(4), 3u);
  EXPECT_EQ(tx.next_position(), 3u);
  EXPECT_EQ(*first.try_recv(), 2);
  EXPECT_EQ(first.position(), 1u);
  EXPECT_EQ(*first.try_recv(), 3);
  EXPECT_EQ(*second.try_recv(), 4);
  EXPECT_EQ(second.position(), 3u);
}

TEST(BroadcastTest, LagNoticesAccountForEveryMissedValue) {
  // A fast sender on another thread and a slow receiver: whatever the
  // interleaving, each gap in what was received is announced by exactly one
  // lag notice of that size.
  Runtime rt({.worker_threads = 4});
  constexpr int kValues = 5000;
  auto [received, skipped] = rt.block_on([]() -> asio::awaitable<std::pair<long, long>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = broadcast_channel<int>(8);
    spawn(ex, [](BroadcastSender<int> tx) -> asio::awaitable<void> {
      for (int v = 0; v < kValues; ++v) {
        (void)tx.send(v);
        if (v % 64 == 0) co_await sleep_for(std::chrono::microseconds(10));
      }
    }(std::move(tx)));
    long received = 0, skipped = 0;
    int expected = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (r) {
        EXPECT_EQ(*r, expected);
        expected = *r + 1;
        ++received;
      } else if (r.error().is_lagged()) {
        skipped += static_cast<long>(r.error().skipped);
        expected += static_cast<int>(r.error().skipped);
      } else {
        break;
      }
      if (received % 16 == 0) co_await sleep_for(std::chrono::microseconds(20));
    }
    co_return std::pair<long, long>{received, skipped};
  }());
  EXPECT_EQ(received + skipped, kValues);
}

TEST(BroadcastTest, EveryReceiverGetsEverythingUntilTheLastSenderLeaves) {
  Runtime rt({.worker_threads = 4});
  constexpr int kReceivers = 5;
  constexpr int kValues = 300;
  auto got = rt.block_on([]() -> asio::awaitable<std::vector<std::vector<int>>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, unused] = broadcast_channel<int>(kValues);
    { auto drop = std::move(unused); }
    EXPECT_FALSE(tx.send(-1).ok());  // nobody listens: dropped

    std::vector<JoinHandle<std::vector<int>>> readers;
    for (int i = 0; i < kReceivers; ++i) {
      readers.push_back(spawn(ex, broadcast_read_all(tx.subscribe())));
    }
    EXPECT_EQ(tx.receiver_count(), static_cast<size_t>(kReceivers));
    BroadcastSender<int> second = tx;
    for (int v = 0; v < kValues; ++v) {
      EXPECT_TRUE(((v % 2) ? tx : second).send(v).ok());
    }
    { auto drop = std::move(tx); }
    co_await sleep_for(1ms);
    EXPECT_FALSE(readers[0].is_finished());  // `second` still holds it open
    { auto drop = std::move(second); }
    std::vector<std::vector<int>> all;
    for (auto& h : readers) all.push_back(*co_await h.join());
    co_return all;
  }());
  std::vector<int> expected;
  for (int v = 0; v < kValues; ++v) expected.push_back(v);
  for (const auto& values : got) EXPECT_EQ(values, expected);
}

TEST(BroadcastTest, ValueIsFreedOnceEveryReceiverHasReadIt) {
  auto [tx, a] = broadcast_channel<std::shared_ptr<int>>(8);
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  ASSERT_TRUE(tx.send(std::move(value)).ok());
  EXPECT_EQ(**a.try_recv(), 7);
  EXPECT_FALSE(watch.expired());  // b has not read it yet
  { auto drop = std::move(b); }   // leaving counts as having read
  EXPECT_TRUE(watch.expired());
}

// The ring holds what a receiver that is behind has still to read, every
// value up to `capacity` of them (lag starts only there), and goes back to
// a few slots once every receiver has caught up and a quiet stretch has
// passed; it is freed with the last receiver.
TEST(BroadcastTest, TheRingGrowsForAReceiverBehindAndShrinksOnceAllCaughtUp) {
  auto [tx, slow] = broadcast_channel<int>(64);
  auto fast = tx.subscribe();
  EXPECT_EQ(tx.ring_slots(), 0u);
  int next = 0;
  const auto both_read_as_sent = [&](int n) {
    for (int end = next + n; next < end; ++next) {
      ASSERT_TRUE(tx.send(next).ok());
      EXPECT_EQ(*fast.try_recv(), next);
      EXPECT_EQ(*slow.try_recv(), next);
    }
  };
  for (; next < 60; ++next) {
    ASSERT_TRUE(tx.send(next).ok());
    EXPECT_EQ(*fast.try_recv(), next);
  }
  EXPECT_EQ(tx.ring_slots(), 64u);
  for (int v = 0; v < 60; ++v) EXPECT_EQ(*slow.try_recv(), v);
  both_read_as_sent(8 * 64);
  const std::size_t quiet = tx.ring_slots();
  EXPECT_LT(quiet, 64u);

  const int first_lost = next;
  for (int end = next + 100; next < end; ++next) ASSERT_TRUE(tx.send(next).ok());  // neither reads
  for (auto* rx : {&slow, &fast}) {
    auto lag = rx->try_recv();
    ASSERT_FALSE(lag.ok());
    EXPECT_EQ(lag.error().skipped, 36u);
    for (int v = first_lost + 36; v < next; ++v) EXPECT_EQ(*rx->try_recv(), v);
    EXPECT_EQ(rx->try_recv().error().kind, RecvError::Kind::kEmpty);
  }
  both_read_as_sent(8 * 64);
  EXPECT_EQ(tx.ring_slots(), quiet);

  // A receiver leaving counts as having read; the ring goes with the last.
  { auto gone = std::move(slow); }
  EXPECT_EQ(tx.ring_slots(), quiet);
  { auto gone = std::move(fast); }
  EXPECT_EQ(tx.ring_slots(), 0u);
}

// An owner's release frees the ring only once nothing in it is left to
// read: a receiver behind keeps its values, and after the release the
// next value reaches every receiver as before.
TEST(BroadcastTest, AReleaseFreesTheRingOnlyWhenEverythingInItWasRead) {
  auto [tx, a] = broadcast_channel<int>(16);
  auto b = tx.subscribe();
  EXPECT_FALSE(tx.release_read_ring());  // nothing allocated yet
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  EXPECT_EQ(*a.try_recv(), 1);
  EXPECT_EQ(*a.try_recv(), 2);
  EXPECT_EQ(*b.try_recv(), 1);
  EXPECT_FALSE(tx.release_read_ring());  // b has 2 still to read
  EXPECT_EQ(*b.try_recv(), 2);
  EXPECT_TRUE(tx.release_read_ring());
  EXPECT_EQ(tx.ring_slots(), 0u);
  for (auto* rx : {&a, &b}) EXPECT_EQ(rx->try_recv().error().kind, RecvError::Kind::kEmpty);
  ASSERT_TRUE(tx.send(3).ok());
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(*rx->try_recv(), 3);
    EXPECT_EQ(rx->try_recv().error().kind, RecvError::Kind::kEmpty);
  }
}

// The ring goes with the last receiver and comes back with the next value
// a receiver can read; numbering and lag notices carry on across the gap.
TEST(BroadcastTest, AFollowerAfterAnUnfollowedStretchReadsAndLagsAsUsual) {
  auto [tx, first] = broadcast_channel<int>(4);
  ASSERT_TRUE(tx.send(1).ok());
  EXPECT_EQ(*first.try_recv(), 1);
  { auto gone = std::move(first); }
  EXPECT_FALSE(tx.send(2).ok());  // nobody follows: dropped
  auto rx = tx.subscribe();
  for (int v = 3; v <= 8; ++v) ASSERT_TRUE(tx.send(v).ok());
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.ok());
  EXPECT_TRUE(lag.error().is_lagged());
  EXPECT_EQ(lag.error().skipped, 2u);
  for (int v = 5; v <= 8; ++v) EXPECT_EQ(*rx.try_recv(), v);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::kEmpty);
}

// A queued receiver keeps what the ring would lose; a full queue keeps
// its values and ends with one lag notice for what came after, which a
// tally's receiver also counts by its tally.
TEST(BroadcastTest, AQueuedReceiverKeepsItsQueueWhereTheRingLags) {
  auto [tx, ring] = broadcast_channel<int>(2);
  auto queued = tx.subscribe_queued(4);
  auto odd = tx.subscribe_queued(4, [](const int& v) { return v % 2 == 1; });
  EXPECT_EQ(tx.receiver_count(), 3u);
  for (int v = 0; v < 7; ++v) ASSERT_EQ(*tx.send(v), 3u);
  EXPECT_TRUE(ring.try_recv().error().is_lagged());
  for (int v = 0; v < 4; ++v) {
    EXPECT_EQ(*queued.try_recv(), v);
    EXPECT_EQ(*odd.try_recv(), v);
  }
  auto lag = queued.try_recv();
  ASSERT_FALSE(lag.ok());
  EXPECT_TRUE(lag.error().is_lagged());
  EXPECT_EQ(lag.error().skipped, 3u);
  EXPECT_EQ(lag.error().tallied, 0u);
  auto odd_lag = odd.try_recv();
  ASSERT_FALSE(odd_lag.ok());
  EXPECT_EQ(odd_lag.error().skipped, 3u);
  EXPECT_EQ(odd_lag.error().tallied, 1u);  // 5 of 4, 5 and 6
  { auto gone = std::move(odd); }
  EXPECT_EQ(queued.try_recv().error().kind, RecvError::Kind::kEmpty);
  ASSERT_TRUE(tx.send(7).ok());
  { auto gone = std::move(ring); }
  ASSERT_EQ(*tx.send(8), 1u);  // the queue alone still receives
  { auto gone = std::move(tx); }
  EXPECT_EQ(*queued.try_recv(), 7);
  EXPECT_EQ(*queued.try_recv(), 8);
  EXPECT_TRUE(queued.try_recv().error().is_closed());
}

// Senders on other threads, a queued reader that pauses now and then: it
// reads every value of each sender in that sender's order (the channel's
// ring reader, never read, changes nothing).
TEST(BroadcastTest, AQueuedReceiverReadsEveryValueOfConcurrentSenders) {
  Runtime rt({.worker_threads = 4});
  constexpr int kSenders = 4;
  constexpr int kValues = 20000;
  auto got = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, ring] = broadcast_channel<int>(8);
    auto queued = tx.subscribe_queued(kSenders * kValues);
    std::vector<JoinHandle<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(spawn(ex, [](BroadcastSender<int> tx, int s) -> asio::awaitable<void> {
        for (int v = 0; v < kValues; ++v) {
          (void)tx.send(s * kValues + v);
          if (v % 500 == 0) co_await sleep_for(std::chrono::microseconds(50));
        }
      }(tx, s)));
    }
    { auto drop = std::move(tx); }
    std::vector<int> values;
    for (;;) {
      auto r = co_await queued.recv();
      if (!r) {
        EXPECT_TRUE(r.error().is_closed()) << r.error().message();
        break;
      }
      values.push_back(*r);
      if (values.size() % 1000 == 0) co_await sleep_for(std::chrono::microseconds(200));
    }
    for (auto& h : senders) (void)co_await h.join();
    co_return values;
  }());
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kValues));
  std::vector<int> next(kSenders, 0);
  for (int v : got) {
    const int s = v / kValues;
    EXPECT_EQ(v % kValues, next[s]++);
  }
}

// An owner on a plain thread releasing the ring again and again while a
// sender (pausing now and then until the ring was freed) and readers on
// the runtime's threads go on: every reader still reads every value, in
// order.
TEST(BroadcastTest, ReleasesRacingSendsAndReadsLoseNothing) {
  Runtime rt({.worker_threads = 4});
  constexpr int kReceivers = 3;
  constexpr int kValues = 6000;
  std::atomic<bool> sending{true};
  std::atomic<long> releases{0};
  auto channel = broadcast_channel<int>(kValues);
  BroadcastSender<int> tx = std::move(channel.first);
  { auto drop = std::move(channel.second); }
  std::thread releaser([&sending, &releases, owner = tx]() mutable {
    while (sending.load()) {
      if (owner.release_read_ring()) releases.fetch_add(1);
      std::this_thread::yield();
    }
  });
  auto got = rt.block_on([&]() -> asio::awaitable<std::vector<std::vector<int>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<std::vector<int>>> readers;
    for (int i = 0; i < kReceivers; ++i) {
      readers.push_back(spawn(ex, broadcast_read_all(tx.subscribe(), 97 + 31 * i)));
    }
    for (int v = 0; v < kValues; ++v) {
      EXPECT_TRUE(tx.send(v).ok());
      if (v % 200 != 0) continue;
      // A pause long enough for the readers to catch up and the owner
      // to free the ring (a second at most, on a loaded machine).
      const long before = releases.load();
      for (int waits = 0; waits < 1000 && releases.load() == before; ++waits) {
        co_await sleep_for(std::chrono::milliseconds(1));
      }
    }
    sending.store(false);
    { auto drop = std::move(tx); }
    std::vector<std::vector<int>> all;
    for (auto& h : readers) all.push_back(*co_await h.join());
    co_return all;
  }());
  sending.store(false);
  releaser.join();
  std::vector<int> expected;
  for (int v = 0; v < kValues; ++v) expected.push_back(v);
  for (const auto& values : got) EXPECT_EQ(values, expected);
  EXPECT_GT(releases.load(), 0);
}

}  // namespace
}  // namespace brelm::async
