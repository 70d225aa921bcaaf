// Live sessions: what an idle session costs in resident memory, whether
// evicting it gives the memory back, and how long a prompt takes from the
// actor's command channel to the turn engine.
//
//   BM_IdleSessionsRss    1,000 idle sessions (logs in memory) made, then
//                         evicted and their tasks ended. Counters:
//                         rss_per_session_KB  resident set growth per live
//                                             session
//                         rss_before_MB       before the sessions were made
//                         rss_live_MB         with the sessions live
//                         rss_evicted_MB      after the eviction, as the
//                                             allocator keeps it
//                         rss_trimmed_MB      the same once the allocator
//                                             has returned its free pages
//                                             (malloc_trim), as is the
//                                             before figure
//   BM_SubmitToRunner     manual time: from sending a prompt on the
//                         session's command channel to the turn engine's
//                         run_turn being entered, on an idle session
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <boost/asio/steady_timer.hpp>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "persistence/session_log.h"

namespace brelm::actor {
namespace {

namespace asio = boost::asio;
namespace op = protocol::op;
using Clock = std::chrono::steady_clock;

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Notes when run_turn is entered and ends the turn at once.
class MarkingRunner final : public test::RunnerStub {
 public:
  std::atomic<Clock::rep> entered{0};
  std::atomic<uint64_t> turns{0};

  asio::awaitable<void> run_turn(op::Submit, turn_runner::EventSender,
                                 turn_runner::SessionLogHandle, config::Config,
                                 turn_runner::Inbox) override {
    entered.store(Clock::now().time_since_epoch().count());
    turns.fetch_add(1);
    co_return;
  }
};

asio::awaitable<ActorHandles> create(ActorRegistry& registry,
                                     std::shared_ptr<turn_runner::TurnRunner> runner) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  std::string id = log->session_id().to_string();
  config::Config config;
  auto r = co_await session_create(registry, std::move(config), std::move(id), SessionMetadata{},
                                   std::move(runner), std::move(log));
  co_return std::move(*r);
}

// Waits until the session tasks alive are `want` again.
asio::awaitable<void> tasks_back_to(LiveActorTasks want) {
  auto ex = co_await asio::this_coro::executor;
  while (live_actor_tasks() != want) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

void BM_IdleSessionsRss(benchmark::State& state) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const int sessions = static_cast<int>(state.range(0));
  async::Runtime rt({.worker_threads = 2});
  auto runner = std::make_shared<MarkingRunner>();
  for (auto _ : state) {
    ActorRegistry registry;
    const LiveActorTasks tasks_before = live_actor_tasks();
    malloc_trim(0);
    const double before = rss_bytes();
    rt.block_on([](ActorRegistry& r, std::shared_ptr<MarkingRunner> runner,
                   int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) (void)co_await create(r, runner);
    }(registry, runner, sessions));
    const double live = rss_bytes();
    // The first sweep starts the idle clocks; with no idle time asked for,
    // the second evicts every session.
    (void)registry.evict_idle_where(std::chrono::nanoseconds(0), nullptr);
    (void)registry.evict_idle_where(std::chrono::nanoseconds(0), nullptr);
    rt.block_on(tasks_back_to(tasks_before));
    const double evicted = rss_bytes();
    malloc_trim(0);
    const double trimmed = rss_bytes();
    state.counters["rss_per_session_KB"] = (live - before) / sessions / 1024.0;
    state.counters["rss_before_MB"] = before / kMiB;
    state.counters["rss_live_MB"] = live / kMiB;
    state.counters["rss_evicted_MB"] = evicted / kMiB;
    state.counters["rss_trimmed_MB"] = trimmed / kMiB;
  }
}
BENCHMARK(BM_IdleSessionsRss)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SubmitToRunner(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 2});
  auto runner = std::make_shared<MarkingRunner>();
  ActorRegistry registry;
  ActorHandles h = rt.block_on(create(registry, runner));
  for (auto _ : state) {
    double seconds = rt.block_on([](ActorHandles& h, MarkingRunner& runner) -> asio::awaitable<double> {
      const uint64_t before = runner.turns.load();
      std::vector<protocol::Message> messages;
      messages.push_back(protocol::Message::create(
          protocol::Role::kUser, {protocol::message::ContentBlock::text("hello")}));
      op::Op prompt{op::Submit{std::move(messages), std::nullopt, std::nullopt}};
      async::WatchReceiver<protocol::status::Status> status = h.status_rx;
      const auto start = Clock::now();
      (void)co_await h.op_tx.send(std::move(prompt));
      // Wait for the turn to have run and the session to be idle again.
      while (runner.turns.load() == before ||
             status.get_and_update() != protocol::status::Status::kIdle) {
        if (runner.turns.load() == before) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else if (!co_await status.changed()) {
          break;
        }
      }
      const Clock::time_point entered{Clock::duration{runner.entered.load()}};
      co_return std::chrono::duration<double>(entered - start).count();
    }(h, *runner));
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SubmitToRunner)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm::actor
