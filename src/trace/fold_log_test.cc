// Whole logs: every record kind folds, the kinds the fold ignores change
// nothing, and no text anyone wrote reaches the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "derive/test_log.h"
#include "session_log/codec.h"
#include "trace/test_support.h"

namespace brelm::trace::log_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;
namespace src = protocol::source;
using protocol::message::ContentBlock;

// Already in lower case, so the same constant serves as the logged id and as the text expected in
// the entity's description.
constexpr const char* kChild = "67e55044-10b1-426f-9247-bb680e5fe0c8";

protocol::Message message(protocol::Role role, std::vector<ContentBlock> blocks) {
  return protocol::Message::create(role, std::move(blocks));
}

// One record of every kind, in an order that gives the fold something to do
// with each: a session with a queued prompt, a turn with a step, calls,
// a code cell, jobs, a subagent, waits, todos, goals and the rest.
std::vector<sl::LogEntry> every_kind_log() {
  LogBuilder b;
  sl::SessionInit init;
  init.cwd = "/w";
  init.client_kind = "cli";
  init.origin = sl::SessionOrigin::kFresh;
  b.add(init);
  b.add(sl::ModelSelection{{"openai", "gpt-x", "high"}, 128000, config::LlmApi::kOpenAiResponses});
  b.add(sl::ToolMode{config::ToolMode::kNative});
  b.add(sl::ReadGrants{{"/tmp/a"}});
  b.add(sl::SeedBoundary{true});
  b.add(sl::TurnStart{1});
  b.add(sl::QueuePush{"q1", {protocol::content::ContentBlock::text("later")}});
  b.add(sl::QueueEdit{"q1", {protocol::content::ContentBlock::text("later, then")}});
  // Names an item that was not queued; the record is there for its kind, and q1 stays in the
  // queue.
  b.add(sl::QueueRemove{"q0"});
  // Has no request id, which is why the turn is expected to have no trigger.
  b.add(sl::Message{1, 0, derive::test::user("fix it")});
  b.add(sl::StepStart{1, 1});
  b.add(sl::LlmRetryStarted{1, 1, "r1", 1});
  b.add(sl::LlmRetry{1, 1, "openai", "r1", config::RetryMode::kNormal, 1, 3, 500, "HTTP 503"});
  b.add(sl::FirstToken{1, 1, nullopt});
  protocol::Message answer = message(
      protocol::Role::kAssistant,
      {ContentBlock{protocol::message::ReasoningData{"hmm", nullopt, nullopt, nullopt}}, ContentBlock::text("ok")});
  answer.model = "gpt-x";
  b.add(sl::Message{1, 1, answer});
  b.add(sl::StreamEnd{1, 1, kT0, 40});
  b.add(sl::Usage{1, 1, 100, 20, 120, 10, 5, 3, 1, 0});
  b.add(tool_call(1, 1, "c1", "bash", R"({"command":"make test"})"));
  b.add(sl::ApprovalRequest{"ap1", "bash", json::Value(), nullopt});
  b.add(sl::ApprovalRequestSettled{"ap1", "allow"});
  // Logged between the call and the result of c1, whose output names the same job id. JobFinished
  // further down completes it.
  b.add(sl::JobStarted{"j1", "bash", "make test"});
  b.add(tool_result("c1", R"({"exit_code":0,"job_id":"j1"})"));
  b.add(tool_call(1, 1, "x1", "exec"));
  // A call made inside the code cell x1. It gives a ToolUse of its own besides the one for x1.
  b.add(cell_call("x1", "read", sl::ToolOutcome::kOk, 20, R"({"file_path":"a.rs"})"));
  b.add(tool_result("x1", "{}"));
  // Gets no result in this log, so it is still open when the catalog record below names the child,
  // and the turn's end closes it.
  b.add(tool_call(1, 1, "s1", "subagent"));
  b.add(sl::SubagentCatalog{kChild, "helper", "one-shot"});
  b.add(sl::UserQuestion{"qq", json::Value()});
  b.add(sl::UserQuestionSettled{"qq", "answered"});
  b.add(sl::TodoUpdate{{{"tests", "in_progress"}}});
  const base::Uuid goal_id = *base::parse_uuid("00000000-0000-4000-8000-00000000000a");
  b.add(sl::GoalCreate{{goal_id, 1, "goal", "active", 0, 3, nullopt}});
  b.add(sl::GoalUpdate{{goal_id, 2, "goal", "blocked", 1, 3, "stuck"}});
  b.add(sl::PlanMode{true});
  b.add(sl::StepEnd{1, 1, false, "tool_use"});
  b.add(sl::StepError{1, 2, "llm/stream-error", "reset", "network", nullopt});
  b.add(sl::CompactionStart{2, 9});
  b.add(sl::CompactionSummary{derive::test::user("summary"), 0, 0, "openai", "gpt-x", 4096, 100});
  b.add(sl::CompactionEnd{500, nullopt});
  b.add(sl::CompactionPrune{10, 1, {sl::PruneRecord{4, "c1", "[pruned]"}}});
  b.add(sl::SessionRename{"Title", sl::RenameSource::kProvider});
  b.add(sl::JobFinished{"j1", sl::SessionJobStatus::kCompleted});
  b.add(sl::TurnEnd{1, "completed"});
  b.add(sl::Rewind{3});
  b.add(sl::Unknown{});
  std::vector<sl::LogEntry> log = b.records();
  // Chosen by position, so a record inserted earlier in the log moves the flag to another kind.
  log[3].ignorable = true;
  log.back().ignorable = true;
  return log;
}

