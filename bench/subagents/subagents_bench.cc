// Subagents: how long a spawn takes to reach the child's first turn, what
// an idle background child costs in resident memory, and how long a
// child's turn end takes to reach its parent.
//
//   BM_SpawnToFirstPrompt     manual time: from calling spawn (background
//                             child, file logs) to the child's engine
//                             entering its first turn; counters p50_us,
//                             p99_us
//   BM_IdleChildrenRss        counter rss_per_child_KB: resident set growth
//                             per idle background child (session, in-memory
//                             log, settlement watcher), over 1,000 children
//   BM_TurnEndToParent        manual time: from a child's turn end to the
//                             parent's engine entering the turn the
//                             settlement starts (the 50 ms settle delay
//                             included); counters p50_ms, p99_ms
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "actor/session.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace op = protocol::op;
using Clock = std::chrono::steady_clock;

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Notes when a turn is entered and, when `close` is set, ends it at once
// in the log and on the events (noting that time too).
class MarkingRunner final : public actor::test::RunnerStub {
 public:
  explicit MarkingRunner(bool close) : close_(close) {}
  std::atomic<Clock::rep> entered{0};
  std::atomic<Clock::rep> ended{0};
  std::atomic<uint64_t> turns{0};

  asio::awaitable<void> run_turn(op::Submit, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config,
                                 turn_runner::Inbox) override {
    entered.store(Clock::now().time_since_epoch().count());
    turns.fetch_add(1);
    if (!close_) co_return;
    auto started = co_await log->start_turn();
    std::string reason = "completed";
    (void)co_await log->end_turn(std::move(reason));
    ended.store(Clock::now().time_since_epoch().count());
    (void)events.send(ev::Event{ev::TurnEnded{started.ok() ? *started : 0, {}}});
  }

 private:
  bool close_;
};

asio::awaitable<std::string> make_parent(actor::ActorRegistry& registry,
                                         std::shared_ptr<turn_runner::TurnRunner> runner) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  std::string id = log->session_id().to_string();
  config::Config config;
  (void)co_await actor::session_create(registry, std::move(config), id, actor::SessionMetadata{},
                                       std::move(runner), std::move(log));
  co_return id;
}

// Reports the median and the 99th percentile of `samples` (seconds) in
// `unit` as counters.
void report_percentiles(benchmark::State& state, std::vector<double> samples, double unit,
                        const char* suffix) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  state.counters[std::string("p50_") + suffix] = at(0.5) / unit;
  state.counters[std::string("p99_") + suffix] = at(0.99) / unit;
}

// Polls (yielding to the runtime) until `turns` has passed `before`.
asio::awaitable<void> until_turn(const MarkingRunner& runner, uint64_t before) {
  while (runner.turns.load() == before) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

void spawn_to_first_prompt(benchmark::State& state, const std::filesystem::path& dir) {
  async::Runtime rt({.worker_threads = 2});
  persistence::LocalFactoryOptions options;
  options.sessions_dir = dir;
  auto factory = std::make_shared<persistence::AsyncLocalFsFactory>(rt.blocking(), options);
  actor::ActorRegistry registry;
  auto runner = std::make_shared<MarkingRunner>(false);
  InProcessSpawner spawner(runner, nullptr);
  spawner.set_registry(registry);
  spawner.set_log_factory(factory);
  const std::string parent = rt.block_on(make_parent(registry, runner));
  std::vector<double> samples;
  for (auto _ : state) {
    const double seconds = rt.block_on([](InProcessSpawner& spawner, MarkingRunner& runner,
                                          const std::string& parent) -> asio::awaitable<double> {
      const uint64_t before = runner.turns.load();
      const auto start = Clock::now();
      (void)co_await spawner.spawn("go", std::nullopt, true, parent);
      co_await until_turn(runner, before);
      const Clock::time_point entered{Clock::duration{runner.entered.load()}};
      co_return std::chrono::duration<double>(entered - start).count();
    }(spawner, *runner, parent));
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  report_percentiles(state, std::move(samples), 1e-6, "us");
  for (const std::string& id : registry.list_ids()) registry.remove(id);
}

void BM_SpawnToFirstPrompt(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brelm-bench-" + base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  spawn_to_first_prompt(state, dir);  // every log closed when it returns
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SpawnToFirstPrompt)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleChildrenRss(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  async::Runtime rt({.worker_threads = 2});
  auto runner = std::make_shared<MarkingRunner>(false);
  for (auto _ : state) {
    actor::ActorRegistry registry;
    InProcessSpawner spawner(runner, nullptr);
    spawner.set_registry(registry);
    const std::string parent = rt.block_on(make_parent(registry, runner));
    const double before = rss_bytes();
    rt.block_on(
        [](InProcessSpawner& spawner, const std::string& parent, int n) -> asio::awaitable<void> {
          // A spawn refused while 32 children are still starting is tried
          // again once they had time to go idle.
          for (int made = 0; made < n;) {
            auto spawned = co_await spawner.spawn("go", std::nullopt, true, parent);
            if (spawned.ok()) {
              ++made;
            } else {
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
          }
        }(spawner, parent, children));
    const double after = rss_bytes();
    state.counters["rss_per_child_KB"] = (after - before) / children / 1024.0;
    state.counters["watchers"] = static_cast<double>(spawner.running_watchers());
    for (const std::string& id : registry.list_ids()) registry.remove(id);
  }
}
BENCHMARK(BM_IdleChildrenRss)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TurnEndToParent(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 2});
  actor::ActorRegistry registry;
  auto child_runner = std::make_shared<MarkingRunner>(true);
  auto parent_runner = std::make_shared<MarkingRunner>(false);
  InProcessSpawner spawner(child_runner, nullptr);
  spawner.set_registry(registry);
  const std::string parent = rt.block_on(make_parent(registry, parent_runner));
  const std::string child =
      rt.block_on([](InProcessSpawner& spawner, const std::string& parent,
                     MarkingRunner& parent_runner) -> asio::awaitable<std::string> {
        auto spawned = co_await spawner.spawn("go", std::nullopt, true, parent);
        co_await until_turn(parent_runner, 0);  // the first settlement
        co_return *spawned->agent_id;
      }(spawner, parent, *parent_runner));
  std::vector<double> samples;
  for (auto _ : state) {
    const double seconds = rt.block_on([](InProcessSpawner& spawner, MarkingRunner& child_runner,
                                          MarkingRunner& parent_runner, const std::string& parent,
                                          const std::string& child) -> asio::awaitable<double> {
      const uint64_t before = parent_runner.turns.load();
      (void)co_await spawner.send_message(parent, child, "again");
      co_await until_turn(parent_runner, before);
      const Clock::time_point ended{Clock::duration{child_runner.ended.load()}};
      const Clock::time_point entered{Clock::duration{parent_runner.entered.load()}};
      co_return std::chrono::duration<double>(entered - ended).count();
    }(spawner, *child_runner, *parent_runner, parent, child));
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  report_percentiles(state, std::move(samples), 1e-3, "ms");
}
BENCHMARK(BM_TurnEndToParent)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelm::subagents
