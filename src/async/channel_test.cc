/*
 * Drives the bounded, unbounded and one-shot channels with coroutines and plain threads, checking
 * order, loss and how each side learns that the other has ended. Tests that need a particular
 * interleaving use short sleeps to let spawned tasks reach their waits, while the racing ones run
 * on several workers or std::threads. An endpoint is ended by moving it into a local of an inner
 * block, whose closing brace runs the destructor. Coroutine bodies check with EXPECT because
 * ASSERT expands to a plain return, which a coroutine may not contain.
 */
#include "async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;

// 8 producers push 500 items each, 4000 in all, through 4 slots, so senders can meet a full queue
// and go through the blocked list as well as the direct push.
TEST(ChannelTest, ClosesForReceiverWhenLastSenderIsGone) {
  Runtime rt({.worker_threads = 4});
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  auto got = rt.block_on([](Runtime& rt) -> asio::awaitable<std::vector<std::vector<int>>> {
    auto [tx, rx] = channel<std::pair<int, int>>(4);
    for (int p = 0; p < kProducers; ++p) {
      // Each task owns a copy of the sender; the original goes away below.
      rt.spawn([](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          auto sent = co_await tx.send({p, i});
          EXPECT_TRUE(sent.ok());
        }
      }(tx, p));
    }
    { auto drop = std::move(tx); }
    // Only the tasks' copies are counted from here on. If the original were still alive, the loop
    // below would wait forever after item 4000, since recv yields nullopt only at a sender count
    // of zero.
    std::vector<std::vector<int>> seen(kProducers);
    while (auto item = co_await rx.recv()) seen[item->first].push_back(item->second);
    co_return seen;
  }(rt));
  // Every item arrived, in each producer's order, before the end.
  for (const auto& per_producer : got) {
    ASSERT_EQ(per_producer.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(per_producer[i], i);
  }
}