// The expected list, kept by hand apart from the fold. EveryKind compares it with what reduce()
// returns for each record, so a kind must be added or removed here whenever the fold stops or
// starts using it.
bool fold_ignores(const sl::LogEntryType& kind) {
  return std::holds_alternative<sl::LlmRetryStarted>(kind) ||
         std::holds_alternative<sl::CompactionStart>(kind) ||
         std::holds_alternative<sl::CompactionSummary>(kind) ||
         std::holds_alternative<sl::CompactionEnd>(kind) ||
         std::holds_alternative<sl::CompactionPrune>(kind) ||
         std::holds_alternative<sl::Rewind>(kind) || std::holds_alternative<sl::QueueEdit>(kind) ||
         std::holds_alternative<sl::QueueRemove>(kind) ||
         std::holds_alternative<sl::ReadGrants>(kind) ||
         std::holds_alternative<sl::ToolMode>(kind) ||
         std::holds_alternative<sl::SeedBoundary>(kind) ||
         std::holds_alternative<sl::Unknown>(kind);
}

// Folds one log along several paths, as entries, as reduced records, after a round trip through
// the codec and without the ignored kinds, and requires the same model each time.
TEST(FoldLog, EveryKind) {
  const std::vector<sl::LogEntry> log = every_kind_log();
  std::set<size_t> kinds;
  for (const sl::LogEntry& e : log) kinds.insert(e.kind.index());
  // Guards the premise of the test: a kind added to the log format fails here until
  // every_kind_log() has a record of it.
  ASSERT_EQ(kinds.size(), sl::kKindCount);

  const BehaviorModel model = fold_of(log);
  // Folding twice shows that no state is carried from one fold to the next.
  EXPECT_EQ(model, fold_of(log));
  std::vector<FoldRecord> records;
  for (const sl::LogEntry& e : log) records.push_back(reduce(e));
  EXPECT_EQ(model, fold(std::span<const FoldRecord>(records), nullopt));

  // What the fold does with each kind shows in the model.
  EXPECT_EQ(describe(entity(model, "a01")), std::string("a01 subagent child=") + kChild +
                                                " mode=one-shot");
  EXPECT_EQ(turn(model, 1)->triggered_by, nullopt);
  EXPECT_EQ(turn(model, 1)->turn_outcome, "completed");
  // c1, x1, the read inside x1's cell, and s1.
  EXPECT_EQ(events_of<ToolUse>(model).size(), 4u);
  EXPECT_EQ(events_of<BackgroundJob>(model).at(0).job_status, "completed");
  // One for the approval and one for the question, each made from a request and its settlement.
  EXPECT_EQ(events_of<Wait>(model).size(), 2u);
  EXPECT_EQ(events_of<GoalChange>(model).size(), 2u);
  EXPECT_EQ(model.session.session_title_chars, 5u);

  // The same log read back from its lines folds the same.
  std::vector<sl::LogEntry> decoded;
  for (const sl::LogEntry& e : log) {
    auto back = sl::read_log_entry(sl::write_log_entry(e));
    // Must stop the test here, because the next line takes the decoded entry out of the result.
    ASSERT_TRUE(back.ok()) << back.error().message;
    decoded.push_back(std::move(*back));
  }
  EXPECT_EQ(model, fold_of(decoded));

  // The kinds the fold ignores, and the ignorable flag, change nothing.
  std::vector<sl::LogEntry> kept;
  // Taken by copy, so the flag can be flipped and the entry moved away while `log` stays as it
  // was.
  for (sl::LogEntry e : log) {
    const FoldRecord r = reduce(e);
    EXPECT_EQ(std::holds_alternative<reduced::Ignored>(r.kind), fold_ignores(e.kind))
        << sl::entry_tag(e.kind);
    e.ignorable = !e.ignorable;
    // The move comes last, after the entry's final use in this pass.
    if (!fold_ignores(e.kind)) kept.push_back(std::move(e));
  }
  // Makes sure something was left out; otherwise the comparison below would be of the same log
  // with itself.
  EXPECT_LT(kept.size(), log.size());
  EXPECT_EQ(model, fold_of(kept));
}

// Names of the reduced-record fields that may still hold written text, because the fold matches
// records by them, as a call id joins a result to its call. The allowance ends there: the model
// itself may hold no marker.
const std::set<std::string> kMatchingKeys = {"entity key", "todo content", "call id",
                                             "job id",     "child id",     "question id",
                                             "approval id", "queue item id"};

// Checks two stages. The dumped model must be free of markers altogether, and the reduced records
// may carry them only in the matching fields.
TEST(FoldLog, NoWrittenTextReachesTheModel) {
  for (const MarkedLog& log : marked_logs()) {
    SCOPED_TRACE(log.name);
    const BehaviorModel model = fold_of(log.records);
    const std::string text = dump(model);
    EXPECT_FALSE(holds_marker(text)) << text;
    // An empty model would pass the marker check without proving anything.
    EXPECT_FALSE(model.events.empty());
    // Looking at each reduced record shows which field let text through, which the dump of the
    // whole model could not tell.
    for (const sl::LogEntry& e : log.records) {
      for (const auto& [field, value] : record_texts(reduce(e))) {
        if (holds_marker(value)) {
          EXPECT_TRUE(kMatchingKeys.contains(field))
              << sl::entry_tag(e.kind) << " holds a marker in " << field << ": " << value;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brelm::trace::log_test
