// The tool framework's hot paths: one call through the whole pipeline
// (policy, guard, time budget, rendering, both post-hooks) of a tool that
// does nothing, many concurrent background jobs spawned and killed, and a
// job that prints as fast as it can with its output kept on disk or not.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "tools/hooks.h"
#include "tools/in_memory_job_registry.h"
#include "tools/job_output_spool.h"
#include "tools/pipeline.h"

namespace brelm::tools {
namespace {

using namespace std::chrono_literals;
using security::SandboxMode;

// CPU time of the calling thread: what a call costs the worker, without the
// time other processes of a loaded machine take from it.
double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void report_cpu(benchmark::State& state, double cpu_ns, int calls_per_iteration) {
  state.counters["cpu_ns_per_call"] =
      cpu_ns / static_cast<double>(state.iterations() * calls_per_iteration);
}

class NoOpTool final : public Tool {
 public:
  std::string_view name() const override { return "noop"; }
  ToolSpec spec() const override { return {}; }
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  asio::awaitable<ToolResult> handle(const json::Value&, const ToolContext&) override {
    co_return ToolOutput{json::Value(true), false};
  }
};

class AllowAll final : public security::Security, public Guard {
 public:
  asio::awaitable<security::CheckResult> check(std::string_view,
                                               const json::Value&) const override {
    co_return security::SecurityDecision::allow();
  }
  asio::awaitable<security::CheckResult> check_under_mode(std::string_view, const json::Value&,
                                                          SandboxMode) const override {
    co_return security::SecurityDecision::allow();
  }
  SandboxMode sandbox_mode() const override { return SandboxMode::kWorkspaceWrite; }
  std::vector<std::filesystem::path> read_grants() const override { return {}; }
  asio::awaitable<security::CheckResult> check(const ToolCall&, const ToolContext&) override {
    co_return security::SecurityDecision::allow();
  }
};

// Calls per second through a pipeline set up as a turn sets it up; with
// the argument 0 the call has no time limit (no timer).
void BM_PipelineNoOpCall(benchmark::State& state) {
  const bool timed = state.range(0) != 0;
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  Pipeline p;
  Disposer d = p.registry.register_tool(std::make_shared<NoOpTool>());
  auto policy = std::make_shared<AllowAll>();
  p.security = policy;
  p.guards = {policy};
  p.hooks = {GoalWrapupHook::arc(), TruncationHook::arc(100'000)};
  if (timed) p.budget = 120s;
  const ToolCall call{"call-1", "noop", json::Value(json::Object{{"a", 1}})};
  ToolContext ctx;
  ctx.session_id = base::Uuid::new_v4();
  constexpr int kCalls = 10'000;
  double cpu_ns = 0;
  for (auto _ : state) {
    int ok = rt.block_on([](const Pipeline& p, const ToolCall& call, const ToolContext& ctx,
                            double& cpu_ns) -> asio::awaitable<int> {
      int ok = 0;
      const double t0 = thread_cpu_ns();
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await p.run(call, ctx);
        ok += r.ok();
      }
      cpu_ns += thread_cpu_ns() - t0;
      co_return ok;
    }(p, call, ctx, cpu_ns));
    if (ok != kCalls) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  report_cpu(state, cpu_ns, kCalls);
}
BENCHMARK(BM_PipelineNoOpCall)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The deadline seam alone around work that finishes at once: the cost a
// timed call adds to an untimed one.
void BM_WithDeadlineReadyWork(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  constexpr int kCalls = 10'000;
  double cpu_ns = 0;
  for (auto _ : state) {
    rt.block_on([](double& cpu_ns) -> asio::awaitable<void> {
      auto timer = async::real_timer();
      const double t0 = thread_cpu_ns();
      for (int i = 0; i < kCalls; ++i) {
        auto work = []() -> asio::awaitable<int> { co_return 1; };
        auto r = co_await async::with_deadline(*timer, timer->now() + 120s, work());
        benchmark::DoNotOptimize(r);
      }
      cpu_ns += thread_cpu_ns() - t0;
    }(cpu_ns));
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  report_cpu(state, cpu_ns, kCalls);
}
BENCHMARK(BM_WithDeadlineReadyWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 jobs spawned at once by as many tasks, each killed by its
// spawner; every kill must find its job running (no entry lost).
void BM_JobSpawnAndKill(benchmark::State& state) {
  const int jobs_count = static_cast<int>(state.range(0));
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  for (auto _ : state) {
    auto jobs = InMemoryJobRegistry::arc();
    std::vector<async::JoinHandle<bool>> tasks;
    tasks.reserve(jobs_count);
    for (int i = 0; i < jobs_count; ++i) {
      tasks.push_back(rt.spawn([](std::shared_ptr<JobRegistry> jobs,
                                  int i) -> asio::awaitable<bool> {
        std::optional<std::string> owner = "session-" + std::to_string(i % 1000);
        auto id = co_await jobs->spawn(JobKind::kBash, "job", owner, []() -> JobBody {
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          co_await t.async_wait(asio::use_awaitable);
          co_return std::string();
        }());
        if (!id) co_return false;
        std::optional<JobHandle> h = co_await jobs->kill(*id, owner);
        co_return h && h->status == JobStatus::kKilled;
      }(jobs, i)));
    }
    int killed = 0;
    for (auto& t : tasks) {
      auto r = rt.block_on(t.join());
      killed += r.ok() && *r;
    }
    if (killed != jobs_count) state.SkipWithError("a job was lost");
    if (rt.block_on(jobs->kill_all(2s)) != 0) state.SkipWithError("a job was left running");
  }
  state.SetItemsProcessed(state.iterations() * jobs_count);
}
BENCHMARK(BM_JobSpawnAndKill)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

double process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One job printing 1 KiB chunks from a plain thread for half a second,
// with its output kept on disk (argument 1) or in memory only (0): the
// disk writes it causes (coalesced: at most one per 100 ms), and the CPU
// time of the whole process per MiB printed, the writes on the blocking
// pool included.
void BM_JobPrintingFast(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brelm-bench-jobs-" + std::to_string(::getpid()));
  std::shared_ptr<JobOutputSpool> spool;
  if (kept) {
    auto opened = JobOutputSpool::open(dir, rt.blocking());
    if (!opened) {
      state.SkipWithError("no spool folder");
      return;
    }
    spool = std::move(*opened);
  }
  auto jobs = InMemoryJobRegistry::arc(async::real_timer(), spool);
  const std::string chunk(1024, 'x');
  std::uint64_t bytes = 0;
  double cpu_ns = 0;
  for (auto _ : state) {
    auto [tx, rx] = async::oneshot_channel<bool>();
    auto body = [](async::OneshotReceiver<bool> rx) -> JobBody {
      (void)co_await rx.recv();
      co_return std::string();
    }(std::move(rx));
    auto id = rt.block_on(jobs->spawn(JobKind::kBash, "printer", "session", std::move(body)));
    auto tap = rt.block_on(jobs->output_tap(*id));
    const double t0 = process_cpu_ns();
    std::thread printer([&] {
      const auto until = std::chrono::steady_clock::now() + 500ms;
      while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i) tap->append(chunk);
        bytes += 64 * chunk.size();
      }
    });
    printer.join();
    cpu_ns += process_cpu_ns() - t0;
    (void)tx.send(true);
  }
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / (1 << 20),
                                                   benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_MiB"] = cpu_ns / 1e6 / (static_cast<double>(bytes) / (1 << 20));
  state.counters["disk_writes_per_s"] =
      benchmark::Counter(spool ? static_cast<double>(spool->writes()) : 0.0,
                         benchmark::Counter::kIsRate);
  (void)rt.block_on(jobs->kill_all(2s));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_JobPrintingFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace brelm::tools
