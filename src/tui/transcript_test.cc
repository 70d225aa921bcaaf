/*
 * Checks the transcript by feeding it JSON text and comparing the state it ends in. Small builders
 * write events, snapshot frames and history pages as strings; table rows chain them into steps,
 * which run_steps plays in order on one transcript. The resulting items are compared as strings
 * made by describe_items, together with last_seq and oldest_seq. Each row gets a new transcript,
 * so rows are independent while the steps inside a row build on one another. A second test calls
 * the transcript directly, because ids and revisions do not appear in the item strings.
 */
#include "tui/transcript.h"

#include <gtest/gtest.h>

#include "tui/test_support.h"

namespace brelm::tui {
namespace {

using test::describe_items;
using test::js;
using Strings = std::vector<std::string>;

// One change to a transcript; `text` is an event, a snapshot frame, an
// array of page records, or plain text, by kind.
struct TranscriptStep {
  // The event, snapshot and page kinds pass their text through the JSON parser, so it must be
  // valid JSON. Echo, settle and error hand it over unchanged, so a "\n" there is a real line
  // feed; kClear ignores it.
  enum Kind { kLive, kReplay, kSnapshot, kPage, kEcho, kSettle, kError, kClear } kind;
  std::string text;
  // A row writes this third value only where the transcript must refuse the event, as for seq 9
  // arriving when the last one was 7.
  bool applied = true;  // kLive and kReplay: what apply_event answers
};

// The rows fill these members by position, so a new member in the middle would shift the values of
// the existing rows.
struct TranscriptCase {
  std::string_view name;
  std::vector<TranscriptStep> steps;
  // One string per item in display order. A tool reads as id, name, arguments, status, then the
  // output in brackets and the duration where there is one: "tool:c n  running" has two spaces
  // because its arguments are empty. An assistant item reads as text|reasoning|model.
  Strings items;
  uint64_t last_seq = 0;
  // Empty is a different result from 0: the pages here often use seq 0, and a row that loads one
  // expects the value 0.
  std::optional<uint64_t> oldest_seq;
};

// `data` is pasted in as raw JSON and nothing is escaped, so callers must pass text that is
// already valid inside JSON. The default time of 0 matters to the duration checks.
std::string ev(uint64_t seq, std::string_view type, std::string_view data = "{}", int64_t time = 0) {
  return "{\"seq\":" + std::to_string(seq) + ",\"time\":" + std::to_string(time) + ",\"type\":\"" +
         std::string(type) + "\",\"data\":" + std::string(data) + "}";
}
// `args` is a JSON value, not a plain string: to send a string it must carry its own quotes, as
// R"("raw text")" does. The tool's name is fixed to "read", which is why rows needing another
// name, or none, call ev themselves.
std::string call(uint64_t seq, std::string_view id, int64_t time = 0,
                 std::string_view args = R"({"path":"a"})") {
  return ev(seq, "tool-call",
            R"({"call_id":")" + std::string(id) + R"(","name":"read","arguments":)" +
                std::string(args) + "}",
            time);
}
// `out` lands between JSON quotes, so a quote or line feed in it would have to be escaped by the
// caller.
std::string result(uint64_t seq, std::string_view id, std::string_view out, bool error = false,
                   int64_t time = 0) {
  return ev(seq, "tool-result",
            R"({"call_id":")" + std::string(id) + R"(","result":{"rendered":")" + std::string(out) +
                R"(","is_error":)" + (error ? "true" : "false") + "}}",
            time);
}
// `extra` goes inside the message object right after the content array, so it must begin with a
// comma, as in ,"source":{...}.
std::string user(uint64_t seq, std::string_view text, std::string_view extra = "") {
  return ev(seq, "user-message",
            R"({"message":{"content":[{"type":"text","text":")" + std::string(text) + "\"}]" +
                std::string(extra) + "}}");
}
// The records are bare events, one of the two forms apply_snapshot accepts. An empty list gives
// "records":[], which a row uses to show that orphans outlive a snapshot.
std::string snapshot(const Strings& records) {
  std::string out = R"({"type":"snapshot","records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}
// A page is a plain array without a frame, since prepend_page takes the records themselves.
std::string page(const Strings& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]";
}

