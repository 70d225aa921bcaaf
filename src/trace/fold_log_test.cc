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
  b.add(sl::QueueRemove{"q0"});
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
  b.add(sl::JobStarted{"j1", "bash", "make test"});
  b.add(tool_result("c1", R"({"exit_code":0,"job_id":"j1"})"));
  b.add(tool_call(1, 1, "x1", "exec"));
  b.add(cell_call("x1", "read", sl::ToolOutcome::kOk, 20, R"({"file_path":"a.rs"})"));
  b.add(tool_result("x1", "{}"));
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
  log[3].ignorable = true;
  log.back().ignorable = true;
  return log;
}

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

TEST(FoldLog, EveryKind) {
  const std::vector<sl::LogEntry> log = every_kind_log();
  std::set<size_t> kinds;
  for (const sl::LogEntry& e : log) kinds.insert(e.kind.index());
  ASSERT_EQ(kinds.size(), sl::kKindCount);

  const BehaviorModel model = fold_of(log);
  EXPECT_EQ(model, fold_of(log));
  std::vector<FoldRecord> records;
  for (const sl::LogEntry& e : log) records.push_back(reduce(e));
  EXPECT_EQ(model, fold(std::span<const FoldRecord>(records), nullopt));

  // What the fold does with each kind shows in the model.
  EXPECT_EQ(describe(entity(model, "a01")), std::string("a01 subagent child=") + kChild +
                                                " mode=one-shot");
  EXPECT_EQ(turn(model, 1)->triggered_by, nullopt);
  EXPECT_EQ(turn(model, 1)->turn_outcome, "completed");
  EXPECT_EQ(events_of<ToolUse>(model).size(), 4u);
  EXPECT_EQ(events_of<BackgroundJob>(model).at(0).job_status, "completed");
  EXPECT_EQ(events_of<Wait>(model).size(), 2u);
  EXPECT_EQ(events_of<GoalChange>(model).size(), 2u);
  EXPECT_EQ(model.session.session_title_chars, 5u);

  // The same log read back from its lines folds the same.
  std::vector<sl::LogEntry> decoded;
  for (const sl::LogEntry& e : log) {
    auto back = sl::read_log_entry(sl::write_log_entry(e));
    ASSERT_TRUE(back.ok()) << back.error().message;
    decoded.push_back(std::move(*back));
  }
  EXPECT_EQ(model, fold_of(decoded));

  // The kinds the fold ignores, and the ignorable flag, change nothing.
  std::vector<sl::LogEntry> kept;
  for (sl::LogEntry e : log) {
    const FoldRecord r = reduce(e);
    EXPECT_EQ(std::holds_alternative<reduced::Ignored>(r.kind), fold_ignores(e.kind))
        << sl::entry_tag(e.kind);
    e.ignorable = !e.ignorable;
    if (!fold_ignores(e.kind)) kept.push_back(std::move(e));
  }
  EXPECT_LT(kept.size(), log.size());
  EXPECT_EQ(model, fold_of(kept));
}

// Distinct markers: "PIIMARK-n" in free text, and a path form of it in the
// names the log records as they came.
class Marks {
 public:
  std::string text() { return "PIIMARK-" + std::to_string(++n_); }
  std::string path() { return "/" + text() + "/m.gguf"; }

 private:
  int n_ = 0;
};

const std::set<std::string> kMatchingKeys = {"entity key", "todo content", "call id",
                                             "job id",     "child id",     "question id",
                                             "approval id", "queue item id"};

bool holds_marker(std::string_view text) {
  return base::to_lower(text).find("piimark") != std::string::npos;
}

struct PiiCase {
  const char* name;
  std::function<void(LogBuilder&, Marks&)> plant;
};

