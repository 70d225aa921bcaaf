// What a real turn costs in the executable: `brelm run` against the
// scripted provider on loopback, every figure from whole runs of the real
// command (nothing trimmed, no in-process shortcut).
//
//   BM_RunRssPerStep      peak resident memory added per step of a long
//                         turn whose tool calls each print 16 KiB
//                         (`rss_kb_per_step`, between 20 and 120 steps),
//                         through each provider API (chat completions,
//                         `_responses`, `_anthropic`), beside what the
//                         work needs (`needed_kb_per_step`)
//   BM_RunStepOverhead    what a step of `glob`/`read` calls adds beyond
//                         the tools' own work (`overhead_ms_per_step`,
//                         `overhead_cpu_ms_per_step`)
//   BM_RunStartup         a one-step text-only run: time to the first
//                         model request, the sandbox probes it ran
//                         (through a counting `bwrap` on PATH) and the
//                         run's time over the same run whose `bwrap` is a
//                         stand-in that succeeds at once (`over_probe_free`)
//   BM_RunConnections     the TCP connections a 120-step turn opens to the
//                         provider
//   BM_RunNoDelayStall    a 30-step turn against a provider that writes
//                         each event alone without TCP_NODELAY, over the
//                         same turn against one that sets it
//
// Each iteration measures the compared runs back to back, so that a change
// of the machine's load between them counts little; the counters give the
// median, lowest and highest of the iterations. BRELM_START_BENCH_BASE
// names another build of the executable to measure beside this one (its
// benchmarks are suffixed "Base"); BRELM_TURN_BENCH_ITERATIONS sets the
// iterations of each, and BRELM_BENCH_WRAP (run_harness.h) runs the
// command under a profiler.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "file_tools/file_tools.h"
#include "file_tools/local_fs.h"
#include "json/value.h"
#include "tools/read_ledger.h"
#include "run_harness.h"
#include "tools/security_wiring.h"

namespace {

namespace fs = std::filesystem;
using brelm::bench::BenchHome;
using brelm::bench::RunResult;
using brelm::bench::spread;
using brelm::bench::tool_call_reply;
using brelm::testing::ScriptedReply;

void set_spread(benchmark::State& state, const std::string& name, std::vector<double> values) {
  const auto s = spread(std::move(values));
  state.counters[name] = s.median;
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_max"] = s.max;
}

// ---- memory per step --------------------------------------------------------------

// The bash call of step `i`: 16 KiB of base64 text, different in every
// step (and so is the command: no repeated-call advisory).
std::string print_16k(int i) {
  return R"({"command":"head -c 12288 /dev/urandom | base64 -w 0 # step )" + std::to_string(i) +
         R"("})";
}

// Peak RSS in KiB of one `run` against a provider of `api` whose turn
// makes `steps` tool steps, each printing 16 KiB, then answers; -1 when the
// run failed.
long run_peak_kib(const std::string& exe, brelm::testing::WireApi api, int steps) {
  BenchHome h(api);  // a fresh provider: it keeps every request it saw
  h.title_reply();
  for (int i = 0; i < steps; ++i) h.provider.enqueue(tool_call_reply("c" + std::to_string(i), "bash", print_16k(i)));
  h.provider.enqueue(ScriptedReply().text("done"));
  bool ok = false;
  const long kib = brelm::bench::peak_rss_kib(h.run_argv("print", exe), BenchHome::run_env(), &ok);
  return ok ? kib : -1;
}

// What a 16 KiB step needs at least: the conversation holds the result
// (16 KiB, with its escaping and the call around it some 20 kB), and a
// request carries it once more while it is sent.
constexpr double kNeededKbPerStep = 40;

// Each iteration measures every API in turn (20 and 120 steps each):
// `rss_kb_per_step` for chat completions, `_responses` and `_anthropic`
// for the others, beside `needed_kb_per_step`.
void rss_per_step(benchmark::State& state, const std::string& exe) {
  using brelm::testing::WireApi;
  const std::pair<WireApi, std::string> apis[] = {
      {WireApi::kChatCompletions, ""}, {WireApi::kResponses, "_responses"}, {WireApi::kAnthropicMessages, "_anthropic"}};
  std::map<std::string, std::vector<double>> per_step, at20, at120;
  for (auto _ : state) {
    for (const auto& [api, suffix] : apis) {
      const long a = run_peak_kib(exe, api, 20);
      const long b = run_peak_kib(exe, api, 120);
      if (a < 0 || b < 0) return state.SkipWithError("a run failed");
      at20[suffix].push_back(static_cast<double>(a));
      at120[suffix].push_back(static_cast<double>(b));
      per_step[suffix].push_back(static_cast<double>(b - a) * 1.024 / 100.0);  // KiB -> kB
    }
  }
  for (const auto& [api, suffix] : apis) {
    set_spread(state, "rss_kb_per_step" + suffix, per_step[suffix]);
    set_spread(state, "peak_kib_20" + suffix, at20[suffix]);
    set_spread(state, "peak_kib_120" + suffix, at120[suffix]);
  }
  state.counters["needed_kb_per_step"] = kNeededKbPerStep;
}

