// A long session log for benchmarks: records shaped like real turns (a
// prompt; steps with first token, stream end, usage, an assistant message
// of 0.2 to 2 KB and most with tool calls whose arguments, results and
// results message follow), with compactions, rewinds, code-cell calls,
// jobs, todo lists and the rest at intervals. The last turn is left
// interrupted with a call unanswered. The same records on every run.
//
// BRELM_BENCH_LOG_RECORDS sets the number of records (default 100000).
#pragma once

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "protocol/message.h"
#include "session_log/entry.h"

namespace brelm::bench {

namespace long_log_detail {
namespace sl = brelm::session_log;
namespace protocol = brelm::protocol;
namespace json = brelm::json;
using protocol::message::ContentBlock;

// Builds one synthetic log in memory and gives every caller in the process the same records. The
// constructor adds whole turns until the target size is reached; make_turn writes a turn's
// records, extras follows some turns with rarer kinds, and both append through add, which numbers
// and dates each record. Texts, sizes, message ids and time steps are drawn from one generator
// with a fixed seed, so the order of the draws is part of the result: one draw more or less shifts
// the random values after it.
class Log {
 public:
  static const std::vector<sl::LogEntry>& get() {
    static const Log log;
    return log.records_;
  }

 private:
  Log() {
    size_t target = 100'000;
    if (const char* e = std::getenv("BRELM_BENCH_LOG_RECORDS")) {
      // Text that does not start with a number gives 0, and the log is then empty.
      target = std::strtoul(e, nullptr, 10);
    }
    // Turns are added whole and can overshoot the target, hence the spare room.
    records_.reserve(target + 64);
    // From 40 records short of the target, turns are built as last ones of nine records each, so
    // several interrupted turns can close the log: with a target of 100 and 60 records so far,
    // five of them bring it to 105.
    uint64_t turn = 0;
    while (records_.size() < target) make_turn(++turn, records_.size() + 40 >= target);
  }

  void add(sl::LogEntryType kind) {
    // Steps of 1 to 900 ms keep the times strictly increasing.
    ms_ += 1 + rng_() % 900;
    records_.push_back(sl::LogEntry::create(records_.size() + 1, std::move(kind),
                                            brelm::base::WallTime{std::chrono::milliseconds(ms_)}));
  }

  // Stops at the first word that reaches `n` bytes, so the text is `n` to `n` + 8 bytes long and
  // ends in a space.
  std::string words(size_t n) {
    static const char* kWords[] = {"the",   "session", "tool", "reads", "file",     "return",
                                   "value", "{",       "}",    "error", "src/a.cc", "const"};
    std::string s;
    while (s.size() < n) {
      s += kWords[rng_() % std::size(kWords)];
      s += ' ';
    }
    return s;
  }

  protocol::Message message(protocol::Role role, std::vector<ContentBlock> blocks) {
    protocol::Message m;
    brelm::base::Uuid::Bytes b;
    // The id comes from the seeded generator because a fresh random one would differ between runs.
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    m.id = brelm::base::Uuid::v4_from_bytes(b);
    m.role = role;
    m.content = std::move(blocks);
    return m;
  }

