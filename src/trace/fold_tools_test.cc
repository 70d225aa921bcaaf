// The fold of tool results, code-cell calls, background jobs and subagents.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "derive/test_log.h"
#include "trace/test_support.h"

namespace brelm::trace::tools_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;

// Calls result_shape directly and compares the serialized text, so key order and number form count
// too: 9.5 stays 9.5 and -2.0 keeps its fraction.
TEST(FoldTools, ResultShape) {
  struct Case {
    std::string_view canonical;
    std::string_view shape;
  };
  // The first key present decides even when its value is unusable: a text total_matched gives an
  // empty shape although total_matches holds 9. Files win over paths only as a list, otherwise the
  // paths are counted. Texts are measured in characters, so three accented letters give 3, not
  // their 6 bytes. An exit code brings truncated along, false unless the result holds a real
  // boolean, while truncated alone gives nothing.
  const Case kCases[] = {
      {R"({"total_matched":3,"total_matches":9})", R"({"matches":3})"},
      {R"({"total_matched":"3","total_matches":9})", "{}"},
      {R"({"total_matches":9.5})", R"({"matches":9.5})"},
      {R"({"paths":["a","b"],"files":["a"]})", R"({"files":1})"},
      {R"({"paths":["a","b"],"files":"a"})", R"({"files":2})"},
      {R"({"lines_returned":10})", R"({"lines":10,"total_lines":null})"},
      {R"({"lines_returned":10,"total_lines":-12})", R"({"lines":10,"total_lines":-12})"},
      {R"({"exit_code":0})", R"({"exit_code":0,"truncated":false})"},
      {R"({"exit_code":0,"truncated":"yes"})", R"({"exit_code":0,"truncated":false})"},
      {R"({"exit_code":-2.0,"truncated":true})", R"({"exit_code":-2.0,"truncated":true})"},
      {R"({"truncated":true})", "{}"},
      {R"("just text")", "{}"},
      {R"([{"exit_code":1}])", "{}"},
      {R"({"stdout":"x","found":true})", "{}"},
      {R"({"results":"ééé"})", R"({"results":3})"},
      {R"({"results":[1,2]})", R"({"results":2})"},
      {R"({"results":1.5})", R"({"results":1.5})"},
      {R"({"results":{}})", "{}"},
      {R"({"applied":2,"action":"created"})", R"({"action":"created","applied":2})"},
      {R"({"applied":"yes","action":"deleted"})", "{}"},
      {R"({"denied":true})", R"({"denied":true})"},
      {R"({"denied":"true"})", "{}"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(result_shape(js(c.canonical)).dump(), c.shape) << c.canonical;
  }
}

// Runs each result through a whole fold, since the final code depends both on the result's text
// and on the tool's name.
TEST(FoldTools, ResultErrorCodes) {
  struct Case {
    std::string_view tool;
    std::string_view canonical;
    bool is_error;
    std::optional<std::string_view> code;
  };
  // A nonzero exit code counts only as an integer in range and only on an error; 1.5 and
  // 18446744073709551615 fall back to tool_error. An explicit code counts without an error flag,
  // but one with capitals or dashes is dropped for the general code. The mcp__ rows show that
  // their own codes are ignored and that a refusal alone is enough for tool_error.
  const Case kCases[] = {
      {"bash", R"({"exit_code":-1})", true, "nonzero_exit"},
      {"bash", R"({"exit_code":1.5})", true, "tool_error"},
      {"bash", R"({"exit_code":18446744073709551615})", true, "tool_error"},
      {"bash", R"({"exit_code":0})", true, "tool_error"},
      {"bash", "{}", true, "tool_error"},
      {"bash", R"({"exit_code":3})", false, nullopt},
      {"read", R"({"found":false,"exit_code":2})", true, "not_found"},
      {"read", R"({"found":false})", false, nullopt},
      {"read", R"("missing")", true, "tool_error"},
      {"read", R"({"error_code":"rate_limited"})", false, "rate_limited"},
      {"read", R"({"error_code":"Rate-Limited"})", true, "tool_error"},
      {"edit", R"({"denied":true,"code":"approval_denied"})", false, "approval_denied"},
      {"edit", R"({"denied":true,"code":"Bad-Code","error_code":"x"})", true, "denied"},
      {"edit", R"({"denied":false,"error_code":"stale"})", true, "stale"},
      {"mcp__srv__t", R"({"denied":true})", false, "tool_error"},
      {"mcp__srv__t", R"({"error_code":"rate_limited"})", false, nullopt},
      {"mcp__srv__t", "{}", true, "tool_error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.canonical));
    // A fresh log for each row lets all of them reuse the call id "c".
    LogBuilder b;
    b.add(tool_call(1, 1, "c", std::string(c.tool)), kT0);
    b.add(tool_result("c", c.canonical, c.is_error), kT0 + 250);
    // The error flag is inverted and the time differs, so a second result that got through would
    // change failed and turn 250 ms into 900.
    b.add(tool_result("c", "{}", !c.is_error), kT0 + 900);  // a second result is ignored
    const ToolUse use = events_of<ToolUse>(fold_of(b.records())).at(0);
    EXPECT_EQ(use.error_code, c.code ? std::optional<std::string>(*c.code) : nullopt);
    EXPECT_EQ(use.failed, c.is_error);
    EXPECT_EQ(use.duration_ms, 250);
    EXPECT_FALSE(use.still_running);
    // Empty rather than false, because no job was ever started by the call.
    EXPECT_EQ(use.ran_in_background, nullopt);
    EXPECT_EQ(use.result_shape, result_shape(js(c.canonical)));
  }
}

// Builds an approval request with no arguments; the tool name is what a later result is matched
// on.
sl::ApprovalRequest approval(std::string id, std::string tool) {
  return sl::ApprovalRequest{std::move(id), std::move(tool), json::Value(), std::nullopt};
}

// Each case builds a log and then checks the model folded from it.
TEST(FoldTools, ApprovalsSettledByResults) {
  const LogCase kCases[] = {
      {"a refusal settles the oldest open approval of the tool in the call's turn",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1}, kT0);
         // Older than both edit approvals but for another tool, so picking the oldest wait without
         // comparing tools would settle this one.
         b.add(approval("ap0", "read"), kT0 + 50);
         b.add(approval("ap1", "edit"), kT0 + 100);
         b.add(approval("ap2", "edit"), kT0 + 200);
         b.add(tool_call(1, 1, "c", "edit"), kT0 + 300);
         // The refusal carries no error flag: the code alone ends the wait.
         b.add(tool_result("c", R"({"denied":true,"code":"approval_denied"})"), kT0 + 700);
       },
       [](const BehaviorModel& m) {
         const auto waits = events_of<Wait>(m);
         EXPECT_TRUE(waits[0].open);
         EXPECT_EQ(waits[1].wait_outcome, "deny");
         // The wait runs from its request at 100 to the result at 700, not from the tool call at
         // 300.
         EXPECT_EQ(waits[1].duration_ms, 600);
         EXPECT_TRUE(waits[2].open);
       }},
      {"another approval_ code expires it",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1});
         b.add(approval("ap1", "edit"));
         b.add(tool_call(1, 1, "c", "edit"));
         // The code starts with approval_ but is not approval_denied, so the wait expires while
         // the call keeps the exact code.
         b.add(tool_result("c", R"({"denied":true,"code":"approval_unresolved"})", true));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(events_of<Wait>(m).at(0).wait_outcome, "expired");
         EXPECT_EQ(events_of<ToolUse>(m).at(0).error_code, "approval_unresolved");
       }},
      {"a code that is no identifier, another tool or another turn settles nothing",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1});
         b.add(approval("ap1", "edit"));
         b.add(approval("ap2", "read"));
         b.add(tool_call(1, 1, "c1", "edit"));
         // The malformed code is replaced by "denied", which lacks the approval_ prefix, so the
         // open edit approval of the same turn stays untouched.
         b.add(tool_result("c1", R"({"denied":true,"code":"Approval-Denied"})"));
         b.add(tool_call(1, 1, "c2", "bash"));
         // A valid refusal, but no approval for bash is open.
         b.add(tool_result("c2", R"({"denied":true,"code":"approval_denied"})"));
         b.add(tool_call(2, 1, "c3", "read"));
         // Tool and code would fit ap2, but the call belongs to turn 2 and the approval to turn 1.
         b.add(tool_result("c3", R"({"denied":true,"code":"approval_denied"})"));
       },
       [](const BehaviorModel& m) {
         for (const Wait& w : events_of<Wait>(m)) EXPECT_TRUE(w.open);
         EXPECT_EQ(events_of<ToolUse>(m).at(0).error_code, "denied");
       }},
  };
  run_log_cases(kCases);
}