// ---- per-step overhead ------------------------------------------------------------

// A small workspace: 40 source files in 4 directories.
void small_workspace(const fs::path& ws) {
  for (int d = 0; d < 4; ++d) {
    const fs::path dir = ws / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 10; ++f) {
      std::ofstream out(dir / ("file" + std::to_string(f) + (f % 2 ? ".cc" : ".h")));
      for (int l = 0; l < 60; ++l) out << "int value_" << l << " = " << d * 100 + f << ";\n";
    }
  }
}

// The arguments of call `i` of the 20-step turn: glob and read in turn.
std::pair<std::string, std::string> step_call(int i, const fs::path& ws) {
  if (i % 2 == 0) return {"glob", R"({"pattern":"**/*.cc"})"};
  const int f = i % 10;  // small_workspace's name of file f
  const fs::path file = ws / ("mod" + std::to_string(i / 2 % 4)) / ("file" + std::to_string(f) + (f % 2 ? ".cc" : ".h"));
  return {"read", R"({"file_path":")" + file.string() + R"("})"};
}

constexpr int kOverheadSteps = 20;

// One run of `steps` glob/read steps (0: a text answer only).
RunResult run_steps(const std::string& exe, int steps) {
  BenchHome h;
  small_workspace(h.workspace);
  h.title_reply();
  for (int i = 0; i < steps; ++i) {
    auto [tool, args] = step_call(i, h.workspace);
    h.provider.enqueue(tool_call_reply("c" + std::to_string(i), tool, args));
  }
  h.provider.enqueue(ScriptedReply().text("done"));
  return brelm::bench::run_to_end(h.run_argv("look", exe), BenchHome::run_env());
}

// The tools' own work of the 20 steps, in process: each call's handler and
// rendering on a runtime like the executable's, in wall and CPU seconds.
std::pair<double, double> tools_own_work() {
  using namespace brelm;
  BenchHome h;
  small_workspace(h.workspace);
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 2});
  auto local = std::make_shared<file_tools::LocalFs>(h.workspace.string(), rt.blocking());
  file_tools::GlobTool glob(local);
  file_tools::ReadTool read(local);
  tools::SecurityInputs inputs;
  inputs.workspace_root = h.workspace;
  tools::ToolContext context;
  context.cwd = h.workspace.string();
  context.fs = local;
  context.security = tools::build_security(inputs);
  context.read_ledger = std::make_shared<tools::ReadLedger>();
  std::vector<std::pair<tools::Tool*, json::Value>> calls;
  for (int i = 0; i < kOverheadSteps; ++i) {
    auto [tool, args] = step_call(i, h.workspace);
    calls.emplace_back(tool == "glob" ? static_cast<tools::Tool*>(&glob) : &read, *json::Value::parse(args));
  }
  timespec c0{}, c1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& [tool, args] : calls) {
    tools::ToolResult r = rt.block_on(tool->handle(args, context));
    if (r) benchmark::DoNotOptimize(tool->render(args, *r));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
  return {wall, cpu};
}

void step_overhead(benchmark::State& state, const std::string& exe) {
  std::vector<double> wall_ms, cpu_ms, tool_ms;
  for (auto _ : state) {
    const RunResult with = run_steps(exe, kOverheadSteps);
    const RunResult without = run_steps(exe, 0);
    const auto [tool_wall, tool_cpu] = tools_own_work();
    if (!with.ok || !without.ok) return state.SkipWithError("a run failed");
    // A failing call does none of the work the step is compared against.
    if (with.out.find("tool error (") != std::string::npos) return state.SkipWithError("a tool call failed");
    wall_ms.push_back((with.wall_s - without.wall_s - tool_wall) * 1000 / kOverheadSteps);
    cpu_ms.push_back((with.cpu_s - without.cpu_s - tool_cpu) * 1000 / kOverheadSteps);
    tool_ms.push_back(tool_wall * 1000 / kOverheadSteps);
  }
  set_spread(state, "overhead_ms_per_step", wall_ms);
  set_spread(state, "overhead_cpu_ms_per_step", cpu_ms);
  set_spread(state, "tool_ms_per_step", tool_ms);
}

// ---- start-up ---------------------------------------------------------------------

// A directory holding a `bwrap` that runs the real one and appends its own
// wall time in nanoseconds to `log`, one line per run: placed first on
// PATH, it counts the sandbox probes of a run and what they took.
// With `stand_in`, it runs nothing and succeeds: the probe without its
// cost.
struct CountingBwrap {
  explicit CountingBwrap(bool stand_in = false) {
    char pattern[] = "/tmp/brelm-bwrap-XXXXXX";
    dir = ::mkdtemp(pattern);
    log = dir / "runs";
    const fs::path script = dir / "bwrap";
    std::ofstream out(script);
    if (stand_in) {
      out << "#!/bin/sh\necho 0 >> " << log.string() << "\n";
    } else {
      out << "#!/bin/sh\nstart=$(date +%s%N)\n" << brelm::bench::on_path("bwrap")
          << " \"$@\"\nrc=$?\necho $(( $(date +%s%N) - start )) >> " << log.string()
          << "\nexit $rc\n";
    }
    out.close();
    ::chmod(script.c_str(), 0755);
  }
  ~CountingBwrap() { fs::remove_all(dir); }
  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
  }
  // The runs since the last call, in seconds each; the log is emptied.
  std::vector<double> take() {
    std::vector<double> out;
    std::ifstream in(log);
    for (long long ns; in >> ns;) out.push_back(static_cast<double>(ns) / 1e9);
    fs::remove(log);
    return out;
  }
  fs::path dir, log;
};

// One text-only run: its wall time, its time to the first model request
// (after spawn), and the bwrap runs it made.
struct StartupRun {
  double wall_s = 0, first_request_s = 0;
  std::vector<double> probes_s;
  bool ok = false;
};

StartupRun startup_run(const std::string& exe, CountingBwrap& bwrap, BenchHome& h) {
  h.title_reply();
  auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto mu = std::make_shared<std::mutex>();
  h.provider.when(
      [first, mu](const brelm::testing::RecordedRequest& r) {
        if (r.body.find("Generate the session title") != std::string::npos) return false;
        std::lock_guard lock(*mu);
        *first = std::chrono::steady_clock::now();
        return true;
      },
      ScriptedReply().text("answer"));
  std::vector<std::string> env = BenchHome::run_env();
  for (auto& e : bwrap.env()) env.push_back(e);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = brelm::bench::run_to_end(h.run_argv("hi", exe), env);
  StartupRun out;
  out.wall_s = r.wall_s;
  out.probes_s = bwrap.take();
  std::lock_guard lock(*mu);
  out.ok = r.ok && first->has_value();
  if (out.ok) out.first_request_s = std::chrono::duration<double>(**first - start).count();
  return out;
}

// Each iteration runs the command in a fresh home (a first start) and in a
// home that has run before (`_later`: a user's usual start, which may take
// the sandbox probe's answer of an earlier start), each beside the same
// run with the stand-in `bwrap`.
void startup(benchmark::State& state, const std::string& exe) {
  CountingBwrap bwrap;
  CountingBwrap stand_in(true);
  BenchHome later, later_free;
  if (!startup_run(exe, bwrap, later).ok || !startup_run(exe, stand_in, later_free).ok) {
    return state.SkipWithError("a run failed");
  }
  (void)bwrap.take();
  (void)stand_in.take();
  std::vector<double> first_ms, wall_ms, free_first_ms, free_wall_ms, ratio, probes;
  std::vector<double> later_first_ms, later_free_first_ms, later_ratio;
  for (auto _ : state) {
    BenchHome fresh, fresh_free;
    const StartupRun r = startup_run(exe, bwrap, fresh);
    const StartupRun free = startup_run(exe, stand_in, fresh_free);
    const StartupRun lr = startup_run(exe, bwrap, later);
    const StartupRun lfree = startup_run(exe, stand_in, later_free);
    if (!r.ok || !free.ok || !lr.ok || !lfree.ok) return state.SkipWithError("a run failed");
    first_ms.push_back(r.first_request_s * 1000);
    wall_ms.push_back(r.wall_s * 1000);
    free_first_ms.push_back(free.first_request_s * 1000);
    free_wall_ms.push_back(free.wall_s * 1000);
    ratio.push_back(r.wall_s / free.wall_s);
    probes.push_back(static_cast<double>(r.probes_s.size()));
    later_first_ms.push_back(lr.first_request_s * 1000);
    later_free_first_ms.push_back(lfree.first_request_s * 1000);
    later_ratio.push_back(lr.first_request_s / lfree.first_request_s);
  }
  set_spread(state, "first_request_ms", first_ms);
  set_spread(state, "run_ms", wall_ms);
  set_spread(state, "probe_free_first_request_ms", free_first_ms);
  set_spread(state, "probe_free_run_ms", free_wall_ms);
  set_spread(state, "over_probe_free", ratio);
  set_spread(state, "first_request_later_ms", later_first_ms);
  set_spread(state, "probe_free_first_request_later_ms", later_free_first_ms);
  set_spread(state, "first_request_later_over_probe_free", later_ratio);
  state.counters["probes"] = spread(probes).max;
}

// ---- the provider's connection ----------------------------------------------------

// A turn of `steps` glob steps in a fresh home; `no_delay` false: the
// provider writes each event alone without TCP_NODELAY.
struct WireRun {
  RunResult run;
  int connections = 0;
};
WireRun wire_run(const std::string& exe, int steps, bool no_delay) {
  BenchHome h;
  h.provider.server().set_no_delay(no_delay);
  h.title_reply();
  for (int i = 0; i < steps; ++i) {
    h.provider.enqueue(tool_call_reply("c" + std::to_string(i), "glob",
                                       R"({"pattern":"*.none)" + std::to_string(i) + R"("})"));
  }
  h.provider.enqueue(ScriptedReply().text("done"));
  WireRun out;
  out.run = brelm::bench::run_to_end(h.run_argv("look", exe), BenchHome::run_env());
  out.connections = h.provider.server().connections_accepted();
  return out;
}

// The TCP connections a 120-step turn opens to the provider (the title's
// request, beside the first step, may take a second one).
void connections(benchmark::State& state, const std::string& exe) {
  std::vector<double> count;
  for (auto _ : state) {
    const WireRun r = wire_run(exe, 120, true);
    if (!r.run.ok) return state.SkipWithError("a run failed");
    count.push_back(r.connections);
  }
  set_spread(state, "connections_120_steps", count);
}

// A 30-step turn against a provider that writes each event alone without
// TCP_NODELAY, over the same turn against one that sets it.
void nagle(benchmark::State& state, const std::string& exe) {
  constexpr int kSteps = 30;
  std::vector<double> plain_ms, nodelay_ms, ratio, per_step;
  for (auto _ : state) {
    const WireRun plain = wire_run(exe, kSteps, false);
    const WireRun nodelay = wire_run(exe, kSteps, true);
    if (!plain.run.ok || !nodelay.run.ok) return state.SkipWithError("a run failed");
    plain_ms.push_back(plain.run.wall_s * 1000);
    nodelay_ms.push_back(nodelay.run.wall_s * 1000);
    ratio.push_back(plain.run.wall_s / nodelay.run.wall_s);
    per_step.push_back((plain.run.wall_s - nodelay.run.wall_s) * 1000 / kSteps);
  }
  set_spread(state, "without_nodelay_ms", plain_ms);
  set_spread(state, "with_nodelay_ms", nodelay_ms);
  set_spread(state, "over_nodelay", ratio);
  set_spread(state, "extra_ms_per_step", per_step);
}

// ---- registration -----------------------------------------------------------------

// The iterations of a benchmark: `n`, or BRELM_TURN_BENCH_ITERATIONS
// (for a profiler's run through BRELM_BENCH_WRAP).
int iterations(int n) {
  const char* v = std::getenv("BRELM_TURN_BENCH_ITERATIONS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : n;
}

void register_all(const std::string& suffix, const std::string& exe) {
  benchmark::RegisterBenchmark(("BM_RunRssPerStep" + suffix).c_str(),
                               [exe](benchmark::State& s) { rss_per_step(s, exe); })
      ->Unit(benchmark::kMillisecond)->Iterations(iterations(5));
  benchmark::RegisterBenchmark(("BM_RunStepOverhead" + suffix).c_str(),
                               [exe](benchmark::State& s) { step_overhead(s, exe); })
      ->Unit(benchmark::kMillisecond)->Iterations(iterations(9));
  benchmark::RegisterBenchmark(("BM_RunStartup" + suffix).c_str(),
                               [exe](benchmark::State& s) { startup(s, exe); })
      ->Unit(benchmark::kMillisecond)->Iterations(iterations(15));
  benchmark::RegisterBenchmark(("BM_RunConnections" + suffix).c_str(),
                               [exe](benchmark::State& s) { connections(s, exe); })
      ->Unit(benchmark::kMillisecond)->Iterations(iterations(10));
  benchmark::RegisterBenchmark(("BM_RunNoDelayStall" + suffix).c_str(),
                               [exe](benchmark::State& s) { nagle(s, exe); })
      ->Unit(benchmark::kMillisecond)->Iterations(iterations(7));
}

[[maybe_unused]] const bool registered = [] {
  register_all("", BRELM_EXE);
  if (const char* base = std::getenv("BRELM_START_BENCH_BASE"); base != nullptr && *base != '\0') {
    register_all("Base", base);
  }
  return true;
}();

}  // namespace
