// Entities and their numbering; waits, and what a turn's end closes.
#include <gtest/gtest.h>

#include <functional>

#include "derive/test_log.h"
#include "trace/test_support.h"

namespace brelm::trace::model_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;

// Each kind keeps its own counter, while entities stand in the order of first use: f01, s01, f02,
// s02, f03 and so on. 100 files, 2 patterns and 1 query make 103. Numbers are padded to two digits
// and simply grow wider past 99, hence f09 beside f100.
TEST(Model, EntityIdsCountPerKindFromOne) {
  LogBuilder b;
  for (int i = 1; i <= 100; ++i) {
    b.add(tool_call(1, 1, "r" + std::to_string(i), "read",
                    R"({"file_path":"f)" + std::to_string(i) + R"(.rs"})"));
    // Both greps share the call id "g" but differ in pattern, and still give s01 and s02: the
    // entity hangs on the target, not on the call.
    if (i <= 2) b.add(tool_call(1, 1, "g", "grep", R"({"pattern":")" + std::to_string(i) + "\"}"));
  }
  b.add(tool_call(1, 1, "w", "web_search", R"({"queries":["q"]})"));
  const BehaviorModel m = fold_of(b.records());
  ASSERT_EQ(m.entities.size(), 103u);
  EXPECT_EQ(m.entities[0].entity_id, "f01");
  EXPECT_EQ(m.entities[1].entity_id, "s01");
  EXPECT_EQ(m.entities[3].entity_id, "s02");
  EXPECT_EQ(entity(m, "f09").kind_label, "file");
  EXPECT_EQ(entity(m, "f100").kind_label, "file");
  EXPECT_EQ(m.entities.back().entity_id, "w01");
}

sl::UserQuestion question(std::string id) { return sl::UserQuestion{std::move(id), json::Value()}; }

TEST(Model, Waits) {
  // Read an expected Wait as turn, start, duration in ms, kind, outcome, still open. Waits are
  // listed in the order they were opened, not the order they closed.
  const LogCase kCases[] = {
      {"answered 1500 ms later",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1}, kT0);
         b.add(question("q"), kT0 + 100);
         b.add(sl::UserQuestionSettled{"q", "answered"}, kT0 + 1600);
       },
       [](const BehaviorModel& m) {
         const auto w = events_of<Wait>(m);
         EXPECT_EQ(w.at(0), (Wait{1, kT0 + 100, 1500, "question", "answered", false}));
       }},
      {"an outcome outside the vocabulary closes it without one; time may run backwards",
       [](LogBuilder& b) {
         // No turn was started, so the wait belongs to turn 0. The duration is the plain
         // difference 40 - 100 = -60, not clamped to zero.
         b.add(question("q"), kT0 + 100);
         b.add(sl::UserQuestionSettled{"q", "timeout"}, kT0 + 40);
       },
       [](const BehaviorModel& m) {
         const auto w = events_of<Wait>(m);
         EXPECT_EQ(w.at(0), (Wait{0, kT0 + 100, -60, "question", nullopt, false}));
       }},
      {"a key opened twice: its settle closes the second, the turn's end expires the first",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1}, kT0);
         b.add(question("q"), kT0 + 100);
         b.add(question("q"), kT0 + 200);
         // The latest opening of a key is settled first: 300 - 200 = 100 for the second wait. The
         // first stays open until the turn ends, 1000 - 100 = 900.
         b.add(sl::UserQuestionSettled{"q", "dismissed"}, kT0 + 300);
         b.add(sl::UserQuestionSettled{"q", "answered"}, kT0 + 400);  // no longer open
         b.add(sl::TurnEnd{1, "completed"}, kT0 + 1000);
       },
       [](const BehaviorModel& m) {
         const auto w = events_of<Wait>(m);
         EXPECT_EQ(w.at(0), (Wait{1, kT0 + 100, 900, "question", "expired", false}));
         EXPECT_EQ(w.at(1), (Wait{1, kT0 + 200, 100, "question", "dismissed", false}));
       }},
      {"a settle after its turn ended changes nothing; questions and approvals are apart",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{1}, kT0);
         // The question and the approval share the id "x", so the settle of one must not close the
         // other. The question lasts until the turn's end, 50 - 10 = 40.
         b.add(question("x"), kT0 + 10);
         b.add(sl::ApprovalRequest{"x", "bash", json::Value(), nullopt}, kT0 + 20);
         b.add(sl::ApprovalRequestSettled{"x", "allow"}, kT0 + 30);
         b.add(sl::TurnEnd{1, "completed"}, kT0 + 50);
         b.add(sl::UserQuestionSettled{"x", "answered"}, kT0 + 60);
       },
       [](const BehaviorModel& m) {
         const auto w = events_of<Wait>(m);
         EXPECT_EQ(w.at(0), (Wait{1, kT0 + 10, 40, "question", "expired", false}));
         EXPECT_EQ(w.at(1), (Wait{1, kT0 + 20, 10, "approval", "allow", false}));
       }},
  };
  run_log_cases(kCases);
}

TEST(Model, SettleOpenItems) {
  // Only items of the given turn that are still open may change. The fixture pairs each open item
  // with one that is already closed or belongs to another turn.
  ToolUse running;
  running.turn = 3;
  running.started_at = 1000;
  ToolUse done = running;
  done.still_running = false;
  done.duration_ms = 5;
  LlmStep step;
  step.turn = 3;
  step.started_at = 4000;
  // A step may have its finish reason and still be open; settling must close it without touching
  // that reason.
  step.finish_reason = "stop";
  Wait wait{3, 2000, nullopt, "approval", nullopt, true};
  Wait settled{3, 2000, 7, "question", "answered", false};
  ToolUse other_turn = running;
  other_turn.turn = 2;
  Wait later_turn = wait;
  later_turn.turn = 4;

  std::vector<BehaviorEvent> events = {running, done, step, wait, settled, other_turn, later_turn};
  const std::vector<BehaviorEvent> before = events;
  settle_open_items(events, 3, 3000);

  // An open tool use counts as failed once its turn is over, and lasts 3000 - 1000 = 2000 ms.
  ToolUse want_running = running;
  want_running.duration_ms = 2000;
  want_running.failed = true;
  want_running.error_code = "interrupted";
  want_running.still_running = false;
  LlmStep want_step = step;
  // Start 4000 and end 3000 would give -1000, so the duration is held at 0.
  want_step.duration_ms = 0;  // the instant lies before its start
  want_step.still_running = false;
  Wait want_wait = wait;
  want_wait.duration_ms = 1000;
  want_wait.wait_outcome = "expired";
  want_wait.open = false;
  EXPECT_EQ(events, (std::vector<BehaviorEvent>{want_running, done, want_step, want_wait, settled,
                                                other_turn, later_turn}));
  EXPECT_EQ(std::get<LlmStep>(events[2]).finish_reason, "stop");
  // If comparison overlooked the settled fields, the equality check above would pass even with
  // nothing settled; this one would then fail.
  EXPECT_NE(events, before);
}

}  // namespace
}  // namespace brelm::trace::model_test
