// The stdio transport's cost per call against a minimal echo peer, next to
// a bare write-a-line/read-a-line loop with the same peer; and 1,000 calls
// in flight on one transport, answered in reverse order.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "async/runtime.h"
#include "mcp_client/stdio_transport.h"
#include "mcp_client/test_peers.h"

namespace {

using namespace brelm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = mcp_client::testing;

// Sorts the caller's samples in place, so their order of arrival is lost. Percentiles are picked
// by index without interpolation: 5,000 samples give us[2500] and us[4950]. Both indexes stay
// below the size for any non-empty input, and an empty one sets no counters.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_StdioCallTool(benchmark::State& state) {
  // Writing to a pipe whose reader has exited raises SIGPIPE, which by default kills the whole
  // benchmark process; ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  auto tr = mcp_client::StdioTransport::create(
      rt.executor(), "node", {t::fixture("stdio_server.js"), "echo"}, std::nullopt, t::peer_env(),
      30s, [](std::string_view) {});
  if (!rt.block_on(tr->connect())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    // The span includes block_on itself, so the percentiles hold the cost of running the coroutine
    // to its end from this thread, not only the pipe traffic.
    auto start = Clock::now();
    auto r = rt.block_on(tr->call_tool(std::string("id"), json::Value(json::Object{})));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  report(state, us);
  (void)rt.block_on(tr->disconnect());
}
// Wall time, because the thread mostly waits for the peer and its CPU time would miss that.
BENCHMARK(BM_StdioCallTool)->UseRealTime()->Iterations(5000);

// The same exchange written and read by hand on the child's pipes.
void BM_BareLineLoop(benchmark::State& state) {
  boost::asio::io_context io;
  process::Command cmd;
  cmd.program = "node";
  cmd.args = {t::fixture("stdio_server.js"), "echo"};
  cmd.env = t::peer_env();
  cmd.stdin_mode = cmd.stdout_mode = process::Stdio::kPipe;
  auto child = process::spawn(io.get_executor(), cmd);
  if (!child) {
    state.SkipWithError("spawn failed");
    return;
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  // The raw write and read below need blocking descriptors: on a non-blocking one an empty pipe
  // gives -1 with EAGAIN, which exchange would take for a lost peer.
  in->non_blocking(false);
  out->non_blocking(false);
  std::string pending;
  // One request is outstanding at a time, so the next line read is taken as its reply without
  // parsing the id. The line must bring its own newline.
  auto exchange = [&](const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(in->native_handle(), rest.data(), rest.size());
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[8192];
    // A read may end mid-line or run past it; bytes after the first newline stay in pending for
    // the next exchange.
    while (pending.find('\n') == std::string::npos) {
      ssize_t n = ::read(out->native_handle(), buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    pending.erase(0, pending.find('\n') + 1);
    return true;
  };
  // Consumes the initialize reply before timing starts; left unread, it would pass for the first
  // call's reply and shift all later ones by one.
  exchange(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
  std::vector<double> us;
  std::uint64_t id = 2;
  for (auto _ : state) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                       R"(,"method":"tools/call","params":{"arguments":{},"name":"id"}})" "\n";
    auto start = Clock::now();
    if (!exchange(line)) state.SkipWithError("peer gone");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, us);
}
BENCHMARK(BM_BareLineLoop)->UseRealTime()->Iterations(5000);

// 1,000 calls in flight: offered in batches that stay under the 512-line
// queue, answered by the peer once it holds all of them, last first.
void BM_ThousandInFlight(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // Each iteration starts its own peer, so process start and connect count towards the reported
  // time.
  for (auto _ : state) {
    auto tr = mcp_client::StdioTransport::create(
        rt.executor(), "node", {t::fixture("stdio_server.js"), "reverse"}, std::nullopt,
        t::peer_env(), 60s, [](std::string_view) {});
    if (!rt.block_on(tr->connect())) {
      state.SkipWithError("connect failed");
      return;
    }
    constexpr int kCalls = 1000;
    std::vector<async::JoinHandle<mcp_client::McpResult<mcp_client::McpToolResult>>> calls;
    for (int i = 0; i < kCalls; ++i) {
      json::Value args = json::Object{{"hold", kCalls}, {"tag", i}};
      calls.push_back(rt.spawn(tr->call_tool(std::string("tag"), std::move(args))));
      // Sleeps after calls 250, 500, 750 and 1,000, which adds at least 200 ms to each iteration.
      if (i % 250 == 249) std::this_thread::sleep_for(50ms);  // let the writer drain
    }
    int right = 0;
    for (int i = 0; i < kCalls; ++i) {
      // Handles are joined in call order, though replies come last first. r is the join's outcome,
      // *r the call's, **r the tool result, whose text must equal this call's own tag.
      auto r = rt.block_on(calls[i].join());
      if (r && *r && (**r).content[0].find("text")->as_string() == std::to_string(i)) ++right;
    }
    if (right != kCalls) state.SkipWithError("a call got another call's reply or none");
    state.counters["matched"] = right;
    (void)rt.block_on(tr->disconnect());
  }
}
BENCHMARK(BM_ThousandInFlight)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
