#include "async/sync.h"
#include "async/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;

TEST(MutexTest, WaitersGetTheLockInArrivalOrder) {
  auto order = run_single_threaded([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    Mutex mu;
    std::vector<int> order;
    MutexGuard held = co_await mu.lock();
    std::vector<JoinHandle<void>> waiters;
    // On a one-thread context the tasks start, and queue, in spawn order.
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(spawn(ex, [](Mutex& mu, std::vector<int>& order, int i) -> asio::awaitable<void> {
        MutexGuard g = co_await mu.lock();
        order.push_back(i);
        co_await sleep_for(1ms);  // hold it across a suspension
      }(mu, order, i)));
      co_await sleep_for(1ms);
    }
    EXPECT_FALSE(mu.try_lock().has_value());
    held.release();
    for (auto& w : waiters) EXPECT_TRUE((co_await w.join()).ok());
    EXPECT_FALSE(mu.is_locked());
    co_return order;
  }());
  ASSERT_TRUE(order.ok()) << order.error().message;
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(NotifyTest, WakesAreStoredOnceAndCancelledWaitsTakeNone) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    // Several wakes with nobody waiting merge into one stored wake.
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE((co_await with_timeout(50ms, n.notified())).ok());
    EXPECT_FALSE((co_await with_timeout(2ms, n.notified())).ok());
    // A timed-out wait took nothing: the next wake is still there for a waiter.
    std::atomic<int> woken{0};
    auto waiter = spawn(ex, [](Notify n, std::atomic<int>& woken) -> asio::awaitable<void> {
      co_await n.notified();
      ++woken;
    }(n, woken));
    co_await sleep_for(1ms);
    EXPECT_EQ(woken.load(), 0);
    n.notify_one();
    EXPECT_TRUE((co_await waiter.join()).ok());
    EXPECT_EQ(woken.load(), 1);
    // The waiter used the wake: nothing is stored.
    EXPECT_FALSE((co_await with_timeout(2ms, n.notified())).ok());
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// `until_notified` over a channel's receive: whichever ends, nothing is
// lost (an item stays in the channel, a wake stays stored).
TEST(NotifyTest, UntilNotifiedGivesTheValueOrTheWakeAndLosesNeither) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    auto [tx, rx] = channel<int>(4);
    // An item and no wake: the item.
    EXPECT_TRUE(tx.try_send(1).ok());
    auto got = co_await n.until_notified(rx.recv());
    EXPECT_EQ(got, std::optional<std::optional<int>>(std::optional<int>(1)));
    // A wake while the receive waits: nullopt, and the item sent later is
    // still in the channel.
    auto waker = spawn(ex, [](Notify n) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      n.notify_one();
    }(n));
    auto woken = co_await n.until_notified(rx.recv());
    EXPECT_FALSE(woken.has_value());
    (void)co_await waker.join();
    EXPECT_TRUE(tx.try_send(2).ok());
    EXPECT_EQ(rx.try_recv().ok() ? 2 : -1, 2);
    // Both ready at the start: one of them wins, the other is kept.
    EXPECT_TRUE(tx.try_send(3).ok());
    n.notify_one();
    auto both = co_await n.until_notified(rx.recv());
    if (both) {
      EXPECT_EQ(*both, std::optional<int>(3));
      auto wake_kept = co_await with_timeout(1s, n.until_notified(rx.recv()));
      EXPECT_TRUE(wake_kept.ok() && !wake_kept->has_value());
    } else {
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));
    }
    // The caller's cancellation ends the wait and takes neither.
    auto timed_out = co_await with_timeout(2ms, n.until_notified(rx.recv()));
    EXPECT_FALSE(timed_out.ok());
    EXPECT_TRUE(tx.try_send(4).ok());
    n.notify_one();
    EXPECT_EQ(rx.try_recv().ok() ? 4 : -1, 4);
    EXPECT_TRUE((co_await with_timeout(50ms, n.notified())).ok());
    // An exception from the operation propagates; the wake stays stored.
    n.notify_one();
    bool thrown = false;
    try {
      (void)co_await n.until_notified([]() -> asio::awaitable<int> {
        throw std::runtime_error("op failed");
        co_return 0;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    // The wake may have won before the operation threw; then nothing threw.
    if (thrown) {
      auto kept = co_await with_timeout(50ms, n.notified());
      EXPECT_TRUE(kept.ok());
    }
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// Threads send items and wakes while a coroutine waits for one after the
// other: every item arrives once and in order, and no wake is lost (each
// round's wake ends one wait, whatever it raced with).
TEST(NotifyTest, UntilNotifiedUnderConcurrentItemsAndWakes) {
  Runtime rt({.worker_threads = 4});
  constexpr int kRounds = 300;
  constexpr int kItemsPerRound = 5;
  Notify n;
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> rounds_seen{0};
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kRounds * kItemsPerRound; ++i) {
      ASSERT_TRUE(tx.send(i).ok());
      std::this_thread::yield();
    }
  });
  std::thread waker([n, &rounds_seen]() mutable {
    for (int round = 0; round < kRounds; ++round) {
      n.notify_one();
      // The next wake only once this one ended a wait: a lost wake would
      // leave the receiver waiting forever (the timeout below).
      while (rounds_seen.load() <= round) std::this_thread::yield();
    }
  });
  auto got = block_on(rt, [](Notify n, Receiver<int> rx, std::atomic<int>& rounds_seen)
                              -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    bool closed = false;  // the producer is done and everything was read
    while (rounds_seen.load() < kRounds) {
      bool woken = false;
      if (closed) {
        auto wake = co_await with_timeout(10s, n.notified());
        woken = wake.ok();
      } else {
        auto next = co_await with_timeout(10s, n.until_notified(rx.recv()));
        if (next.ok() && next->has_value()) {
          if (**next) {
            items.push_back(***next);
          } else {
            closed = true;
          }
          continue;
        }
        woken = next.ok();
      }
      if (!woken) {
        ADD_FAILURE() << "a wake was lost after round " << rounds_seen.load();
        rounds_seen = kRounds;  // lets the waking thread end
        break;
      }
      ++rounds_seen;
    }
    while (auto left = co_await rx.recv()) items.push_back(*left);
    co_return items;
  }(n, std::move(rx), rounds_seen));
  waker.join();
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRounds * kItemsPerRound));
  for (int i = 0; i < kRounds * kItemsPerRound; ++i) ASSERT_EQ(got[i], i);
}