TEST(ChannelTest, FullChannelMakesSendersWaitInOrder) {
  auto r = run_single_threaded([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE((co_await tx.send(1)).ok());
    EXPECT_TRUE((co_await tx.send(2)).ok());
    auto full = tx.try_send(3);
    EXPECT_TRUE(!full && full.error().kind == TrySendError<int>::Kind::kFull);

    // The sender is passed as an argument, not captured: arguments are copied into the coroutine
    // frame, whereas captures would die with the temporary lambda while the task is still
    // suspended.
    auto blocked_a = spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await tx.send(3)).ok());
    }(tx));
    auto blocked_b = spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await tx.send(4)).ok());
    }(tx));
    // Both tasks need to run into the full queue before the checks below mean anything; until this
    // coroutine suspends, they may not have started.
    co_await sleep_for(10ms);
    EXPECT_FALSE(blocked_a.is_finished());
    EXPECT_FALSE(blocked_b.is_finished());
    // A newcomer does not overtake the waiting senders.
    EXPECT_FALSE(tx.try_send(5).ok());

    std::vector<int> order;
    // Taking 1 leaves {2}, so admit_blocked moves 3 in from the first waiter. The queue is {2, 3}
    // and full again, which keeps the second waiter suspended.
    order.push_back(*co_await rx.recv());  // room for the first waiter only
    EXPECT_TRUE((co_await blocked_a.join()).ok());
    EXPECT_FALSE(blocked_b.is_finished());
    // Receiving 2 makes room for 4, and the next two calls take 3 and 4, giving 1, 2, 3, 4
    // overall.
    for (int i = 0; i < 3; ++i) order.push_back(*co_await rx.recv());
    EXPECT_TRUE((co_await blocked_b.join()).ok());
    co_return order;
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ChannelTest, GoneReceiverHandsValuesBack) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<std::string>(1);
    EXPECT_TRUE((co_await tx.send("queued")).ok());
    auto waiting = spawn(ex, [](Sender<std::string> tx) -> asio::awaitable<std::string> {
      auto sent = co_await tx.send("waiting");
      co_return sent ? "" : sent.error().value;
    }(tx));
    co_await sleep_for(5ms);
    { auto drop = std::move(rx); }
    // Destroying the receiver wakes the waiting node without marking it delivered, so its slot
    // still holds the string and send moves it into the error.
    auto back = co_await waiting.join();
    EXPECT_EQ(*back, "waiting");
    EXPECT_TRUE(tx.is_closed());
    auto late = co_await tx.send("late");
    EXPECT_TRUE(!late && late.error().value == "late");
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(ChannelTest, ClosedReceiverDrainsWhatIsQueued) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_TRUE(tx.send(1).ok());
    rx.close();
    EXPECT_FALSE(tx.send(2).ok());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    // close() stops new sends but leaves the sender count at 1, and try_recv chooses between
    // kEmpty and kClosed by that count alone.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);  // a sender remains
    { auto drop = std::move(tx); }
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(ChannelTest, CancelledReceiveLosesNothing) {
  Runtime rt({.worker_threads = 2});
  auto r = rt.block_on([]() -> asio::awaitable<std::optional<int>> {
    auto [tx, rx] = channel<int>(4);
    auto timed_out = co_await with_timeout(5ms, rx.recv());
    EXPECT_FALSE(timed_out.ok());
    // A send racing with the cancelled receive must still be received.
    for (int i = 0; i < 50; ++i) {
      auto ex = co_await asio::this_coro::executor;
      auto h = spawn(ex, [](Sender<int> tx, int i) -> asio::awaitable<void> {
        (void)co_await tx.send(i);
      }(tx, i));
      // The timeout grows from 0 to 2450 microseconds over the 50 rounds, so that expiry can fall
      // at different points of the send and the wake-up.
      auto got = co_await with_timeout(std::chrono::microseconds(50 * i), rx.recv());
      if (got.ok()) {
        // The first star unwraps the timeout's result, the second the optional from recv.
        EXPECT_EQ(**got, i);
      } else {
        // recv removes an item only after it has resumed and locked the queue again, so a
        // cancelled wait leaves i queued or still to come.
        EXPECT_EQ(co_await rx.recv(), std::optional<int>(i));
      }
      (void)co_await h.join();
    }
    // Each round consumes exactly its own item, so anything left here would be a duplicate; -1
    // reports it.
    co_return rx.try_recv().ok() ? std::optional<int>(-1) : std::nullopt;
  }());
  EXPECT_EQ(r, std::nullopt);
}

TEST(ChannelTest, BlockingSendFromAThreadWaitsForRoomOrTheReceiversEnd) {
  Runtime rt({.worker_threads = 2});
  // Room: a thread sends 200 items through a one-item channel while a
  // coroutine receives; all arrive, in order.
  auto [tx, rx] = channel<int>(1);
  // Moving tx leaves the outer object without state, so the thread owns the only counted sender
  // and its end is what finishes the receive loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(tx.blocking_send(i).ok());
  });
  std::vector<int> got = block_on(rt, [](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await rx.recv()) out.push_back(*item);
    co_return out;
  }(std::move(rx)));
  // Join before any ASSERT: an early return would destroy a joinable std::thread, which terminates
  // the process.
  producer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);

  // The receiver's end: a thread blocked on a full channel gets its value
  // back when the receiver goes, and later sends fail at once.
  auto [tx2, rx2] = channel<int>(1);
  ASSERT_TRUE(tx2.try_send(1).ok());
  std::atomic<int> handed_back{0};
  // The sum is 2 + 3 = 5 whether the receiver goes before or during the first call. Accepting ends
  // under the same lock that empties the queue, so this thread never sees the freed slot as room.
  std::thread blocked([&handed_back, tx2 = std::move(tx2)]() mutable {
    auto first = tx2.blocking_send(2);
    if (!first.ok()) handed_back += first.error().value;
    auto second = tx2.blocking_send(3);
    if (!second.ok()) handed_back += second.error().value;
  });
  { auto gone = std::move(rx2); }
  blocked.join();
  EXPECT_EQ(handed_back.load(), 5);
}

