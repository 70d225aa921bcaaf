// Code mode's CPU-bound helpers: the SDK of the built-in script tools, the
// canonical record of a cell with a large output and many steps, and the
// type text of a schema at the node limit.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_tools/goals.h"
#include "agent_tools/questions.h"
#include "agent_tools/skills.h"
#include "agent_tools/todo.h"
#include "async/runtime.h"
#include "builtin/builtin.h"
#include "code_mode/result.h"
#include "code_mode/sdk.h"
#include "code_mode/type_text.h"
#include "config/config.h"
#include "file_tools/local_fs.h"
#include "shell/local_shell.h"
#include "tools/in_memory_job_registry.h"

namespace brelm::code_mode {
namespace {

// The SDK input of every built-in tool scripts may call.
std::vector<SdkTool> builtin_script_tools() {
  // Made once per process and shared by later calls. mkdtemp writes the generated name over the
  // six X characters in place, hence the mutable string.
  static const std::filesystem::path tmp = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "code_mode_bench.XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  // One thread is enough, since the tools are only asked for their specs here and none of them
  // runs.
  static async::BlockingPool pool(async::BlockingPoolOptions{.threads = 1});
  builtin::BuiltinServices services;
  services.fs = std::make_shared<file_tools::LocalFs>(tmp.string(), pool);
  services.shell = std::make_shared<shell::LocalShell>(shell::ShellDialect::bash(), tmp,
                                                       protocol::SandboxMode::kWorkspaceWrite,
                                                       std::nullopt);
  services.jobs = tools::InMemoryJobRegistry::arc();
  services.questions = std::get<0>(agent_tools::HubQuestionSink::create());
  services.skills = std::make_shared<agent_tools::DiskSkillCatalog>(
      tmp, std::vector<std::filesystem::path>{});
  services.todos = std::make_shared<agent_tools::InMemoryTodoStore>(false);
  services.goals = std::make_shared<agent_tools::InMemoryGoalStore>(3);
  tools::ToolRegistry registry;
  // Held until the function returns, so the registrations outlast the loop that reads them.
  std::vector<tools::Disposer> keep = builtin::register_all(registry, services);
  std::vector<SdkTool> out;
  for (const auto& tool : registry.script_tools(config::CodeModeTools{})) {
    tools::ToolSpec spec = tool->spec();
    // The name and description are copied rather than moved, because the name is read again for
    // the last field: "mcp__a" gives true there, "read" gives false.
    out.push_back(SdkTool{spec.name, spec.description, tool->code_mode_returns(), spec.parameters,
                          spec.name.starts_with("mcp__")});
  }
  return out;
}

// The tools are gathered once, before the loop, so that only build_sdk is timed. The input never
// changes, so the size kept from the last pass stands for each of them.
void BM_BuildSdkBuiltinScriptTools(benchmark::State& state) {
  const std::vector<SdkTool> tools = builtin_script_tools();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sdk = build_sdk(tools, 65536);
    bytes = sdk->text.size();
    benchmark::DoNotOptimize(sdk);
  }
  state.counters["tools"] = static_cast<double>(tools.size());
  state.counters["sdk_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildSdkBuiltinScriptTools)->Unit(benchmark::kMicrosecond);

void BM_BuildCanonical8MiBOutput120Steps(benchmark::State& state) {
  CellResult input;
  input.status = CellStatus::kFailed;
  // Each line is 26 bytes, as the euro sign takes three, so the loop stops after 322639 lines at
  // 8388614 bytes, 6 past the 8388608 reserved. The multibyte character keeps the text from being
  // plain ASCII.
  input.output.reserve(8u << 20);
  while (input.output.size() < (8u << 20)) input.output += "line of script output \xe2\x82\xac\n";
  input.error = CellError{"runtime_error", "boom", "at main"};
  for (int i = 0; i < 120; ++i) input.steps.push_back({"read", "ok", static_cast<uint64_t>(i)});
  input.cell_id = "call_1";
  for (auto _ : state) {
    // build_canonical consumes its input, so each pass needs a fresh copy, and copying 8 MiB would
    // otherwise count. Destroying the record at the end of the pass is still timed.
    state.PauseTiming();
    CellResult copy = input;
    state.ResumeTiming();
    json::Value record = build_canonical(std::move(copy), 10000);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BuildCanonical8MiBOutput120Steps)->Unit(benchmark::kMillisecond);

void BM_TypeText4096Nodes(benchmark::State& state) {
  json::Object properties;
  // 4095 properties, p0 to p4094, and the enclosing object make 4096 nodes.
  for (int i = 0; i < 4095; ++i) {
    properties.insert_or_assign("p" + std::to_string(i),
                                json::Value(json::Object{{"type", json::Value("string")},
                                                         {"description", json::Value("a field")}}));
  }
  const json::Value schema(json::Object{{"type", json::Value("object")},
                                        {"properties", json::Value(std::move(properties))}});
  for (auto _ : state) {
    // Built anew in each pass, and timed with it, so that no state left in the context by one pass
    // can change the work of the next.
    TypeTextContext ctx(schema);
    std::string text = schema_to_type_text(ctx, schema, 2, 0);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TypeText4096Nodes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm::code_mode
