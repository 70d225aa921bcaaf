// The per-step prompt work of a long session: 10,000 records shaped like
// real turns (a prompt, the turn's context messages, steps with an
// assistant message, tool calls and their results), with a compaction in
// the middle. One step's prompt is the registry assembled and rendered,
// the runtime snapshot rendered, and what the log still shows of earlier
// time, skill, runtime and instruction messages read back in one pass. Target: well
// under 1 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "prompt/injections.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "prompt/render.h"
#include "prompt/tool_guidance.h"

namespace {

namespace sl = brelm::session_log;
namespace protocol = brelm::protocol;
namespace prompt = brelm::prompt;
using protocol::message::ContentBlock;

// The one synthetic log that the benchmarks here read. The constructor is private, so `get()` is
// the way in, and callers receive a const reference. The engine has a fixed seed and every text
// draws from it in call order, so adding or moving a `words()` or `add()` call changes all the
// text and times after it.
class Log {
 public:
  // Built on the first call and kept until exit. Callers take the reference before their timed
  // loop, so the build is not measured.
  static const std::vector<sl::LogEntry>& get() {
    static const Log log;
    return log.records_;
  }

 private:
  Log() {
    const size_t target = 10'000;
    // The size is tested only between turns, so the last turn is always finished. A turn adds 23
    // records: 434 turns and the summary make 9,983, still under the target, and turn 435 ends the
    // log at 10,006. The spare 64 covers that overshoot without a reallocation.
    records_.reserve(target + 64);
    for (uint64_t turn = 1; records_.size() < target; ++turn) {
      make_turn(turn);
      if (turn == 40) {  // compact the first half
        sl::CompactionSummary s;
        s.summary = user("checkpoint " + words(2000));
        s.span_start_seq = 2;
        // Read before `add`, while the size still equals the last record's sequence number. After
        // turn 40 there are 40 * 23 = 920 records, so the span is 2 to 920 and the summary itself
        // becomes 921. Record 1, the first turn start, stays outside the span.
        s.span_end_seq = records_.size();
        add(std::move(s));
      }
    }
  }

  void add(sl::LogEntryType kind) {
    // Moves the clock on by 1 to 900 ms, so each record is strictly later than the one before.
    ms_ += 1 + rng_() % 900;
    // Sequence numbers start at 1 and have no gaps: a record's number is its index plus one. The
    // span set in the constructor relies on this.
    records_.push_back(sl::LogEntry::create(records_.size() + 1, std::move(kind),
                                            brelm::base::WallTime{std::chrono::milliseconds(ms_)}));
  }
  void add(uint64_t turn, protocol::Message m) { add(sl::Message{turn, 0, std::move(m)}); }

  // `n` counts bytes, not words. Whole words are added until the size reaches `n`, so the result
  // ends in a space and can run over by up to 8 bytes: at n - 1, "src/a.cc" and its space add 9.
  std::string words(size_t n) {
    static const char* kWords[] = {"the", "session", "tool", "reads", "file", "error", "src/a.cc"};
    std::string s;
    while (s.size() < n) {
      s += kWords[rng_() % std::size(kWords)];
      s += ' ';
    }
    return s;
  }
  static protocol::Message user(std::string text) {
    return protocol::Message::create(protocol::Role::kUser, {ContentBlock::text(std::move(text))});
  }

  // Adds 23 records: the turn start, five messages, four steps of four records each, and the turn
  // end.
  void make_turn(uint64_t turn) {
    add(sl::TurnStart{turn});
    add(turn, user(words(300)));
    protocol::source::AgentInstructions ai;
    // The last field differs in each turn ("d1", "d2", ...), so no two turns record the same
    // instruction change.
    ai.changes.push_back({protocol::source::InstructionAction::kSet, "AGENTS.md", "AGENTS.md",
                          "d" + std::to_string(turn)});
    auto instr = user(words(1500));
    instr.source = protocol::source::MessageSource{ai};
    add(turn, std::move(instr));
    add(turn, prompt::runtime_context_snapshot_message(words(900)));
    add(turn, prompt::time_context_message(words(200)));
    add(turn, prompt::skill_catalog_message(words(300), {{"pdf", "Read PDFs"}}));
    for (uint64_t step = 1; step <= 4; ++step) {
      add(sl::StepStart{turn, step});
      std::vector<ContentBlock> blocks{ContentBlock::text(words(400))};
      // Turn 3, step 2 gives "c3-2". The call and its result below share this id, which pairs
      // them, and no other step in the log repeats it.
      const std::string id = "c" + std::to_string(turn) + "-" + std::to_string(step);
      blocks.push_back(ContentBlock{protocol::message::ToolCall{id, "read", nullptr}});
      add(turn, protocol::Message::create(protocol::Role::kAssistant, std::move(blocks)));
      std::string out = words(1500);
      add(turn, protocol::Message::create(
                    protocol::Role::kUser,
                    {ContentBlock{protocol::ToolResultData{id, out, out, false}}}));
      add(sl::StepEnd{turn, step, std::nullopt, std::nullopt});
    }
    add(sl::TurnEnd{turn, "completed"});
  }