TEST(ChannelTest, BlockingReceiveOnAThreadTakesEverySendThenTheEnd) {
  Runtime rt({.worker_threads = 2});
  // Coroutines wait for room in a one-item channel that only a plain
  // thread drains; the thread sees every item in each sender's order, then
  // the end once both senders are gone.
  auto [tx, rx] = channel<std::pair<int, int>>(1);
  std::vector<std::pair<int, int>> got;
  std::thread consumer([&got, rx = std::move(rx)]() mutable {
    while (std::optional<std::pair<int, int>> item = rx.blocking_recv()) got.push_back(*item);
  });
  block_on(rt, [](Sender<std::pair<int, int>> tx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto produce = [](Sender<std::pair<int, int>> tx, int who) -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        auto sent = co_await tx.send({who, i});
        EXPECT_TRUE(sent.ok());
      }
    };
    JoinHandle<void> a = spawn(ex, produce(tx, 0));
    // The first task got a copy and this one takes the original, so no third sender survives in
    // this coroutine to keep the consumer from seeing the end.
    JoinHandle<void> b = spawn(ex, produce(std::move(tx), 1));
    (void)co_await a.join();
    (void)co_await b.join();
  }(std::move(tx)));
  consumer.join();
  ASSERT_EQ(got.size(), 600u);
  int next[2] = {0, 0};
  // Items of the two senders may interleave freely; each sender's numbers must still run 0 to 299
  // without a gap.
  for (const auto& [who, i] : got) EXPECT_EQ(i, next[who]++);
}

TEST(UnboundedChannelTest, ManyThreadsSendWithoutWaiting) {
  Runtime rt({.worker_threads = 2});
  constexpr int kThreads = 4;
  constexpr int kItems = 2000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The copy is counted here, on the spawning thread, so the count cannot reach zero when the
    // original is dropped, even if no thread has started yet.
    threads.emplace_back([tx = tx, t]() mutable {
      // ASSERT returns only from this lambda, ending the one thread's sends; the test itself goes
      // on.
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({t, i}).ok());
    });
  }
  { auto drop = std::move(tx); }
  auto counts = rt.block_on([](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]);
      ++next[item->first];
    }
    co_return next;
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts, std::vector<int>(kThreads, kItems));
}

}  // namespace
}  // namespace brelm::async

#include "async/oneshot.h"

namespace brelm::async {
namespace {

using namespace testing;

TEST(OneshotTest, EndsAsSentDroppedOrAbandoned) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {  // a value sent from another task
      auto [tx, rx] = oneshot_channel<std::string>();
      // The 1 ms delay gives recv below time to start waiting, so the value has to wake a
      // suspended receiver.
      spawn(ex, [](OneshotSender<std::string> tx) -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        EXPECT_TRUE(tx.send("answer").ok());
      }(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("answer"));
    }
    {  // a sender dropped unanswered
      auto [tx, rx] = oneshot_channel<std::string>();
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
      // The unnamed parameter lives in the coroutine frame, so the sender stays alive through the
      // sleep and goes when the task ends.
      spawn(ex, [](OneshotSender<std::string> /*dropped unanswered*/)
                    -> asio::awaitable<void> { co_await sleep_for(1ms); }(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {  // a receiver that gave up: the sender notices and gets its value back
      auto [tx, rx] = oneshot_channel<std::string>();
      EXPECT_FALSE(tx.is_closed());
      auto watcher = spawn(ex, [](OneshotSender<std::string> tx) -> asio::awaitable<std::string> {
        co_await tx.closed();
        EXPECT_TRUE(tx.is_closed());
        auto sent = tx.send("too late");
        co_return sent ? "" : sent.error().value;
      }(std::move(tx)));
      // Gives the watcher time to suspend in closed() before the receiver is destroyed.
      co_await sleep_for(1ms);
      { auto drop = std::move(rx); }
      EXPECT_EQ(*co_await watcher.join(), "too late");
    }
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

}  // namespace
}  // namespace brelm::async
