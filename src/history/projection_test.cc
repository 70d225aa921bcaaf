// A session's history as clients read it, from small logs written and read
// back through the session-log codec: the event of every record kind,
// rewinds and compactions, pages, the header, and the same turn seen live
// and from history.
#include "history/projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "derive/test_log.h"
#include "json/writer.h"
#include "protocol/event_data.h"
#include "protocol/records.h"
#include "protocol/session.h"
#include "session_log/codec.h"
#include "session_log/entry.h"

namespace brelm::history {
namespace {

namespace sl = session_log;
namespace ev = protocol::event;
using derive::test::assistant;
using derive::test::results;
using derive::test::step_end;
using derive::test::summary;
using derive::test::user;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

// The parse result is dereferenced without a check, so the text has to be valid JSON. The callers
// here pass literals.
json::Value json_of(std::string_view text) { return *json::Value::parse(text); }

// A log whose records come back as a stored log gives them: each written
// and read through the codec. Record n has seq n and time n seconds.
class StoredLog {
 public:
  // Seqs run from 1 without gaps because each is the current size plus one. The fixtures depend on
  // this: a number in a Rewind, a CompactionStart or a summary is simply the position of an
  // earlier add call. The time follows the seq, so the seventh record has seq 7 and time 7000 ms.
  // Adding a record in the middle of a fixture moves all later ones and makes such numbers point
  // elsewhere.
  uint64_t add(sl::LogEntryType kind) {
    const uint64_t seq = entries_.size() + 1;
    sl::LogEntry e = sl::LogEntry::create(seq, std::move(kind),
                                          base::from_unix_millis(static_cast<int64_t>(seq) * 1000));
    // Tests project what the codec gives back rather than the value they built, so a field lost in
    // writing or reading shows up as a difference in the event.
    auto back = sl::read_log_entry(sl::write_log_entry(e));
    EXPECT_TRUE(back) << sl::write_log_entry(e);
    // The expectation above does not stop the test. Keeping the unread original when reading fails
    // still fills the slot, so the seqs of later records, and the ranges that refer to them, stay
    // right.
    entries_.push_back(back ? std::move(*back) : e);
    return seq;
  }
  // Puts the message in turn 1, step 1. Tests that need another step, or step 0 for a prompt, add
  // an sl::Message themselves.
  uint64_t add(Message m) { return add(sl::Message{1, 1, std::move(m)}); }
  // The reference, and any reference to an entry in it, holds only until the next add, which may
  // move the vector's storage. Loops that take entries().back() therefore finish with it before
  // adding another record.
  const std::vector<sl::LogEntry>& entries() const { return entries_; }

