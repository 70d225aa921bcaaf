// Session-log persistence: append latency with the writer running, opening
// a large log (replay), opening among many stored sessions, paging.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "async/runtime.h"
#include "generated_log.h"
#include "log/capture.h"
#include "persistence/factory.h"
#include "session_log/codec.h"
#include "support/temp_dir.h"

namespace {

using namespace brelm;
namespace fs = std::filesystem;
namespace sl = session_log;

using Dir = bench::TempDir;

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

sl::LogEntryType tool_result(size_t i, size_t bytes) {
  protocol::ToolResultData r{"call-" + std::to_string(i), json::Value(), std::string(bytes, 'x'),
                             false};
  return sl::Message{1, 1, protocol::Message::create(protocol::Role::kTool, {{r}})};
}

// Writes `n` records of about `bytes` each as a session's log file.
fs::path write_log(const fs::path& sessions, const base::Uuid& id, size_t n, size_t bytes) {
  fs::path dir = sessions / "--bench--";
  fs::create_directories(dir);
  fs::path path = dir / (id.to_string() + ".jsonl");
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 1; i <= n; ++i)
    out << sl::write_log_entry(sl::LogEntry::create(i, tool_result(i, bytes), {})) << '\n';
  return path;
}

void BM_AppendWithWriterRunning(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  Dir dir;
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  persistence::AsyncLocalFsFactory factory(rt.blocking(), {.sessions_dir = dir.path});
  auto log = *rt.block_on(factory.create_log(base::Uuid::new_v4(), std::nullopt));
  std::vector<double> ns;
  ns.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    // The record is the caller's: built before the clock starts.
    sl::LogEntryType record = tool_result(++i, 200);
    auto t0 = std::chrono::steady_clock::now();
    auto r = log->append_best_effort(std::move(record));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
  rt.block_on(factory.flush_all());
}
BENCHMARK(BM_AppendWithWriterRunning)->Iterations(100000);

// The generated log of a real-looking session (every record kind, escapes,
// non-ASCII text, images), about 105 MB unless BRELM_SESSION_LOG_BENCH_MB
// says otherwise, written as a session's log file.
fs::path write_generated_log(const fs::path& sessions, const base::Uuid& id) {
  ::setenv("BRELM_SESSION_LOG_BENCH_MB", "100", /*overwrite=*/0);
  fs::path dir = sessions / "--bench--";
  fs::create_directories(dir);
  fs::path path = dir / (id.to_string() + ".jsonl");
  std::ofstream out(path, std::ios::binary);
  const auto& log = bench::GeneratedLog::get();
  for (size_t i = 0; i < log.lines().size(); ++i) {
    // A record of a kind this build does not know, unmarked, refuses the
    // open (a newer build's log): the generator has some for the codec.
    const sl::LogEntry& e = log.entries()[i];
    if (e.kind.index() == sl::kUnknownKind && !e.ignorable) continue;
    out.write(log.lines()[i].data(), static_cast<std::streamsize>(log.lines()[i].size()));
    out.put('\n');
  }
  return path;
}

// Opening the generated log: lock, replay (which decides the repair) and
// writer start. Its figures on N cores: run under `taskset -c 0-<N-1>`.
void BM_OpenLargeLog(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  Dir dir;
  const auto id = base::Uuid::new_v4();
  const fs::path path = write_generated_log(dir.path, id);
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  persistence::AsyncLocalFsFactory factory(rt.blocking(), {.sessions_dir = dir.path});
  bool first = true;
  double cpu_ms = 0;
  for (auto _ : state) {
    const double before = rss_bytes();
    const double cpu_before = process_cpu_ms();
    auto log = rt.block_on(factory.open_log(id));
    cpu_ms += process_cpu_ms() - cpu_before;
    if (!log) return state.SkipWithError(("open failed: " + log.error().message).c_str());
    benchmark::DoNotOptimize(log);
    if (std::exchange(first, false)) {
      // The first open only: later ones reuse memory the allocator kept.
      state.counters["rss_growth_over_file"] =
          (rss_bytes() - before) / static_cast<double>(fs::file_size(path));
      state.counters["rss_total_over_file"] = rss_bytes() / static_cast<double>(fs::file_size(path));
    }
    state.PauseTiming();
    log->reset();
    // Let the writer close (sync) outside the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  // Threads included: the open's CPU cost whatever else loads the machine.
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenLargeLog)->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening one small session among N stored in the same project directory.
void BM_OpenAmongStored(benchmark::State& state) {
  log::ScopedCapture quiet("off");
  Dir dir;
  const auto n = static_cast<size_t>(state.range(0));
  base::Uuid id;
  for (size_t i = 0; i < n; ++i) {
    id = base::Uuid::new_v4();
    write_log(dir.path, id, 10, 100);
  }
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  persistence::AsyncLocalFsFactory factory(rt.blocking(), {.sessions_dir = dir.path});
  for (auto _ : state) {
    auto log = rt.block_on(factory.open_log(id));
    benchmark::DoNotOptimize(log);
    state.PauseTiming();
    log->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer closes
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenAmongStored)->Arg(3)->Arg(3000)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_BackwardPage(benchmark::State& state) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  for (size_t i = 0; i < 100'000; ++i) (void)log->append_best_effort(sl::PlanMode{i % 2 == 0});
  for (auto _ : state) {
    auto page = log->entries_paginated(50'000, persistence::PageDirection::kBackward, 100);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_BackwardPage)->Unit(benchmark::kMicrosecond);

}  // namespace