void run_steps(Transcript& t, const TranscriptCase& c) {
  for (const TranscriptStep& s : c.steps) {
    switch (s.kind) {
      case TranscriptStep::kLive:
      case TranscriptStep::kReplay:
        // A wrong answer is reported with the row's name and the event, and the remaining steps
        // still run, so one refused event can cause further failures in the same row.
        EXPECT_EQ(t.apply_event(js(s.text), s.kind == TranscriptStep::kReplay), s.applied)
            << c.name << ": " << s.text;
        break;
      case TranscriptStep::kSnapshot: t.apply_snapshot(js(s.text)); break;
      case TranscriptStep::kPage: {
        // Held in a variable so that the array handed to prepend_page outlives the call.
        const json::Value records = js(s.text);
        t.prepend_page(records.as_array());
        break;
      }
      case TranscriptStep::kEcho: t.push_echo(s.text); break;
      case TranscriptStep::kSettle: t.settle_echo(s.text); break;
      case TranscriptStep::kError: t.push_error(s.text); break;
      case TranscriptStep::kClear: t.clear(); break;
    }
  }
}

using S = TranscriptStep;

TEST(TranscriptTest, BuildsItemsFromEventsSnapshotsAndPages) {
  // Rows pair a rule with its exception. Durations, for example: a call at 1000 with a result at
  // 1250 gives 250ms, a live result at time 0 gives none, and a result at 1500 for a call at 2000
  // gives 0ms instead of a negative number. Retry delays round up to seconds: 1500 ms reads "2 s",
  // and 0 reads "now".
  const std::vector<TranscriptCase> cases = {
      {"live events apply strictly in order",
       {{S::kSnapshot, snapshot({ev(7, "turn-start")})},
        {S::kLive, user(9, "skipped"), false},
        {S::kLive, user(7, "again"), false},
        {S::kLive, user(8, "next")}},
       {"user:next"}, 8, 7},
      {"a snapshot's replay skips records not above the last",
       {{S::kSnapshot, snapshot({user(7, "a"), user(5, "old"), user(12, "b")})}},
       {"user:a", "user:b"}, 12, 7},
      {"no live event applies after a gap until the next snapshot",
       {{S::kLive, user(1, "a")}, {S::kLive, user(3, "gap"), false}, {S::kLive, user(4, "x"), false},
        {S::kSnapshot, snapshot({user(1, "a"), user(3, "gap")})}, {S::kLive, user(4, "y")}},
       {"user:a", "user:gap", "user:y"}, 4, 1},
      {"a value that is no object is never applied", {{S::kLive, "[1]", false}, {S::kLive, "3", false}},
       {}, 0, std::nullopt},
      {"turn markers and renames apply without items",
       {{S::kLive, ev(1, "turn-start")}, {S::kLive, ev(2, "session-rename", R"({"title":"T"})")}},
       {}, 2, 1},
      {"a result before its call is an orphan; a page brings the call with the first result",
       {{S::kLive, result(1, "c9", "first")},
        {S::kLive, result(2, "c9", "second")},
        {S::kPage, page({call(0, "c9")})}},
       {R"(tool:c9 read {"path":"a"} ok [first])"}, 2, 0},
      {"one id in every step: the page's last call of it takes the result a later page held",
       {{S::kLive, result(1, "call_0", "second")},
        {S::kPage, page({call(0, "call_0"), result(0, "call_0", "first"), call(0, "call_0")})}},
       {R"(tool:call_0 read {"path":"a"} ok [first] 0ms)", R"(tool:call_0 read {"path":"a"} ok [second])"},
       1, 0},
      {"a result of a call two pages older waits through a page without the call",
       {{S::kLive, result(1, "x", "late")},
        {S::kPage, page({user(0, "between")})},
        {S::kPage, page({call(0, "x")})}},
       {R"(tool:x read {"path":"a"} ok [late])", "user:between"}, 1, 0},
      {"a live failure marks the call failed; the same in a page is ok",
       {{S::kLive, call(1, "c1")}, {S::kLive, result(2, "c1", "boom", true)},
        {S::kPage, page({call(0, "c0"), result(0, "c0", "boom", true)})}},
       {R"(tool:c0 read {"path":"a"} ok [boom] 0ms)", R"(tool:c1 read {"path":"a"} failed [boom])"},
       2, 0},
      {"durations: 250 ms, none for a result at time 0, 0 for one before its call",
       {{S::kLive, call(1, "a", 1000)}, {S::kLive, result(2, "a", "x", false, 1250)},
        {S::kLive, call(3, "b", 1000)}, {S::kLive, result(4, "b", "y", false, 0)},
        {S::kLive, call(5, "c", 2000)}, {S::kLive, result(6, "c", "z", false, 1500)}},
       {R"(tool:a read {"path":"a"} ok [x] 250ms)", R"(tool:b read {"path":"a"} ok [y])",
        R"(tool:c read {"path":"a"} ok [z] 0ms)"},
       6, 1},
      {"a later result for a call overwrites the earlier",
       {{S::kLive, call(1, "a")}, {S::kLive, result(2, "a", "x")}, {S::kLive, result(3, "a", "y", true)}},
       {R"(tool:a read {"path":"a"} failed [y])"}, 3, 1},
      {"arguments of any kind: objects compact, strings as sent, none empty",
       {{S::kLive, call(1, "a", 0, R"({"b": [1, 2]})")},
        {S::kLive, call(2, "b", 0, R"("raw text")")},
        {S::kLive, ev(3, "tool-call", R"({"call_id":"c","name":"n"})")},
        {S::kPage, page({call(0, "d", 0, R"({"x":1})")})}},
       {R"(tool:d read {"x":1} running)", R"(tool:a read {"b":[1,2]} running)",
        "tool:b read raw text running", "tool:c n  running"},
       3, 0},
      {"a tool call without a string id or name makes no item",
       {{S::kLive, ev(1, "tool-call", R"({"call_id":1,"name":"n"})")},
        {S::kPage, page({ev(0, "tool-call", R"({"name":"n"})")})}},
       {}, 1, 1},
      {"a page names a nameless call \"tool\"",
       {{S::kPage, page({ev(4, "tool-call", R"({"call_id":"x"})")})}},
       {"tool:x tool  running"}, 0, 4},
      {"a message the server injected is no prompt, live or in a page",
       {{S::kLive, user(1, "notice", R"(,"source":{"kind":"plan-mode-notice"})")},
        {S::kPage, page({user(0, "<time>", R"(,"source":{"kind":"time-context"})"), user(0, "typed")})}},
       {"user:typed"}, 1, 0},
      {"assistant text, reasoning from its first member present, model",
       {{S::kLive,
         ev(1, "assistant-message",
            R"({"message":{"model":"m","content":[{"type":"thinking","reasoning":"r1"},)"
            R"({"type":"reasoning","text":"r2"},{"type":"reasoning","reasoning":5,"text":"lost"},)"
            R"({"type":"text","text":"a"},{"type":"text","text":"b"}]}})")},
        {S::kLive, ev(2, "assistant-message", R"({"message":{"content":[{"type":"thinking","reasoning":"only"}]}})")},
        {S::kLive, ev(3, "assistant-message", R"({"message":{"content":[]}})")},
        {S::kLive, ev(4, "assistant-message", R"({"first_token":{"at_ms":1}})")}},
       {"assistant:a\nb|r1;r2|m", "assistant:|only|"}, 4, 1},
      {"echoes settle by the trimmed text, errors stay",
       {{S::kEcho, "hi"}, {S::kEcho, "hi "}, {S::kError, "e"}, {S::kEcho, "hi"}, {S::kSettle, " hi\n"}},
       {"echo:hi ", "error:e"}, 0, std::nullopt},
      {"settling an echo keeps the calls after it indexed",
       {{S::kEcho, "next"}, {S::kLive, call(1, "a")}, {S::kSettle, "next"},
        {S::kLive, result(2, "a", "done")}},
       {R"(tool:a read {"path":"a"} ok [done])"}, 2, 1},
      {"a page keeps running calls indexed on both sides",
       {{S::kLive, call(1, "late")},
        {S::kPage, page({call(0, "old")})},
        {S::kLive, result(2, "old", "o")},
        {S::kLive, result(3, "late", "l")}},
       {R"(tool:old read {"path":"a"} ok [o])", R"(tool:late read {"path":"a"} ok [l])"}, 3, 0},
      {"page records that make no item leave oldest_seq alone; other types lower it",
       {{S::kLive, user(1, "x")}, {S::kLive, ev(2, "turn-start")},
        {S::kSnapshot, snapshot({user(20, "x")})},
        {S::kPage, page({user(3, ""), ev(4, "turn-start"), ev(5, "assistant-message", "{}")})}},
       {"user:x"}, 20, 4},
      {"a snapshot forgets the oldest seq of older pages",
       {{S::kPage, page({user(3, "old")})}, {S::kSnapshot, snapshot({user(10, "a"), user(11, "b")})}},
       {"user:a", "user:b"}, 11, 10},
      {"a snapshot keeps orphans",
       {{S::kLive, result(1, "o", "kept")}, {S::kSnapshot, snapshot({})},
        {S::kPage, page({call(0, "o")})}},
       {R"(tool:o read {"path":"a"} ok [kept])"}, 0, 0},
      {"a failed turn shows its error once: the attempt's text, the end's only when new",
       {{S::kLive, ev(1, "turn-start")},
        {S::kLive, ev(2, "assistant-attempt", R"({"code":"llm/http","message":"http 400: bad model"})")},
        {S::kLive, ev(3, "turn-end", R"j({"reason":"error","error":"http 400: bad model (llm/http)"})j")},
        {S::kLive, ev(4, "turn-start")},
        {S::kLive, ev(5, "turn-end", R"j({"reason":"error","error":"http 400: bad model (llm/http)"})j")},
        {S::kLive, ev(6, "turn-end", R"({"reason":"completed"})")}},
       {"error:http 400: bad model (llm/http)", "error:http 400: bad model (llm/http)"}, 6, 1},
      {"retries as they are scheduled, live and in pages",
       {{S::kLive, ev(1, "llm-retry", R"({"failure":"http 500","retry":1,"max_retries":3,"delay_ms":1500})")},
        {S::kLive, ev(2, "llm-retry", R"({"retry":2,"delay_ms":0})")},
        {S::kPage, page({ev(0, "llm-retry", R"({"failure":"timeout","retry":4,"delay_ms":8000})"),
                         ev(0, "assistant-attempt", R"({"code":"llm/timeout","message":""})")})}},
       {"retry:timeout: retrying in 8 s (attempt 4)", "error:llm/timeout",
        "retry:http 500: retrying in 2 s (attempt 1 of 3)", "retry:model call failed: retrying now (attempt 2)"},
       2, 0},
      {"an interrupted turn is marked where it stopped, live and in pages",
       {{S::kLive, ev(1, "assistant-message", R"({"message":{"content":[{"type":"text","text":"half"}]}})")},
        {S::kLive, ev(2, "turn-end", R"({"reason":"interrupted","turn":1})")},
        {S::kPage, page({ev(0, "turn-end", R"({"reason":"interrupted"})")})}},
       {"interrupted", "assistant:half||", "interrupted"}, 2, 0},
      {"clear forgets everything, the next page has no anchor",
       {{S::kLive, user(1, "a")}, {S::kLive, result(2, "x", "o")}, {S::kClear, ""},
        {S::kPage, page({call(0, "x")})}},
       {R"(tool:x read {"path":"a"} running)"}, 0, 0},
  };
  for (const TranscriptCase& c : cases) {
    Transcript t;
    run_steps(t, c);
    // Order counts as well as content. In the row with the repeated id "call_0", the page's own
    // result goes to the first call and the waiting orphan to the last; swapping them would still
    // give two finished calls.
    EXPECT_EQ(describe_items(t), c.items) << c.name;
    // Pages leave last_seq alone, so a row with just a page expects 0. Events that make no item
    // still advance it, otherwise the next live event would look like a gap.
    EXPECT_EQ(t.last_seq, c.last_seq) << c.name;
    // Snapshot records that are skipped do not count: with seqs 7, 5 and 12 the oldest is 7. In a
    // page, an empty user message at 3 makes no item and is passed over, while a turn-start at 4
    // lowers the value to 4.
    EXPECT_EQ(t.oldest_seq, c.oldest_seq) << c.name;
  }
}

