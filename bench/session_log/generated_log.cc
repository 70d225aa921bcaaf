/*
 * Builds a reproducible log in memory, then hands it out as lines and, on demand, as decoded
 * records. For each turn make_turn lists the record kinds, and the Generator constructor numbers
 * them, stamps them with a time, encodes them onto one string and notes where each line lies.
 * GeneratedLog takes over that string and turns the noted places into views, which entries()
 * decodes on its first use. The views point into the string, so it must have reached its final
 * place before they are made.
 */
#include "generated_log.h"

#include <simdjson.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <utility>

#include "config/llm.h"
#include "session_log/codec.h"

namespace brelm::bench {

namespace {

namespace sl = brelm::session_log;
namespace protocol = brelm::protocol;
namespace json = brelm::json;
namespace config = brelm::config;

// Does all its work in the constructor and is then emptied by GeneratedLog. Places are kept as
// offset and length, not as views, because text_ moves in memory as it grows.
class Generator {
 public:
  std::string text_;
  std::vector<std::pair<size_t, size_t>> spans_;

  Generator() {
    size_t mb = 20;
    if (const char* e = std::getenv("BRELM_SESSION_LOG_BENCH_MB")) {
      // Text that is not a number gives 0, as "0" does: the loop below then never runs and the log
      // has no lines.
      mb = std::strtoul(e, nullptr, 10);
    }
    const size_t target = mb << 20;
    // The fixed seed makes each run measure the same text. Values are taken with % and not with
    // the standard distributions, whose results differ between library implementations.
    std::mt19937_64 rng(42);
    uint64_t turn = 0;
    // The size is checked only between turns, so the text ends with a whole turn and somewhat
    // above the target.
    while (text_.size() < target) {
      std::vector<sl::LogEntryType> kinds;
      make_turn(rng, ++turn, kinds);
      for (auto& kind : kinds) {
        // Raised before use, so the first record is number 1. Times follow from the number, 37 ms
        // apart: record 100 lies 3700 ms after the base.
        const uint64_t seq = ++seq_;
        sl::LogEntry e = sl::LogEntry::create(
            seq, std::move(kind),
            brelm::base::WallTime{std::chrono::milliseconds(1765843200000 + seq * 37)});
        size_t off = text_.size();
        sl::append_log_entry(text_, e);
        // Taken before the line feed is added, so a span covers the record alone.
        spans_.emplace_back(off, text_.size() - off);
        text_ += '\n';
      }
    }
    text_.append(simdjson::SIMDJSON_PADDING, ' ');  // simdjson reads past a line's end
  }

  // Source-like text: ASCII words with a line feed about every 60 bytes
  // and a quoted word about every 150 (both escaped when written), a
  // non-ASCII word now and then.
  static std::string words(std::mt19937_64& rng, size_t n) {
    static const char* kAscii[] = {"the",    "session", "tool",   "reads",    "file",
                                   "return", "value",   "{",      "}",        "if",
                                   "error",  "src/a.cc", "ok",    "x = 1;",   "std::string",
                                   "while",  "result",  "const",  "auto&",    "for"};
    static const char* kOther[] = {"naïve", "résumé", "λ", "über", "数据", "—"};
    std::string s;
    // Counts bytes, not characters, and adds whole words, so the result can pass n: the longest
    // piece is "std::string" with its space, 12 bytes, which makes n + 11 the upper limit.
    while (s.size() < n) {
      const unsigned pick = rng() % 100;
      // Of 100 picks, 0 and 1 give a non-ASCII word, 2 to 11 a line feed, 12 to 15 a quoted word
      // and the other 84 an ASCII word.
      if (pick < 2) {
        s += kOther[rng() % std::size(kOther)];
      } else if (pick < 12) {
        // With the space added below, the new line is indented by four.
        s += "\n   ";
      } else if (pick < 16) {
        s += "\"quoted\"";
      } else {
        s += kAscii[rng() % std::size(kAscii)];
      }
      s += ' ';
    }
    return s;
  }

  static std::string base64(std::mt19937_64& rng, size_t n) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    // 64 and not the array's size, which also counts the terminating zero.
    for (char& c : s) c = kAlphabet[rng() % 64];
    return s;
  }

  protocol::Message message(std::mt19937_64& rng, protocol::Role role,
                            std::vector<protocol::message::ContentBlock> blocks) {
    protocol::Message m;
    m.id = uuid(rng);
    m.role = role;
    m.content = std::move(blocks);
    return m;
  }

  static brelm::base::Uuid uuid(std::mt19937_64& rng) {
    brelm::base::Uuid::Bytes b;
    // Drawn from the seeded generator, so ids too are the same in each run.
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return brelm::base::Uuid::v4_from_bytes(b);
  }

