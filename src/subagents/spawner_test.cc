// The spawner's rules over records it holds, without a model or live
// sessions: settlement texts, results read from logs, the harvest,
// listing and cancelling.
#include <gtest/gtest.h>

#include <algorithm>

#include "async/runtime.h"
#include "async/test_support.h"
#include "subagents/settlement.h"
#include "subagents/test_children.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;
using test::bare_spawner;
using test::got_interrupt;
using test::Held;
using test::hold_child;
using test::holds;
using test::uuid_of;
using Texts = std::vector<std::string>;
using Status = internal::Status;

// Makes one block per string, so {"a", "b"} becomes a message of two text blocks, which the
// results below expect joined as "a\nb". The list is taken by value so that its strings can be
// moved out.
Message text_message(Role role, Texts texts) {
  std::vector<ContentBlock> blocks;
  for (auto& t : texts) blocks.push_back(ContentBlock::text(std::move(t)));
  return Message::create(role, std::move(blocks));
}

// An assistant message without any text block. It separates a reader that stops at the last
// assistant message from one that searches back for text.
Message tool_calls_only() {
  return Message::create(Role::kAssistant,
                         {ContentBlock{protocol::message::ToolCall{"c1", "read", nullptr}}});
}

// ---- settlement texts --------------------------------------------------------------------