 private:
  std::vector<sl::LogEntry> entries_;
};

// A write failure becomes ordinary text, so comparing it with the expected JSON fails and prints
// the error message instead of dereferencing an empty result.
std::string event_text(const SessionEvent& e) {
  auto v = protocol::history::write_history_event(e);
  return v ? json::to_string(*v) : "write failed: " + v.error().message;
}

// "type@seq" of each event, with "+" for an append and "~a-b" for a
// replace: a page or history at a glance.
std::string outline(const std::vector<SessionEvent>& events) {
  // Shows type, seq and surface operation but no data, so two events differing only in data look
  // alike here. A shadowed message prints as "assistant-message@4", a live one as
  // "assistant-message@4+", and a summary over 3 to 8 as "system-message@10~3-8".
  std::string out;
  for (const SessionEvent& e : events) {
    if (!out.empty()) out += ' ';
    // The type name comes from the written event, so the outline uses the same spelling clients
    // read. The result is not checked: each event given here must be writable.
    out += protocol::history::write_history_event(e)->as_object().find("type")->as_string();
    out += '@' + std::to_string(e.seq);
    if (e.surface_op) {
      // Any operation that is not a replace is printed as an append. A further alternative in the
      // variant would also show as "+" until it gets a branch of its own.
      if (const auto* r = std::get_if<protocol::history::SurfaceReplace>(&e.surface_op->value)) {
        out += '~' + std::to_string(r->start_seq) + '-' + std::to_string(r->end_seq);
      } else {
        out += '+';
      }
    }
  }
  return out;
}

// Takes any role and an empty block list too, which the cases for a tool message and a user
// message without content use.
Message with_content(Role role, std::vector<ContentBlock> blocks) {
  return Message::create(role, std::move(blocks));
}

// ---- fixtures -------------------------------------------------------------------

// turn-start, user-message, step-start, assistant-message, tool-call,
// tool-result, step-end.
StoredLog seven_events() {
  // Positions matter to the paging test: the message-like events are at 2, 4, 5 and 6, with a turn
  // start before them and a step end after them.
  StoredLog log;
  log.add(sl::TurnStart{1});
  log.add(user("fix it"));
  log.add(sl::StepStart{1, 1});
  log.add(assistant("looking", {"c1"}));
  log.add(sl::ToolCall{1, 1, "c1", "bash", json_of(R"({"command":"ls"})"), {}});
  log.add(sl::ToolResult{1, 1, "c1", derive::test::result("c1", "a.cc")});
  log.add(step_end(1, 1));
  return log;
}

// A turn whose user message only carries tool results back.
StoredLog results_only() {
  // The results message at 3 gives no event, so the seqs clients see go from 2 to 4. Gaps like
  // this are normal in a projected history.
  StoredLog log;
  log.add(sl::TurnStart{1});
  log.add(sl::StepStart{1, 1});
  log.add(results({"c1", "c2"}));
  log.add(step_end(1, 1));
  log.add(sl::TurnEnd{1, "completed"});
  return log;
}

// Records 5 to 9 rewound by the rewind at 10 to 4; a model selection at 7.
StoredLog rewound() {
  StoredLog log;
  log.add(sl::TurnStart{1});
  log.add(user("first"));
  log.add(sl::StepStart{1, 1});
  log.add(assistant("answer", {"c1"}));
  log.add(sl::ToolCall{1, 1, "c1", "bash", json::Value(), {}});
  log.add(sl::ToolResult{1, 1, "c1", derive::test::result("c1", "x")});
  // Sits inside the dead range on purpose. Model selections are not among the kinds a rewind
  // drops, so this one's event has to survive while its neighbours at 5, 6, 8 and 9 vanish.
  log.add(sl::ModelSelection{{"p", "m", std::nullopt}, std::nullopt, std::nullopt});
  log.add(user("second"));
  log.add(sl::TurnEnd{1, "completed"});
  log.add(sl::Rewind{4});
  log.add(user("again"));
  return log;
}

// A compaction whose summary (at 10) covers records 3 to 8.
StoredLog compacted() {
  StoredLog log;
  log.add(sl::TurnStart{1});
  log.add(user("go"));
  log.add(sl::StepStart{1, 1});
  log.add(assistant("calling", {"c1"}));
  log.add(sl::ToolCall{1, 1, "c1", "bash", json::Value(), {}});
  log.add(sl::ToolResult{1, 1, "c1", derive::test::result("c1", "x")});
  // This record at 7 lies in the span but yields no event, shadowed or not, as it holds nothing
  // but tool results. The expected outline therefore goes from tool-result@6 to
  // assistant-message@8.
  log.add(results({"c1"}));
  log.add(assistant("done"));
  log.add(sl::CompactionStart{3, 8});
  // The shadow comes from this summary, whose 3 and 8 name records already in the log. Keep them
  // equal to those of the start record above when changing the fixture, and move both if records
  // are added before the span.
  log.add(summary(with_content(Role::kUser, {ContentBlock::text("sum")}), 3, 8));
  log.add(sl::CompactionEnd{50, std::nullopt});
  log.add(user("next"));
  return log;
}

// A summary that a later rewind killed.
StoredLog dead_summary() {
  // The rewind at 5 returns to 2, so 3 and 4 are dead. With the summary at 3 gone, its span of 1
  // to 2 no longer counts and both messages keep their append.
  StoredLog log;
  log.add(user("a"));
  log.add(assistant("b"));
  log.add(summary(with_content(Role::kUser, {ContentBlock::text("sum")}), 1, 2));
  log.add(user("c"));
  log.add(sl::Rewind{2});
  return log;
}

// Extends the eleven records of rewound() with a first token at 12, a step start at 13 and a
// rewind at 14 that returns to 11. The log then has two separate dead ranges, 5 to 9 and 12 to 13.
// A first token is read as an assistant-message event, so one wrongly kept would appear as a
// message without content from a step that was cut.
StoredLog first_token_rewound() {
  StoredLog log = rewound();
  log.add(sl::FirstToken{1, 1, 5});
  log.add(sl::StepStart{1, 2});
  log.add(sl::Rewind{11});
  return log;
}

// ---- tests ---------------------------------------------------------------------

TEST(HistoryEvents, EveryRecordKind) {
  // A case's place in the table fixes the seq and time in its expected text. Inserting one in the
  // middle shifts every later case, so new cases are easiest to add at the end.
  struct Case {
    sl::LogEntryType kind;
    std::optional<std::string_view> want;  // none: the record yields no event
  };
  Message assistant_bare = with_content(Role::kAssistant, {ContentBlock::text("a")});
  assistant_bare.model = "m";
  sl::CodeCellDispatch dispatch;
  // The turn, the call id and the result size set here do not appear in the expected event data.
  // The result_truncated flag is left at its default and is still written, as false.
  dispatch.turn = 1;
  dispatch.cell_id = "cell1";
  dispatch.index = 2;
  dispatch.call_id = "c9";
  dispatch.tool_name = "bash";
  dispatch.outcome = sl::ToolOutcome::kLimitExceeded;
  dispatch.args_truncated = true;
  dispatch.result_bytes = 10;
  dispatch.duration_ms = 35;
  // Both goal cases share this value. Neither yields an event, so it only has to pass through the
  // codec.
  sl::GoalEntry goal{base::Uuid::v4_from_bytes({}), 1, "ship", "active", 0, 3, std::nullopt};

  // Record n has seq n and time n000.
  const Case kCases[] = {
      {sl::Message{1, 0, user("hi")},
       R"({"data":{"message":{"content":[{"text":"hi","type":"text"}]}},"seq":1,"surface_op":{"op":"append"},"time":1000,"type":"user-message"})"},
      {sl::TurnStart{1}, R"({"data":{"turn":1},"seq":2,"time":2000,"type":"turn-start"})"},
      // the stored reason text, and no error member
      {sl::TurnEnd{1, "error"}, R"({"data":{"reason":"error","turn":1},"seq":3,"time":3000,"type":"turn-end"})"},
      {sl::StepStart{1, 2}, R"({"data":{"step":2,"turn":1},"seq":4,"time":4000,"type":"step-start"})"},
      {sl::StepEnd{1, 2, true, "stop"}, R"({"data":{"step":2,"turn":1},"seq":5,"time":5000,"type":"step-end"})"},
      // without its own time, the record's
      {sl::FirstToken{1, 2, std::nullopt},
       R"({"data":{"first_token":{"at_ms":6000,"step":2,"turn":1}},"seq":6,"time":6000,"type":"assistant-message"})"},
      {sl::StreamEnd{1, 2, 7000, 0}, std::nullopt},
      {sl::LlmRetry{1, 2, "p", "r1", protocol::RetryMode::kAlways, 2, std::nullopt, 500, "429"},
       R"({"data":{"delay_ms":500,"failure":"429","mode":"always","provider":"p","retry":2,"retry_id":"r1",)"
       R"("step":2,"turn":1},"seq":8,"time":8000,"type":"llm-retry"})"},
      {sl::LlmRetryStarted{1, 2, "r1", 2},
       R"({"data":{"retry":2,"retry_id":"r1","step":2,"turn":1},"seq":9,"time":9000,"type":"llm-retry-started"})"},
      {sl::ToolCall{1, 2, "c1", "read", json_of(R"({"path":"a"})"), {}},
       R"({"data":{"arguments":{"path":"a"},"call_id":"c1","name":"read","step":2,"turn":1},"seq":10,"time":10000,"type":"tool-call"})"},
      {sl::ToolResult{1, 2, "c1", {"c1", json_of(R"({"ok":true})"), "done", true}},
       R"({"data":{"call_id":"c1","result":{"canonical":{"ok":true},"is_error":true,"rendered":"done","tool_call_id":"c1"},)"
       R"("step":2,"turn":1},"seq":11,"surface_op":{"op":"append"},"time":11000,"type":"tool-result"})"},
      {sl::CompactionStart{3, 8},
       R"({"data":{"compaction":"start","span_end_seq":8,"span_start_seq":3},"seq":12,"time":12000,"type":"request-context"})"},
      {sl::CompactionSummary{with_content(Role::kUser, {ContentBlock::text("sum")}), 3, 8, "p", std::nullopt, 4096,
                             std::nullopt},
       R"({"data":{"max_tokens":4096,"message":{"content":[{"text":"sum","type":"text"}]},"model":null,"provider":"p",)"
       R"("shadowed_token_count":null,"step":0,"turn":0},"seq":13,"surface_op":{"end_seq":8,"op":"replace","start_seq":3},)"
       R"("time":13000,"type":"system-message"})"},
      {sl::CompactionEnd{120, "too big"},
       R"({"data":{"compaction":"end","error":"too big","freed_tokens":120},"seq":14,"time":14000,"type":"request-context"})"},
      {sl::CompactionPrune{10, 1, {}}, std::nullopt},
      {sl::Rewind{4}, R"({"data":{"at_seq":4,"rewind":true},"seq":16,"time":16000,"type":"request-context"})"},
      {sl::SessionRename{"T", sl::RenameSource::kUser}, std::nullopt},
      {sl::ModelSelection{{"p", "m", std::nullopt}, 200000, std::nullopt},
       R"({"data":{"model":"m","provider":"p","reasoning_effort":null},"seq":18,"time":18000,"type":"model-selection"})"},
      {sl::QueuePush{"i1", {}}, std::nullopt},
      {sl::QueueEdit{"i1", {}}, std::nullopt},
      {sl::QueueRemove{"i1"}, std::nullopt},
      {sl::TodoUpdate{{{"x", "pending"}}}, std::nullopt},
      {sl::GoalCreate{goal}, std::nullopt},
      {sl::GoalUpdate{goal}, std::nullopt},
      {sl::Usage{1, 2, 10, 5, {}, {}, {}, {}, {}, {}}, std::nullopt},
      // with its turn and step, unlike the live form
      {sl::StepError{1, 2, "llm/stream-error", "broke", std::nullopt, std::nullopt},
       R"({"data":{"code":"llm/stream-error","message":"broke","step":2,"turn":1},"seq":26,"time":26000,"type":"assistant-attempt"})"},
      {sl::UserQuestion{"q1", json_of(R"([{"question":"?"}])")},
       R"({"data":{"user_question":{"question_id":"q1","questions":[{"question":"?"}]}},"seq":27,"time":27000,"type":"assistant-message"})"},
      {sl::UserQuestionSettled{"q1", "answered"},
       R"({"data":{"user_question_settled":{"outcome":"answered","question_id":"q1"}},"seq":28,"time":28000,"type":"assistant-message"})"},
      {sl::ApprovalRequest{"a1", "bash", json_of(R"({"command":"ls"})"),
                           sl::ApprovalSource{"code_cell", "cell1", std::nullopt, "L", 2}},
       R"({"data":{"approval_request":{"approval_id":"a1","arguments":{"command":"ls"},)"
       R"("source":{"cell_id":"cell1","index":2,"kind":"code_cell","label":"L"},"tool_name":"bash"}},)"
       R"("seq":29,"time":29000,"type":"assistant-message"})"},
      {sl::ApprovalRequestSettled{"a1", "allow"},
       R"({"data":{"approval_request_settled":{"approval_id":"a1","outcome":"allow"}},"seq":30,"time":30000,"type":"assistant-message"})"},
      {sl::SessionInit{}, std::nullopt},
      {sl::PlanMode{true}, std::nullopt},
      {sl::ReadGrants{{"/a"}}, std::nullopt},
      {sl::ToolMode{protocol::ToolMode::kCodeOnly}, std::nullopt},
      {sl::JobStarted{"j", "bash", "l"}, std::nullopt},
      {sl::JobFinished{"j", sl::SessionJobStatus::kCompleted}, std::nullopt},
      {sl::SubagentCatalog{"child", "l", "one-shot"}, std::nullopt},
      {sl::SeedBoundary{true}, std::nullopt},
      {dispatch,
       R"({"data":{"args_truncated":true,"cell_id":"cell1","duration_ms":35,"index":2,"outcome":"limit_exceeded",)"
       R"("result_truncated":false,"tool_name":"bash"},"ignorable":true,"seq":39,"time":39000,"type":"code-cell-dispatch"})"},
      {sl::Unknown{}, std::nullopt},
      // messages by role and content
      {sl::Message{1, 2, assistant_bare},  // no usage member at all
       R"({"data":{"message":{"content":[{"text":"a","type":"text"}],"model":"m"},"step":2,"stream":[],"turn":1},)"
       R"("seq":41,"surface_op":{"op":"append"},"time":41000,"type":"assistant-message"})"},
      {sl::Message{1, 2, with_content(Role::kTool, {})},
       R"({"data":{"message":{"content":[]},"step":2,"turn":1},"seq":42,"surface_op":{"op":"append"},"time":42000,"type":"system-message"})"},
      {sl::Message{1, 2, results({"c1"})}, std::nullopt},
      {sl::Message{1, 2, with_content(Role::kUser, {})},
       R"({"data":{"message":{"content":[]}},"seq":44,"surface_op":{"op":"append"},"time":44000,"type":"user-message"})"},
      {sl::FirstToken{1, 2, 123},
       R"({"data":{"first_token":{"at_ms":123,"step":2,"turn":1}},"seq":45,"time":45000,"type":"assistant-message"})"},
  };
  StoredLog log;
  // One flag for each alternative of the record variant, found by its index. The flag is set from
  // the kind read back, so a record that came back as another kind would not count as covering its
  // own.
  std::vector<bool> covered(sl::kKindCount);
  for (const Case& c : kCases) {
    log.add(c.kind);
    const sl::LogEntry& e = log.entries().back();
    SCOPED_TRACE(std::string(sl::entry_tag(e.kind)) + " at " + std::to_string(e.seq));
    covered[e.kind.index()] = true;
    // Each record is projected alone, so its neighbours have no effect. In a whole-log projection
    // the rewind at 16 to 4 would kill the conversation records from 5 to 15. Here they all keep
    // their events, and messages keep their append because the shadow flag is false.
    std::optional<SessionEvent> got = log_entry_to_session_event_with_shadow(e, false);
    // Has to be fatal: past this point an event in hand means the case also has expected text,
    // which the comparison below dereferences.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(event_text(*got), *c.want);
    }
  }
  // A record kind added to the variant without a case in the table fails here by its tag, which
  // forces a decision on whether it yields an event.
  for (size_t i = 0; i < sl::kKindCount; ++i) EXPECT_TRUE(covered[i]) << sl::kEntryTags[i];
}

// Whole logs are needed here, because whether a record is dead or shadowed depends on records that
// come after it. The cases check which events remain and their surface operations. Event data is
// mostly left to the other tests.
TEST(HistoryEvents, RewindsAndCompactions) {
  struct Case {
    std::string_view name;
    StoredLog log;
    std::string_view want;
  };
  const Case kCases[] = {
      {"a message of tool results alone", results_only(),
       "turn-start@1 step-start@2 step-end@4 turn-end@5"},
      // 5 to 9 are dead: the tool, message and turn records go, the model
      // selection stays
      {"rewind at 10 to 4", rewound(),
       "turn-start@1 user-message@2+ step-start@3 assistant-message@4+ model-selection@7 request-context@10 "
       "user-message@11+"},
      // 3 to 8 shadowed: messages and tool results keep their events
      // without the append; the tool call is as it was
      {"compaction of 3 to 8", compacted(),
       "turn-start@1 user-message@2+ step-start@3 assistant-message@4 tool-call@5 tool-result@6 "
       "assistant-message@8 request-context@9 system-message@10~3-8 request-context@11 user-message@12+"},
      {"a summary a rewind killed shadows nothing", dead_summary(),
       "user-message@1+ assistant-message@2+ request-context@5"},
      // a cut step's first token (12) goes with its step start (13)
      {"a first token rewound", first_token_rewound(),
       "turn-start@1 user-message@2+ step-start@3 assistant-message@4+ model-selection@7 request-context@10 "
       "user-message@11+ request-context@14"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outline(log_entries_to_session_events(c.log.entries())), c.want);
  }
  // The rewind's own event.
  const std::vector<SessionEvent> events = log_entries_to_session_events(rewound().entries());
  // Index 5 is the rewind at seq 10: records 1 to 4 take the first four places and the surviving
  // model selection at 7 takes the fifth. The index changes if the fixture gains or loses an event
  // before it.
  EXPECT_EQ(json::to_string(events[5].data), R"({"at_seq":4,"rewind":true})");
}

// The limit counts back from the newest over message-like events only, here those at 6, 5, 4 and
// 2. The step end at 7 is newer than each cut, so every page has it for free. Limit 4 opens at the
// user message and leaves just the turn start behind, which is enough for has_more to be true.
// Limit 5 finds only four to count and so returns everything, as limit 0 does.
TEST(HistoryPages, Limits) {
  struct Case {
    uint32_t limit;
    std::string_view want;
    bool has_more;
  };
  const Case kCases[] = {
      {1, "tool-result@6+ step-end@7", true},
      {2, "tool-call@5 tool-result@6+ step-end@7", true},
      {3, "assistant-message@4+ tool-call@5 tool-result@6+ step-end@7", true},
      {4, "user-message@2+ step-start@3 assistant-message@4+ tool-call@5 tool-result@6+ step-end@7", true},
      {5, "turn-start@1 user-message@2+ step-start@3 assistant-message@4+ tool-call@5 tool-result@6+ step-end@7",
       false},
      {0, "turn-start@1 user-message@2+ step-start@3 assistant-message@4+ tool-call@5 tool-result@6+ step-end@7",
       false},
  };
  const StoredLog log = seven_events();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    EventPage page = paginate_session_events(log_entries_to_session_events(log.entries()), c.limit);
    EXPECT_EQ(outline(page.events), c.want);
    EXPECT_EQ(page.has_more, c.has_more);
  }
  // The oldest message-like event opening the page leaves nothing older.
  StoredLog starts_with_message;
  starts_with_message.add(user("hi"));
  // Uncounted but newer than the message, so it belongs to the page. The cut falls at the very
  // first event and has_more stays false.
  starts_with_message.add(sl::TurnStart{1});
  EXPECT_FALSE(paginate_session_events(log_entries_to_session_events(starts_with_message.entries()), 1).has_more);
  EXPECT_EQ(paginate_session_events({}, 3), EventPage{});
}

