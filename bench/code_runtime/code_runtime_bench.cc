// The code runtime over the real brelm-code-host under its isolated runner:
// a cold start to Ready, a warm cell and a nested call through the
// supervisor and its connection (beside the same through raw frames, so the
// runtime's own share shows), and the memory of a thousand cells.
// Per-iteration times are measured by hand (wall time); the counters give
// their median and range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_files.h"
#include "cmd/brelm-code-host/test_support.h"
#include "support/iteration_times.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"

namespace {

using namespace brelm;
using namespace brelm::code_protocol;
using namespace brelm::code_runtime;
using code_host_testing::ConfinedHost;
using bench::Clock;
using bench::ms_since;
using bench::Times;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Scripts call the tool by the first string, as tools.t; a cell that does so must be given this
// list.
const std::vector<ManifestEntry> kTool = {{"t", "echo"}};

// Lets the host start the spare worker a cell takes (as the raw loop does).
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// On true the error is already recorded and the caller must return before it starts a host. The
// benchmarks over raw frames ask here too, so both sides of a comparison are skipped together.
bool skipped(benchmark::State& state) {
  if (auto why = test::real_host_skip_reason()) {
    state.SkipWithError(why->c_str());
    return true;
  }
  return false;
}

// Resident memory of this process.
uint64_t own_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    // The line reads like "VmRSS:   2048 kB": stoull passes over the leading blanks and stops at
    // the unit, so this gives 2048 * 1024 = 2097152 bytes.
    if (l.rfind("VmRSS:", 0) == 0) return std::stoull(l.substr(6)) * 1024;
  }
  // Reached when the file can't be opened or has no such line.
  return 0;
}

// Members go in reverse order: the reference to the host first, then the harness that ran its
// coroutines, and last the directory whose path the host was given.
struct Started {
  base::test::TempDir dir;
  test::Harness h;
  std::shared_ptr<ProcessHost> host;
};

// Returns a host that is already up, or null with the error recorded in state, in which case the
// caller just returns.
std::unique_ptr<Started> started(benchmark::State& state) {
  auto s = std::make_unique<Started>();
  s->host = ProcessHost::new_with(test::real_host(), s->dir.path(), false, {});
  auto ready = s->h.run(s->host->ensure_started());
  if (!ready) {
    state.SkipWithError(ready.error().c_str());
    return nullptr;
  }
  return s;
}