TEST(FoldLog, NoWrittenTextReachesTheModel) {
  const PiiCase kCases[] = {
      {"prompts, answers, reasoning, message names and sources",
       [](LogBuilder& b, Marks& m) {
         b.add(sl::TurnStart{1});
         protocol::Message prompt = derive::test::user(m.text());
         prompt.rpc_id = m.text();
         b.add(sl::Message{1, 0, prompt});
         b.add(sl::StepStart{1, 1});
         protocol::Message answer = message(
             protocol::Role::kAssistant,
             {ContentBlock::text(m.text()), ContentBlock{protocol::message::ReasoningData{
                                                m.text(), m.text(), m.text(), m.text()}}});
         answer.model = m.path();
         answer.provider = m.path();
         answer.reasoning_effort = m.text();
         b.add(sl::Message{1, 1, answer});
         const src::MessageSource sources[] = {
             src::SubagentSettled{m.text()},
             src::AgentMessage{m.text()},
             src::RuntimeContext{m.text(), m.text()},
             src::Skill{m.text()},
             src::Goal{m.text(), 1, 1},
             src::JobNotice{m.text()},
             src::AgentInstructions{{{src::InstructionAction::kSet, m.text(), m.text(), m.text()}},
                                    true, m.text()},
             src::SkillCatalog{{{m.text(), m.text()}}}};
         for (const auto& source : sources) {
           b.add(sl::Message{1, 1, derive::test::with_source(derive::test::user(m.text()), source)});
         }
         b.add(sl::TurnEnd{1, m.text()});
       }},
      {"tool arguments and names",
       [](LogBuilder& b, Marks& m) {
         const auto call = [&](std::string name, json::Object args) {
           b.add(sl::ToolCall{1, 1, m.text(), std::move(name), json::Value(std::move(args))});
         };
         call("read", {{"file_path", "/" + m.text() + "/a.rs"}, {"offset", 3}});
         call("edit", {{"file_path", m.text() + ".py"}, {"old_string", m.text()},
                       {"new_string", m.text()}});
         call("write", {{"file_path", "a." + m.text()}, {"content", m.text()}});
         call("grep", {{"pattern", m.text()}, {"path", m.text()}, {"glob", m.text()}});
         call("glob", {{"pattern", m.text()}});
         call("bash", {{"command", "cd " + m.text() + " && " + m.text() + " --x " + m.text()},
                       {"description", m.text()}});
         call("pwsh", {{"command", m.text()}});
         call("web_fetch", {{"url", "https://" + m.text() + ".example/" + m.text() + "?q=" + m.text()},
                            {"prompt", m.text()}});
         call("web_search", {{"queries", json::Array{json::Value(m.text()), json::Value(m.text())}}});
         call("present", {{"files", json::Array{json::Value(json::Object{{"path", m.text()}})}}});
         call("ralph", {{"objective", m.text()}});
         call("subagent", {{"prompt", m.text()}, {"agent", m.text()}});
         call("job_output", {{"job_id", m.text()}});
         call("send_message", {{"agent_id", m.text()}, {"message", m.text()}});
         call("todo_write", {{"todos", json::Array{json::Value(m.text())}}});
         call("create_goal", {{"objective", m.text()}});
         call("ask_user_question", {{"questions", json::Array{json::Value(m.text())}}});
         call(m.path(), {{"x", m.text()}});
       }},
      {"results and canonical strings",
       [](LogBuilder& b, Marks& m) {
         for (const char* tool : {"bash", "mcp__s__t", "edit"}) {
           const std::string id = m.text();
           b.add(tool_call(1, 1, id, tool));
           json::Object canonical{{"stdout", m.text()},   {"code", m.text()},
                                  {"error_code", m.text()}, {"action", m.text()},
                                  {"results", m.text()},  {"paths", json::Array{json::Value(m.text())}},
                                  {"denied", true},       {"exit_code", m.text()}};
           protocol::ToolResultData data{id, json::Value(std::move(canonical)), m.text(), true};
           b.add(sl::ToolResult{1, 1, id, data});
         }
       }},
      {"code cells",
       [](LogBuilder& b, Marks& m) {
         b.add(tool_call(1, 1, "cell", "exec", R"({"code":"x"})"));
         sl::CodeCellDispatch d = cell_call("cell", m.path(), sl::ToolOutcome::kOk);
         d.call_id = m.text();
         d.arguments = json::Value(json::Object{{"command", m.text()}});
         d.result = json::Value(m.text());
         b.add(d);
         d.tool_name = "bash";
         d.arguments = json::Value(json::Object{{"command", m.text()}, {"timeout_ms", 5}});
         b.add(d);
       }},
      {"titles, todos, goals, questions and approvals",
       [](LogBuilder& b, Marks& m) {
         b.add(sl::TurnStart{1});
         b.add(sl::SessionRename{m.text(), sl::RenameSource::kUser});
         b.add(sl::TodoUpdate{{{m.text(), m.text()}, {m.text(), "pending"}}});
         const base::Uuid id = base::Uuid::new_v4();
         b.add(sl::GoalCreate{{id, 1, m.text(), m.text(), 0, 1, m.text()}});
         b.add(sl::GoalUpdate{{id, 2, m.text(), "blocked", 0, 1, m.text()}});
         const std::string q = m.text();
         b.add(sl::UserQuestion{q, json::Value(json::Array{json::Value(m.text())})});
         b.add(sl::UserQuestionSettled{q, m.text()});
         const std::string a = m.text();
         b.add(sl::ApprovalRequest{a, m.path(), json::Value(json::Object{{"command", m.text()}}),
                                   sl::ApprovalSource{"code_cell", "c", m.text(), m.text(), 0}});
         b.add(sl::ApprovalRequestSettled{a, m.text()});
       }},
      {"steps, errors, retries and models",
       [](LogBuilder& b, Marks& m) {
         b.add(sl::ModelSelection{{m.path(), m.path(), m.path()}, 1, nullopt});
         b.add(sl::TurnStart{1});
         b.add(sl::StepStart{1, 1});
         b.add(sl::LlmRetry{1, 1, m.text(), m.text(), config::RetryMode::kNormal, 1, 2, 3,
                            m.text()});
         b.add(sl::LlmRetryStarted{1, 1, m.text(), 1});
         b.add(sl::StepEnd{1, 1, true, m.text()});
         b.add(sl::StepError{1, 1, m.path(), m.text(), m.text(), 500});
         b.add(sl::TurnEnd{1, m.text()});
       }},
      {"session, jobs, subagents, queue and compaction",
       [](LogBuilder& b, Marks& m) {
         sl::SessionInit init;
         init.cwd = m.text();
         init.agent_preset = m.path();
         init.client_kind = m.path();
         init.parent_session = m.text();
         init.root_session = m.text();
         init.origin = sl::SessionOrigin::kSubagent;
         init.delegation_depth = 1;
         b.add(init);
         b.add(sl::ReadGrants{{m.text()}});
         b.add(sl::TurnStart{1});
         b.add(sl::QueuePush{m.text(), {protocol::content::ContentBlock::text(m.text())}});
         b.add(sl::QueueEdit{m.text(), {protocol::content::ContentBlock::text(m.text())}});
         b.add(sl::QueueRemove{m.text()});
         const std::string job = m.text();
         b.add(sl::JobStarted{job, m.path(), m.text() + " --flag"});
         b.add(sl::JobFinished{job, sl::SessionJobStatus::kFailed});
         b.add(tool_call(1, 1, m.text(), "subagent"));
         b.add(sl::SubagentCatalog{m.text(), m.text(), m.path()});
         b.add(sl::JobStarted{m.text(), "subagent", m.text()});
         b.add(sl::JobStarted{m.text(), "subagent", m.text()});
         b.add(sl::CompactionSummary{derive::test::user(m.text()), 0, 0, m.path(), m.path(), 1, 1});
         b.add(sl::CompactionEnd{1, m.text()});
         b.add(sl::CompactionPrune{1, 1, {sl::PruneRecord{1, m.text(), m.text()}}});
       }},
  };
  for (const PiiCase& c : kCases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    Marks marks;
    c.plant(b, marks);
    const BehaviorModel model = fold_of(b.records());
    const std::string text = dump(model);
    EXPECT_FALSE(holds_marker(text)) << text;
    EXPECT_FALSE(model.events.empty());
    for (const sl::LogEntry& e : b.records()) {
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
