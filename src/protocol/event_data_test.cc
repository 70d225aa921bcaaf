// Live events as clients see them: the session event of each of the
// events, written as JSON text, with the data builders the history shares.
#include "protocol/event_data.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "json/writer.h"
#include "protocol/live_event_cases.h"

namespace brelm::protocol::history {
namespace {

namespace ev = event;
using message::Role;

// Used where an expected value is easier to write as JSON text. Text that fails to parse marks the
// test as failed but does not stop it, since gtest's ASSERT macros cannot be used in a function
// that returns a value.
json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  // The fallback keeps a failed parse from being dereferenced, so the caller goes on with a
  // default value.
  return v ? std::move(*v) : json::Value();
}

// Goes through the same writer as the history, so the tests compare complete JSON text. A write
// error comes back as "write failed: ..." and then shows up in the mismatch message. Members come
// out sorted by name, which is why the expected strings run data, seq, time, type.
std::string written(const SessionEvent& e) {
  auto v = write_history_event(e);
  return v ? json::to_string(*v) : "write failed: " + v.error().message;
}

// Sets only role and content; tests that need a request id, source, model or usage assign those
// fields afterwards.
message::Message msg(Role role, std::vector<message::ContentBlock> blocks) {
  return message::Message::create(role, std::move(blocks));
}

// Checks the table in both directions: each row must map to its expected text, and each
// alternative of the event variant must have a row. Several rows may share an alternative, as the
// set absorbs the repeats.
TEST(LiveEvents, EveryEventInItsJsonForm) {
  // seq 1 and time 2 everywhere: the envelope's own rules are
  // session_event_test's; here each event's type, data and surface op.
  std::set<size_t> covered;
  for (const test::LiveEventCase& c : test::live_event_cases()) {
    // Adds the event's name to failures in this iteration; without it a mismatch would not say
    // which row it came from.
    SCOPED_TRACE(ev::event_name(c.event));
    EXPECT_EQ(written(event_to_session_event(c.event, 1, 2)), c.want);
    covered.insert(c.event.value.index());
  }
  // No event kind is left without a row.
  for (size_t i = 0; i < std::variant_size_v<ev::EventValue::variant>; ++i) {
    // The bound is the variant's size, so adding an alternative fails here until live_event_cases
    // has a row for it. With rows for 0 and 2 out of three, this reports "no row for event 1".
    EXPECT_TRUE(covered.contains(i)) << "no row for event " << i;
  }
}

// The caller's sequence number and time go into the envelope unchanged;
// two mappings of one event differ in nothing else.
TEST(LiveEvents, EnvelopeFromTheCaller) {
  const ev::Event e{ev::TitleChanged{"t"}};
  // A negative time, before the epoch, must pass through without being clamped.
  SessionEvent a = event_to_session_event(e, 7, -1500);
  SessionEvent b = event_to_session_event(e, 8, 99);
  EXPECT_EQ(a.seq, 7u);
  EXPECT_EQ(a.time, -1500);
  // A title change is neither an appended message nor a summary, so it has no surface op either.
  EXPECT_FALSE(a.ignorable || a.source_event_seqs || a.surface_op);
  // Levels the two fields that may differ, so that the comparison of whole events covers
  // everything else, data included.
  b.seq = a.seq;
  b.time = a.time;
  EXPECT_EQ(a, b);
}

// Text that is not UTF-8 (model output, free JSON values) never reaches a
// client as a frame it cannot parse.
TEST(LiveEvents, InvalidTextIsReplaced) {
  json::Object args;
  // The bytes 0xff and 0xfe never occur in UTF-8. One is put in a key and one in a value, because
  // both must be repaired.
  args.insert_or_assign("k\xff", json::Value("v\xfe"));
  // Each bad byte becomes one U+FFFD, the bytes ef bf bd. They stand in ordinary literals between
  // the raw ones, since raw strings do not process escapes.
  EXPECT_EQ(written(event_to_session_event(ev::Event{ev::TextDelta{"a\xff"}}, 0, 0)),
            R"({"data":{"delta":"a)" "\xef\xbf\xbd" R"("},"seq":0,"time":0,"type":"assistant-message"})");
  EXPECT_EQ(written(event_to_session_event(
                ev::Event{ev::ToolCallRequested{0, 0, {"c", "t", json::Value(std::move(args))}}}, 0, 0)),
            R"({"data":{"arguments":{"k)" "\xef\xbf\xbd" R"(":"v)" "\xef\xbf\xbd"
            R"("},"call_id":"c","name":"t","step":0,"turn":0},"seq":0,"time":0,"type":"tool-call"})");
}

