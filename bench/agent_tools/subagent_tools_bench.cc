// The delegation tools' own cost, without the model's time:
//
//   BM_ForegroundSubagent   manual time: one waited `subagent` call, from
//                           the tool's entry to its result, over the
//                           in-process spawner whose children answer at
//                           once (in-memory logs); counters p50_us, p99_us
//   BM_ParseValidateReport  parse_report + validate of a 16 KiB worker
//                           answer: arg 0 the report alone, arg 1 prose
//                           with the report on its last line
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "actor/session.h"
#include "actor/test_support.h"
#include "agent_tools/round_report.h"
#include "agent_tools/subagent_tools.h"
#include "async/runtime.h"
#include "persistence/session_log.h"
#include "subagents/in_process_spawner.h"
#include "support/in_memory_session.h"

namespace brelm::agent_tools {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
using Clock = std::chrono::steady_clock;

// A child's engine that answers every turn at once with one line of text.
class AnsweringRunner final : public actor::test::RunnerStub {
 public:
  asio::awaitable<void> run_turn(protocol::op::Submit, turn_runner::EventSender events,
                                 turn_runner::SessionLogHandle log, config::Config,
                                 turn_runner::Inbox) override {
    auto started = co_await log->start_turn();
    std::vector<protocol::message::ContentBlock> content;
    content.push_back(protocol::message::ContentBlock::text("the answer"));
    protocol::Message answer = protocol::Message::create(protocol::Role::kAssistant, std::move(content));
    (void)co_await log->append_message(std::move(answer));
    std::string reason = "completed";
    (void)co_await log->end_turn(std::move(reason));
    (void)events.send(ev::Event{ev::TurnEnded{started.ok() ? *started : 0, {}}});
  }
};

void BM_ForegroundSubagent(benchmark::State& state) {
  async::Runtime rt({.worker_threads = 2});
  actor::ActorRegistry registry;
  auto runner = std::make_shared<AnsweringRunner>();
  auto spawner = std::make_shared<subagents::InProcessSpawner>(runner, nullptr);
  spawner->set_registry(registry);
  const std::string parent = rt.block_on(bench::in_memory_session(registry, runner));
  SubagentTool tool(spawner, tools::DelegationModes{.background_by_default = false}, nullptr);
  tools::ToolContext context;
  context.session_id = *base::parse_uuid(parent);
  const json::Value arguments(json::Object{{"prompt", json::Value("count the files")}});
  std::vector<double> samples;
  for (auto _ : state) {
    const double seconds = rt.block_on(
        [](SubagentTool& tool, const json::Value& arguments,
           const tools::ToolContext& context) -> asio::awaitable<double> {
          const auto start = Clock::now();
          tools::ToolResult r = co_await tool.handle(arguments, context);
          const auto end = Clock::now();
          if (!r || r->content.find("result")->as_string() != "the answer") std::abort();
          co_return std::chrono::duration<double>(end - start).count();
        }(tool, arguments, context));
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))] * 1e6; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  // One-shot children are forgotten when finished; their sessions stay.
  for (const std::string& id : registry.list_ids()) registry.remove(id);
}
BENCHMARK(BM_ForegroundSubagent)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A 16 KiB answer: a report of about 8 KiB, alone or after prose.
std::string answer_of(bool prose) {
  RoundReport r;
  r.status = RoundStatus::kContinue;
  r.summary = "Implemented the parser and its tests; the writer remains.";
  for (int i = 0; i < 60; ++i) r.evidence.push_back("src/file_" + std::to_string(i) + ".cc compiles and its tests pass (" + std::string(40, 'e') + ")");
  for (int i = 0; i < 20; ++i) r.next_steps.push_back("write part " + std::to_string(i) + " of the writer");
  std::string report = compact_text(r);
  std::string out;
  if (prose) {
    while (out.size() + report.size() + 1 < 16384) out += "I looked at the workspace and changed a few files as planned.\n";
  } else {
    while (report.size() < 16384 - 2) {
      r.evidence.push_back("more evidence");
      report = compact_text(r);
    }
  }
  return out + report;
}

void BM_ParseValidateReport(benchmark::State& state) {
  const std::string answer = answer_of(state.range(0) == 1);
  for (auto _ : state) {
    auto report = parse_report(answer);
    if (!report) std::abort();
    auto valid = report->validate(16384);
    benchmark::DoNotOptimize(valid);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ParseValidateReport)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brelm::agent_tools