TEST(FoldTools, CodeCells) {
  const LogCase kCases[] = {
      {"a call from a cell is complete when made, and counted on its exec call",
       [](LogBuilder& b) {
         // The call id equals the cell id used below, which is how the nested calls find their
         // exec call.
         b.add(tool_call(1, 2, "cell-1", "exec"), kT0);
         b.add(cell_call("cell-1", "read", sl::ToolOutcome::kOk, 300, R"({"file_path":"a.py"})"),
               kT0 + 1000);
         b.add(cell_call("cell-1", "bash", sl::ToolOutcome::kDenied, 5, R"({"command":"rm x"})"));
         // The last argument marks the call's arguments as cut in the log. Neither the path nor
         // the three characters of old_string may then be used, so the call has no target and a
         // replaced count of 0.
         b.add(cell_call("cell-1", "edit", sl::ToolOutcome::kUnknown, 0,
                        R"({"file_path":"a.py","old_string":"abc"})", true));
         // Still recorded as a tool use, although there is no exec call to count it on.
         b.add(cell_call("cell-9", "grep", sl::ToolOutcome::kTimeout, 0));  // no exec call
       },
       [](const BehaviorModel& m) {
         const auto uses = events_of<ToolUse>(m);
         // One exec call and four cell calls; the assertion guards the indexing below.
         ASSERT_EQ(uses.size(), 5u);
         // Refused and unknown outcomes count as well; only the call from cell-9 is left out.
         EXPECT_EQ(uses[0].nested_calls, 3u);
         const ToolUse& read = uses[1];
         // Logged at 1000 after running for 300 ms.
         EXPECT_EQ(read.started_at, kT0 + 700);
         EXPECT_EQ(read.duration_ms, 300);
         EXPECT_EQ(read.via, "code_cell");
         EXPECT_EQ(read.cell_id, "cell-1");
         EXPECT_EQ(read.target_entity_id, "f01");
         EXPECT_EQ(read.session_log_seq, 2u);
         EXPECT_FALSE(read.failed);
         EXPECT_FALSE(read.still_running);
         EXPECT_EQ(read.error_code, nullopt);
         // A code-cell record sets no result shape, even on success.
         EXPECT_EQ(read.result_shape, nullopt);
         EXPECT_EQ(uses[2].error_code, "denied");
         EXPECT_EQ(uses[2].program_label, "rm");
         EXPECT_TRUE(uses[2].failed);
         EXPECT_EQ(uses[3].error_code, "unknown");  // an outcome this build does not know
         EXPECT_TRUE(uses[3].failed);
         EXPECT_EQ(uses[3].replaced_chars, 0u);  // the log cut its arguments
         EXPECT_EQ(uses[3].target_entity_id, nullopt);
         EXPECT_EQ(uses[4].error_code, "timeout");
         // The grep call took 0 ms, so its entity is first seen at the very time of its record.
         EXPECT_EQ(entity(m, "s01").first_seen_at, kT0 + 4000);
       }},
      {"a cell's first 200 calls are recorded, the rest only counted",
       [](LogBuilder& b) {
         b.add(tool_call(1, 2, "cell", "exec"));
         // Two calls over the limit, to tell the omitted count from a mere flag.
         for (int i = 0; i < 202; ++i) b.add(cell_call("cell", "read", sl::ToolOutcome::kOk, 1));
       },
       [](const BehaviorModel& m) {
         const auto uses = events_of<ToolUse>(m);
         // The exec call plus the 200 recorded calls.
         EXPECT_EQ(uses.size(), 201u);
         EXPECT_EQ(uses[0].nested_calls, 200u);
         EXPECT_EQ(uses[0].nested_omitted, 2u);
       }},
      {"a duration beyond i64 starts the call at the largest span before its record",
       [](LogBuilder& b) {
         // The largest unsigned value must be capped before it is used as a signed duration; plain
         // conversion would make it -1 and put the start after the record.
         b.add(cell_call("c", "read", sl::ToolOutcome::kOk, std::numeric_limits<uint64_t>::max()),
               kT0);
       },
       [](const BehaviorModel& m) {
         const ToolUse use = events_of<ToolUse>(m).at(0);
         EXPECT_EQ(use.duration_ms, std::numeric_limits<int64_t>::max());
         EXPECT_EQ(use.started_at, kT0 - std::numeric_limits<int64_t>::max());
       }},
  };
  run_log_cases(kCases);
}

