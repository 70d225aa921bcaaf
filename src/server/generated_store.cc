/*
 * Writes a tree of session logs whose shape follows from fixed seeds, each session's index and the
 * options. For each session write_generated_store draws an id, picks a project directory and hands
 * the path to write_log, which builds the whole log in memory through a LogText and writes it out
 * in one go. write_turn adds the records of one turn except its end, which write_log adds itself.
 * LogText and the functions that fill it draw from one generator per log, so an added or removed
 * draw changes everything that follows in that log.
 */
#include "server/generated_store.h"

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include "json/value.h"
#include "protocol/message.h"
#include "protocol/web.h"
#include "session_log/codec.h"
#include "session_log/entry.h"

namespace brelm::server::test {

namespace {

namespace fs = std::filesystem;
namespace sl = session_log;
using protocol::Role;
using protocol::message::ContentBlock;

// One log being written: its records' numbers and times, and its text.
class LogText {
 public:
  // Keeps a reference, so the generator must outlive this object; write_log declares it first for
  // that reason.
  explicit LogText(std::mt19937& rng) : rng_(rng) {}

  uint64_t add(sl::LogEntryType kind) {
    // The clock moves on by 1 to 4000 ms per record, so a later record always has a later time.
    ms_ += 1 + rng_() % 4000;
    const uint64_t seq = ++seq_;
    text_ += sl::write_log_entry(sl::LogEntry::create(seq, std::move(kind), base::from_unix_millis(ms_)));
    text_ += '\n';
    return seq;
  }
  // A line as it stands, taking the next number if it holds a record.
  void raw(const std::string& line, bool takes_seq) {
    // Lines that hold no record leave the count alone, so numbering goes on after them: with
    // record 20, then a blank line, the next add() gives 21.
    if (takes_seq) ++seq_;
    text_ += line;
    text_ += '\n';
  }
  uint64_t next_seq() const { return seq_ + 1; }
  int64_t seconds() const { return ms_ / 1000; }
  std::string& text() { return text_; }