// A page built from the records alone is the page cut from all their
// events.
TEST(HistoryPages, CutBeforeBuildingIsTheSame) {
  StoredLog every_kind;
  for (const StoredLog& part : {seven_events(), compacted(), results_only(), rewound(), dead_summary()}) {
    // Only the kind is copied, so add gives each record a new seq and time. Seqs stored inside
    // rewinds and summaries are not adjusted and now refer to the start of the joined log: the
    // rewind from rewound() lands at 34 but still returns to 4, making a far longer dead range
    // than in its own fixture.
    for (const sl::LogEntry& e : part.entries()) every_kind.add(e.kind);
  }
  // Lands at 41, after the 40 joined records, and returns to 3. Its range of 4 to 40 encloses the
  // earlier rewinds and summaries, so overlapping and nested ranges are compared as well.
  every_kind.add(sl::Rewind{3});
  every_kind.add(sl::SeedBoundary{false});
  const StoredLog kLogs[] = {seven_events(), results_only(), rewound(),       compacted(),
                             dead_summary(), first_token_rewound(), every_kind, StoredLog{}};
  for (const StoredLog& log : kLogs) {
    // Limit 0 checks the unlimited page. The upper end passes the seven message-like events of
    // compacted(), at 2, 4, 5, 6, 8, 10 and 12, so the limit falls below, on and above the count
    // there. The log of results_only() has none to count, so each limit must give all of it.
    for (uint32_t limit = 0; limit <= 8; ++limit) {
      SCOPED_TRACE(std::to_string(log.entries().size()) + " records, limit " + std::to_string(limit));
      EXPECT_EQ(session_event_page(log.entries(), limit),
                paginate_session_events(log_entries_to_session_events(log.entries()), limit));
    }
  }
}