// The drawing caches lines per item: ids stay with their item and never
// repeat, and an item's revision moves only when the item changes.
TEST(TranscriptTest, ItemsKeepIdsAndMarkTheirLastChange) {
  Transcript t;
  t.apply_event(js(call(1, "a")), false);
  t.apply_event(js(user(2, "hi")), false);
  // Copied as a value, because the tool's index changes once a page is put in front.
  const uint64_t tool_id = t.items[0].id;
  const uint64_t user_revision = t.items[1].revision;
  // The result fills in the call at index 0 and adds no item, so the tool's revision must catch up
  // with the transcript's while the user item keeps its own.
  t.apply_event(js(result(3, "a", "out")), false);
  EXPECT_EQ(t.items[0].id, tool_id);
  EXPECT_EQ(t.items[0].revision, t.revision);
  EXPECT_EQ(t.items[1].revision, user_revision);

  const std::size_t n = t.prepend_page(js(page({user(0, "older")})).as_array());
  EXPECT_EQ(n, 1u);
  // The older prompt now stands at index 0 and the tool has moved to 1 with its id intact.
  EXPECT_EQ(t.items[1].id, tool_id);
  const uint64_t before_clear = t.revision;
  t.clear();
  // If clearing reset the revision, later content could reach a number already seen, and a cache
  // comparing revisions would keep stale lines.
  EXPECT_GT(t.revision, before_clear);
  EXPECT_FALSE(t.loaded);
  // Seq 1 was applied before the clear and is accepted again, since clearing also sets last_seq
  // back to 0.
  t.apply_snapshot(js(snapshot({user(1, "again")})));
  EXPECT_TRUE(t.loaded);
  // Ids count up from 1 and three items existed before the clear, so 1, 2 and 3 are taken; the
  // item built afterwards must have none of them.
  for (uint64_t seen : {tool_id, uint64_t{1}, uint64_t{2}, uint64_t{3}}) EXPECT_NE(t.items[0].id, seen);
}

}  // namespace
}  // namespace brelm::tui
