// The exec tool over the real brelm-code-host under its isolated runner,
// with a warm host: a cell that only returns, called through the tool
// pipeline as the model's call is, and a cell that makes 100 no-op tool
// calls in batches of ten. Wall time per iteration, by hand; before each,
// the host is given time to start the spare worker the cell takes.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/test_files.h"
#include "code_mode/exec_tool.h"
#include "code_runtime/host.h"
#include "code_runtime/test_support.h"
#include "support/iteration_times.h"
#include "tools/pipeline.h"

namespace brelm::code_mode {
namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;
using bench::Times;

class NoOp final : public tools::Tool {
 public:
  std::string_view name() const override { return "noop"; }
  tools::ToolSpec spec() const override {
    return {"noop", "Does nothing.", json::Value(json::Object{{"type", json::Value("object")}})};
  }
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value&, const tools::ToolContext&) override {
    co_return tools::ToolOutput{json::Value(true), false};
  }
};

struct Warm {
  base::test::TempDir dir;
  code_runtime::test::Harness h;
  std::shared_ptr<code_runtime::ProcessHost> host;
  tools::ToolRegistry registry;
  tools::Disposer noop;
  tools::Pipeline pipeline;  // the model's: exec is one of its tools
  tools::Disposer exec;
  tools::ToolContext context;

  bool start(benchmark::State& state) {
    if (auto why = code_runtime::test::real_host_skip_reason()) {
      state.SkipWithError(why->c_str());
      return false;
    }
    host = h.owned(code_runtime::ProcessHost::new_with(code_runtime::test::real_host(), dir.path(),
                                                       false, {}));
    noop = registry.register_tool(std::make_shared<NoOp>());
    CodeModeSettings s;
    s.runtime = host;
    s.parallel_pool = new_parallel_pool(10);
    s.call_budget = 120s;
    auto turn = CodeModeTurn::create(registry, std::move(s));
    pipeline.budget = 120s;
    exec = pipeline.registry.register_tool(std::make_shared<ExecTool>(*turn, nullptr));
    auto ready = h.run(host->ensure_started());
    if (!ready) {
      state.SkipWithError(ready.error().c_str());
      return false;
    }
    // A first cell warms the pipeline.
    run("return 0;");
    return true;
  }

  // Lets the host start the spare worker the next cell takes.
  static void settle() { std::this_thread::sleep_for(300ms); }

  bool run(const std::string& code) {
    tools::ToolCall call{"call_1", "exec", json::Value(json::Object{{"code", json::Value(code)}})};
    auto r = h.run(pipeline.run(call, context));
    return r && !r->is_error;
  }
};

void BM_ExecReturnOne(benchmark::State& state) {
  Warm w;
  if (!w.start(state)) return;
  Times times;
  for (auto _ : state) {
    Warm::settle();
    const auto t0 = Clock::now();
    const bool ok = w.run("return 1;");
    times.add(state, ms_since(t0));
    if (!ok) state.SkipWithError("the cell failed");
  }
  times.report(state);
}
BENCHMARK(BM_ExecReturnOne)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ExecHundredNoOpCalls(benchmark::State& state) {
  Warm w;
  if (!w.start(state)) return;
  const std::string code =
      "for (let i = 0; i < 10; ++i) {\n"
      "  await Promise.all(Array.from({length: 10}, () => tools.noop({})));\n"
      "}\n"
      "return 100;";
  Times times;
  for (auto _ : state) {
    Warm::settle();
    const auto t0 = Clock::now();
    const bool ok = w.run(code);
    times.add(state, ms_since(t0));
    if (!ok) state.SkipWithError("the cell failed");
  }
  times.report(state);
}
BENCHMARK(BM_ExecHundredNoOpCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace brelm::code_mode