  static json::Value arguments(std::mt19937_64& rng) {
    json::Object o;
    o.insert_or_assign("path", json::Value("src/module/file_" + std::to_string(rng() % 1000) + ".cc"));
    const size_t n = 200 + rng() % 4800;  // 0.2 to 5 KB in all
    o.insert_or_assign("old_text", json::Value(words(rng, n / 2)));
    o.insert_or_assign("new_text", json::Value(words(rng, n / 2)));
    o.insert_or_assign("line", json::Value(static_cast<uint64_t>(rng() % 5000)));
    o.insert_or_assign("dry_run", json::Value(false));
    return json::Value(std::move(o));
  }

  // Appends one turn in the order a session would log it. A step that calls a tool gives nine
  // records and the last step six, with three around them: a turn of three steps gives 3 + 9 + 9 +
  // 6 = 27. Nothing is numbered yet, so seq_ stays at the last record of the turn before
  // throughout.
  void make_turn(std::mt19937_64& rng, uint64_t turn, std::vector<sl::LogEntryType>& out) {
    using protocol::message::ContentBlock;
    out.push_back(sl::TurnStart{turn});
    out.push_back(sl::Message{turn, 0, message(rng, protocol::Role::kUser,
                                              {ContentBlock::text(words(rng, 50 + rng() % 600))})});
    const uint64_t steps = 1 + rng() % 4;
    for (uint64_t step = 1; step <= steps; ++step) {
      out.push_back(sl::StepStart{turn, step});
      out.push_back(sl::FirstToken{turn, step, static_cast<int64_t>(1765843200000 + seq_)});
      std::vector<ContentBlock> blocks;
      blocks.push_back(ContentBlock::text(words(rng, 50 + rng() % 1500)));
      // Each step but the last calls a tool; a turn of one step has no call.
      const bool calls = step < steps;
      std::string call_id = "call_" + std::to_string(rng() % 1000000);
      json::Value args = arguments(rng);
      if (calls) {
        // Copies the arguments, since the ToolCall record below needs them again and moves them
        // away.
        blocks.push_back(ContentBlock{protocol::message::ToolCall{call_id, "edit_file", args}});
      }
      sl::Message answer{turn, step, message(rng, protocol::Role::kAssistant, std::move(blocks))};
      answer.message.model = "gpt-x";
      answer.message.provider = "openai";
      protocol::TokenUsage usage;
      usage.input_tokens = rng() % 200000;
      usage.output_tokens = rng() % 8000;
      usage.cache_read_tokens = rng() % 100000;
      answer.message.usage = usage;
      out.push_back(std::move(answer));
      // seq_ has not changed since FirstToken, so this time is exactly 1000 above that one.
      out.push_back(sl::StreamEnd{turn, step, static_cast<int64_t>(1765843201000 + seq_), 0});
      sl::Usage counters;
      counters.turn = turn;
      counters.step = step;
      counters.input_tokens = rng() % 200000;
      counters.output_tokens = rng() % 8000;
      out.push_back(counters);
      if (calls) {
        out.push_back(sl::ToolCall{turn, step, call_id, "edit_file", std::move(args), {}});
        protocol::ToolResultData result;
        result.tool_call_id = call_id;
        json::Object canonical;
        canonical.insert_or_assign("exit_code", json::Value(uint64_t{0}));
        canonical.insert_or_assign("stdout", json::Value(words(rng, 100 + rng() % 2000)));
        result.canonical = json::Value(std::move(canonical));
        result.rendered = words(rng, 100 + rng() % 3000);
        // Must come before the move below: the record gets a copy, the tool message the result
        // itself.
        out.push_back(sl::ToolResult{turn, step, call_id, result});
        std::vector<ContentBlock> tool_blocks;
        tool_blocks.push_back(ContentBlock{std::move(result)});
        if (rng() % 12 == 0) {
          tool_blocks.push_back(ContentBlock{
              protocol::message::ImageData{"image/png", base64(rng, 4000 + rng() % 40000), {}}});
        }
        out.push_back(sl::Message{turn, step,
                                  message(rng, protocol::Role::kTool, std::move(tool_blocks))});
      }
      out.push_back(sl::StepEnd{turn, step, step == steps, std::string("stop")});
    }
    out.push_back(sl::TurnEnd{turn, "completed"});
    // True for turns 1, 21, 41 and so on, so even the smallest log that has a turn holds these
    // kinds.
    if (turn % 20 == 1) every_other_kind(rng, turn, out);
  }