TEST(MutexTest, CancelledWaiterLeavesTheQueue) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    Mutex mu;
    MutexGuard held = co_await mu.lock();
    auto gave_up = co_await with_timeout(2ms, mu.lock());
    EXPECT_FALSE(gave_up.ok());
    held.release();
    // The abandoned request took nothing: the lock is free again.
    EXPECT_TRUE(mu.try_lock().has_value());
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(SemaphoreTest, NeverMoreHoldersThanPermits) {
  Runtime rt({.worker_threads = 4});
  constexpr int kPermits = 3;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  rt.block_on([](std::atomic<int>& inside, std::atomic<int>& most) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(kPermits);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 20; ++i) {
      tasks.push_back(spawn(ex, [](Semaphore& sem, std::atomic<int>& inside,
                                   std::atomic<int>& most) -> asio::awaitable<void> {
        SemaphorePermit p = co_await sem.acquire();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(1ms);
        --inside;
      }(sem, inside, most)));
    }
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
    EXPECT_EQ(sem.available_permits(), static_cast<size_t>(kPermits));
  }(inside, most));
  EXPECT_LE(most.load(), kPermits);
  EXPECT_GE(most.load(), 1);
}

TEST(SemaphoreTest, CancelledAcquiresNeitherLoseNorDuplicatePermits) {
  // Timeouts race with grants on several threads: a permit handed to a
  // waiter that is being cancelled must end up either used or returned.
  Runtime rt({.worker_threads = 4});
  constexpr int kPermits = 2;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> granted{0};
  rt.block_on([](std::atomic<int>& inside, std::atomic<int>& most,
                 std::atomic<int>& granted) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(kPermits);
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 16; ++t) {
      tasks.push_back(spawn(ex, [](Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& most,
                                   std::atomic<int>& granted, int t) -> asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) {
          auto wait = std::chrono::microseconds((t * 37 + i * 11) % 300);
          auto p = co_await with_timeout(wait, sem.acquire());
          if (!p.ok()) continue;
          ++granted;
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          co_await sleep_for(std::chrono::microseconds(50));
          --inside;
        }
      }(sem, inside, most, granted, t)));
    }
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
    EXPECT_EQ(sem.available_permits(), static_cast<size_t>(kPermits));
  }(inside, most, granted));
  EXPECT_LE(most.load(), kPermits);
  EXPECT_GT(granted.load(), 0);
}

TEST(SemaphoreTest, LargeRequestAtTheFrontHoldsBackSmallerOnes) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(2);
    SemaphorePermit both = co_await sem.acquire(2);
    auto big = spawn(ex, [](Semaphore& sem) -> asio::awaitable<void> {
      SemaphorePermit p = co_await sem.acquire(2);
      EXPECT_EQ(p.count(), 2u);
    }(sem));
    co_await sleep_for(1ms);
    both.release();
    // Two permits free: they go to the big request first, not to newcomers.
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    EXPECT_TRUE((co_await big.join()).ok());
    EXPECT_EQ(sem.available_permits(), 2u);
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(RwLockTest, ReadersShareWritersExcludeAndQueuedWriterGoesFirst) {
  auto r = run_single_threaded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RwLock lock;
    std::vector<char> events;
    ReadGuard r1 = co_await lock.read();
    ReadGuard r2 = co_await lock.read();  // readers share
    EXPECT_FALSE(lock.try_write().has_value());

    auto writer = spawn(ex, [](RwLock& lock, std::vector<char>& ev) -> asio::awaitable<void> {
      WriteGuard w = co_await lock.write();
      ev.push_back('W');
      co_await sleep_for(1ms);
    }(lock, events));
    co_await sleep_for(1ms);
    // A reader arriving after the queued writer waits behind it.
    EXPECT_FALSE(lock.try_read().has_value());
    auto reader = spawn(ex, [](RwLock& lock, std::vector<char>& ev) -> asio::awaitable<void> {
      ReadGuard g = co_await lock.read();
      ev.push_back('R');
    }(lock, events));
    co_await sleep_for(1ms);
    EXPECT_TRUE(events.empty());
    r1.release();
    r2.release();
    EXPECT_TRUE((co_await writer.join()).ok());
    EXPECT_TRUE((co_await reader.join()).ok());
    EXPECT_EQ(events, (std::vector<char>{'W', 'R'}));
  }());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

}  // namespace
}  // namespace brelm::async
