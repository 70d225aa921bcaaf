// The code host as brelm meets it: started under the isolated confinement
// (bubblewrap here) and driven over raw frames. Per-iteration times are
// measured by hand (wall time); the counters give their median and range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brelm-code-host/test_support.h"
#include "support/iteration_times.h"

namespace {

using namespace brelm;
using namespace brelm::code_protocol;
using code_host_testing::ConfinedHost;
using bench::Clock;
using bench::ms_since;
using bench::Times;

const std::vector<ManifestEntry> kTool = {{"t", "echo"}};

std::unique_ptr<ConfinedHost> started(benchmark::State& state) {
  if (auto why = code_host_testing::skip_reason()) {
    state.SkipWithError(why->c_str());
    return nullptr;
  }
  auto h = ConfinedHost::start();
  if (!h) {
    state.SkipWithError(h.error().c_str());
    return nullptr;
  }
  if (auto ready = (*h)->handshake(); !ready) {
    state.SkipWithError(ready.error().c_str());
    return nullptr;
  }
  return std::move(*h);
}

// Reads frames until `type` (an index of HostMessage's variant) arrives
// for `cell`; false when the host failed.
bool await_frame(ConfinedHost& host, const std::string& cell, size_t type) {
  for (;;) {
    auto r = host.next();
    if (!r || !*r) return false;
    const HostMessage& m = **r;
    if (m.value.index() != type) continue;
    bool match = false;
    std::visit([&](const auto& v) {
      if constexpr (requires { v.cell_id; }) match = v.cell_id == cell;
    }, m.value);
    if (match) return true;
  }
}
constexpr size_t kToolCall = 1, kDone = 3;

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void BM_StartToReady(benchmark::State& state) {
  if (auto why = code_host_testing::skip_reason()) return state.SkipWithError(why->c_str());
  Times times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto h = ConfinedHost::start();
    if (!h || !(*h)->handshake()) return state.SkipWithError("start failed");
    times.add(state, ms_since(t0));
  }
  times.report(state);
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Times single cells from execute to done, each on a spare that is ready.
void time_cells(benchmark::State& state, const std::string& code, const Limits& limits) {
  auto host = started(state);
  if (!host) return;
  Times times;
  int n = 0;
  for (auto _ : state) {
    settle();
    const std::string id = "c" + std::to_string(n++);
    const auto t0 = Clock::now();
    host->send(code_host_testing::execute(id, code, {}, limits));
    if (!await_frame(*host, id, kDone)) return state.SkipWithError("no done");
    times.add(state, ms_since(t0));
  }
  times.report(state);
}

// A cell that returns at once.
void BM_ReturnOne(benchmark::State& state) {
  time_cells(state, "return 1;", code_host_testing::default_limits());
}
BENCHMARK(BM_ReturnOne)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// From a cell taking the spare until a second cell, sent when the first is
// done, has run on the spare started in its place.
void BM_SpareReadyAgain(benchmark::State& state) {
  auto host = started(state);
  if (!host) return;
  Times times;
  int n = 0;
  for (auto _ : state) {
    settle();
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n++);
    const auto t0 = Clock::now();
    host->send(code_host_testing::execute(a, "return 1;"));
    if (!await_frame(*host, a, kDone)) return state.SkipWithError("no done");
    host->send(code_host_testing::execute(b, "return 1;"));
    if (!await_frame(*host, b, kDone)) return state.SkipWithError("no done");
    times.add(state, ms_since(t0));
  }
  times.report(state);
}
BENCHMARK(BM_SpareReadyAgain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// From the core's tool_result to the cell's next tool_call.
void BM_ToolCallRoundTrip(benchmark::State& state) {
  auto host = started(state);
  if (!host) return;
  host->send(code_host_testing::execute("loop", "for (let i = 0; ; i++) await tools.t({i});", kTool));
  if (!await_frame(*host, "loop", kToolCall)) return state.SkipWithError("no call");
  Times times;
  uint64_t id = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    host->send(code_host_testing::tool_ok("loop", id++, json::Value("ok")));
    if (!await_frame(*host, "loop", kToolCall)) return state.SkipWithError("no call");
    times.add(state, ms_since(t0));
  }
  times.report(state);
  host->send(code_host_testing::terminate("loop", "done"));
}
BENCHMARK(BM_ToolCallRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// A spinning cell with cpu_ms 500, from execute to its cpu_limit.
void BM_CpuLimit500(benchmark::State& state) {
  Limits limits = code_host_testing::default_limits();
  limits.cpu_ms = 500;
  time_cells(state, "for (;;) {}", limits);
}
BENCHMARK(BM_CpuLimit500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A cell waiting on a tool call, from terminate to its done.
void BM_TerminateToDone(benchmark::State& state) {
  auto host = started(state);
  if (!host) return;
  Times times;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "wait" + std::to_string(n++);
    host->send(code_host_testing::execute(id, "await tools.t({});", kTool));
    if (!await_frame(*host, id, kToolCall)) return state.SkipWithError("no call");
    const auto t0 = Clock::now();
    host->send(code_host_testing::terminate(id, "bench"));
    if (!await_frame(*host, id, kDone)) return state.SkipWithError("no done");
    times.add(state, ms_since(t0));
    settle();
  }
  times.report(state);
}
BENCHMARK(BM_TerminateToDone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Resident memory of the host's process group: idle (with its spare), and
// with sixteen cells running (each waiting on a tool call).
void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    auto host = started(state);
    if (!host) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_MB"] = static_cast<double>(host->rss_bytes()) / 1048576.0;
    for (int i = 0; i < 16; ++i) {
      host->send(code_host_testing::execute("m" + std::to_string(i), "await tools.t({});", kTool));
    }
    for (int calls = 0; calls < 16;) {
      auto r = host->next();
      if (!r || !*r) return state.SkipWithError("the host failed");
      if ((*r)->value.index() == kToolCall) ++calls;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["running16_MB"] = static_cast<double>(host->rss_bytes()) / 1048576.0;
  }
}
BENCHMARK(BM_Memory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