  // One record of each kind the turns above do not produce.
  void every_other_kind(std::mt19937_64& rng, uint64_t turn, std::vector<sl::LogEntryType>& out) {
    // A kind added here must also decode again, or entries() aborts. Records that belong together
    // share an id and stand in order, such as the push, edit and removal of "q-1".
    out.push_back(sl::SessionInit{"/home/u/project", "coder", std::nullopt,
                                  config::SandboxMode::kWorkspaceWrite,
                                  config::ApprovalPolicy::kAsk, "cli", sl::SessionOrigin::kFresh,
                                  false, 0, std::nullopt, std::nullopt});
    out.push_back(sl::LlmRetry{turn, 1, "openai", "r-1", config::RetryMode::kNormal, 1, 3, 1500,
                               "HTTP 503"});
    out.push_back(sl::LlmRetryStarted{turn, 1, "r-1", 1});
    // The check keeps the unsigned subtraction from wrapping. In turn 1 seq_ is 0 and the range is
    // 0 to 0; at 500 it is 490 to 500.
    out.push_back(sl::CompactionStart{seq_ > 10 ? seq_ - 10 : 0, seq_});
    out.push_back(sl::CompactionSummary{
        message(rng, protocol::Role::kUser,
                {protocol::message::ContentBlock::text(words(rng, 2000))}),
        0, 0, "openai", "gpt-x", 4096, 12000});
    out.push_back(sl::CompactionEnd{8000, std::nullopt});
    out.push_back(sl::CompactionPrune{400, 1, {sl::PruneRecord{seq_, "call_1", "[pruned]"}}});
    out.push_back(sl::Rewind{seq_});
    out.push_back(sl::SessionRename{"Refactor the parser", sl::RenameSource::kProvider});
    out.push_back(sl::ModelSelection{config::ModelSelection{"openai", "gpt-x", "high"}, 200000,
                                     config::LlmApi::kOpenAiResponses});
    out.push_back(sl::QueuePush{"q-1", {protocol::content::ContentBlock::text("next")}});
    out.push_back(sl::QueueEdit{"q-1", {protocol::content::ContentBlock::text("next, then")}});
    out.push_back(sl::QueueRemove{"q-1"});
    out.push_back(sl::TodoUpdate{{{"write tests", "in_progress"}, {"ship", "pending"}}});
    sl::GoalEntry goal{uuid(rng), 1, "Green build", "active",
                       0, 10, std::nullopt};
    out.push_back(sl::GoalCreate{goal});
    // The same goal goes out again, so the update carries the id of the create record.
    goal.revision = 2;
    out.push_back(sl::GoalUpdate{goal});
    out.push_back(sl::StepError{turn, 1, "llm/stream-error", "rate limited", "rate_limited", 429});
    out.push_back(sl::UserQuestion{"q-uuid", json::Value(json::Array{json::Value("pick")})});
    out.push_back(sl::UserQuestionSettled{"q-uuid", "answered"});
    out.push_back(sl::ApprovalRequest{"ap-1", "bash", arguments(rng), std::nullopt});
    out.push_back(sl::ApprovalRequestSettled{"ap-1", "allow"});
    out.push_back(sl::PlanMode{false});
    out.push_back(sl::ReadGrants{{"/tmp/a.txt"}});
    out.push_back(sl::ToolMode{config::ToolMode::kNative});
    out.push_back(sl::JobStarted{"job-1", "bash", "npm test"});
    out.push_back(sl::JobFinished{"job-1", sl::SessionJobStatus::kCompleted});
    out.push_back(sl::SubagentCatalog{"child-1", "explorer", "one-shot"});
    out.push_back(sl::SeedBoundary{true});
    sl::CodeCellDispatch cell;
    cell.turn = turn;
    cell.step = 1;
    cell.cell_id = "cell-1";
    cell.call_id = "cc-1";
    cell.tool_name = "read";
    cell.arguments = arguments(rng);
    cell.outcome = sl::ToolOutcome::kOk;
    cell.result_bytes = 10;
    out.push_back(std::move(cell));
    out.push_back(sl::Unknown{});
  }

  // Number of the last record written; only the constructor raises it.
  uint64_t seq_ = 0;
};

}  // namespace

GeneratedLog::GeneratedLog() {
  Generator g;
  // Moved before the views are made: moving a string can change where its characters lie.
  text_ = std::move(g.text_);
  for (auto [off, len] : g.spans_) {
    lines_.emplace_back(text_.data() + off, len);
    // Leaves out line feeds and the padding at the end, so throughput counts only what the codec
    // handles.
    bytes_ += len;
  }
}

const GeneratedLog& GeneratedLog::get() {
  static const GeneratedLog log;
  return log;
}

const std::vector<sl::LogEntry>& GeneratedLog::entries() const {
  // An empty vector means not yet decoded. The call does the decoding, so a benchmark should make
  // it before its timed loop.
  if (entries_.empty()) {
    entries_.reserve(lines_.size());
    for (std::string_view line : lines_) {
      auto e = sl::read_log_entry(line);
      if (!e) std::abort();  // the generator writes only lines that read
      entries_.push_back(std::move(*e));
    }
  }
  return entries_;
}

}  // namespace brelm::bench
