// The turn engine's own cost, the model excluded: a model that answers at
// once in-process, a session log already holding 10,000 records, and the
// memory a long session keeps per turn of tool output.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "agent/machine.h"
#include "async/runtime.h"
#include "config/config.h"
#include "llm/adapter.h"
#include "persistence/session_log.h"
#include "routes/registry.h"
#include "session_log/entry.h"
#include "turn_runner/inbox.h"

namespace {

using namespace brelm;
namespace sl = session_log;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double process_cpu_ms() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Answers without a network: a tool call of "out" after a human prompt,
// a short text after tool results.
class InstantAdapter final : public llm::LlmAdapter {
 public:
  std::string_view provider_name() const override { return "bench"; }
  config::LlmApi api() const override { return config::LlmApi::kOpenAiCompletions; }
  llm::ModelList list_models() const override { return {}; }
  base::Result<llm::ResolvedModel, llm::LlmError> resolve_model(std::string_view) const override {
    return llm::ResolvedModel{"m", "m", {}, {}, 0, 0};
  }
  base::Result<void, llm::LlmError> prepare_call(std::string_view,
                                                 const std::optional<std::string>&) const override {
    return {};
  }
  boost::asio::awaitable<base::Result<void, llm::LlmError>> stream(
      llm::LlmRequest request, llm::ChunkSink sink, llm::RetryObserver) const override {
    const Message& last = request.messages.back();
    const bool after_results = std::any_of(last.content.begin(), last.content.end(), [](const auto& b) {
      return std::holds_alternative<protocol::ToolResultData>(b.value);
    });
    if (use_tools && !after_results) {
      sink(llm::StreamChunk::ToolCall{protocol::message::ToolCall{"c1", "out", json::Object{}}, {}});
      sink(llm::StreamChunk::Finish{llm::FinishReason::kToolCalls});
    } else {
      sink(llm::StreamChunk::Text{"done"});
      sink(llm::StreamChunk::Usage{100, 5, 0, 0, 0, 0, 0});
      sink(llm::StreamChunk::Finish{llm::FinishReason::kStop});
    }
    co_return base::Result<void, llm::LlmError>{};
  }
  bool use_tools = false;
};

// Returns 16 KiB of output.
class OutputTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "out"; }
  tools::ToolSpec spec() const override { return {"out", "output", json::Object{{"type", "object"}}}; }
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  boost::asio::awaitable<tools::ToolResult> handle(const json::Value&, const tools::ToolContext&) override {
    co_return tools::ToolOutput{json::Value(std::string(16 * 1024, 'o')), false};
  }
};

struct Engine {
  explicit Engine(bool tools_on) {
    adapter->use_tools = tools_on;
    registry = routes::LlmRegistry::create();
    handle.emplace(std::move(registry->register_adapter(adapter, false).value()));
    disposer = tools.register_tool(std::make_shared<OutputTool>());
    agent::TurnMachine::Parts parts;
    parts.llm_registry = registry;
    parts.tools = tools;
    parts.default_model = std::make_shared<routes::default_model::DefaultModelCell>(
        protocol::ModelSelection{"bench", "m", std::nullopt});
    parts.blocking = &rt.blocking();
    parts.executor = rt.executor();
    machine = std::make_unique<agent::TurnMachine>(std::move(parts));
    log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  }
  void turn() {
    auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
    std::vector<Message> prompt{Message::create(Role::kUser, {ContentBlock::text("go on")})};
    turn_runner::TurnRunner& runner = *machine;
    rt.block_on(runner.run_turn(protocol::op::Submit{std::move(prompt), std::nullopt, std::nullopt},
                                tx, log, config, turn_runner::Inbox()));
  }

  async::Runtime rt{async::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<InstantAdapter> adapter = std::make_shared<InstantAdapter>();
  std::shared_ptr<routes::LlmRegistry> registry;
  std::optional<routes::RegistrationHandle> handle;
  tools::ToolRegistry tools;
  tools::Disposer disposer;
  std::unique_ptr<agent::TurnMachine> machine;
  std::shared_ptr<persistence::SessionLog> log;
  config::Config config;
};

// One single-step turn on a log of 10,000 records: start, system prompt
// check, derivation of the conversation, the answer's records, the end.
void BM_StepOverheadOn10kLog(benchmark::State& state) {
  Engine e(false);
  e.turn();
  // Earlier turns: 10,000 records of prompts, answers and their brackets.
  for (uint64_t t = 0; e.log->len() < 10000; ++t) {
    std::vector<sl::LogEntryType> kinds;
    kinds.push_back(sl::TurnStart{t + 2});
    kinds.push_back(sl::Message{t + 2, 0, Message::create(Role::kUser, {ContentBlock::text("question " + std::to_string(t))})});
    kinds.push_back(sl::StepStart{t + 2, 1});
    kinds.push_back(sl::Message{t + 2, 1, Message::create(Role::kAssistant, {ContentBlock::text(std::string(200, 'a'))})});
    kinds.push_back(sl::StepEnd{t + 2, 1, true, std::string("stop")});
    kinds.push_back(sl::TurnEnd{t + 2, "completed"});
    for (auto& k : kinds) (void)e.log->append_best_effort(std::move(k));
  }
  state.counters["records"] = static_cast<double>(e.log->len());
  // CPU of every thread of the process: the turn runs on the runtime's
  // threads, so the benchmark's own CPU column sees none of it.
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) e.turn();
  state.counters["cpu_ms_per_turn"] =
      (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StepOverheadOn10kLog)->Unit(benchmark::kMillisecond)->Iterations(200);

// Resident memory added per turn of two steps with 16 KiB of tool output,
// over 200 turns, in the engine alone: `rss_kb_per_turn` as the process
// holds it, `rss_kb_per_turn_trimmed` once the allocator has returned what
// it keeps free. The executable's figure, the one that counts, is
// BM_RunRssPerStep (bench/cmd/turn_cost_bench.cc).
void BM_RssGrowthPerTurn(benchmark::State& state) {
  for (auto _ : state) {
    Engine e(true);
    for (int i = 0; i < 20; ++i) e.turn();  // warm up allocators
    ::malloc_trim(0);
    const double before = rss_bytes();
    for (int i = 0; i < 200; ++i) e.turn();
    state.counters["rss_kb_per_turn"] = (rss_bytes() - before) / 1024.0 / 200.0;
    ::malloc_trim(0);
    state.counters["rss_kb_per_turn_trimmed"] = (rss_bytes() - before) / 1024.0 / 200.0;
  }
}
BENCHMARK(BM_RssGrowthPerTurn)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