TEST(SettlementText, SummaryByOutcomeAndTheClosingPart) {
  const std::string id = "0f6a0d8e-51c5-4a53-9bd0-6a36f1d2f6b1";
  struct Case {
    std::string outcome;
    // Absent and empty are different: nullopt yields "It left no closing message.", while "" still
    // yields the "Its closing message:" heading with nothing after it.
    std::optional<std::string> closing;
    std::string text;
  };
  const std::string who = "Background subagent " + id;
  const Case cases[] = {
      {"completed", "done",
       who + " finished and will do no further work unless you send it more.\n\nIts closing "
             "message:\ndone"},
      {"max-tokens", std::nullopt,
       who + " hit its max-tokens budget \u2014 its output may be truncated.\n\nIt left no "
             "closing message."},
      {"error", "", who + " failed before it finished.\n\nIts closing message:\n"},
      {"refused", "x",
       who + " was blocked by the provider before it finished.\n\nIts closing message:\nx"},
      {"interrupted", "x", who + " was stopped before it finished.\n\nIts closing message:\nx"},
      // Compared exactly: near misses read as a normal end.
      {"max_tokens", "x",
       who + " finished and will do no further work unless you send it more.\n\nIts closing "
             "message:\nx"},
      {"Error", "x",
       who + " finished and will do no further work unless you send it more.\n\nIts closing "
             "message:\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Built without a cause first, so the "error" row's exact text has no "Its error" part; the
    // second message below adds one.
    Message m = settlement_message(id, LastTurnOutcome{c.outcome, c.closing});
    EXPECT_EQ(m.text(), c.text);
    // A failed turn's cause comes first; only a failed turn has one.
    Message failed = settlement_message(id, LastTurnOutcome{c.outcome, c.closing, "llm: down"});
    // The leading blank line is part of the search, so the cause has to stand as a paragraph of
    // its own.
    const std::string cause = "\n\nIts error: llm: down";
    // The same cause is passed for all rows, yet it may show for "error" alone. The "Error" row
    // has to drop it, since that outcome reads as a normal end.
    EXPECT_EQ(failed.text().find(cause) != std::string::npos, c.outcome == "error") << failed.text();
    EXPECT_EQ(m.role, Role::kUser);
    ASSERT_TRUE(m.source.has_value());
    // The child's id travels as data beside the text, so a receiver can tell which child settled
    // without parsing words; the stress test's ParentRunner counts settlements this way.
    EXPECT_EQ(m.source->value,
              protocol::source::MessageSource::Value(protocol::source::SubagentSettled{id}));
  }
}

// ---- results read from a log -------------------------------------------------------------

TEST(ChildResults, OutcomeAndTextOfTheLastTurn) {
  using Record = std::variant<sl::LogEntryType, Message>;
  // Two readings of one log. The result maps the end reason to an enum and fills in a placeholder
  // when there is no text; the settled outcome keeps the reason as logged and leaves missing text
  // absent.
  struct Case {
    const char* name;
    std::vector<Record> records;
    ChildResult result;       // extract_result
    LastTurnOutcome settled;  // last_turn_outcome
  };
  const auto start = [](uint64_t t) { return Record(sl::LogEntryType(sl::TurnStart{t})); };
  const auto end = [](uint64_t t, std::string r) {
    return Record(sl::LogEntryType(sl::TurnEnd{t, std::move(r)}));
  };
  // Carries no turn number: the loop below files the message under the turn started last.
  const auto said = [](Texts t) { return Record(text_message(Role::kAssistant, std::move(t))); };
  // The code "llm/stream-error" is the same for every step error here, and no expected text
  // contains it: results quote the message alone.
  const auto failed = [](uint64_t t, std::string message) {
    return Record(sl::LogEntryType(
        sl::StepError{t, 1, "llm/stream-error", std::move(message), std::nullopt, std::nullopt}));
  };
  const std::string none = "(subagent produced no text output)";
  // A missing end does not by itself mean interrupted: start 1 and "a" with no end read as
  // completed. Start 3 after the end of turn 2 does read as interrupted, although the last logged
  // reason is "completed", and the text is still turn 2's "a".
  const Case cases[] = {
      {"empty log",
       {},
       {none, std::nullopt, ChildOutcome::kCompleted},
       {"completed", std::nullopt}},
      {"turns started, none ended",
       {start(1), said({"a"})},
       {"a", std::nullopt, ChildOutcome::kCompleted},
       {"completed", "a"}},
      {"two text blocks",
       {start(1), said({"a", "b"}), end(1, "completed")},
       {"a\nb", std::nullopt, ChildOutcome::kCompleted},
       {"completed", "a\nb"}},
      {"a newer turn started",
       {start(2), said({"a"}), end(2, "completed"), start(3)},
       {"a", std::nullopt, ChildOutcome::kInterrupted},
       {"interrupted", "a"}},
      {"reason compared exactly",
       {start(1), said({"a"}), end(1, "Error")},
       {"a", std::nullopt, ChildOutcome::kCompleted},
       {"Error", "a"}},
      {"max-tokens",
       {start(1), said({"a"}), end(1, "max-tokens")},
       {"a", std::nullopt, ChildOutcome::kMaxTokens},
       {"max-tokens", "a"}},
      {"refused",
       {start(1), end(1, "refused")},
       {none, std::nullopt, ChildOutcome::kRefused},
       {"refused", std::nullopt}},
      {"error",
       {start(1), end(1, "error")},
       {none, std::nullopt, ChildOutcome::kError},
       {"error", std::nullopt}},
      // A failed turn's result is its last step error, not its last words;
      // an error of an earlier turn is not this one's.
      {"error with its cause",
       {start(1), said({"a"}), failed(1, "http status 400: bad request"), end(1, "error")},
       {"subagent turn failed: http status 400: bad request", std::nullopt, ChildOutcome::kError},
       {"error", "a", "http status 400: bad request"}},
      {"an earlier turn's error",
       {start(1), failed(1, "old"), end(1, "error"), start(2), said({"b"}), end(2, "error")},
       {"b", std::nullopt, ChildOutcome::kError},
       {"error", "b"}},
      // The result reads the last assistant message only; the closing
      // words pass over one without text.
      {"last answer is tool calls",
       {start(1), said({"earlier"}), Record(tool_calls_only()), end(1, "interrupted")},
       {none, std::nullopt, ChildOutcome::kInterrupted},
       {"interrupted", "earlier"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    uint64_t turn = 0;
    for (const Record& r : c.records) {
      if (const auto* kind = std::get_if<sl::LogEntryType>(&r)) {
        // Has to be updated before the next message is appended. In "an earlier turn's error",
        // start 2 moves this to 2, so "b" belongs to the turn whose result is read.
        if (const auto* s = std::get_if<sl::TurnStart>(kind)) turn = s->turn;
        ASSERT_TRUE(log->append_best_effort(*kind).ok());
      } else {
        ASSERT_TRUE(log->append_best_effort(sl::Message{turn, 0, std::get<Message>(r)}).ok());
      }
    }
    EXPECT_EQ(InProcessSpawner::extract_result(*log), c.result);
    // Rows that name no cause expect none: in "an earlier turn's error" the "old" of turn 1 must
    // not turn up in the outcome of turn 2.
    EXPECT_EQ(last_turn_outcome(*log), c.settled);
  }
}

// Here the outcome comes from the event, not the log, which holds a start and "ok" but no end.
// Completed and max-tokens take their text from the log; the other three kinds replace it with a
// sentence of their own, even though "ok" is there.
TEST(ChildResults, TheReasonOfATurnEndedEvent) {
  using Kind = protocol::event::TurnEndReason::Kind;
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  ASSERT_TRUE(log->append_best_effort(sl::TurnStart{1}).ok());
  ASSERT_TRUE(
      log->append_best_effort(sl::Message{1, 0, text_message(Role::kAssistant, {"ok"})}).ok());
  struct Case {
    protocol::event::TurnEndReason reason;
    ChildResult want;
  };
  // The checks after the loop pick rows 1 (interrupted) and 4 (refused) by index, so inserting or
  // reordering rows changes what they test.
  const Case cases[] = {
      {{Kind::kCompleted, {}}, {"ok", std::nullopt, ChildOutcome::kCompleted}},
      {{Kind::kInterrupted, {}},
       {"subagent task was cancelled before completing", std::nullopt, ChildOutcome::kInterrupted}},
      {{Kind::kError, "boom"}, {"subagent turn failed: boom", std::nullopt, ChildOutcome::kError}},
      {{Kind::kMaxTokens, {}}, {"ok", std::nullopt, ChildOutcome::kMaxTokens}},
      {{Kind::kRefused, {}},
       {"subagent output was blocked by the provider (content filter)", std::nullopt,
        ChildOutcome::kRefused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.text());
    EXPECT_EQ(InProcessSpawner::turn_ended_result(c.reason, *log), c.want);
  }
  // The tools' words for two of them.
  EXPECT_EQ(to_subagent_outcome(cases[1].want).stop_reason, tools::SubagentStopReason::kAborted);
  EXPECT_EQ(to_subagent_outcome(cases[4].want).stop_reason, tools::SubagentStopReason::kRefusal);
}

// ---- harvest and list --------------------------------------------------------------------

TEST(Harvest, FinishedOneShotsGoAndAtMost64FinishedContinuableStay) {
  InProcessSpawner spawner = bare_spawner();
  std::vector<Held> held;
  // One more than the 64 that may stay, so exactly one has to go.
  for (int i = 0; i < 65; ++i) {
    held.push_back(hold_child(spawner, "c" + std::to_string(i), std::nullopt, true));
  }
  // Three one-shots that differ in state: "fresh" is idle but was not dispatched, "done" has
  // finished, "busy" is still running. Just "done" may be harvested, and none of them counts
  // towards the 64 continuable ones.
  Held fresh = hold_child(spawner, "fresh", std::nullopt, false, Status::kIdle, false);
  Held done = hold_child(spawner, "done", std::nullopt, false);
  Held busy = hold_child(spawner, "busy", std::nullopt, false, Status::kRunning);

  // Each finished child is seen finished at its own time; "c0" first.
  auto& map = spawner.children()->map;
  // The clock is read once and whole seconds are added, so the 65 times are distinct and their
  // order does not depend on how fast the children were made.
  const base::SteadyTime t0 = base::real_clock()->steady_now();
  for (int i = 0; i < 65; ++i) {
    map.at(held[i].id).finished_at = t0 + std::chrono::seconds(i);
  }
  spawner.harvest_and_reap();
  EXPECT_FALSE(holds(spawner, held[0].id));  // the oldest of 65
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(holds(spawner, held[i].id)) << i;
  EXPECT_TRUE(holds(spawner, fresh.id));  // never dispatched
  EXPECT_FALSE(holds(spawner, done.id));
  EXPECT_TRUE(holds(spawner, busy.id));
  // A child that stays has its result recorded too. The text is the placeholder extract_result
  // gives for a log without assistant text.
  EXPECT_EQ(map.at(held[1].id).last_result, "(subagent produced no text output)");
}

TEST(List, ContinuableRowsSortedByIdThroughOneShotsAndCycles) {
  InProcessSpawner spawner = bare_spawner();
  const std::string root = uuid_of("root");
  // The tree under root is a, and b -> c -> d. As b is a one-shot, c and d can be found only by
  // walking through a child that is not itself listed.
  Held a = hold_child(spawner, "a", root, true, Status::kRunning);
  Held b = hold_child(spawner, "b", root, false);  // one-shot: never listed
  Held c = hold_child(spawner, "c", b.id, true);   // below a one-shot
  Held d = hold_child(spawner, "d", c.id, true);
  // A cycle that does not reach the root: found by nobody, ends the walk.
  Held x = hold_child(spawner, "x", uuid_of("y"), true);
  // x named y's id as its parent before y was held; naming x here closes the loop.
  Held y = hold_child(spawner, "y", x.id, true);
  Held orphan = hold_child(spawner, "orphan", std::nullopt, true);
  // Dispatched one-shots that finished would be harvested; b must stay.
  spawner.children()->map.at(b.id).dispatched = false;

  // Keeps the order of the rows, so the comparisons below also check that the list comes back
  // sorted.
  auto ids = [](const std::vector<tools::AgentInfo>& rows) {
    Texts out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  // The ids are derived from the names, and their order need not follow the names' order, so the
  // expected list is sorted as well.
  auto sorted = [](Texts t) {
    std::sort(t.begin(), t.end());
    return t;
  };
  async::Runtime rt;
  // b is a direct child too, but a one-shot, and c is one level too deep, which leaves a.
  auto direct = async::testing::block_on(rt, spawner.list(tools::AgentListScope::kChildren, root));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(ids(*direct), (Texts{a.id}));
  EXPECT_FALSE((*direct)[0].inactive);
  EXPECT_EQ((*direct)[0].depth, 1u);

  auto all = async::testing::block_on(rt, spawner.list(tools::AgentListScope::kDescendants, root));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(ids(*all), sorted({a.id, c.id, d.id}));
  for (const auto& row : *all) EXPECT_TRUE(row.continuable);

  // Without a parent, the list holds children that have none. x and y are unreachable from root
  // but each names a parent, so they do not appear here either.
  auto none =
      async::testing::block_on(rt, spawner.list(tools::AgentListScope::kChildren, std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(ids(*none), (Texts{orphan.id}));
}

// ---- cancel --------------------------------------------------------------------------------

TEST(Cancel, DirectChildrenAreInterruptedAndForgottenTheirSessionsStay) {
  async::Runtime rt;
  InProcessSpawner spawner = bare_spawner();
  const std::string p = uuid_of("p");
  Held one_shot = hold_child(spawner, "one-shot", p, false, Status::kRunning);
  // Idle and not yet dispatched, so the foreground cancel passes over it while the full cancel
  // takes it.
  Held idle_one_shot = hold_child(spawner, "idle-one-shot", p, false, Status::kIdle, false);
  Held resident = hold_child(spawner, "resident", p, true, Status::kRunning);
  // Running, like its parent, so a cancel that went further down than one level would show up as
  // an interrupt here.
  Held grandchild = hold_child(spawner, "grandchild", resident.id, true, Status::kRunning);

  // Takes the running one-shot alone: the idle one-shot and the continuable resident are still
  // held afterwards.
  async::testing::block_on(rt, spawner.cancel_foreground_children_of(p));
  EXPECT_TRUE(got_interrupt(one_shot));
  EXPECT_FALSE(holds(spawner, one_shot.id));
  EXPECT_TRUE(holds(spawner, idle_one_shot.id));
  EXPECT_TRUE(holds(spawner, resident.id));

  // Takes the direct children that the first cancel left, whether idle or running, one-shot or
  // continuable.
  async::testing::block_on(rt, spawner.cancel_children_of(p));
  EXPECT_TRUE(got_interrupt(idle_one_shot));
  EXPECT_TRUE(got_interrupt(resident));
  EXPECT_FALSE(holds(spawner, resident.id));
  // Its parent's record is gone by now, yet its own stays in the map.
  EXPECT_TRUE(holds(spawner, grandchild.id));  // only direct children
  EXPECT_FALSE(got_interrupt(grandchild));
}

}  // namespace
}  // namespace brelm::subagents