  void make_turn(uint64_t turn, bool last) {
    add(sl::TurnStart{turn});
    add(sl::Message{turn, 0, message(protocol::Role::kUser, {ContentBlock::text(words(200))})});
    const uint64_t steps = 1 + rng_() % 4;
    for (uint64_t step = 1; step <= steps; ++step) {
      add(sl::StepStart{turn, step});
      // ms_ still holds the previous record's time here, as add advances it only after the
      // argument is built. The stream end below thus falls at least 601 ms after this first token.
      add(sl::FirstToken{turn, step, ms_ + 300});
      add(sl::StreamEnd{turn, step, ms_ + 900, rng_() % 3 == 0 ? 200u : 0u});
      // Steps before the final one call a tool, and the final one answers with text alone. A last
      // turn calls in step 1 and returns there.
      const bool calls = step < steps || last;
      std::vector<ContentBlock> blocks{ContentBlock::text(words(200 + rng_() % 1800))};
      // The log only grows, so its size makes the id unique; the call, its result and the results
      // message share it.
      const std::string id = "call_" + std::to_string(records_.size());
      json::Value args = json::Object{{"path", "src/file.cc"}, {"text", words(100 + rng_() % 900)}};
      if (calls) blocks.push_back(ContentBlock{protocol::message::ToolCall{id, "edit", args}});
      protocol::Message answer = message(protocol::Role::kAssistant, std::move(blocks));
      answer.usage = protocol::TokenUsage{};
      answer.usage->input_tokens = 20000 + rng_() % 100000;
      answer.usage->output_tokens = rng_() % 4000;
      add(sl::Message{turn, step, std::move(answer)});
      sl::Usage usage;
      usage.turn = turn;
      usage.step = step;
      // Drawn afresh, so these counts do not match the usage on the answer above.
      usage.input_tokens = 20000 + rng_() % 100000;
      usage.cache_read_tokens = rng_() % 10000;
      add(usage);
      if (calls) {
        add(sl::ToolCall{turn, step, id, "edit", std::move(args), {}});
        // Leaves the call without a result and the step without a StepEnd.
        if (last) {
          add(sl::TurnEnd{turn, "interrupted"});
          return;
        }
        protocol::ToolResultData result{id, json::Object{{"ok", true}}, words(100 + rng_() % 1500),
                                        false};
        // Copies the result, which the message below then moves from; the order matters.
        add(sl::ToolResult{turn, step, id, result});
        add(sl::Message{turn, step,
                        message(protocol::Role::kUser, {ContentBlock{std::move(result)}})});
      }
      add(sl::StepEnd{turn, step, step == steps, std::string("stop")});
    }
    add(sl::TurnEnd{turn, "completed"});
    if (turn % 7 == 0) extras(turn);
  }

  // The other kinds the derivations read.
  void extras(uint64_t turn) {
    // Taken before anything is added here, so it is the number of the turn's TurnEnd record, and
    // the ranges below count back from there.
    const uint64_t seq = records_.size();
    add(sl::TodoUpdate{{{"write tests", "in_progress"}, {"ship", "pending"}}});
    add(sl::JobStarted{"job-" + std::to_string(turn), "bash", "npm test"});
    for (uint32_t i = 0; i < 3; ++i) {
      sl::CodeCellDispatch d;
      d.turn = turn;
      d.cell_id = "cell-" + std::to_string(turn);
      d.index = i;
      d.tool_name = "read";
      d.outcome = sl::ToolOutcome::kOk;
      add(std::move(d));
    }
    add(sl::JobFinished{"job-" + std::to_string(turn), sl::SessionJobStatus::kCompleted});
    // Only multiples of 7 get here, so this is every fifth call: turn 70 adds a compaction and a
    // catalog but no rewind. The size check keeps the unsigned `seq - 200` from wrapping; with
    // `seq` 1000 the range is 800 to 1000.
    if (turn % 35 == 0 && seq > 200) {
      add(sl::CompactionStart{seq - 200, seq});
      add(sl::CompactionSummary{message(protocol::Role::kUser, {ContentBlock::text(words(2000))}),
                                0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
      add(sl::CompactionEnd{});
    }
    if (turn % 49 == 0) add(sl::Rewind{seq - 20});
    if (turn % 14 == 0) add(sl::SubagentCatalog{"child", "explorer", "one-shot"});
    add(sl::ModelSelection{{"openai", "gpt-x", "high"}, 200000, std::nullopt});
  }

  std::mt19937_64 rng_{20};
  // A fixed start in place of the clock, so that the times repeat too.
  int64_t ms_ = 1'765'843'200'000;
  std::vector<sl::LogEntry> records_;
};

}  // namespace long_log_detail

// The log, built once per process on first use.
inline const std::vector<session_log::LogEntry>& long_session_log() {
  // The first call pays for the build, so make it outside the timed loop.
  return long_log_detail::Log::get();
}

}  // namespace brelm::bench
