// The agent tools' hot paths: a catalogue request whose fingerprint is
// unchanged (every turn step asks for the catalogue), one todo_write of a
// long list, and many questions in flight through the hub at once.
#include <benchmark/benchmark.h>
#include <boost/asio/this_coro.hpp>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "agent_tools/questions.h"
#include "agent_tools/skills.h"
#include "agent_tools/todo.h"
#include "async/runtime.h"
#include "async/task.h"

namespace brelm::agent_tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A temporary directory for the benchmark's files.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "brelm-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// `skills` skills, half of them directory skills in the workspace layer and
// half flat files in the user layer; the request after the first finds the
// fingerprint unchanged.
void BM_SkillCatalogUnchanged(benchmark::State& state) {
  const int skills = static_cast<int>(state.range(0));
  Scratch scratch;
  const fs::path home = scratch.root / "home", ws = scratch.root / "ws";
  for (int i = 0; i < skills; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    fs::path file = i % 2 == 0 ? ws / ".ylorn/skills" / name / "SKILL.md"
                               : home / "skills" / (name + ".md");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "---\ndescription: Skill " << i << ".\n---\n"
                        << std::string(2000, 'x') << "\n";
  }
  DiskSkillCatalog catalog(home, std::vector<fs::path>{});
  catalog.entries(ws);
  const std::uint64_t scans = catalog.rebuilds();
  for (auto _ : state) {
    auto entries = catalog.entries(ws);
    benchmark::DoNotOptimize(entries);
  }
  if (catalog.rebuilds() != scans) state.SkipWithError("the catalogue was read again");
}
BENCHMARK(BM_SkillCatalogUnchanged)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One todo_write call of `items` items (checked, counted, stored; no log).
void BM_TodoWrite(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  json::Array todos;
  for (int i = 0; i < items; ++i) {
    todos.emplace_back(json::Object{{"content", json::Value("task number " + std::to_string(i))},
                                    {"status", json::Value(i == 0 ? "in_progress" : "pending")}});
  }
  const json::Value args(json::Object{{"todos", json::Value(std::move(todos))}});
  TodoTool tool(std::make_shared<InMemoryTodoStore>(false));
  tools::ToolContext ctx;
  ctx.session_id = base::Uuid::new_v4();
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  constexpr int kCalls = 1000;
  double cpu_ns = 0;
  for (auto _ : state) {
    const int ok = rt.block_on([](TodoTool& tool, const json::Value& args,
                                  const tools::ToolContext& ctx,
                                  double& cpu_ns) -> asio::awaitable<int> {
      int ok = 0;
      const double t0 = thread_cpu_ns();
      for (int i = 0; i < kCalls; ++i) {
        tools::ToolResult r = co_await tool.handle(args, ctx);
        ok += r.ok();
      }
      cpu_ns += thread_cpu_ns() - t0;
      co_return ok;
    }(tool, args, ctx, cpu_ns));
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  // What one call costs the worker, without the time other processes of a
  // loaded machine take from it.
  state.counters["cpu_us_per_call"] =
      cpu_ns / 1000.0 / static_cast<double>(state.iterations() * kCalls);
}
BENCHMARK(BM_TodoWrite)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// `asks` questions asked at once through the sink; a consumer registers
// each and answers it with its own number at once. Reports asks per second
// and the 99th percentile from ask to answer; every asker must get its own
// answer, once.
void BM_QuestionHubConcurrentAsks(benchmark::State& state) {
  const int asks = static_cast<int>(state.range(0));
  async::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  std::vector<double> p99s;
  double total_s = 0;
  for (auto _ : state) {
    auto [sink, notices, hub] = HubQuestionSink::create();
    auto consumer = rt.spawn([](async::Receiver<PendingQuestion> rx,
                                QuestionHub hub) -> asio::awaitable<int> {
      int answered = 0;
      while (auto n = co_await rx.recv()) {
        const std::string id = n->id;
        json::Value answer = n->questions;
        if (hub.register_pending(id, n->session_id, std::move(n->reply)) &&
            hub.answer(id, std::move(answer)).ok()) {
          ++answered;
        }
      }
      co_return answered;
    }(std::move(notices), hub));
    std::vector<double> latency_us(static_cast<std::size_t>(asks), -1);
    std::atomic<int> right{0};
    const Clock::time_point start = Clock::now();
    rt.block_on([](std::shared_ptr<HubQuestionSink> sink, std::vector<double>& latency_us,
                   std::atomic<int>& right) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<async::JoinHandle<void>> askers;
      askers.reserve(latency_us.size());
      for (std::size_t i = 0; i < latency_us.size(); ++i) {
        askers.push_back(async::spawn(
            ex, [](std::shared_ptr<HubQuestionSink> sink, int i, double& latency,
                   std::atomic<int>& right) -> asio::awaitable<void> {
              const Clock::time_point t0 = Clock::now();
              tools::AskResult r = co_await sink->ask("bench", json::Value(i));
              latency = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
              if (r && *r == json::Value(i)) ++right;
            }(sink, static_cast<int>(i), latency_us[i], right)));
      }
      sink.reset();
      for (auto& a : askers) (void)co_await a.join();
    }(std::move(sink), latency_us, right));
    total_s += std::chrono::duration<double>(Clock::now() - start).count();
    const auto answered = rt.block_on(consumer.join());
    if (!answered.ok() || *answered != asks || right != asks || hub.pending_count() != 0) {
      state.SkipWithError("a question was lost or answered twice");
    }
    std::sort(latency_us.begin(), latency_us.end());
    p99s.push_back(latency_us[static_cast<std::size_t>(asks * 99 / 100)]);
  }
  std::sort(p99s.begin(), p99s.end());
  state.counters["asks_per_s"] = static_cast<double>(state.iterations()) * asks / total_s;
  state.counters["p99_ask_to_answer_us"] = p99s[p99s.size() / 2];
  state.SetItemsProcessed(state.iterations() * asks);
}
BENCHMARK(BM_QuestionHubConcurrentAsks)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace brelm::agent_tools
