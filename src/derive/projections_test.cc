/*
 * Builds small logs by hand, derives the projections and compares them mostly as dumped JSON text,
 * which also pins member order and how null is written. Timing and context pressure are tables in
 * which each row fills a fresh log. The title and goal tests instead keep adding records to one
 * log and derive again, to show how a later record changes the answer; their steps therefore
 * depend on the order they are written in.
 */
#include "derive/projections.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "derive/test_log.h"

namespace brelm::derive {
namespace {

using namespace test;  // NOLINT

// A missing key becomes a null value, so the caller's comparison fails with a readable text
// instead of reading through a null pointer.
json::Value stats_of(const std::vector<sl::LogEntry>& records) {
  json::Object p = derive_projections(records);
  const json::Value* s = p.find("sessionStats");
  return s == nullptr ? json::Value() : *s;
}

// The arguments follow the order in which StepClock::stats() lists its counters, not the sorted
// order of the dumped text. All nine are plain integers, so two swapped ones would still compile.
json::Value stats(uint64_t turns, uint64_t steps, uint64_t llm, uint64_t tool, uint64_t server,
                  uint64_t ttft, uint64_t ttft_steps, uint64_t decode, uint64_t tokens) {
  return json::Object{
      {"turns", turns},          {"steps", steps},         {"llmMs", llm},
      {"toolMs", tool},          {"serverToolMs", server}, {"ttftMs", ttft},
      {"ttftSteps", ttft_steps}, {"decodeMs", decode},     {"decodeTokens", tokens}};
}

// The input count is filler: the step statistics read only the output tokens.
Message answer_with_output(uint64_t output_tokens) {
  Message m = assistant("a");
  m.usage.emplace();
  m.usage->input_tokens = 10;
  m.usage->output_tokens = output_tokens;
  return m;
}

// A base time in milliseconds. The cases add small offsets to it, so the wanted durations are
// differences of those offsets.
constexpr int64_t T = 1'800'000'000'000;

TEST(Projections, EmptyLogHasOnlyZeroStats) {
  const json::Object p = derive_projections({});
  EXPECT_EQ(json::Value(p).dump(),
            R"({"sessionStats":{"decodeMs":0,"decodeTokens":0,"llmMs":0,"serverToolMs":0,)"
            R"("steps":0,"toolMs":0,"ttftMs":0,"ttftSteps":0,"turns":0}})");
}

// Step timing: times are record times in ms (first_token and stream_end
// carry their own at_ms).
TEST(Projections, StepTiming) {
  struct Case {
    const char* name;
    std::function<void(LogBuilder&)> build;
    json::Value want;
  };
  const Case kCases[] = {
      {"first token, stream end inside the server-tool stall",
       [](LogBuilder& b) {
         // The answer comes 1200 after the start, which is the model time, and the first token 300
         // after it. From 300 to the stream end at 1100 is a span of 800; the stall of 1200 is cut
         // to that, leaving 800 for the server tool and 0 for decoding.
         b.add(sl::StepStart{1, 1}, T);
         b.add(sl::FirstToken{1, 1, T + 300}, T + 5000);  // its at_ms wins
         b.add(sl::StreamEnd{1, 1, T + 1100, 1200}, T + 1100);
         b.add(answer_with_output(50), T + 1200);
         b.add(step_end(1, 1), T + 1300);
       },
       stats(1, 1, 1200, 0, 800, 300, 1, 0, 50)},
      {"decode up to the answer when no stream end was seen; stall subtracted",
       [](LogBuilder& b) {
         // The first step decodes from 200 to the answer at 1000, which is 800. The second has a
         // span of 2600 - 2100 = 500, less the stall of 100, which is 400. Together that is 1200,
         // with 1000 + 1000 of model time and 200 + 100 to the first tokens. No step end is
         // logged, so turns and steps stay 0.
         b.add(sl::StepStart{1, 1}, T);
         b.add(sl::FirstToken{1, 1, std::nullopt}, T + 200);  // record time
         b.add(answer_with_output(7), T + 1000);
         b.add(sl::StepStart{1, 2}, T + 2000);
         b.add(sl::FirstToken{1, 2, T + 2100}, T + 2100);
         b.add(sl::StreamEnd{1, 2, T + 2600, 100}, T + 2600);
         b.add(answer_with_output(3), T + 3000);
       },
       stats(0, 0, 2000, 0, 100, 300, 2, 1200, 10)},
      {"no usage or zero output: llm and ttft only",
       [](LogBuilder& b) {
         // Each step adds 500 of model time and 100 to its first token. The decode block is
         // skipped both for missing usage and for an output count of 0.
         b.add(sl::StepStart{1, 1}, T);
         b.add(sl::FirstToken{1, 1, T + 100}, T + 100);
         b.add(assistant("no usage"), T + 500);
         b.add(sl::StepStart{1, 2}, T + 1000);
         b.add(sl::FirstToken{1, 2, T + 1100}, T + 1100);
         b.add(answer_with_output(0), T + 1500);
       },
       stats(0, 0, 1000, 0, 0, 200, 2, 0, 0)},
      {"first token of another step, or with no step running, changes nothing",
       [](LogBuilder& b) {
         // Only the 400 from step start to answer counts. Without an accepted first token the
         // answer's 5 output tokens are not added either, and the records after the step end find
         // the clock idle.
         b.add(sl::FirstToken{1, 1, T}, T);
         b.add(sl::StepStart{1, 1}, T);
         b.add(sl::FirstToken{1, 2, T + 10}, T + 10);
         b.add(sl::StreamEnd{1, 2, T + 20, 5}, T + 20);
         b.add(answer_with_output(5), T + 400);
         b.add(step_end(1, 1), T + 500);
         b.add(sl::FirstToken{1, 1, T + 600}, T + 600);
         b.add(answer_with_output(5), T + 700);  // no step running
       },
       stats(1, 1, 400, 0, 0, 0, 0, 0, 0)},
      {"turns count runs of step_end turns",
       [](LogBuilder& b) {
         // Step ends count even without a step start. Going back to turn 1 after turn 2 opens a
         // third run.
         b.add(step_end(1, 1));
         b.add(step_end(1, 2));
         b.add(step_end(2, 1));
         b.add(step_end(1, 3));
       },
       stats(3, 4, 0, 0, 0, 0, 0, 0, 0)},
      {"tool time from call to result; forgotten at turn end; clock steps back clamp to 0",
       [](LogBuilder& b) {
         // Only call "a" adds time, 250. Call "c" gets its result 500 before its own start and
         // adds 0, and "b" is dropped by the turn end before its result arrives.
         b.add(sl::ToolCall{1, 1, "a", "bash", nullptr, std::nullopt}, T);
         b.add(sl::ToolCall{1, 1, "b", "bash", nullptr, std::nullopt}, T);
         b.add(sl::ToolCall{1, 1, "c", "bash", nullptr, std::nullopt}, T + 1000);
         b.add(sl::ToolResult{1, 1, "a", result("a", "")}, T + 250);
         b.add(sl::ToolResult{1, 1, "a", result("a", "")}, T + 900);  // closed already
         b.add(sl::ToolResult{1, 1, "c", result("c", "")}, T + 500);  // earlier clock
         b.add(sl::TurnEnd{1, "completed"}, T + 600);
         b.add(sl::ToolResult{1, 1, "b", result("b", "")}, T + 700);
       },
       stats(0, 0, 0, 250, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogBuilder b;
    c.build(b);
    // Comparing the dumped text prints both objects in full when a case fails.
    EXPECT_EQ(stats_of(b.records()).dump(), c.want.dump());
  }
}

TEST(Projections, TitleSelectionTodoCatalog) {
  LogBuilder b;
  b.add(sl::SessionRename{"first", sl::RenameSource::kProvider});
  b.add(sl::SessionRename{"second", sl::RenameSource::kUser});
  // This window of 200000 is needed again at the end of the test, since the next selection brings
  // none.
  b.add(sl::ModelSelection{{"openai", "gpt-x", "high"}, 200000, std::nullopt});
  b.add(sl::ModelSelection{{"anthropic", "claude", std::nullopt}, std::nullopt, std::nullopt});
  b.add(sl::TurnStart{1});
  b.add(sl::TodoUpdate{{{"write", "in_progress"}, {"ship", "pending"}}});
  // An explicit time, because the entry's createdAt repeats the record time to the millisecond.
  b.add(sl::SubagentCatalog{"child-1", "explorer", "one-shot"}, 1'765'843'300'123);
  b.add(sl::SubagentCatalog{"child-2", "builder", "continuable"}, 1'765'843'301'000);
  json::Object p = derive_projections(b.records());
  EXPECT_EQ(p.find("title")->dump(), R"("second")");
  EXPECT_EQ(p.find("modelSelection")->dump(),
            R"({"model":"claude","provider":"anthropic","reasoning_effort":null})");
  EXPECT_EQ(
      p.find("todo")->dump(),
      R"([{"content":"write","status":"in_progress"},{"content":"ship","status":"pending"}])");
  EXPECT_EQ(
      p.find("subagentCatalog")->dump(),
      R"([{"createdAt":1765843300123,"id":"child-1","label":"explorer","mode":"one-shot"},)"
      R"({"createdAt":1765843301000,"id":"child-2","label":"builder","mode":"continuable"}])");
  EXPECT_EQ(last_model_selection(b.records()),
            (protocol::ModelSelection{"anthropic", "claude", std::nullopt}));

  // The todo list of turn 1 is gone once turn 2 starts, back once it writes one.
  b.add(sl::TurnStart{2});
  EXPECT_FALSE(derive_projections(b.records()).contains("todo"));
  // An empty list written after the turn start still stands, so the key returns with no items.
  b.add(sl::TodoUpdate{{}});
  EXPECT_EQ(derive_projections(b.records()).find("todo")->dump(), "[]");

  // The context window of the earlier selection still holds.
  sl::Usage usage;
  // The pressure is 100000 + 50000 = 150000, with the unset cache write count taken as 0. Of the
  // 200000 window that is 75 percent.
  usage.input_tokens = 100000;
  usage.cache_read_tokens = 50000;
  b.add(usage);
  EXPECT_EQ(
      derive_projections(b.records()).find("contextPressure")->dump(),
      R"({"contextWindow":200000,"percent":75,"pressureTokens":150000,"projectedTokens":150000})");
  // Rewinds do not matter here.
  b.add(sl::Rewind{1});
  EXPECT_EQ(derive_projections(b.records()).find("title")->dump(), R"("second")");
  // The first two records are both renames, so this slice holds no selection.
  EXPECT_FALSE(last_model_selection(std::span(b.records()).first(2)));
}

TEST(Projections, ContextPressure) {
  struct Case {
    std::optional<uint32_t> window;  // none: no model selection with a window
    bool usage;
    uint64_t input, cache_read, cache_write;
    std::optional<uint64_t> percent;  // none: no contextPressure
  };
  // A window of 0 must give 0 without a division. In the fifth row 10000 + 4000 + 999 = 14999 of
  // 100000. In the last row the sum sticks at the largest value; if it wrapped, it would come out
  // as 0 and the percentage with it.
  const Case kCases[] = {
      {std::nullopt, true, 1000, 0, 0, std::nullopt},
      {100000, false, 0, 0, 0, std::nullopt},
      {0, true, 1000, 0, 0, 0},
      {100000, true, 150000, 0, 0, 100},
      {100000, true, 10000, 4000, 999, 14},            // 14.999 rounds down
      {100000, true, UINT64_MAX, UINT64_MAX, 1, 100},  // saturates
  };
  for (const Case& c : kCases) {
    LogBuilder b;
    // The selection is added in every row, also without a window, so the first row shows that a
    // selection alone is not enough.
    b.add(sl::ModelSelection{{"p", "m", std::nullopt}, c.window, std::nullopt});
    if (c.usage) {
      sl::Usage u;
      u.input_tokens = c.input;
      u.cache_read_tokens = c.cache_read;
      u.cache_write_tokens = c.cache_write;
      b.add(u);
    }
    json::Object p = derive_projections(b.records());
    const json::Value* cp = p.find("contextPressure");
    // Presence is checked first: once both sides agree, a found object implies that the row has a
    // percentage to compare with.
    ASSERT_EQ(cp != nullptr, c.percent.has_value()) << c.input;
    if (cp != nullptr) {
      EXPECT_EQ(*cp->find("percent"), json::Value(*c.percent)) << c.input;
    }
  }
}

TEST(Projections, GoalRoundsRaisedByItsOwnRoundMessages) {
  // Parsed from upper case on purpose of the comparison below: the id is written out in lower
  // case, and the round messages must carry that same text to match.
  const auto goal_id = base::parse_uuid("5ACD8E7F-6192-43A4-9F01-5B6C7D8E9FA0");
  ASSERT_TRUE(goal_id);
  const std::string id = goal_id->to_string();
  auto round_message = [](std::string goal, uint64_t round) {
    Message m = user("round");
    m.source = protocol::source::MessageSource{protocol::source::Goal{std::move(goal), 1, round}};
    return m;
  };
  LogBuilder b;
  b.add(round_message(id, 1));  // before the goal record: still counts
  b.add(sl::GoalCreate{{*goal_id, 1, "green", "active", 0, 10, std::nullopt}});
  // This record stores 2 rounds. The goal's own messages carry 1, 3 and 2, so 3 wins, and the 9 of
  // the other goal is ignored.
  b.add(sl::GoalUpdate{{*goal_id, 2, "green", "blocked", 2, 10, "needs a token"}});
  b.add(round_message(id, 3));
  b.add(round_message(id, 2));
  b.add(round_message("another-goal", 9));
  EXPECT_EQ(
      derive_projections(b.records()).find("goal")->dump(),
      R"({"blocker_reason":"needs a token","id":"5acd8e7f-6192-43a4-9f01-5b6c7d8e9fa0",)"
      R"("max_rounds":10,"objective":"green","phase":"blocked","revision":2,"rounds_started":3})");

  // A stored count above every round stays; no blocker reads as null.
  b.add(sl::GoalUpdate{{*goal_id, 3, "green", "active", 7, 10, std::nullopt}});
  // Copied into a value, because the object that find() points into is a temporary that ends with
  // this statement.
  const json::Value goal = *derive_projections(b.records()).find("goal");
  EXPECT_EQ(*goal.find("rounds_started"), json::Value(7));
  EXPECT_TRUE(goal.find("blocker_reason")->is_null());
}

TEST(Projections, RecordTimePrefersMilliseconds) {
  sl::LogEntry e;
  e.at = 1765843200;
  EXPECT_EQ(record_time_ms(e), 1765843200000);
  // Differs from `at` by 999 ms, so a result built from `at` would be noticed.
  e.ts_ms = 1765843200999;
  EXPECT_EQ(record_time_ms(e), 1765843200999);
}

}  // namespace
}  // namespace brelm::derive