// Turn 1 and step 2 differ so that swapping them would show. The user rows expect neither.
TEST(MessageEvents, ByRole) {
  struct Case {
    message::Message message;
    std::string_view want;
  };
  message::Message user = msg(Role::kUser, {message::ContentBlock::text("hi")});
  message::Message user_rpc = user;
  // Written to clients as "request_id".
  user_rpc.rpc_id = "r1";
  user_rpc.source = source::MessageSource{source::Goal{"g", 1, 2}};
  message::Message assistant = msg(Role::kAssistant, {});
  message::Message assistant_full = msg(Role::kAssistant, {message::ContentBlock::text("a")});
  assistant_full.model = "m";
  assistant_full.provider = "p";
  assistant_full.reasoning_effort = "low";
  // Usage is held by the message but is expected beside "message" in the data, not inside it. The
  // five unset counts are left out rather than written as null.
  assistant_full.usage = TokenUsage{4, 5, 9, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt};
  const Case kCases[] = {
      {user,
       R"({"data":{"message":{"content":[{"text":"hi","type":"text"}]}},"seq":0,"time":0,"type":"user-message"})"},
      {user_rpc,
       R"({"data":{"message":{"content":[{"text":"hi","type":"text"}],"request_id":"r1",)"
       R"("source":{"goal_id":"g","kind":"goal","revision":1,"round":2}}},"seq":0,"time":0,"type":"user-message"})"},
      // no usage member at all (unlike the live assistant-message event)
      {assistant,
       R"({"data":{"message":{"content":[]},"step":2,"stream":[],"turn":1},"seq":0,"time":0,"type":"assistant-message"})"},
      {assistant_full,
       R"({"data":{"message":{"content":[{"text":"a","type":"text"}],"model":"m","provider":"p",)"
       R"("reasoning_effort":"low"},"step":2,"stream":[],"turn":1,)"
       R"("usage":{"input_tokens":4,"output_tokens":5,"total_tokens":9}},"seq":0,"time":0,"type":"assistant-message"})"},
      {msg(Role::kTool, {message::ContentBlock::text("t")}),
       R"({"data":{"message":{"content":[{"text":"t","type":"text"}]},"step":2,"turn":1},"seq":0,"time":0,"type":"system-message"})"},
      {msg(Role::kSystem, {}),
       R"({"data":{"message":{"content":[]},"step":2,"turn":1},"seq":0,"time":0,"type":"system-message"})"},
  };
  for (const Case& c : kCases) {
    EventData d = message_event_data(c.message, 1, 2);
    // The builder returns only type and data, so the envelope keeps its defaults; hence seq 0 and
    // time 0 in each row.
    SessionEvent e;
    e.type = d.type;
    e.data = std::move(d.data);
    EXPECT_EQ(written(e), c.want);
  }
}

TEST(MessageEvents, ContentToWireBlocks) {
  // Carries a page and an error together; both must reach the client, along with an empty
  // "sources" list.
  message::ServerToolResult fetch{"s2", "web_fetch",
                                  message::ServerToolResultContent{WebFetchResult{"https://b", std::nullopt, "B", "page"}},
                                  "partial"};
  // The second hit has only a URL, which shows that unset members are dropped.
  message::ServerToolResult search{
      "s1", "web_search",
      message::ServerToolResultContent{std::vector<WebSearchResultItem>{
          {"https://a", "A", "1d", "snippet", "opaque"}, {"https://c", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      std::nullopt};
  // The blocks' order must survive. The call's arguments are given as b, then a, and come out as
  // text with a first; the first tool result holds the value [1] but shows its rendered text "ok".
  const std::vector<message::ContentBlock> blocks = {
      message::ContentBlock{message::TextData{"t", {TextCitation{"https://a", "A", std::nullopt, "x"}}}},
      message::ContentBlock{message::ReasoningData{"why", "sig", "id", "enc"}},
      message::ContentBlock{message::ToolCall{"c1", "read", parse(R"({"b":1,"a":{"y":[1,2.5]}})")}},
      message::ContentBlock{ToolResultData{"c1", parse("[1]"), "ok", false}},
      message::ContentBlock{ToolResultData{"c2", json::Value(), "failed", true}},
      message::ContentBlock{message::ImageData{"image/png", "AAAA", "x.png"}},
      message::ContentBlock{message::FileRef{"r1", "f.txt", 12, "/store/r1"}},
      message::ContentBlock{message::ServerToolCall{"s1", "web_search", parse(R"({"query":"q"})")}},
      message::ContentBlock{search},
      message::ContentBlock{fetch},
  };
  std::string out;
  write_wire_content_blocks(content_to_wire_blocks(blocks), out);
  EXPECT_EQ(out,
            R"([{"type":"text","text":"t","citations":[{"url":"https://a","title":"A","encrypted_index":"x"}]},)"
            R"({"type":"reasoning","text":"why"},)"
            R"({"type":"tool-call","id":"c1","name":"read","arguments":"{\"a\":{\"y\":[1,2.5]},\"b\":1}"},)"
            R"({"type":"tool-result","tool_call_id":"c1","content":[{"type":"text","text":"ok"}]},)"
            R"({"type":"tool-result","tool_call_id":"c2","content":[{"type":"text","text":"failed"}],"is_error":true},)"
            R"({"type":"image","mime_type":"image/png","data":"AAAA"},)"
            R"({"type":"file","receipt_id":"r1","name":"f.txt","bytes":12},)"
            R"({"type":"server-tool-call","id":"s1","name":"web_search","input":"{\"query\":\"q\"}"},)"
            R"({"type":"server-tool-result","tool_use_id":"s1","tool":"web_search","sources":[)"
            R"({"url":"https://a","title":"A","page_age":"1d","content":"snippet"},{"url":"https://c"}]},)"
            R"({"type":"server-tool-result","tool_use_id":"s2","tool":"web_fetch","sources":[],)"
            R"("fetched":{"url":"https://b","title":"B","content":"page"},"error":"partial"}])");
}

}  // namespace
}  // namespace brelm::protocol::history
