// Whole-process costs of the executable: `brelm --version` and `--help`
// beside an empty C++ program (start-up work the command does not need
// shows as the difference; peak RSS as the counter `max_rss_kib`),
// `brelm run` to the first byte of its answer against the scripted
// provider on loopback, and to its first model request with stdio MCP
// servers configured, beside those servers' own start.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run_harness.h"

namespace {

namespace fs = std::filesystem;
using brelm::bench::BenchHome;
using brelm::bench::Child;
using brelm::bench::on_path;
using brelm::bench::peak_rss_kib;
using brelm::bench::reap;
using brelm::bench::spawn;

// Times whole runs of the command. Its page faults per run are the figure
// least moved by other load on the machine (each costs microseconds: the
// loader's relocations touch every page they write).
void run_to_exit(benchmark::State& state, const std::vector<std::string>& argv) {
  long faults = 0;
  for (auto _ : state) {
    const rusage usage = reap(spawn(argv, false));
    faults += usage.ru_minflt + usage.ru_majflt;
  }
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.counters["max_rss_kib"] = static_cast<double>(peak_rss_kib(argv));
}

void BM_EmptyProgram(benchmark::State& state) { run_to_exit(state, {EMPTY_EXE}); }
void BM_BrelmVersion(benchmark::State& state) { run_to_exit(state, {BRELM_EXE, "--version"}); }
void BM_BrelmHelp(benchmark::State& state) { run_to_exit(state, {BRELM_EXE, "--help"}); }
BENCHMARK(BM_EmptyProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrelmVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrelmHelp)->Unit(benchmark::kMillisecond);

// Another build of the executable beside this one in the same run (before
// and after a change): BRELM_START_BENCH_BASE=/path/to/old/brelm.
[[maybe_unused]] const bool base_registered = [] {
  const char* base = std::getenv("BRELM_START_BENCH_BASE");
  if (base == nullptr || *base == '\0') return false;
  const std::string exe(base);
  benchmark::RegisterBenchmark("BM_BaseVersion", [exe](benchmark::State& state) {
    run_to_exit(state, {exe, "--version"});
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_BaseHelp", [exe](benchmark::State& state) {
    run_to_exit(state, {exe, "--help"});
  })->Unit(benchmark::kMillisecond);
  return true;
}();

// `brelm run` from spawn to the first byte of the answer on its standard
// output; the rest of the run (tear-down, flush) is not timed.
void BM_RunToFirstByte(benchmark::State& state) {
  using brelm::testing::ScriptedReply;
  BenchHome h;
  const std::vector<std::string> argv = h.run_argv("hi");
  for (auto _ : state) {
    state.PauseTiming();
    h.title_reply();
    h.provider.enqueue(ScriptedReply().text("first byte"));
    state.ResumeTiming();
    Child child = spawn(argv, true, BenchHome::run_env());
    char byte = 0;
    if (::read(child.out, &byte, 1) != 1) state.SkipWithError("no output");
    state.PauseTiming();
    reap(child);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunToFirstByte)->Unit(benchmark::kMillisecond)->Iterations(20);

// A BenchHome whose settings.yaml names `servers` stdio MCP servers.
struct McpBenchHome : BenchHome {
  explicit McpBenchHome(int servers) {
    if (servers == 0) return;
    std::ofstream settings(home / "settings.yaml");
    settings << "mcp:\n  servers:\n";
    for (int i = 0; i < servers; ++i) {
      settings << "    s" << i << ": {transport: stdio, command: node, args: [\"" << MCP_FIXTURE
               << "\", echo]}\n";
    }
  }

  // One `brelm run` from spawn to its first model request, in seconds;
  // nullopt when no request came.
  std::optional<double> run_to_first_request() {
    using brelm::testing::ScriptedReply;
    title_reply();
    auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto mu = std::make_shared<std::mutex>();
    provider.when(
        [first, mu](const brelm::testing::RecordedRequest& r) {
          if (r.body.find("Generate the session title") != std::string::npos) return false;
          std::lock_guard lock(*mu);
          *first = std::chrono::steady_clock::now();
          return true;
        },
        ScriptedReply().text("answer"));
    const auto start = std::chrono::steady_clock::now();
    Child child = spawn(run_argv("hi"), true, BenchHome::run_env());
    char buf[512];
    while (::read(child.out, buf, sizeof buf) > 0) {
    }
    reap(child);
    std::lock_guard lock(*mu);
    if (!*first) return std::nullopt;
    return std::chrono::duration<double>(**first - start).count();
  }
};

// Sends `line` to a server and reads until the answer with `id` has come.
bool exchange(const Child& server, const std::string& line, std::string_view id) {
  if (::write(server.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string seen;
  char buf[4096];
  while (seen.find(id) == std::string::npos) {
    const ssize_t n = ::read(server.out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The servers' own start as `run` meets it, one after the other, in
// seconds: spawn, initialize and its answer (a client may send nothing
// else before it), then tools/list and its answer, over plain pipes. The
// servers end after the measurement.
std::optional<double> servers_own_start(int count) {
  static const std::string node = on_path("node");
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  const std::string list =
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  std::vector<Child> servers;
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count && ok; ++i) {
    servers.push_back(spawn({node, MCP_FIXTURE, "echo"}, true, {}, true));
    ok = exchange(servers.back(), initialize, "\"id\":1") &&
         exchange(servers.back(), list, "\"id\":2");
  }
  const auto end = std::chrono::steady_clock::now();
  for (const Child& server : servers) reap(server);  // stdin closes: the server ends
  if (!ok) return std::nullopt;
  return std::chrono::duration<double>(end - start).count();
}

// `brelm run` from spawn to its first model request, without MCP servers
// (argument 0) and with that many stdio servers (the scripted fixture in
// echo mode, which answers as soon as node has started). `run` sends its
// prompt once the servers are up.
void BM_RunToFirstRequest(benchmark::State& state) {
  McpBenchHome h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::optional<double> took = h.run_to_first_request();
    if (!took) {
      state.SkipWithError("no model request");
      break;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_RunToFirstRequest)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_McpServersOwnStart(benchmark::State& state) {
  for (auto _ : state) {
    const std::optional<double> took = servers_own_start(static_cast<int>(state.range(0)));
    if (!took) {
      state.SkipWithError("server did not answer");
      break;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_McpServersOwnStart)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// What two stdio MCP servers add to `run` before its first model request
// beyond their own start: each iteration measures, back to back, a run
// with the servers, one without, and the servers' own start, so that a
// change of the machine's load between them counts little. The time is the
// run with the servers; the counters give the median, lowest and highest
// difference (with servers) - (without) - (own start), in milliseconds.
void BM_McpStartOverhead(benchmark::State& state) {
  McpBenchHome with(2);
  McpBenchHome without(0);
  std::vector<double> overhead_ms;
  for (auto _ : state) {
    const std::optional<double> a = with.run_to_first_request();
    const std::optional<double> b = without.run_to_first_request();
    const std::optional<double> c = servers_own_start(2);
    if (!a || !b || !c) {
      state.SkipWithError("a measurement failed");
      break;
    }
    state.SetIterationTime(*a);
    overhead_ms.push_back((*a - *b - *c) * 1000);
  }
  if (overhead_ms.empty()) return;
  std::sort(overhead_ms.begin(), overhead_ms.end());
  state.counters["overhead_median_ms"] = overhead_ms[overhead_ms.size() / 2];
  state.counters["overhead_min_ms"] = overhead_ms.front();
  state.counters["overhead_max_ms"] = overhead_ms.back();
}
BENCHMARK(BM_McpStartOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