  std::vector<sl::LogEntry> records_;
  std::mt19937 rng_{7};
  int64_t ms_ = 1'765'843'200'000;
};

prompt::SystemPrompt make_registry() {
  prompt::SystemPrompt p({.persona_prefix = "Powered by the {{model}} model.",
                          .persona_suffix = "Your working directory is {{cwd}}.",
                          .sandbox_runner_available = true});
  // The predicate accepts every tool name except "pwsh" and "ralph".
  prompt::register_tool_guidance(
      p, [](std::string_view n) { return n != "pwsh" && n != "ralph"; }, false,
      brelm::tools::DelegationModes{.background_by_default = false});
  prompt::register_surface(p, prompt::Surface::kWebGui, "http://127.0.0.1:7777");
  return p;
}

void BM_StepPrompt(benchmark::State& state) {
  const auto& records = Log::get();
  const prompt::SystemPrompt registry = make_registry();
  const prompt::AssembleContext ctx{.provider = "p",
                                    .model = "m",
                                    .cwd = "/work/project",
                                    .platform = prompt::PlatformInfo{"linux", "x86_64", "bash"}};
  for (auto _ : state) {
    // Copied inside the loop, so the copy counts towards the step's time. `BM_AssembleAndRender`
    // assembles one shared registry and leaves that cost out.
    prompt::SystemPrompt turn = registry;  // the turn's copy
    auto assembled = turn.assemble(ctx);
    benchmark::DoNotOptimize(prompt::render_prompt(assembled));
    benchmark::DoNotOptimize(prompt::render_runtime_context_snapshot(assembled));
    benchmark::DoNotOptimize(prompt::retained_context(records));
  }
  state.counters["records"] = static_cast<double>(records.size());
}
BENCHMARK(BM_StepPrompt)->Unit(benchmark::kMicrosecond);

void BM_AssembleAndRender(benchmark::State& state) {
  const prompt::SystemPrompt registry = make_registry();
  const prompt::AssembleContext ctx{.provider = "p", .model = "m", .cwd = "/work/project"};
  for (auto _ : state) {
    auto assembled = registry.assemble(ctx);
    benchmark::DoNotOptimize(prompt::render_prompt(assembled));
  }
}
BENCHMARK(BM_AssembleAndRender)->Unit(benchmark::kMicrosecond);

// The log reads alone, one by one.
template <class Fn>
void log_read(benchmark::State& state, Fn fn) {
  // Fetched before the loop, so whichever benchmark runs first does not count the log's
  // construction in its time.
  const auto& records = Log::get();
  for (auto _ : state) benchmark::DoNotOptimize(fn(records));
}
BENCHMARK_CAPTURE(log_read, hidden_ranges, [](const auto& r) {
  return brelm::derive::surface_hidden_ranges(r);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(log_read, time_baselines, [](const auto& r) {
  return prompt::time_context_baselines(r);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(log_read, instruction_changes, [](const auto& r) {
  return prompt::visible_instruction_changes(r);
})->Unit(benchmark::kMicrosecond);
// The same call that `BM_StepPrompt` makes, so this figure shows how much of a step goes to
// reading the log.
BENCHMARK_CAPTURE(log_read, retained_context, [](const auto& r) {
  return prompt::retained_context(r);
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(log_read, runtime_text, [](const auto& r) {
  return prompt::retained_runtime_context_text(r);
})->Unit(benchmark::kMicrosecond);

}  // namespace