// Follows the links between calls, jobs and entities, which depend on the order of the records.
TEST(FoldTools, JobsAndSubagents) {
  const LogCase kCases[] = {
      {"shell jobs share sh01 and link to the latest running shell call",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1}, kT0);
         b.add(tool_call(1, 1, "c1", "bash", R"({"command":"make"})"));  // seq 2
         b.add(tool_call(1, 1, "c2", "bash", R"({"command":"npm test"})"));  // seq 3
         // The latest call when the job starts, but it targets a file, so the job must link to c2
         // instead.
         b.add(tool_call(1, 1, "c3", "read", R"({"file_path":"x"})"));   // seq 4
         b.add(sl::JobStarted{"j1", "bash", "sudo npm test"}, kT0 + 5000);  // seq 5
         // Answers c2 while j1 is running, which marks it as a background call and also takes it
         // off the open calls, leaving c1 as the only candidate for j2.
         b.add(tool_result("c2", R"({"job_id":"j1"})"));
         // A command holding only a variable assignment has no program to name, hence the label
         // "(env)".
         b.add(sl::JobStarted{"j2", "bash", "FOO=1"});
         b.add(sl::JobFinished{"j1", sl::SessionJobStatus::kFailed}, kT0 + 9000);
         // The result mentions no job; that c1 ran in the background is known only from its link
         // to j2, which never finishes here.
         b.add(tool_result("c1", "{}"));
       },
       [](const BehaviorModel& m) {
         const auto jobs = events_of<BackgroundJob>(m);
         ASSERT_EQ(jobs.size(), 2u);
         EXPECT_EQ(jobs[0].turn, 1u);
         EXPECT_EQ(jobs[0].spawning_call_seq, 3u);
         EXPECT_EQ(jobs[0].entity_id, "sh01");
         EXPECT_EQ(jobs[0].job_kind, "bash");
         EXPECT_EQ(jobs[0].program_label, "npm");
         EXPECT_EQ(jobs[0].session_log_seq, 5u);
         // From the start at 5000 to the finish at 9000.
         EXPECT_EQ(jobs[0].duration_ms, 4000);
         EXPECT_EQ(jobs[0].job_status, "failed");
         EXPECT_FALSE(jobs[0].still_running);
         EXPECT_EQ(jobs[1].spawning_call_seq, 2u);  // c2 has its result by then
         EXPECT_EQ(jobs[1].program_label, "(env)");
         EXPECT_TRUE(jobs[1].still_running);
         const auto uses = events_of<ToolUse>(m);
         EXPECT_EQ(uses[1].ran_in_background, true);  // its job still ran
         EXPECT_EQ(uses[0].ran_in_background, true);
         EXPECT_EQ(uses[2].ran_in_background, nullopt);
       }},
      {"a finish before its start changes nothing; a second finish overwrites",
       [](LogBuilder& b) {
         // No job has this id yet, so the record is dropped and not kept for the start that
         // follows.
         b.add(sl::JobFinished{"j", sl::SessionJobStatus::kCompleted});
         b.add(sl::JobStarted{"j", "bash", "ls"}, kT0 + 10'000);
         b.add(sl::JobFinished{"j", sl::SessionJobStatus::kCompleted}, kT0 + 11'000);
         b.add(sl::JobFinished{"j", sl::SessionJobStatus::kCancelled}, kT0 + 12'000);
       },
       [](const BehaviorModel& m) {
         const BackgroundJob job = events_of<BackgroundJob>(m).at(0);
         // Measured again by the second finish: 12,000 less 10,000. The first one had given 1000.
         EXPECT_EQ(job.duration_ms, 2000);
         EXPECT_EQ(job.job_status, "cancelled");
         EXPECT_EQ(job.spawning_call_seq, nullopt);
         // No turn has started, so the job falls to the initial current turn 0.
         EXPECT_EQ(job.turn, 0u);
         ASSERT_NE(turn(m, 0), nullptr);  // the job makes the current turn known
       }},
      {"a spawn call, its child's catalogue record and its job are one subagent",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{2}, kT0);
         b.add(tool_call(2, 1, "s1", "subagent", R"({"run_in_background":true})"));  // seq 2
         // Takes the queued spawn call and binds it to a01. The id is given in capitals and
         // expected in lower case, which shows that it was parsed and written out again.
         b.add(sl::SubagentCatalog{"67E55044-10B1-426F-9247-BB680E5FE0C8", "label", "continuable"},
               kT0 + 100);
         // Claims the entity just catalogued, so a01 keeps the mode "continuable" instead of
         // getting "bg".
         b.add(sl::JobStarted{"job-a", "subagent", "label"}, kT0 + 200);
         // The job id leads to a01 through the job's entity, and as that is a subagent the call
         // counts as waiting on one.
         b.add(tool_call(2, 1, "o1", "job_output", R"({"job_id":"job-a"})"));
         // job-a has used up the catalogued entity, so this job makes its own with mode "bg".
         b.add(sl::JobStarted{"job-b", "subagent", "Label"});
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(describe(entity(m, "a01")),
                   "a01 subagent child=67e55044-10b1-426f-9247-bb680e5fe0c8 mode=continuable");
         EXPECT_EQ(describe(entity(m, "a02")), "a02 subagent mode=bg");
         const auto uses = events_of<ToolUse>(m);
         EXPECT_EQ(uses[0].target_entity_id, "a01");
         EXPECT_EQ(uses[1].target_entity_id, "a01");
         EXPECT_TRUE(uses[1].waits_on_subagent);
         const auto spawns = events_of<SubagentSpawn>(m);
         ASSERT_EQ(spawns.size(), 1u);
         EXPECT_EQ(spawns[0], (SubagentSpawn{2, kT0 + 100, "a01", "continuable",
                                             "67e55044-10b1-426f-9247-bb680e5fe0c8"}));
         const auto jobs = events_of<BackgroundJob>(m);
         EXPECT_EQ(jobs[0].entity_id, "a01");
         // The spawn call is still unanswered and got a01 from the catalogue record, so the job
         // finds it by its entity.
         EXPECT_EQ(jobs[0].spawning_call_seq, 2u);
         EXPECT_EQ(jobs[0].program_label, nullopt);
         EXPECT_EQ(jobs[1].entity_id, "a02");
       }},
      {"two catalogue records for one queued spawn: the first binds it, the second waits",
       [](LogBuilder& b) {
         b.add(tool_call(1, 1, "s1", "subagent"));
         b.add(sl::SubagentCatalog{"child-1", "", ""});
         // The queue is empty by now, so no call is bound, yet this child still replaces child-1
         // as the entity the next subagent job takes.
         b.add(sl::SubagentCatalog{"child-2", "", "one-shot"});
         b.add(sl::JobStarted{"j", "subagent", "child-1"});
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(events_of<ToolUse>(m).at(0).target_entity_id, "a01");
         EXPECT_EQ(events_of<BackgroundJob>(m).at(0).entity_id, "a02");
         // The only open call is bound to a01, so no call matches the job's a02.
         EXPECT_EQ(events_of<BackgroundJob>(m).at(0).spawning_call_seq, nullopt);
         EXPECT_EQ(describe(entity(m, "a01")), "a01 subagent mode=");  // catalogued without one
         // The job reuses a catalogued entity and adds no third one.
         EXPECT_EQ(m.entities.size(), 2u);
       }},
  };
  run_log_cases(kCases);
}

}  // namespace
}  // namespace brelm::trace::tools_test
