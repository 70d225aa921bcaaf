#include "async/task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/channel.h"
#include "async/notify.h"
#include "async/runtime.h"
#include "async/sync.h"
#include "async/task_group.h"
#include "async/test_support.h"
#include "async/watch.h"

namespace brelm::async {
namespace {

using namespace testing;
namespace asio = boost::asio;

struct JoinCase {
  const char* name;
  bool abort;
  std::function<asio::awaitable<int>()> body;
  std::optional<int> value;
  std::optional<JoinError::Kind> error;
  const char* message;
};

TEST(JoinHandleTest, TellsReturnedCancelledAndPanickedApart) {
  const JoinCase cases[] = {
      {"returned", false, []() -> asio::awaitable<int> { co_return 42; }, 42, {}, ""},
      {"panicked", false,
       []() -> asio::awaitable<int> {
         co_await sleep_for(1ms);
         throw std::runtime_error("boom");
       },
       {}, JoinError::Kind::kPanicked, "task panicked: boom"},
      {"cancelled", true,
       []() -> asio::awaitable<int> {
         co_await forever();
         co_return 0;
       },
       {}, JoinError::Kind::kCancelled, "task was cancelled"},
      // A task that catches its cancellation and returns has returned.
      {"caught cancellation", true,
       []() -> asio::awaitable<int> {
         try {
           co_await forever();
         } catch (const boost::system::system_error&) {
         }
         co_return 7;
       },
       7, {}, ""},
  };
  Runtime rt({.worker_threads = 2});
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    JoinHandle<int> h = rt.spawn(c.body());
    if (c.abort) h.abort();
    JoinResult<int> r = rt.block_on(h.join());
    EXPECT_TRUE(h.is_finished());
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(JoinHandleTest, AbortUnwindsTheFrameAndRunsItsGuards) {
  Runtime rt({.worker_threads = 4});
  Mutex mu;
  std::atomic<bool> released{false};
  auto [tx, rx] = channel<int>(1);
  JoinHandle<void> h = rt.spawn(
      [](Mutex& mu, std::atomic<bool>& released, Receiver<int> rx) -> asio::awaitable<void> {
        Guard guard(&released);
        MutexGuard lock = co_await mu.lock();
        co_await rx.recv();  // never satisfied: the sender stays silent
      }(mu, released, std::move(rx)));
  // Wait until the task holds the lock, then abort it from this thread.
  while (!mu.is_locked()) std::this_thread::yield();
  h.abort();
  JoinResult<void> r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(mu.is_locked());
  // The receiver died with the frame: the channel is closed for senders.
  EXPECT_TRUE(tx.is_closed());
}

TEST(JoinHandleTest, AbortOnDropCancelsWhenTheScopeEnds) {
  Runtime rt({.worker_threads = 2});
  JoinHandle<void> kept = rt.spawn(forever());
  JoinHandle<void> released = rt.spawn(sleep_for(1ms));
  {
    AbortOnDrop guard(kept.abort_handle());
    AbortOnDrop disarmed(released.abort_handle());
    disarmed.disarm();
  }
  auto r = rt.block_on(kept.join());
  EXPECT_TRUE(!r.ok() && r.error().is_cancelled());
  EXPECT_TRUE(rt.block_on(released.join()).ok());
}

// Tasks still waiting in a primitive's queue when their runtime ends, each
// owning (through its frame) the primitive it waits in: nothing but the
// runtime's end can break that cycle, and it must free the frames.
TEST(RuntimeEndTest, DropsTasksWaitingOnAPrimitiveTheirFrameOwns) {
  using Body = asio::awaitable<void> (*)(std::atomic<bool>* released, std::atomic<bool>* waiting);
  struct Case {
    const char* name;
    Body body;
  };
  const Case cases[] = {
      {"a join of a task that waits on a notify it owns",
       [](std::atomic<bool>* released, std::atomic<bool>* waiting) -> asio::awaitable<void> {
         Guard guard(released);
         auto ex = co_await asio::this_coro::executor;
         Notify never;
         JoinHandle<void> inner = spawn(ex, [](Notify n) -> asio::awaitable<void> {
           co_await n.notified();
         }(never));
         waiting->store(true);
         JoinResult<void> ended = co_await inner.join();
         (void)ended;
       }},
      {"a receive on a channel whose sender the frame holds",
       [](std::atomic<bool>* released, std::atomic<bool>* waiting) -> asio::awaitable<void> {
         Guard guard(released);
         auto [tx, rx] = channel<int>(1);
         waiting->store(true);
         std::optional<int> got = co_await rx.recv();
         (void)got;
       }},
      {"a watch for a change whose sender the frame holds",
       [](std::atomic<bool>* released, std::atomic<bool>* waiting) -> asio::awaitable<void> {
         Guard guard(released);
         auto [tx, rx] = watch_channel<int>(0);
         waiting->store(true);
         const bool changed = co_await rx.changed();
         (void)changed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released{false};
    std::atomic<bool> waiting{false};
    {
      Runtime rt({.worker_threads = 2});
      (void)rt.spawn(c.body(&released, &waiting));
      while (!waiting.load()) std::this_thread::yield();
      // Room for the task to reach its wait (no suspension lies between).
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(released.load());
    }
    EXPECT_TRUE(released.load());
  }
}

// A primitive that outlives the runtime keeps working for what is left:
// the dropped waiter is skipped, not resumed on the dead context.
TEST(RuntimeEndTest, APrimitiveOutlivingItsRuntimeSkipsTheDroppedWaiter) {
  std::atomic<bool> released{false};
  auto [tx, rx] = unbounded_channel<int>();
  Notify notify;
  {
    Runtime rt({.worker_threads = 2});
    std::atomic<bool> waiting{false};
    (void)rt.spawn([](Notify n, std::atomic<bool>* released,
                      std::atomic<bool>* waiting) -> asio::awaitable<void> {
      Guard guard(released);
      waiting->store(true);
      co_await n.notified();
    }(notify, &released, &waiting));
    (void)rt.spawn([](Receiver<int> rx) -> asio::awaitable<void> {
      std::optional<int> got = co_await rx.recv();
      (void)got;
    }(std::move(rx)));
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(released.load());
  // Wakes of the dropped waiters: nothing to resume, nothing thrown.
  notify.notify_one();
  EXPECT_TRUE(tx.is_closed());  // the receiver went with its frame
  EXPECT_FALSE(tx.send(1).ok());
}

TEST(JoinHandleTest, BlockOnRethrowsWhatEscapedTheTask) {
  Runtime rt({.worker_threads = 1});
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 throw std::invalid_argument("bad");
                 co_return;
               }()),
               std::invalid_argument);
}

TEST(WithTimeoutTest, ValueTimeoutOrException) {
  Runtime rt({.worker_threads = 2});
  std::atomic<bool> released{false};
  rt.block_on([](std::atomic<bool>& released) -> asio::awaitable<void> {
    auto quick = co_await with_timeout(10s, []() -> asio::awaitable<int> { co_return 5; }());
    EXPECT_EQ(*quick, 5);

    auto slow = co_await with_timeout(5ms, [](std::atomic<bool>& released) -> asio::awaitable<int> {
      Guard g(&released);
      co_await forever();
      co_return 0;
    }(released));
    EXPECT_FALSE(slow.ok());
    if (!slow.ok()) {
      EXPECT_EQ(slow.error().message(), "timed out after 5 ms");
    }
    EXPECT_TRUE(released.load());  // the operation unwound before we got here

    auto done = co_await with_timeout(10s, sleep_for(1ms));
    EXPECT_TRUE(done.ok());

    bool thrown = false;
    try {
      (void)co_await with_timeout(10s, []() -> asio::awaitable<int> {
        throw std::runtime_error("inner");
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "inner";
    }
    EXPECT_TRUE(thrown);
  }(released));
}

asio::awaitable<int> held_forever(std::atomic<bool>& started, std::atomic<bool>& released) {
  Guard g(&released);
  started.store(true);
  co_await forever();
  co_return 0;
}

TEST(WithTimeoutTest, AbortingTheCallerCancelsTheOperation) {
  Runtime rt({.worker_threads = 2});
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  JoinHandle<void> h = rt.spawn([](std::atomic<bool>& started,
                                   std::atomic<bool>& released) -> asio::awaitable<void> {
    asio::awaitable<int> op = held_forever(started, released);
    (void)co_await with_timeout(10s, std::move(op));
  }(started, released));
  while (!started.load()) rt.block_on(sleep_for(1ms));
  h.abort();
  auto r = rt.block_on(h.join());
  EXPECT_TRUE(!r.ok() && r.error().is_cancelled());
  EXPECT_TRUE(released.load());
}

asio::awaitable<int> value_after(int v, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return v;
}

// The loser is cancelled and has unwound when the race returns; what the
// winner returned is kept in the caller's frame.
TEST(RaceTest, CancelsTheLoserAndKeepsTheWinnersValue) {
  Runtime rt({.worker_threads = 2});
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  rt.block_on([](std::atomic<bool>& started,
                 std::atomic<bool>& released) -> asio::awaitable<void> {
    std::optional<int> quick;
    std::optional<int> slow;
    asio::awaitable<void> a = keep_result(held_forever(started, released), slow);
    asio::awaitable<void> b = keep_result(value_after(7, 1ms), quick);
    const RaceEnd end = co_await race(std::move(a), std::move(b));
    EXPECT_EQ(end.first, 1u);
    EXPECT_EQ(quick, 7);
    EXPECT_FALSE(slow.has_value());
    EXPECT_TRUE(end.a_error);
    EXPECT_FALSE(end.b_error);
    EXPECT_TRUE(released.load());
  }(started, released));
}

// One side of a race: a few steps, each a short wait, then a stretch of
// work during which the other side must not be running.
asio::awaitable<void> stepping(std::atomic<int>& inside, std::atomic<bool>& overlapped) {
  for (int step = 0; step < 3; ++step) {
    co_await sleep_for(std::chrono::microseconds(20));
    if (inside.fetch_add(1) != 0) overlapped = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    inside.fetch_sub(1);
  }
}

// A coroutine started on the runtime's bare executor, which any worker may
// run: the sides of its races, time-outs and waits for a wake run on a
// strand all the same, so the loser is never cancelled on one thread while
// it takes its next step on another (a use after free in the cancellation
// slot, which ThreadSanitizer and AddressSanitizer show).
TEST(RaceTest, TheSidesOfACallerOnTheBareExecutorNeverRunAtOnce) {
  Runtime rt({.worker_threads = 4});
  constexpr int kCallers = 8;
  constexpr int kRounds = 60;
  auto caller = [](Runtime& rt) -> asio::awaitable<int> {
    int overlaps = 0;
    auto wake = std::make_shared<Notify>();
    for (int i = 0; i < kRounds; ++i) {
      std::atomic<int> inside{0};
      std::atomic<bool> overlapped{false};
      asio::awaitable<void> a = stepping(inside, overlapped);
      asio::awaitable<void> b = stepping(inside, overlapped);
      const RaceEnd end = co_await race(std::move(a), std::move(b));
      (void)end;
      if (overlapped) ++overlaps;

      // The operation ends about when the time runs out: either may win.
      auto timed = co_await with_timeout(std::chrono::microseconds(40),
                                         sleep_for(std::chrono::microseconds(40)));
      (void)timed;

      // A wake from another worker, about when the operation ends.
      asio::post(rt.executor(), [wake] { wake->notify_one(); });
      auto woken = co_await wake->until_notified(sleep_for(std::chrono::microseconds(30)));
      (void)woken;
    }
    co_return overlaps;
  };
  std::vector<std::future<int>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(asio::co_spawn(rt.executor(), caller(rt), asio::use_future));
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(callers[static_cast<std::size_t>(i)].get(), 0) << i;
}

TEST(SpawnBlockingTest, RunsOffTheWorkersAndResumesOnThem) {
  std::atomic<bool> open{false};  // outlives the blocking call
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](Runtime& rt, std::atomic<bool>& open) -> asio::awaitable<void> {
    EXPECT_TRUE(rt.is_worker_thread());
    bool on_worker = co_await rt.spawn_blocking([&rt] { return rt.is_worker_thread(); });
    EXPECT_FALSE(on_worker);
    EXPECT_TRUE(rt.is_worker_thread());

    bool thrown = false;
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("io"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);

    // A caller that stops waiting is resumed while the call still blocks.
    auto waited = co_await with_timeout(5ms, rt.spawn_blocking([&open] {
      while (!open.load()) std::this_thread::sleep_for(1ms);
    }));
    EXPECT_FALSE(waited.ok());
    open.store(true);
  }(rt, open));
}

asio::awaitable<base::Result<int, std::string>> succeed_after(int v, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return v;
}

TEST(TaskGroupTest, CollectsResultsByIndex) {
  Runtime rt({.worker_threads = 4});
  auto results = rt.block_on([]() -> asio::awaitable<std::vector<JoinResult<base::Result<int, std::string>>>> {
    TaskGroup<base::Result<int, std::string>> group(co_await asio::this_coro::executor);
    // Later indexes finish first.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(group.spawn(succeed_after(i * 10, std::chrono::milliseconds(8 - 2 * i))),
                static_cast<size_t>(i));
    }
    co_return co_await group.join();
  }());
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].ok());
    EXPECT_EQ(**results[i], i * 10);
  }
}

