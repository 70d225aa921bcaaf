/*
 * Exercises the blocking-job pool through three scenarios: cancelling queued jobs, growing under
 * load and shrinking when idle. Each test parks jobs on a Gate, polls its running count until they
 * occupy their threads, checks the pool in that state, then opens the gate and joins the handles.
 * The gate's counters are atomic because pool threads update them while coroutines read them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Wrapping the call in a coroutine gives each job a join handle that a test can abort while the
// job is still queued.
asio::awaitable<void> run_blocking(Runtime& rt, std::function<void()> fn) {
  co_await rt.spawn_blocking(std::move(fn));
}

// Polls `pred` from a coroutine for up to about 20 s.
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  // A true result ends the loop but is evaluated again by the return, so the condition has to stay
  // true once reached.
  for (int i = 0; i < 20000 && !pred(); ++i) co_await sleep_for(1ms);
  co_return pred();
}

// Jobs that hold their thread until the gate opens, counting how many run
// at once.
struct Gate {
  std::promise<void> opener;
  // Shared, so that many jobs can wait on it at once; it is initialised from `opener`, which must
  // therefore be declared first.
  std::shared_future<void> opened = opener.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  // The job captures `this`, so the gate must outlive every job made from it.
  std::function<void()> held_job() {
    return [this] {
      enter();
      opened.wait();
      --running;
    };
  }
  void enter() {
    int now = ++running;
    int seen = peak.load();
    // Raises the peak without a lock. A failed exchange reloads `seen`: with now 3 and seen 2, if
    // another thread stores 4 first, seen becomes 4 and the loop ends.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  // Call once per gate: a second set_value on the promise throws.
  void open() { opener.set_value(); }
};

TEST(BlockingPoolTest, AJobWhoseWaiterWasCancelledNeverRuns) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1, .max_blocking_threads = 1});
  Gate gate;
  std::atomic<int> ran{0};
  rt.block_on([](Runtime& rt, Gate& gate, std::atomic<int>& ran) -> asio::awaitable<void> {
    auto blocker = rt.spawn(run_blocking(rt, gate.held_job()));
    // Without this wait, the jobs below could take the thread before the blocker does.
    EXPECT_TRUE(co_await eventually([&] { return gate.running.load() == 1; }));
    // Queued behind the blocker on the pool's only thread, then abandoned.
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 200; ++i) waiters.push_back(rt.spawn(run_blocking(rt, [&ran] { ++ran; })));
    for (auto& w : waiters) w.abort();
    // Joined before the gate opens, so every cancellation is complete while the only thread is
    // still held.
    for (auto& w : waiters) {
      auto r = co_await w.join();
      EXPECT_TRUE(!r && r.error().is_cancelled());
    }
    gate.open();
    EXPECT_TRUE(co_await blocker.join());
    // The queue is FIFO: once this one has run, every abandoned job has
    // been taken off it.
    co_await rt.spawn_blocking([] {});
    EXPECT_EQ(ran.load(), 0);
  }(rt, gate, ran));
}

TEST(BlockingPoolTest, GrowsWhileLongJobsHoldEveryStartingThread) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  Gate gate;
  rt.block_on([](Runtime& rt, Gate& gate) -> asio::awaitable<void> {
    std::vector<JoinHandle<void>> held;
    for (int i = 0; i < 4; ++i) held.push_back(rt.spawn(run_blocking(rt, gate.held_job())));
    EXPECT_TRUE(co_await eventually([&] { return gate.running.load() == 4; }));
    // A quick job still starts while four long ones hold the pool.
    int alongside = co_await rt.spawn_blocking([&gate] {
      // Counts itself without waiting on the gate, so it sees the four held jobs plus itself: 5.
      gate.enter();
      int now = gate.running.load();
      --gate.running;
      return now;
    });
    EXPECT_EQ(alongside, 5);
    EXPECT_EQ(gate.peak.load(), 5);
    gate.open();
    for (auto& h : held) EXPECT_TRUE(co_await h.join());
  }(rt, gate));
}

TEST(BlockingPoolTest, ThreadsBeyondTheStartingOnesExitWhenIdle) {
  BlockingPool pool({.threads = 1, .max_threads = 8, .idle_timeout = 20ms});
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  Gate gate;
  rt.block_on([](BlockingPool& pool, Gate& gate) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> held;
    for (int i = 0; i < 6; ++i) {
      held.push_back(spawn(ex, [](BlockingPool& pool, std::function<void()> job)
                                   -> asio::awaitable<void> {
        co_await pool.spawn_blocking(std::move(job));
      }(pool, gate.held_job())));
    }
    EXPECT_TRUE(co_await eventually([&] { return gate.running.load() == 6; }));
    // One starting thread plus five added, below the maximum of 8.
    EXPECT_EQ(pool.thread_count(), 6u);
    gate.open();
    for (auto& h : held) EXPECT_TRUE(co_await h.join());
    EXPECT_TRUE(co_await eventually([&] { return pool.thread_count() == 1; }));
    // The one left still serves.
    EXPECT_EQ(co_await pool.spawn_blocking([] { return 7; }), 7);
  }(pool, gate));
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace brelm::async