TEST(HistoryHeader, FromMetadataAndRecords) {
  base::ManualClock clock(base::from_unix_millis(1'700'000'000'123));
  // Filled by position, and the header expected below takes the same values in another order.
  // Several neighbours are strings, so swapping two would still compile.
  HeaderMetadata meta{"/w", "parent", "standard", "tui", 2, false, protocol::SessionOrigin::kSubagent};

  // An empty log is dated now; seeded only by its metadata.
  protocol::SessionHeader empty = build_session_header("s1", {}, meta, clock);
  EXPECT_EQ(empty, (protocol::SessionHeader{3, "s1", 1'700'000'000'123, "/w", "parent", false,
                                            protocol::SessionOrigin::kSubagent, 2, "standard", "tui",
                                            std::nullopt}));
  HeaderMetadata seeded;
  seeded.is_seeded = true;
  EXPECT_TRUE(build_session_header("s1", {}, seeded, clock).is_seeded);

  // A log is dated by its first record; a seed boundary seeds it.
  StoredLog log;
  log.add(sl::SessionInit{});
  log.add(user("hi"));
  // Moves the clock away from the records. A header wrongly dated by the clock would now read
  // 1'700'003'600'123 instead of the first record's 1000.
  clock.advance(std::chrono::hours(1));
  protocol::SessionHeader h = build_session_header("s2", log.entries(), HeaderMetadata{}, clock);
  EXPECT_EQ(h.created_at, 1000);
  EXPECT_FALSE(h.is_seeded);
  // The metadata passed below is still the default, so the flag can only come from this record.
  // The creation time must stay that of record 1 although the log has grown.
  log.add(sl::SeedBoundary{true});
  h = build_session_header("s2", log.entries(), HeaderMetadata{}, clock);
  EXPECT_EQ(json::to_string(protocol::record_value(h)),
            R"({"created_at":1000,"id":"s2","is_seeded":true,"version":3})");
}