 private:
  std::mt19937& rng_;
  uint64_t seq_ = 0;
  int64_t ms_ = 1'700'000'000'000;
  std::string text_;
};

std::string output_text(std::mt19937& rng, size_t bytes) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789+/ \n\"\\";
  std::string out(bytes, ' ');
  // The modulus leaves out the terminating zero of the array. The set holds a newline, a quote and
  // a backslash, which JSON has to escape, so an output usually takes more bytes in the log than
  // its own size.
  for (char& c : out) c = kChars[rng() % (sizeof kChars - 1)];
  return out;
}

sl::LogEntryType message(uint64_t turn, uint64_t step, Role role, std::vector<ContentBlock> content) {
  return sl::Message{turn, step, protocol::Message::create(role, std::move(content))};
}

void write_turn(LogText& log, std::mt19937& rng, size_t session, uint64_t turn,
                const GeneratedStoreOptions& options) {
  log.add(sl::TurnStart{turn});
  std::vector<ContentBlock> prompt{ContentBlock::text("Please look at the build failure in module " +
                                                      std::to_string(session) + "/" + std::to_string(turn) +
                                                      " and fix what is Wrong")};
  if (rng() % 5 == 0) prompt.push_back(ContentBlock::text("Also: keep the UI strings as they are."));
  log.add(message(turn, 0, Role::kUser, std::move(prompt)));
  const uint64_t steps = 1 + rng() % 3;
  for (uint64_t step = 1; step <= steps; ++step) {
    log.add(sl::StepStart{turn, step});
    // Whole seconds of the latest record's time: at 1700000003456 ms this gives 1700000003000. The
    // 20 ms added in the next record keep the stream's end after its first token, as the clock
    // never goes back.
    log.add(sl::FirstToken{turn, step, log.seconds() * 1000});
    log.add(sl::StreamEnd{turn, step, log.seconds() * 1000 + 20, 0});
    std::vector<ContentBlock> answer;
    if (rng() % 2 == 0) {
      ContentBlock reasoning;
      reasoning.value = protocol::message::ReasoningData{"Thinking about step " + std::to_string(step), {}, {}, {}};
      answer.push_back(std::move(reasoning));
    }
    // Only steps before the last call a tool. The last one always gets a text and the others
    // always get a call, so no answer is left without blocks.
    const bool last = step == steps;
    if (last || rng() % 3 == 0) answer.push_back(ContentBlock::text("Step " + std::to_string(step) + " Done: ok"));
    std::string call_id = "call_" + std::to_string(turn) + "_" + std::to_string(step);
    json::Value arguments = json::Object{{"command", "make -C module" + std::to_string(session) + " test"}};
    if (!last) {
      ContentBlock call;
      call.value = protocol::message::ToolCall{call_id, "bash", arguments};
      answer.push_back(std::move(call));
    }
    log.add(message(turn, step, Role::kAssistant, std::move(answer)));
    if (!last) {
      log.add(sl::ToolCall{turn, step, call_id, "bash", arguments, std::nullopt});
      std::string out = output_text(rng, options.output_bytes);
      protocol::ToolResultData result{call_id, json::Value(json::Object{{"stdout", out}, {"exit_code", 0}}),
                                      out, false};
      // The output enters the log as stdout and as rendered text here, then both again in the tool
      // message below, which makes the four copies that drive a log's size.
      log.add(sl::ToolResult{turn, step, call_id, result});
      ContentBlock block;
      block.value = result;
      log.add(message(turn, step, Role::kTool, {std::move(block)}));
    }
    log.add(sl::Usage{turn, step, 1200, 80, 1280, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt});
    log.add(sl::StepEnd{turn, step, last, last ? "stop" : "tool_calls"});
  }
}

void write_log(const fs::path& file, size_t i, const GeneratedStoreOptions& options) {
  // Seeded from the index alone (17 for session 0, 7936 for session 1), so a log does not depend
  // on how many sessions are made or in which order.
  std::mt19937 rng(static_cast<uint32_t>(i * 7919 + 17));
  LogText log(rng);
  const bool odd = options.odd_lines;
  // Indexes 3, 70, 137 and so on. Opening the stream is enough to create the file, which must
  // exist because the caller asks for its size.
  if (odd && i % 67 == 3) {  // an empty log
    std::ofstream(file, std::ios::binary);
    return;
  }
  sl::SessionInit init;
  init.cwd = "/home/user/project-" + std::to_string(i % 40);
  init.client_kind = i % 3 == 0 ? "web" : "sdk";
  if (i % 11 == 0) init.agent_preset = "reviewer";
  if (i % 13 == 0) init.sandbox_mode = config::SandboxMode::kReadOnly;
  log.add(init);
  // The literal number 2 in this line is right only at this place, after the one session_init that
  // took 1; the first turn then starts at 3.
  if (odd && i == 5) {
    // A kind this build does not know and may not keep: opening the log
    // fails, so no list shows it.
    log.raw(R"({"seq":2,"type":"future_kind","what":1,"at":1700000001})", true);
  }
  const uint64_t turns = 2 + rng() % 6;
  for (uint64_t turn = 1; turn <= turns; ++turn) {
    write_turn(log, rng, i, turn, options);
    if (turn == 1 && rng() % 5 != 0) {
      log.add(sl::SessionRename{"Build failure in module " + std::to_string(i), sl::RenameSource::kProvider});
    }
    if (rng() % 8 == 0) log.add(sl::SessionRename{"Renamed " + std::to_string(i), sl::RenameSource::kUser});
    if (rng() % 5 == 0) log.add(sl::PlanMode{rng() % 2 == 0});
    if (rng() % 9 == 0) {
      log.add(sl::QueuePush{"q" + std::to_string(turn), {protocol::content::ContentBlock{protocol::content::Text{"queued prompt", {}}}}});
    }
    if (rng() % 6 == 0) {
      const std::string job = "job-" + std::to_string(turn);
      log.add(sl::JobStarted{job, "bash", "npm test"});
      if (rng() % 2 == 0) log.add(sl::JobFinished{job, protocol::SessionJobStatus::kCompleted});
    }
    // The target is always a record already written: with 20 as the next number, the rewind names
    // 10.
    if (rng() % 10 == 0 && log.next_seq() > 4) log.add(sl::Rewind{log.next_seq() / 2});
    if (rng() % 10 == 0) {
      // Differs from the first init in its directory only, so the preset and sandbox mode chosen
      // above carry over.
      sl::SessionInit again = init;
      again.cwd = "/home/user/elsewhere";
      log.add(again);
    }
    if (rng() % 10 == 0) {
      log.add(sl::ApprovalRequest{"a" + std::to_string(turn), "bash", json::Object{{"command", "rm -rf build"}}, std::nullopt});
      log.add(sl::ApprovalRequestSettled{"a" + std::to_string(turn), "allow"});
    }
    // The generator is drawn only on the last turn, so just that turn can stay open, about one
    // time in four.
    const bool unfinished = turn == turns && rng() % 4 == 0;
    if (!unfinished) log.add(sl::TurnEnd{turn, rng() % 7 == 0 ? "interrupted" : "completed"});
  }
  if (odd) {
    // Both strings are taken before any odd line is added, so a raw record carries the number that
    // raw() then counts. At most one branch below applies to a log. Sessions 1, 2, 4, 6 and 7
    // reach the five branches in order, and 3, 5 and 8 the other odd forms, so nine sessions cover
    // them all.
    const std::string at = std::to_string(log.seconds());
    const std::string seq = std::to_string(log.next_seq());
    if (i % 97 == 1) {  // a kind this build does not know but may keep
      log.raw(R"({"seq":)" + seq + R"(,"type":"future_kind","what":{"x":[1,2]},"at":)" + at + R"(,"ignorable":true})", true);
    } else if (i % 89 == 2) {  // the kind's members before its "type"
      log.raw(R"({"seq":)" + seq + R"(,"reason":"Failed","turn":99,"type":"turn_end","at":)" + at + "}", true);
    } else if (i % 83 == 4) {  // message blocks in other accepted forms
      log.raw(R"({"seq":)" + seq + R"(,"type":"message","turn":9,"step":0,"message":{"id":"6c0c5e5e-1d3c-4b7a-9a0e-2f4f6f1e8a01","role":"user","content":[)"
              R"({"content":{"text":"Tag Last"},"type":"text"},[0,{"text":"By Position"}],)"
              R"({"content":{"tool_call_id":"x","canonical":null,"rendered":"r"},"type":"tool_result"}]},"at":)" + at + "}", true);
    } else if (i % 79 == 6) {  // a blank line between records
      log.raw("", false);
      log.add(sl::TurnEnd{99, "completed"});
    } else if (i % 73 == 7) {  // a line that does not read
      // Not counted, so the complete record after it takes the very number this broken line shows.
      log.raw(R"({"seq":)" + seq + R"(,"type":"turn_end","turn":)", false);
      log.add(sl::TurnEnd{99, "completed"});
    }
  }
  std::string& text = log.text();
  // Drops the final newline and the 39 bytes before it. This can fall on a log that also got an
  // odd line above.
  if (odd && i % 71 == 8) text.resize(text.size() - 40);  // a torn last line
  // The temporary stream is closed at the end of this statement, so the caller's file_size sees
  // the full length.
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

GeneratedStore write_generated_store(const fs::path& sessions_dir, const GeneratedStoreOptions& options) {
  GeneratedStore out;
  // A fixed seed gives the same ids on each run, and a smaller store's ids are the first ones of a
  // larger store's.
  std::mt19937_64 ids(42);
  for (size_t i = 0; i < options.sessions; ++i) {
    base::Uuid::Bytes bytes{};
    for (size_t b = 0; b < 16; b += 8) {
      const uint64_t r = ids();
      for (size_t k = 0; k < 8; ++k) bytes[b + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    const base::Uuid id = base::Uuid::v4_from_bytes(bytes);
    // `projects` must not be zero. With 12 of them, session 13 goes to the directory ending in 1.
    const fs::path dir = sessions_dir / ("-home-user-project-" + std::to_string(i % options.projects));
    fs::create_directories(dir);
    const fs::path file = dir / (id.to_string() + ".jsonl");
    write_log(file, i, options);
    // Empty logs and session 5 are included, so ids[i] belongs to session i, but not every id is
    // one a session list shows.
    out.ids.push_back(id);
    out.bytes += fs::file_size(file);
  }
  return out;
}

}  // namespace brelm::server::test