TEST(TaskGroupTest, OneFailureCancelsTheRest) {
  struct Case {
    const char* name;
    bool panic;  // fail by throwing rather than by returning an error
  };
  for (const Case c : {Case{"error value", false}, Case{"panic", true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt({.worker_threads = 4});
    std::atomic<int> released{0};
    auto results = rt.block_on([](bool panic, std::atomic<int>& released)
                                   -> asio::awaitable<std::vector<JoinResult<base::Result<int, std::string>>>> {
      TaskGroup<base::Result<int, std::string>> group(co_await asio::this_coro::executor);
      for (int i = 0; i < 3; ++i) {
        group.spawn([](std::atomic<int>& released) -> asio::awaitable<base::Result<int, std::string>> {
          struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
          } count{released};
          co_await forever();
          co_return 0;
        }(released));
      }
      group.spawn([](bool panic) -> asio::awaitable<base::Result<int, std::string>> {
        co_await sleep_for(2ms);
        if (panic) throw std::runtime_error("exploded");
        co_return base::Fail(std::string("refused"));
      }(panic));
      co_return co_await group.join();
    }(c.panic, released));
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(results[i].ok());
      EXPECT_TRUE(results[i].error().is_cancelled());
    }
    if (c.panic) {
      EXPECT_EQ(results[3].error().message, "task panicked: exploded");
    } else {
      EXPECT_EQ(results[3]->error(), "refused");
    }
    EXPECT_EQ(released.load(), 3);  // join returned after the guards ran
  }
}

