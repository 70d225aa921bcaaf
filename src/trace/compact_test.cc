// The compact projection: instants as text, estimates and categories, the
// finishing of a turn, and what the projection makes of logs (closing
// turns, jobs on their calls, access counts, result shapes, the session).
#include <gtest/gtest.h>

#include <limits>

#include "derive/test_log.h"
#include "trace/compact.h"
#include "trace/test_support.h"

namespace brelm::trace::compact_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;

// The instants that get a text of their own run from the start of year -262143 to the end of year
// 262142; one millisecond past either end gives the epoch's text, not an error or a wrapped date.
// Before the epoch the split into day and time has to round down: -1 is 23:59:59.999 of the day
// before, not a negative remainder. Years have at least four digits; year 0 has no sign, years
// past 9999 take a plus and years below 0 a minus.
TEST(Compact, Iso) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // The two ends of int64_t lie far outside the years above, so they also show that the range is
  // decided without the arithmetic overflowing first.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1234, "1970-01-01T00:00:01.234Z"},
      {kT0 + 42, "2025-12-16T00:00:00.042Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "+10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-0001-12-31T23:59:59.999Z"},
      {8'210'266'876'799'999, "+262142-12-31T23:59:59.999Z"},
      {8'210'266'876'800'000, "1970-01-01T00:00:00.000Z"},  // year 262143
      {-8'334'601'228'800'000, "-262143-01-01T00:00:00.000Z"},
      {-8'334'601'228'800'001, "1970-01-01T00:00:00.000Z"},
      {kMax, "1970-01-01T00:00:00.000Z"},
      {kMin, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(iso(c.ms), c.text) << c.ms;
}

TEST(Compact, TokenEstimateAndToolCategory) {
  // Characters over 4, rounded up: 5 gives 2. The last pair excludes the usual (chars + 3) / 4,
  // whose sum wraps around to 2 for the largest uint64_t and would give 0 instead of 2^62.
  const std::pair<uint64_t, uint64_t> kTokens[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {1000, 250},
                                                   {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 62}};
  for (const auto& [chars, tokens] : kTokens) EXPECT_EQ(token_estimate(chars), tokens) << chars;

  // Names match whole and by case, so "Read" and "read_file" fall to "control", as does any name
  // here that is not known. The exception is the prefix "mcp__": it gives "execute" even with
  // nothing after it, while "mcp_" is one underscore short.
  const std::pair<std::string_view, std::string_view> kCategories[] = {
      {"read", "read"},        {"read_image", "read"},     {"write", "write"},
      {"edit", "edit"},        {"bash", "execute"},        {"pwsh", "execute"},
      {"grep", "search"},      {"glob", "search"},         {"web_search", "search"},
      {"web_fetch", "fetch"},  {"subagent", "spawn"},      {"subagent_fork", "spawn"},
      {"ralph", "spawn"},      {"mcp__", "execute"},       {"mcp__srv__tool", "execute"},
      {"mcp_", "control"},     {"Read", "control"},        {"read_file", "control"},
      {"todo_write", "control"}, {"", "control"},
  };
  for (const auto& [name, category] : kCategories) EXPECT_EQ(tool_category(name), category) << name;
}

// Leaves tool_call_count at 0 although calls are given; finish_turn has to fill it in.
TraceStep step_with_calls(uint64_t number, std::vector<TraceToolCall> calls) {
  TraceStep s;
  s.step_number = number;
  s.tool_calls = std::move(calls);
  return s;
}

// A call fails either with a code or, through `failed`, without one; the second kind lets the
// tests see which code the projection counts it under. tool_name is a view, so `name` must outlive
// the call; the tests pass literals.
TraceToolCall call_of(std::string_view name, std::optional<std::string> error = nullopt,
                      bool failed = false) {
  TraceToolCall c;
  c.tool_name = name;
  c.succeeded = !failed && !error;
  c.error_code = std::move(error);
  return c;
}

// Window and spans are in plain milliseconds from 0, not from kT0, so the expected times can be
// read straight off the spans.
Acc acc_of(int64_t start, int64_t end, std::vector<Span> spans, int64_t server_tool_ms = 0) {
  Acc a;
  a.window_start_ms = start;
  a.window_end_ms = end;
  a.spans = std::move(spans);
  a.server_tool_ms = server_tool_ms;
  return a;
}

// Each window is split among the eight states, and what no span covers is idle. Server tool time
// has no span: it is taken out of streaming, at most as much as there is. Of 1,000 ms streamed,
// 300 leaves 700, while 5,000 takes all 1,000 and leaves 0. In the last case streaming keeps 20 -
// 5 = 15, idle is the 10 ms from 90 to 100, and the eight figures add up to the window's 100.
TEST(Compact, FinishTurnTimeBreakdown) {
  struct Case {
    const char* name;
    Acc acc;
    TimeBreakdown expected;
  };
  const Case kCases[] = {
      {"no spans: all idle", acc_of(0, 900, {}), {.idle_unaccounted = 900}},
      {"empty window: all zero, no server time", acc_of(50, 50, {{LlmStream{}, 0, 100}}, 300), {}},
      {"server time carved out of streaming",
       acc_of(0, 1'000, {{LlmStream{}, 0, 1'000}}, 300),
       {.llm_streaming = 700, .provider_server_tools = 300}},
      {"server time beyond streaming takes all of it",
       acc_of(0, 1'000, {{LlmStream{}, 0, 1'000}}, 5'000),
       {.provider_server_tools = 1'000}},
      {"server time without streaming is nothing",
       acc_of(0, 1'000, {{LlmWait{}, 0, 1'000}}, 300),
       {.waiting_for_llm_first_token = 1'000}},
      {"every state",
       acc_of(0, 100,
              {{UserWait{}, 0, 10},
               {ToolRun{"bash"}, 10, 30},
               {SubagentWait{"job_output"}, 30, 45},
               {LlmWait{}, 45, 50},
               {LlmStream{}, 50, 70},
               {JobWait{}, 70, 90}},
              5),
       {10, 20, 15, 5, 15, 5, 20, 10}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // finish_turn consumes its argument and the cases are const, so each run hands it a copy.
    const TraceTurn t = finish_turn(Acc(c.acc));
    EXPECT_EQ(t.time_breakdown_ms, c.expected);
  }
}

TEST(Compact, FinishTurnToolStatistics) {
  // One tool: a call charged 4,000 ms and one that waited 2,000 ms for its
  // subagent, part of it hidden behind a user wait.
  Acc a = acc_of(0, 10'000,
                 {{ToolRun{"job_output"}, 0, 4'000},
                  {SubagentWait{"job_output"}, 4'000, 7'000},
                  {UserWait{}, 6'000, 7'000},
                  {ToolRun{"ghost"}, 7'000, 8'000}});
  // The three failed "read" calls have no span, so they get a statistic with a duration of 0. One
  // of them has no error code.
  a.steps.push_back(step_with_calls(2, {call_of("job_output"), call_of("job_output"),
                                         call_of("read", "timeout"), call_of("read", nullopt, true),
                                         call_of("read", "timeout")}));
  const TraceTurn t = finish_turn(std::move(a));
  // 4,000 of "job_output" and 1,000 of "ghost": time without a matching call still counts in the
  // breakdown. The subagent wait spans 3,000 ms, but the user wait wins the overlap from 6,000 to
  // 7,000 and leaves 2,000. The statistic for "job_output" is therefore 4,000 + 2,000 = 6,000, a
  // tool's own running time plus its wait for a subagent.
  EXPECT_EQ(t.time_breakdown_ms.running_tools, 5'000);
  EXPECT_EQ(t.time_breakdown_ms.waiting_for_subagents, 2'000);
  EXPECT_EQ(t.time_breakdown_ms.waiting_for_user, 1'000);
  // "ghost" has time but no call: no statistic.
  EXPECT_EQ(t.tool_stats, (std::vector<ToolStat>{{"job_output", 2, 0, 6'000}, {"read", 3, 3, 0}}));
  // A failed call without a code is counted as "tool_error", so the counts for a tool add up to
  // its failed_count: 2 + 1 = 3.
  EXPECT_EQ(t.tool_errors, (std::vector<ToolErrorCount>{{"read", "timeout", 2}, {"read", "tool_error", 1}}));
  EXPECT_EQ(t.llm_steps.at(0).tool_call_count, 5u);
}

TEST(Compact, FinishTurnStepsAndInjectedContext) {
  const auto injected = [](std::string_view kind, uint64_t tokens) {
    return TraceInjected{0, kind, tokens, nullopt};
  };
  Acc a = acc_of(0, 10, {});
  // Steps are kept in order of their numbers, whatever order they come in.
  for (uint64_t n : {3, 0, 6, 1, 3}) step_entry(a.steps, n, static_cast<int64_t>(n));
  // step_entry finds step 3 again here instead of adding another, and the start of 0 passed along
  // is ignored. This step reports 0 reasoning tokens and step 6 reports none, which must stay
  // distinguishable in the turn's total.
  step_entry(a.steps, 3, 0).token_usage = TraceTokenUsage{1, 0, 1, 0};
  step_entry(a.steps, 6, 0).token_usage = TraceTokenUsage{1, 0, 1, nullopt};
  // Step 1 already has context of its own, which finish_turn must not replace with the items
  // waiting under key 0.
  step_entry(a.steps, 1, 0).context_injected_before_step = {injected("kept", 1)};
  EXPECT_EQ(step_entry(a.steps, 3, 0).started_at, 3);  // the first start stays
  // Keys are the step after which the context came, so step n looks under n - 1, and step 0 under
  // 0. Step 3 finds both items of key 2, step 6 finds nothing under 5, and the items of key 7 have
  // no step 8 to go to.
  a.injected_by_step[0] = {injected("time-context", 2)};
  a.injected_by_step[2] = {injected("skill", 3), injected("goal", 4)};
  a.injected_by_step[7] = {injected("dropped", 5)};
  // The summary is made from this list alone, not from the items on the steps: "kept" and
  // "dropped" are missing from it and so from the summary. The two "skill" entries merge into a
  // count of 2 with 3 + 1 = 4 tokens.
  a.injected = {{"time-context", 2}, {"skill", 3}, {"goal", 4}, {"skill", 1}};
  const TraceTurn t = finish_turn(std::move(a));

  std::vector<uint64_t> order;
  for (const TraceStep& s : t.llm_steps) order.push_back(s.step_number);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 3, 6}));
  // Step 0 takes what step 1 would have (both look at step 0's items).
  EXPECT_EQ(t.llm_steps[0].context_injected_before_step.at(0).context_kind, "time-context");
  EXPECT_EQ(t.llm_steps[1].context_injected_before_step.at(0).context_kind, "kept");
  EXPECT_EQ(t.llm_steps[2].context_injected_before_step.size(), 2u);
  EXPECT_TRUE(t.llm_steps[3].context_injected_before_step.empty());
  // One step reporting 0 reasoning tokens makes the total 0, not absent.
  EXPECT_EQ(t.token_usage.reasoning_tokens, 0u);
  EXPECT_EQ(t.injected_context_summary,
            (std::vector<InjectedSummary>{{"goal", 1, 4}, {"skill", 2, 4}, {"time-context", 1, 2}}));

  Acc none = acc_of(0, 10, {});
  // This step has no token usage at all, so the turn's reasoning figure stays absent rather than
  // becoming 0.
  none.steps.push_back(step_with_calls(1, {}));
  EXPECT_EQ(finish_turn(std::move(none)).token_usage.reasoning_tokens, nullopt);
}

// Folds and projects in one go. The trace may be returned although the model was made inside the
// call, because trace_with leaves the model in the trace's `model`. Without `now` the latest
// instant in the model serves as the present.
CompactTrace trace_of(const std::vector<sl::LogEntry>& log, std::optional<int64_t> now = nullopt,
                      std::optional<int64_t> seal = nullopt) {
  return trace_with(std::span<const sl::LogEntry>(log), nullopt, test_identity(), now, seal);
}

// The reference points into `t`, which must be a named trace that outlives it. at() throws when a
// level is empty, so a missing call fails the test instead of reading out of bounds.
const TraceToolCall& only_call(const CompactTrace& t) {
  return t.turns.at(0).llm_steps.at(0).tool_calls.at(0);
}

// A superseded turn ends at its own last activity, not where the next one starts: turn 1 lasts
// 3,000 ms, not 5,000. The seal closes turn 2 when it is at or after that turn's start, and the
// length then runs to the present: 6,000 - 5,000 = 1,000.
TEST(Compact, ClosingTurns) {
  struct Case {
    const char* name;
    std::optional<int64_t> seal;
    std::optional<int64_t> turn1;  // duration of turn 1, absent while open
    std::optional<int64_t> turn2;
  };
  // Turn 1 (open, last activity at +3,000) is superseded by turn 2 (open,
  // started at +5,000); the seal may close turn 2 too, at the present.
  const Case kCases[] = {
      {"no seal", nullopt, 3'000, nullopt},
      {"a seal before turn 2 started", kT0 + 4'999, 3'000, nullopt},
      {"a seal at turn 2's start", kT0 + 5'000, 3'000, 1'000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    b.add(sl::TurnStart{1}, kT0);
    b.add(sl::StepStart{1, 1}, kT0 + 1'000);
    b.add(tool_call(1, 1, "c1", "bash", R"({"command":"make"})"), kT0 + 2'000);
    b.add(sl::UserQuestion{"q", json::Value()}, kT0 + 3'000);
    b.add(sl::TurnStart{2}, kT0 + 5'000);
    b.add(sl::StepStart{2, 1}, kT0 + 6'000);
    const CompactTrace t = trace_of(b.records(), kT0 + 6'000, c.seal);
    ASSERT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.turns[0].duration_ms, c.turn1);
    EXPECT_EQ(t.turns[1].duration_ms, c.turn2);
    EXPECT_EQ(t.turns[0].turn_outcome, "unended");
    EXPECT_EQ(t.turns[0].ended_at, kT0 + 3'000);
    EXPECT_EQ(t.turns[1].still_running, !c.turn2);
    // What the closed turn left open ends at its close.
    const TraceStep& step = t.turns[0].llm_steps.at(0);
    // The step runs from +1,000 and its call from +2,000, both to the close at +3,000, which gives
    // 2,000 and 1,000. The question was asked at the very instant of the close, so its wait has no
    // length.
    EXPECT_EQ(step.duration_ms, 2'000);
    EXPECT_EQ(step.tool_calls.at(0).error_code, "interrupted");
    EXPECT_EQ(step.tool_calls.at(0).duration_ms, 1'000);
    EXPECT_EQ(t.turns[0].user_waits.at(0).wait_outcome, "expired");
    EXPECT_EQ(t.turns[0].time_breakdown_ms.waiting_for_user, 0);  // the wait ends at the close
  }
}

// A running turn is left behind only by a turn started after it in the log:
// two turns may start in the same millisecond (or second, without ts_ms),
// and a clock may step back between them.
TEST(Compact, SupersededByLogOrderNotByInstants) {
  struct Case {
    const char* name;
    int64_t turn2_at;  // offset of turn 2's start from turn 1's
    bool whole_seconds;  // the log's records have no ts_ms
  };
  // In the third case the starts are at +100 and +500 ms; without ts_ms both read as the same
  // second. In the last, turn 2 starts 5,000 ms before turn 1, yet it is still the one that runs
  // on.
  const Case kCases[] = {
      {"turn 2 a second later", 1'000, false},
      {"both in the same millisecond", 0, false},
      {"both in the same second, without ts_ms", 400, true},
      {"turn 2 logged after, its instant earlier", -5'000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    b.add(sl::TurnStart{1}, kT0 + 100);
    b.add(sl::TurnStart{2}, kT0 + 100 + c.turn2_at);
    b.add(sl::StepStart{2, 1}, kT0 + 100 + c.turn2_at);
    std::vector<sl::LogEntry> log = b.records();
    if (c.whole_seconds) {
      for (sl::LogEntry& e : log) e.ts_ms.reset();
    }
    const CompactTrace t = trace_of(log, kT0 + 60'000, nullopt);
    ASSERT_EQ(t.turns.size(), 2u);
    EXPECT_EQ(t.turns[0].turn_outcome, "unended");
    // Turn 1 has no event after its start, so it closes where it began.
    EXPECT_EQ(t.turns[0].duration_ms, 0);
    EXPECT_FALSE(t.turns[0].still_running);
    EXPECT_EQ(t.turns[1].turn_outcome, nullopt);
    EXPECT_EQ(t.turns[1].duration_ms, nullopt);
    EXPECT_TRUE(t.turns[1].still_running);
  }
}

// Lengths are held at 0 where plain subtraction would go negative: turn 1's event lies 9,000 ms
// before its start, and turn 2 starts 20,000 ms after the present. The early event still belongs
// to turn 1, and the given present stays as it is even though records lie after it.
TEST(Compact, ClosedTurnBeforeItsEvents) {
  // Its only event lies before its start, and "now" before both: length 0.
  LogBuilder b;
  b.add(sl::TurnStart{1}, kT0 + 10'000);
  b.add(sl::PlanMode{true}, kT0 + 1'000);
  b.add(sl::TurnStart{2}, kT0 + 20'000);
  const CompactTrace t = trace_of(b.records(), kT0, nullopt);
  EXPECT_EQ(t.turns.at(0).duration_ms, 0);
  EXPECT_EQ(t.turns.at(0).plan_mode_changes.size(), 1u);
  EXPECT_EQ(t.turns.at(1).duration_ms, nullopt);
  EXPECT_EQ(t.turns.at(1).time_breakdown_ms.idle_unaccounted, 0);  // now before its start
  EXPECT_EQ(t.snapshot_as_of, kT0);
}

TEST(Compact, JobOnItsCall) {
  struct Case {
    const char* name;
    std::optional<int64_t> call_ms;  // absent: no result yet
    sl::SessionJobStatus status;
    std::optional<int64_t> tracked_ms;
    bool succeeded;
    std::optional<std::string> error;
  };
  // The job runs 5,000 ms in each case. Its length is shown when it differs from the call's by
  // more than 1,000 ms, or when the call has no length to compare with. A job that failed or was
  // cancelled turns a call whose own result was a success into a failure.
  const Case kCases[] = {
      {"differs by 1,001 ms", 3'999, sl::SessionJobStatus::kCompleted, 5'000, true, nullopt},
      {"differs by 1,000 ms", 4'000, sl::SessionJobStatus::kCompleted, nullopt, true, nullopt},
      {"the call's length unknown", nullopt, sl::SessionJobStatus::kCompleted, 5'000, true, nullopt},
      {"failed job fails the call", 1'000, sl::SessionJobStatus::kFailed, 5'000, false, "job_failed"},
      {"cancelled", 1'000, sl::SessionJobStatus::kCancelled, 5'000, false, "job_cancelled"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    b.add(sl::TurnStart{1}, kT0);
    b.add(tool_call(1, 1, "c1", "bash", R"({"command":"make","run_in_background":true})"), kT0);
    b.add(sl::JobStarted{"j1", "bash", "make"}, kT0);
    // The case without a result shows that the job finds its call without the job_id in a result.
    if (c.call_ms) b.add(tool_result("c1", R"({"job_id":"j1"})"), kT0 + *c.call_ms);
    b.add(sl::JobFinished{"j1", c.status}, kT0 + 5'000);
    const CompactTrace t = trace_of(b.records(), kT0 + 6'000);
    const TraceToolCall& call = only_call(t);
    ASSERT_TRUE(call.tracked_job);
    EXPECT_EQ(call.tracked_job->duration_ms, c.tracked_ms);
    // The job's start is the third record of the log, after the turn's start and the call;
    // sequence numbers count from 1.
    EXPECT_EQ(call.tracked_job->session_log_seq, 3u);
    EXPECT_EQ(call.succeeded, c.succeeded);
    EXPECT_EQ(call.error_code, c.error);
    EXPECT_TRUE(t.turns[0].unbound_background_jobs.empty());
  }

  // While it runs the call keeps its success; a call that failed keeps its code.
  LogBuilder b;
  b.add(sl::TurnStart{1}, kT0);
  b.add(tool_call(1, 1, "c1", "bash", R"({"command":"make"})"), kT0);
  b.add(sl::JobStarted{"j1", "bash", "make"}, kT0);
  b.add(tool_result("c1", R"({"error_code":"timeout"})", true), kT0 + 10);
  b.add(tool_call(1, 1, "c2", "bash", R"({"command":"make"})"), kT0 + 20);
  b.add(sl::JobFinished{"j1", sl::SessionJobStatus::kFailed}, kT0 + 30);
  // j2 goes to c2, although c1 has the same tool and command.
  b.add(sl::JobStarted{"j2", "bash", "make"}, kT0 + 40);
  const CompactTrace t = trace_of(b.records(), kT0 + 100);
  const auto& calls = t.turns.at(0).llm_steps.at(0).tool_calls;
  EXPECT_EQ(calls.at(0).error_code, "timeout");
  EXPECT_EQ(calls.at(0).tracked_job->job_status, "failed");
  EXPECT_TRUE(calls.at(1).succeeded);
  EXPECT_EQ(calls.at(1).tracked_job->job_status, "running");
  EXPECT_EQ(calls.at(1).tracked_job->duration_ms, nullopt);
}

TEST(Compact, ToolCalls) {
  LogBuilder b;
  b.add(sl::TurnStart{1}, kT0);
  // No StepStart is logged for step 2, so the calls alone bring it into being.
  b.add(tool_call(1, 2, "r1", "read", R"({"file_path":"src/a.rs","offset":3})"), kT0 + 100);
  b.add(tool_result("r1", R"({"exit_code":0,"truncated":false})"), kT0 + 200);
  b.add(tool_call(1, 2, "b1", "bash", R"({"command":"cargo test"})"), kT0 + 300);
  // The result gives no error code, only a failure with a nonzero exit; "nonzero_exit" is derived
  // from that.
  b.add(tool_result("b1", R"({"exit_code":2,"truncated":true})", true), kT0 + 400);
  // An MCP tool whose name ends in "bash" is in the category "execute" but gets no program_name.
  b.add(tool_call(1, 2, "b2", "mcp__srv__bash", R"({"command":"x"})"), kT0 + 500);
  b.add(tool_result("b2", R"({"exit_code":0.0})"), kT0 + 600);
  b.add(sl::TurnEnd{1, "completed"}, kT0 + 1'000);
  b.add(sl::TurnStart{2}, kT0 + 2'000);
  // "ab" has 2 characters and "abcde" 5, which makes 1 and 2 estimated tokens. No result follows
  // before the turn ends.
  b.add(tool_call(2, 1, "r2", "edit", R"({"file_path":"src/a.rs","old_string":"ab","new_string":"abcde"})"),
        kT0 + 2'100);
  b.add(sl::TurnEnd{2, "completed"}, kT0 + 3'000);
  const CompactTrace t = trace_of(b.records());
  ASSERT_EQ(t.turns.size(), 2u);
  // A step only a call names exists, from the call's instant.
  const TraceStep& step = t.turns[0].llm_steps.at(0);
  EXPECT_EQ(step.step_number, 2u);
  EXPECT_EQ(step.started_at, kT0 + 100);
  const TraceToolCall& read = step.tool_calls.at(0);
  EXPECT_EQ(read.operation, "read");
  EXPECT_EQ(read.target_entity_id, "f01");
  EXPECT_EQ(read.target_entity_kind, "file");
  EXPECT_EQ(read.file_extension, "rs");
  // One directory, "src", lies above the file.
  EXPECT_EQ(read.path_depth, 1u);
  EXPECT_EQ(read.path_is_relative, true);
  EXPECT_EQ(read.target_access_count, 1u);
  // What a record shows of a result's shape.
  const auto shown = [](const TraceToolCall& c) {
    json::Object out;
    // The borrowed shape may hold members that records leave out, so the comparison first filters
    // it with shown_result_member as a writer would.
    if (!c.result_shape) return json::Value(nullptr);
    for (const auto& [key, value] : *c.result_shape) {
      if (shown_result_member(key, value)) out.insert_or_assign(key, value);
    }
    return json::Value(std::move(out));
  };
  // The path became the call's target and is not repeated among the arguments; `offset` is all
  // that is left. Borrowed compares what it points to, so a local object with equal contents will
  // do, as long as it lives through the comparison.
  const json::Object offset{{"offset", json::Value(uint64_t{3})}};
  EXPECT_EQ(read.arguments, Borrowed<json::Object>(&offset));
  EXPECT_FALSE(read.result_shape);  // exit 0 and not truncated say nothing
  const TraceToolCall& bash = step.tool_calls.at(1);
  EXPECT_EQ(bash.program_name, "cargo");
  EXPECT_EQ(bash.error_code, "nonzero_exit");
  EXPECT_EQ(shown(bash), js(R"({"exit_code":2,"truncated":true})"));
  const TraceToolCall& mcp = step.tool_calls.at(2);
  EXPECT_EQ(mcp.operation, "execute");
  EXPECT_EQ(mcp.program_name, nullopt);
  EXPECT_EQ(shown(mcp), js(R"({"exit_code":0.0})"));  // a float 0 is kept
  // The same file in the next turn: its second access.
  const TraceToolCall& edit = t.turns[1].llm_steps.at(0).tool_calls.at(0);
  // Accesses are counted over the session, not per turn.
  EXPECT_EQ(edit.target_access_count, 2u);
  EXPECT_EQ(edit.replaced_text_tokens, 1u);
  EXPECT_EQ(edit.replacement_text_tokens, 2u);
  EXPECT_EQ(edit.error_code, "interrupted");  // its turn ended first
  EXPECT_FALSE(edit.succeeded);
}

TEST(Compact, StreamsAndServerTools) {
  LogBuilder b;
  b.add(sl::TurnStart{1}, kT0);
  b.add(sl::StepStart{1, 1}, kT0);
  b.add(sl::FirstToken{1, 1, kT0 + 1'000}, kT0 + 1'000);
  // Streaming lasts from +1,000 to +3,000, but 3,000 ms of stall are reported. The breakdown
  // therefore gives all 2,000 ms to the server tools and none to streaming, while the step keeps
  // the reported 3,000.
  b.add(sl::StreamEnd{1, 1, kT0 + 3'000, 3'000}, kT0 + 3'000);
  // Cached input is reported apart from the rest, and the total includes it: 100 + 50 = 150. The
  // count that is absent in the last place becomes 0 on the step.
  b.add(sl::Usage{1, 1, 100, 20, nullopt, 50, nullopt, nullopt, 2, nullopt}, kT0 + 3'000);
  b.add(sl::TurnEnd{1, "completed"}, kT0 + 4'000);
  const CompactTrace t = trace_of(b.records());
  const TraceTurn& turn = t.turns.at(0);
  EXPECT_EQ(turn.time_breakdown_ms,
            (TimeBreakdown{.waiting_for_llm_first_token = 1'000, .provider_server_tools = 2'000,
                           .idle_unaccounted = 1'000}));
  const TraceStep& step = turn.llm_steps.at(0);
  EXPECT_EQ(step.provider_server_tools, (ServerToolUse{2, 0, 3'000}));
  EXPECT_EQ(step.token_usage, (TraceTokenUsage{150, 50, 20, nullopt}));
  EXPECT_EQ(turn.token_usage, (TraceTokenUsage{150, 50, 20, nullopt}));
  EXPECT_EQ(step.time_to_first_token_ms, 1'000);
}

TEST(Compact, SessionHeaderAndEmptyModels) {
  // Written in capitals to show that the header gives ids in lower case. With an empty log there
  // is no root id to take, so the session id stands in for it.
  const base::Uuid id = *base::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  const CompactTrace with_id =
      trace_with(std::span<const FoldRecord>(), id, test_identity(), nullopt, nullopt);
  EXPECT_EQ(with_id.session.root_session_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(with_id.session.session_origin, "fresh");
  EXPECT_EQ(with_id.session.identity, test_identity());
  EXPECT_EQ(with_id.snapshot_as_of, 0);
  EXPECT_TRUE(with_id.turns.empty());
  TraceSummary empty;
  EXPECT_EQ(with_id.summary, empty);

  const CompactTrace without =
      trace_with(std::span<const FoldRecord>(), nullopt, test_identity(), kT0, nullopt);
  EXPECT_EQ(without.session.root_session_id, "");
  EXPECT_EQ(without.snapshot_as_of, kT0);

  // Without a present, the latest instant the model holds: here a job's end.
  LogBuilder b;
  b.add(sl::TurnStart{1}, kT0);
  b.add(sl::JobStarted{"j", "bash", "make"}, kT0 + 100);
  b.add(sl::JobFinished{"j", sl::SessionJobStatus::kCompleted}, kT0 + 900);
  const BehaviorModel model = fold_of(b.records());
  // The job's end is later than its start and the turn's, and the turn itself is still open, so a
  // search through starts alone would stop at +100.
  EXPECT_EQ(latest_timestamp(model), kT0 + 900);
  // project_with borrows from `model` and, unlike trace_with, does not keep it alive, so `model`
  // has to outlive the trace.
  EXPECT_EQ(project_with(model, test_identity(), nullopt, nullopt).snapshot_as_of, kT0 + 900);
  EXPECT_EQ(latest_timestamp(BehaviorModel{}), 0);
}

// The summary built turn by turn equals the one built from scratch over
// every leading run of turns.
TEST(Compact, SummaryTotalsEqualTheSummaryOfTheTurns) {
  for (uint64_t seed : {1, 2, 3}) {
    const CompactTrace t = trace_of(generated_log(seed, 25), nullopt, nullopt);
    // Built from the finished summary, whose counts already cover every turn. The comparison after
    // the first turn holds only if the totals take over the session-wide values and start the
    // counts afresh; otherwise turns would be counted twice.
    SummaryTotals totals(t.summary);
    for (size_t i = 0; i < t.turns.size(); ++i) {
      totals.add(t.turns[i]);
      ASSERT_EQ(totals.current(),
                summarize_turns(t.summary, std::span<const TraceTurn>(t.turns).first(i + 1)));
    }
    EXPECT_EQ(totals.current(), t.summary);
    // Files and child sessions are counted once each however often they appear, which is where
    // adding turn by turn could go astray. These two checks make sure the generated logs contain
    // both, so that the comparisons above mean something.
    EXPECT_GT(t.summary.entity_counts.file, 0u);
    EXPECT_FALSE(t.summary.child_session_ids.empty());
  }
}

}  // namespace
}  // namespace brelm::trace::compact_test