void BM_ColdEnsureStarted(benchmark::State& state) {
  if (skipped(state)) return;
  Times times;
  for (auto _ : state) {
    // A new directory, harness and host in each pass keep every start cold. They are built before
    // t0, so only ensure_started is timed.
    Started s;
    s.host = ProcessHost::new_with(test::real_host(), s.dir.path(), false, {});
    const auto t0 = Clock::now();
    auto ready = s.h.run(s.host->ensure_started());
    const double t = ms_since(t0);
    if (!ready) return state.SkipWithError(ready.error().c_str());
    times.add(state, t);
    // Outside the timed span, and before the next pass, so that two hosts don't compete while one
    // is starting.
    s.h.run_void(s.host->shutdown(std::chrono::seconds(2)));
  }
  times.report(state);
}
BENCHMARK(BM_ColdEnsureStarted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// run_cell to Done of `return 1`, timed inside the runtime.
asio::awaitable<double> one_cell_ms(std::shared_ptr<ProcessHost> host, std::string id) {
  // The host and id are taken by value so that they live in the coroutine's frame across its
  // suspensions. The request is built before the clock starts.
  CellRequest cell = test::js_cell(std::move(id), "return 1;");
  const auto t0 = Clock::now();
  auto handle = co_await host->run_cell(std::move(cell));
  // Failures are thrown, since the result has room only for a time.
  if (!handle) throw std::runtime_error(handle.error().message);
  for (;;) {
    std::optional<CellEvent> e = co_await handle->next_event();
    if (!e) throw std::runtime_error("no done");
    // Checked after each event, so the event that finishes the cell also ends the loop, and
    // earlier ones are dropped. An empty event before that means the stream ended without a
    // result.
    if (handle->finished()) break;
  }
  co_return ms_since(t0);
}

void BM_RuntimeReturnOne(benchmark::State& state) {
  if (skipped(state)) return;
  auto s = started(state);
  if (!s) return;
  Times times;
  int n = 0;
  for (auto _ : state) {
    settle();
    // The time comes from inside the coroutine, so neither the pause above nor the entry into the
    // harness counts. The counter gives each cell its own id: c0, c1 and so on.
    times.add(state, s->h.run(one_cell_ms(s->host, "c" + std::to_string(n++))));
  }
  times.report(state);
  s->h.run_void(s->host->shutdown(std::chrono::seconds(2)));
}
BENCHMARK(BM_RuntimeReturnOne)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The same cell through raw frames.
void BM_RawReturnOne(benchmark::State& state) {
  if (skipped(state)) return;
  auto h = ConfinedHost::start();
  // The handshake has to complete before the first execute is sent.
  if (!h || !(*h)->handshake()) return state.SkipWithError("start failed");
  ConfinedHost& host = **h;
  Times times;
  int n = 0;
  for (auto _ : state) {
    settle();
    const std::string id = "c" + std::to_string(n++);
    const auto t0 = Clock::now();
    host.send(code_host_testing::execute(id, "return 1;"));
    for (;;) {
      auto r = host.next();
      if (!r || !*r) return state.SkipWithError("host failed");
      // The cell id needn't be compared, because the next cell is sent only after this one is
      // done.
      if (std::holds_alternative<Done>((*r)->value)) break;
    }
    times.add(state, ms_since(t0));
  }
  times.report(state);
}
BENCHMARK(BM_RawReturnOne)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// From the driver's tool result to the cell's next tool call, inside the
// runtime.
asio::awaitable<std::vector<double>> nested_calls(std::shared_ptr<ProcessHost> host, int n) {
  CellRequest cell = test::js_cell("loop", "for (let i = 0; ; i++) await tools.t({i});", kTool);
  auto handle = co_await host->run_cell(std::move(cell));
  if (!handle) throw std::runtime_error(handle.error().message);
  std::vector<double> out;
  // The first call is awaited untimed; it gives the loop something to answer. So n samples take n
  // + 1 calls, 501 for 500, and the last one is left unanswered.
  std::optional<CellEvent> e = co_await handle->next_event();
  for (int i = 0; i < n; ++i) {
    if (!e) throw std::runtime_error("no call");
    // The answer must carry the id of the call it belongs to. std::get throws if the event is
    // something other than a tool call.
    const uint64_t call_id = std::get<CellEvent::ToolCall>(e->value).call_id;
    const auto t0 = Clock::now();
    handle->send(CellCommand{CellToolResult{call_id, ToolOutcome{ToolOk{json::Value("ok")}}}});
    e = co_await handle->next_event();
    out.push_back(ms_since(t0));
  }
  co_return out;
}

void BM_RuntimeNestedCall(benchmark::State& state) {
  if (skipped(state)) return;
  auto s = started(state);
  if (!s) return;
  Times times;
  // All the samples are taken in one coroutine, so entering the harness isn't added to each round
  // trip. The benchmark loop below only replays them.
  std::vector<double> all = s->h.run(nested_calls(s->host, 500));
  size_t i = 0;
  // With 500 iterations and 500 samples each is used once; the modulo keeps the index in range
  // should the iteration count be raised.
  for (auto _ : state) times.add(state, all[i++ % all.size()]);
  times.report(state);
  s->h.run_void(s->host->shutdown(std::chrono::seconds(2)));
}
BENCHMARK(BM_RuntimeNestedCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_RawNestedCall(benchmark::State& state) {
  if (skipped(state)) return;
  auto h = ConfinedHost::start();
  if (!h || !(*h)->handshake()) return state.SkipWithError("start failed");
  ConfinedHost& host = **h;
  host.send(code_host_testing::execute("loop", "for (let i = 0; ; i++) await tools.t({i});", kTool));
  // Skips other frames until a tool call arrives; false means the host failed or its stream ended.
  auto await_call = [&] {
    for (;;) {
      auto r = host.next();
      if (!r || !*r) return false;
      if (std::holds_alternative<ToolCall>((*r)->value)) return true;
    }
  };
  if (!await_call()) return state.SkipWithError("no call");
  Times times;
  // Answers are numbered by counting rather than by reading the id from the frame: the call
  // awaited above gets 0, the next 1. This holds only while each call gets exactly one answer, in
  // order.
  uint64_t id = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    host.send(code_host_testing::tool_ok("loop", id++, json::Value("ok")));
    if (!await_call()) return state.SkipWithError("no call");
    times.add(state, ms_since(t0));
  }
  times.report(state);
}
BENCHMARK(BM_RawNestedCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// A thousand cells: how far the resident memory of brelm and of the host
// moved (after 100 cells of warm-up).
void BM_ThousandCells(benchmark::State& state) {
  if (skipped(state)) return;
  for (auto _ : state) {
    auto s = started(state);
    if (!s) return;
    // The host's pid serves as its process group id, so the figures below cover the group and not
    // just the one process. The host is up by now, so the pid can be dereferenced.
    const pid_t pgid = *s->host->host_pid();
    auto run = [&](int from, int n) {
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine's frame; captures would live in the temporary closure instead.
      s->h.run_void([](std::shared_ptr<ProcessHost> host, int from, int n) -> asio::awaitable<void> {
        for (int i = from; i < from + n; ++i) {
          double ms = co_await one_cell_ms(host, "call_" + std::to_string(i));
          (void)ms;
        }
      }(s->host, from, n));
    };
    run(0, 100);
    // Gives both processes time to settle before the baseline is read; the same pause precedes the
    // second reading, so the two compare.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t core0 = own_rss(), host0 = code_host_testing::group_rss_bytes(pgid);
    run(100, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t core1 = own_rss(), host1 = code_host_testing::group_rss_bytes(pgid);
    // Converted before subtracting because the readings are unsigned: a fall from 50 to 48 MiB
    // must give -2, not wrap to a huge number.
    state.counters["core_delta_MB"] = (static_cast<double>(core1) - static_cast<double>(core0)) / 1048576.0;
    state.counters["host_delta_MB"] = (static_cast<double>(host1) - static_cast<double>(host0)) / 1048576.0;
    state.counters["core_MB"] = static_cast<double>(core1) / 1048576.0;
    state.counters["host_MB"] = static_cast<double>(host1) / 1048576.0;
    s->h.run_void(s->host->shutdown(std::chrono::seconds(2)));
  }
}
// One iteration covers the whole run. Its reported time includes the start, the warm-up and the
// pauses, so the counters are the result to read.
BENCHMARK(BM_ThousandCells)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