TEST(TaskGroupTest, CancelOnRequestAndWhenTheJoinerIsAborted) {
  Runtime rt({.worker_threads = 4});
  std::atomic<int> released{0};
  auto body = [](std::atomic<int>& released) -> asio::awaitable<int> {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{released};
    co_await forever();
    co_return 0;
  };
  // On request.
  auto results = rt.block_on([](auto body, std::atomic<int>& released)
                                 -> asio::awaitable<std::vector<JoinResult<int>>> {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    group.spawn(body(released));
    group.spawn(body(released));
    group.cancel();
    group.spawn(body(released));  // after cancel: aborted at once
    co_return co_await group.join();
  }(body, released));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(!r.ok() && r.error().is_cancelled());
  EXPECT_EQ(released.load(), 3);

  // The joining task is aborted: the group's tasks unwind before it ends.
  released = 0;
  JoinHandle<void> joiner = rt.spawn([](auto body, std::atomic<int>& released) -> asio::awaitable<void> {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    group.spawn(body(released));
    group.spawn(body(released));
    (void)co_await group.join();
  }(body, released));
  rt.block_on(sleep_for(2ms));
  joiner.abort();
  auto r = rt.block_on(joiner.join());
  EXPECT_TRUE(!r.ok() && r.error().is_cancelled());
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
}  // namespace brelm::async
