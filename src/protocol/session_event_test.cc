// Session events and their payload records as JSON values: members sorted,
// optional members only when set, `data` always an object.
#include "protocol/session_event.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"
#include "protocol/message.h"
#include "protocol/records.h"
#include "protocol/session.h"

namespace brelm::protocol::history {
namespace {

// Pins the exact JSON text that session events and the records inside them produce. The tests
// build a value by hand, convert it with the writer under test and compare the printed form with a
// literal, so a change in member order or in which members are present fails as a string mismatch.
// This helper prints values that come from the record and event writers. The wire content writer
// is different: it appends to a caller's string and keeps its own member order.
std::string text(const json::Value& v) { return json::to_string(v); }

TEST(SessionEvents, Envelope) {
  // The parse result is dereferenced unchecked, so the text passed in must be valid JSON. Despite
  // the name it also builds the arrays and scalars used further down.
  auto object = [](std::string_view s) { return *json::Value::parse(s); };
  struct Case {
    SessionEvent event;
    std::string_view want;
  };
  // Null `data` comes out as `{}`. Unset optionals vanish, but a set `false` or an empty sequence
  // list is still written. Sorting reaches objects nested in arrays, so `{"z":1,"a":2}` becomes
  // `{"a":2,"z":1}`, while array order stays: 7,2 is not turned into 2,7.
  const Case kCases[] = {
      {SessionEvent{SessionEventType::kTurnStart, 3, 1000, json::Value(), {}, {}, {}},
       R"({"data":{},"seq":3,"time":1000,"type":"turn-start"})"},
      {SessionEvent{SessionEventType::kStepEnd, 0, -1500, object(R"({"b":[1,{"z":1,"a":2}],"a":null})"),
                    false, SurfaceOp{serde::Unit{}}, std::vector<uint64_t>{}},
       R"({"data":{"a":null,"b":[1,{"a":2,"z":1}]},"ignorable":false,"seq":0,"source_event_seqs":[],)"
       R"("surface_op":{"op":"append"},"time":-1500,"type":"step-end"})"},
      {SessionEvent{SessionEventType::kSessionEndSeed, 9, 0, json::Value(json::Object{}), true,
                    SurfaceOp{SurfaceReplace{4, 8}}, std::vector<uint64_t>{7, 2}},
       R"({"data":{},"ignorable":true,"seq":9,"source_event_seqs":[7,2],)"
       R"("surface_op":{"end_seq":8,"op":"replace","start_seq":4},"time":0,"type":"session-end-seed"})"},
      {SessionEvent{SessionEventType::kLlmModelsUpdated, 1, 1, json::Value(), {}, {}, {}},
       R"({"data":{},"seq":1,"time":1,"type":"llm-models-updated"})"},
  };
  for (const Case& c : kCases) {
    auto v = write_history_event(c.event);
    // Stops here on failure because the next line dereferences the result.
    ASSERT_TRUE(v) << c.want;
    EXPECT_EQ(text(*v), c.want);
  }
  // Data that is neither null nor an object is refused rather than wrapped. Null is not in this
  // list because the table above shows it accepted.
  for (const char* bad : {"[]", "1", "\"x\"", "true"}) {
    SessionEvent e;
    e.data = object(bad);
    EXPECT_FALSE(write_history_event(e)) << bad;
  }
}

TEST(SessionEvents, PayloadRecords) {
  // The initializer gives turn 2 and then step 1; sorting puts `step` first in the text.
  TurnMessageData m{2, 1, MessageBody{}};
  EXPECT_EQ(text(write_message_turn_step(m)), R"({"message":{"content":[]},"step":1,"turn":2})");
  ModelMessageBody body;
  EXPECT_EQ(text(write_model_fields(body)), R"({"content":[]})");
  body.content.push_back(content::ContentBlock::text("hi"));
  body.model = "m";
  body.reasoning_effort = "high";
  EXPECT_EQ(text(write_model_fields(body)),
            R"({"content":[{"text":"hi","type":"text"}],"model":"m","reasoning_effort":"high"})");
  TurnTokenUsage u{10, 4, 3, std::nullopt};
  EXPECT_EQ(text(write_turn_token_usage(u)),
            R"({"input_tokens_cached":4,"input_tokens_total":10,"output_tokens":3})");
  // Zero differs from unset: the same record now gains `"reasoning_tokens":0`.
  u.reasoning_tokens = 0;
  EXPECT_EQ(text(write_turn_token_usage(u)),
            R"({"input_tokens_cached":4,"input_tokens_total":10,"output_tokens":3,"reasoning_tokens":0})");
}

// Token counters in values: a counter that is set is written, zero
// included; one that is not set is left out.
TEST(SessionEvents, TokenUsageCountersWhenSet) {
  TokenUsage u;
  u.input_tokens = 0;
  u.output_tokens = 5;
  EXPECT_EQ(text(record_value(u)), R"({"input_tokens":0,"output_tokens":5})");
  u.cache_read_tokens = 0;
  u.web_fetch_requests = 2;
  EXPECT_EQ(text(record_value(u)),
            R"({"cache_read_tokens":0,"input_tokens":0,"output_tokens":5,"web_fetch_requests":2})");
}

// The values of the shared records inside events and results: the members
// and presence rules of the log's forms, in ascending key order.
TEST(SessionEvents, SharedRecordValues) {
  content::Text cited{"t", {TextCitation{"https://a", std::nullopt, "c", std::nullopt}}};
  message::ServerToolResult fetch{
      "s", "web_fetch",
      message::ServerToolResultContent{WebFetchResult{"https://b", "2024", std::nullopt, "page"}},
      "e"};
  // Here a null `canonical` is written as `null`, unlike an event's null `data`. The fetch result
  // is nested twice, with `kind` beside the inner `content`, and enumerations become bare strings.
  const std::pair<json::Value, std::string_view> kCases[] = {
      {record_value(WebFetchResult{"https://b", std::nullopt, std::nullopt, ""}),
       R"({"content":"","url":"https://b"})"},
      {record_value(ToolResultData{"c", json::Value(), "r", false}),
       R"({"canonical":null,"is_error":false,"rendered":"r","tool_call_id":"c"})"},
      {record_value(fetch),
       R"({"content":{"content":{"content":"page","retrieved_at":"2024","url":"https://b"},"kind":"web_fetch"},)"
       R"("error":"e","tool":"web_fetch","tool_use_id":"s"})"},
      {record_value(content::ContentBlock::text("t")), R"({"text":"t","type":"text"})"},
      {record_value(content::ContentBlock{cited}),
       R"({"citations":[{"cited_text":"c","url":"https://a"}],"text":"t","type":"text"})"},
      {record_value(event::ModelListSource::kUnavailable), R"("unavailable")"},
      {record_value(ToolOutcome::kNotStarted), R"("not_started")"},
      {record_value(SandboxMode::kDangerFullAccess), R"("danger-full-access")"},
      {record_value(SessionOrigin::kFork), R"("fork")"},
  };
  for (const auto& [value, want] : kCases) EXPECT_EQ(text(value), want);
}

TEST(SessionEvents, WireContentLists) {
  std::vector<content::ContentBlock> blocks;
  std::string out;
  write_wire_content_blocks(blocks, out);
  EXPECT_EQ(out, "[]");
  EXPECT_FALSE(has_non_blank_text(blocks));
  blocks.push_back(content::ContentBlock{content::File{"r", "f", 1}});
  // U+3000, the ideographic space, counts as blank just as the ASCII whitespace does, and the file
  // block before it does not count as text.
  blocks.push_back(content::ContentBlock::text(" \t\n\u3000"));
  EXPECT_FALSE(has_non_blank_text(blocks));
  blocks.push_back(content::ContentBlock::text("hi"));
  EXPECT_TRUE(has_non_blank_text(blocks));
  // The leading `x` must survive, which shows that the writer appends and does not clear its
  // output.
  out = "x";
  write_wire_content_blocks({content::ContentBlock::text("hi")}, out);
  EXPECT_EQ(out, R"(x[{"type":"text","text":"hi"}])");  // tag first, unlike the value form
}

}  // namespace
}  // namespace brelm::protocol::history