// One turn seen live (the events that made its records) and read back
// from its records: the same data, apart from what history keeps
// differently.
TEST(HistoryEvents, SameAsLive) {
  using Adjust = std::function<void(json::Object&)>;  // live data -> history data
  struct Step {
    ev::EventValue live;
    sl::LogEntryType stored;
    // Edits the live data into what history is expected to give. An empty one means the two must
    // match as they are, so a new entry here marks a difference clients can see.
    Adjust adjust;
  };
  Message prompt = user("fix the build");
  prompt.rpc_id = "r1";
  Message answer = assistant("on it", {"c1"});
  answer.model = "m";
  answer.provider = "p";
  // This message carries usage and the one below has none, which covers both sides: equal usage in
  // both forms, and the member that is null live but absent from history.
  answer.usage = protocol::TokenUsage{10, 4, 14, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Message bare = assistant("done");
  Message notice = derive::test::with_source(user("plan"), protocol::source::MessageSource{
                                                               protocol::source::PlanModeNotice{true}});
  Message sum = with_content(Role::kUser, {ContentBlock::text("summary")});
  const json::Value args = json_of(R"({"command":"make"})");
  const protocol::ToolResultData result{"c1", json_of(R"({"exit":0})"), "ok", false};
  // Builds the live event from the very message that is stored, so a mismatch comes from the two
  // mappings and not from differing input.
  auto assistant_event = [](uint64_t turn, uint64_t step, const Message& m) {
    return ev::AssistantMessage{turn, step, protocol::history::content_to_wire_blocks(m.content), m.model,
                                m.provider, m.reasoning_effort, m.usage};
  };

  const Step kTurn[] = {
      {ev::TurnStarted{1}, sl::TurnStart{1}, {}},
      {ev::MessageAppended{1, 0, prompt}, sl::Message{1, 0, prompt}, {}},
      {ev::StepStarted{1, 1}, sl::StepStart{1, 1}, {}},
      {ev::FirstTokenReceived{1, 1, 5500}, sl::FirstToken{1, 1, 5500}, {}},
      {assistant_event(1, 1, answer), sl::Message{1, 1, answer}, {}},
      {ev::ToolCallRequested{1, 1, {"c1", "bash", args}}, sl::ToolCall{1, 1, "c1", "bash", args, {}}, {}},
      {ev::ApprovalRequested{"a1", "bash", args, std::nullopt},
       sl::ApprovalRequest{"a1", "bash", args, std::nullopt}, {}},
      {ev::ApprovalSettled{"a1", "allow"}, sl::ApprovalRequestSettled{"a1", "allow"}, {}},
      {ev::ToolResultReceived{1, 1, "c1", result}, sl::ToolResult{1, 1, "c1", result}, {}},
      {ev::StepEnded{1, 1}, step_end(1, 1), {}},
      {ev::StepStarted{1, 2}, sl::StepStart{1, 2}, {}},
      {ev::LlmRetryScheduled{1, 2, "p", "r", protocol::RetryMode::kNormal, 1, 3, 250, "overloaded"},
       sl::LlmRetry{1, 2, "p", "r", protocol::RetryMode::kNormal, 1, 3, 250, "overloaded"}, {}},
      {ev::RetryAttemptStarted{1, 2, "r", 1}, sl::LlmRetryStarted{1, 2, "r", 1}, {}},
      {ev::StepFailed{"llm/stream-error", "broke"},
       sl::StepError{1, 2, "llm/stream-error", "broke", std::nullopt, std::nullopt},
       [](json::Object& d) {
         // The numbers repeat the turn and step of the stored StepError, as the live event has
         // neither to copy from.
         d.insert_or_assign("turn", json::Value(1));
         d.insert_or_assign("step", json::Value(2));
       }},
      {ev::QuestionAsked{"q", json_of(R"([{"q":"?"}])")}, sl::UserQuestion{"q", json_of(R"([{"q":"?"}])")}, {}},
      {ev::QuestionSettled{"q", "answered"}, sl::UserQuestionSettled{"q", "answered"}, {}},
      {ev::MessageAppended{1, 2, notice}, sl::Message{1, 2, notice}, {}},
      // live: "usage" null; history: none
      {assistant_event(1, 2, bare), sl::Message{1, 2, bare}, [](json::Object& d) { d.erase("usage"); }},
      {ev::ModelSelectionChanged{{"p", "m2", "high"}},
       sl::ModelSelection{{"p", "m2", "high"}, std::nullopt, std::nullopt}, {}},
      {ev::CompactionStarted{2, 9}, sl::CompactionStart{2, 9}, {}},
      {ev::CompactionSummarized{2, 9, sum}, sl::CompactionSummary{sum, 2, 9, "p", "m", 4096, 300},
       [](json::Object& d) {
         // These repeat the stored summary's own values. The live event knows only the span and
         // the message.
         d.insert_or_assign("provider", json::Value("p"));
         d.insert_or_assign("model", json::Value("m"));
         d.insert_or_assign("max_tokens", json::Value(4096));
         d.insert_or_assign("shadowed_token_count", json::Value(300));
       }},
      {ev::CompactionEnded{100, std::nullopt}, sl::CompactionEnd{100, std::nullopt}, {}},
      {ev::Rewound{3}, sl::Rewind{3}, {}},
      // the stored reason text only
      {ev::TurnEnded{1, {ev::TurnEndReason::Kind::kError, "boom"}}, sl::TurnEnd{1, "error"},
       [](json::Object& d) { d.erase("error"); }},
  };
  StoredLog log;
  for (const Step& s : kTurn) {
    log.add(s.stored);
    const sl::LogEntry& entry = log.entries().back();
    SCOPED_TRACE(sl::entry_tag(entry.kind));
    // The live event gets the stored record's seq but time 0. Neither is compared below, only
    // data, type and surface operation.
    SessionEvent live = protocol::history::event_to_session_event(ev::Event{s.live}, entry.seq, 0);
    std::optional<SessionEvent> stored = log_entry_to_session_event_with_shadow(entry, false);
    ASSERT_TRUE(stored);
    // Must run before the comparison, and needs the live data to be a JSON object. Changing the
    // live side leaves the stored event exactly as the projection made it.
    if (s.adjust) s.adjust(live.data.as_object());
    EXPECT_EQ(json::to_string(stored->data), json::to_string(live.data));
    EXPECT_EQ(stored->type, live.type);
    EXPECT_EQ(stored->surface_op, live.surface_op);
  }
}

}  // namespace
}  // namespace brelm::history
