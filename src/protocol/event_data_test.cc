// Live events as clients see them: the session event of each of the
// events, written as JSON text, with the data builders the history shares.
#include "protocol/event_data.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "json/writer.h"

namespace brelm::protocol::history {
namespace {

namespace ev = event;
using message::Role;

json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string written(const SessionEvent& e) {
  auto v = write_history_event(e);
  return v ? json::to_string(*v) : "write failed: " + v.error().message;
}

message::Message msg(Role role, std::vector<message::ContentBlock> blocks) {
  return message::Message::create(role, std::move(blocks));
}

TEST(LiveEvents, EveryEventInItsJsonForm) {
  struct Case {
    ev::Event event;
    std::string_view want;
  };
  message::Message notice = msg(Role::kUser, {message::ContentBlock::text("plan")});
  notice.source = source::MessageSource{source::PlanModeNotice{true}};
  message::ServerToolResult search{
      "s1", "web_search",
      message::ServerToolResultContent{std::vector<WebSearchResultItem>{
          {"https://a", "A", std::nullopt, std::nullopt, "opaque"}}},
      std::nullopt};
  TokenUsage usage;
  usage.input_tokens = 1;
  usage.output_tokens = 2;
  usage.cache_read_tokens = 0;

  // seq 1 and time 2 everywhere: the envelope's own rules are
  // session_event_test's; here each event's type, data and surface op.
  const Case kCases[] = {
      {ev::Event{ev::StatusChanged{status::Status::kRunning}},
       R"({"data":{"status":"running"},"seq":1,"time":2,"type":"request-context"})"},
      {ev::Event{ev::TurnStarted{3}}, R"({"data":{"turn":3},"seq":1,"time":2,"type":"turn-start"})"},
      {ev::Event{ev::StepStarted{3, 1}},
       R"({"data":{"step":1,"turn":3},"seq":1,"time":2,"type":"step-start"})"},
      {ev::Event{ev::StepEnded{3, 1}},
       R"({"data":{"step":1,"turn":3},"seq":1,"time":2,"type":"step-end"})"},
      {ev::Event{ev::FirstTokenReceived{3, 1, -20}},
       R"({"data":{"first_token":{"at_ms":-20,"step":1,"turn":3}},"seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::TextDelta{"h\xc3\xa9\n"}},
       R"({"data":{"delta":"hé\n"},"seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ReasoningDelta{"r"}},
       R"({"data":{"reasoning_delta":"r"},"seq":1,"time":2,"type":"assistant-message"})"},
      // unset request counters are null, set zero counters are written
      {ev::Event{ev::UsageReported{10, 5, 0, 2, 0, std::nullopt, 3}},
       R"({"data":{"usage":{"cache_read_tokens":2,"cache_write_tokens":0,"input_tokens":10,)"
       R"("output_tokens":5,"reasoning_tokens":0,"web_fetch_requests":3,"web_search_requests":null}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::AssistantMessage{3, 1, {content::ContentBlock::text("hi")}, "m", std::nullopt,
                                      std::nullopt, std::nullopt}},
       R"({"data":{"message":{"content":[{"text":"hi","type":"text"}],"model":"m"},"step":1,"stream":[],)"
       R"("turn":3,"usage":null},"seq":1,"surface_op":{"op":"append"},"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::AssistantMessage{0, 0, {}, std::nullopt, "p", "high", usage}},
       R"({"data":{"message":{"content":[],"provider":"p","reasoning_effort":"high"},"step":0,"stream":[],)"
       R"("turn":0,"usage":{"cache_read_tokens":0,"input_tokens":1,"output_tokens":2}},)"
       R"("seq":1,"surface_op":{"op":"append"},"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ToolCallRequested{3, 1, {"c1", "read", parse(R"({"path":"a","b":[1]})")}}},
       R"({"data":{"arguments":{"b":[1],"path":"a"},"call_id":"c1","name":"read","step":1,"turn":3},)"
       R"("seq":1,"time":2,"type":"tool-call"})"},
      {ev::Event{ev::ToolResultReceived{3, 1, "c1", {"c1", parse(R"({"ok":true})"), "done", false}}},
       R"({"data":{"call_id":"c1","result":{"canonical":{"ok":true},"is_error":false,"rendered":"done",)"
       R"("tool_call_id":"c1"},"step":1,"turn":3},"seq":1,"surface_op":{"op":"append"},"time":2,"type":"tool-result"})"},
      {ev::Event{ev::ServerToolCallRequested{3, 1, {"s1", "web_search", parse(R"({"query":"q"})")}}},
       R"({"data":{"server_tool_call":{"call_id":"s1","input":{"query":"q"},"name":"web_search","step":1,"turn":3}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ServerToolResultReceived{3, 1, search}},
       R"({"data":{"server_tool_result":{"result":{"content":{"content":[{"encrypted_content":"opaque",)"
       R"("title":"A","url":"https://a"}],"kind":"web_search"},"tool":"web_search","tool_use_id":"s1"},)"
       R"("step":1,"turn":3}},"seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::QuestionAsked{"q1", parse(R"([{"question":"?"}])")}},
       R"({"data":{"user_question":{"question_id":"q1","questions":[{"question":"?"}]}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ApprovalRequested{"a1", "bash", parse(R"({"command":"ls"})"),
                                       ApprovalSource{"code_cell", "cell1", std::nullopt, "L", 2}}},
       R"({"data":{"approval_request":{"approval_id":"a1","arguments":{"command":"ls"},)"
       R"("source":{"cell_id":"cell1","index":2,"kind":"code_cell","label":"L"},"tool_name":"bash"}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ApprovalRequested{"a2", "write", json::Value(), std::nullopt}},
       R"({"data":{"approval_request":{"approval_id":"a2","arguments":null,"tool_name":"write"}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::QuestionSettled{"q1", "answered"}},
       R"({"data":{"user_question_settled":{"outcome":"answered","question_id":"q1"}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ApprovalSettled{"a1", "approved"}},
       R"({"data":{"approval_request_settled":{"approval_id":"a1","outcome":"approved"}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::MessageAppended{3, 1, notice}},
       R"({"data":{"message":{"content":[{"text":"plan","type":"text"}],)"
       R"("source":{"active":true,"kind":"plan-mode-notice"}}},"seq":1,"surface_op":{"op":"append"},)"
       R"("time":2,"type":"user-message"})"},
      {ev::Event{ev::CompactionStarted{4, 9}},
       R"({"data":{"compaction":"start","span_end_seq":9,"span_start_seq":4},"seq":1,"time":2,"type":"request-context"})"},
      {ev::Event{ev::CompactionSummarized{4, 9, msg(Role::kSystem, {message::ContentBlock::text("sum")})}},
       R"({"data":{"message":{"content":[{"text":"sum","type":"text"}]},"step":0,"turn":0},"seq":1,)"
       R"("surface_op":{"end_seq":9,"op":"replace","start_seq":4},"time":2,"type":"system-message"})"},
      {ev::Event{ev::CompactionEnded{120, "boom"}},
       R"({"data":{"compaction":"end","error":"boom","freed_tokens":120},"seq":1,"time":2,"type":"request-context"})"},
      {ev::Event{ev::CompactionEnded{0, std::nullopt}},
       R"({"data":{"compaction":"end","freed_tokens":0},"seq":1,"time":2,"type":"request-context"})"},
      {ev::Event{ev::Rewound{5}},
       R"({"data":{"at_seq":5,"rewind":true},"seq":1,"time":2,"type":"request-context"})"},
      {ev::Event{ev::TurnEnded{3, {ev::TurnEndReason::Kind::kCompleted, ""}}},
       R"({"data":{"reason":"completed","turn":3},"seq":1,"time":2,"type":"turn-end"})"},
      {ev::Event{ev::TurnEnded{3, {ev::TurnEndReason::Kind::kError, "bad"}}},
       R"({"data":{"error":"bad","reason":"error","turn":3},"seq":1,"time":2,"type":"turn-end"})"},
      {ev::Event{ev::TitleChanged{"T"}}, R"({"data":{"title":"T"},"seq":1,"time":2,"type":"session-rename"})"},
      {ev::Event{ev::StepFailed{"llm/no-provider", "none"}},
       R"({"data":{"code":"llm/no-provider","message":"none"},"seq":1,"time":2,"type":"assistant-attempt"})"},
      {ev::Event{ev::LlmRetryScheduled{3, 1, "p", "r1", RetryMode::kAlways, 2, std::nullopt, 500, "429"}},
       R"({"data":{"delay_ms":500,"failure":"429","mode":"always","provider":"p","retry":2,"retry_id":"r1",)"
       R"("step":1,"turn":3},"seq":1,"time":2,"type":"llm-retry"})"},
      {ev::Event{ev::LlmRetryScheduled{3, 1, "p", "r1", RetryMode::kNormal, 1, 4, 0, ""}},
       R"({"data":{"delay_ms":0,"failure":"","max_retries":4,"mode":"normal","provider":"p","retry":1,)"
       R"("retry_id":"r1","step":1,"turn":3},"seq":1,"time":2,"type":"llm-retry"})"},
      {ev::Event{ev::RetryAttemptStarted{3, 1, "r1", 2}},
       R"({"data":{"retry":2,"retry_id":"r1","step":1,"turn":3},"seq":1,"time":2,"type":"llm-retry-started"})"},
      {ev::Event{ev::SessionDeleted{"s9"}},
       R"({"data":{"session_id":"s9"},"seq":1,"time":2,"type":"session-deleted"})"},
      {ev::Event{ev::QueueChanged{{SessionQueuedItem{"i1", "s1", {content::ContentBlock::text("x")}, true}}}},
       R"({"data":{"queue":[{"content":[{"text":"x","type":"text"}],"is_steer":true,"item_id":"i1",)"
       R"("session_id":"s1"}]},"seq":1,"time":2,"type":"queue-changed"})"},
      {ev::Event{ev::CodeCellCallUpdated{"cell1", 0, "read", ev::CellCallPhase::kStarted, std::nullopt,
                                         std::nullopt}},
       R"({"data":{"cell_id":"cell1","duration_ms":null,"index":0,"outcome":null,"phase":"started",)"
       R"("tool_name":"read"},"seq":1,"time":2,"type":"code-cell-call"})"},
      {ev::Event{ev::CodeCellCallUpdated{"cell1", 1, "bash", ev::CellCallPhase::kFinished,
                                         ToolOutcome::kLimitExceeded, 0}},
       R"({"data":{"cell_id":"cell1","duration_ms":0,"index":1,"outcome":"limit_exceeded","phase":"finished",)"
       R"("tool_name":"bash"},"seq":1,"time":2,"type":"code-cell-call"})"},
      {ev::Event{ev::CodeModeNotice{ev::CodeModeNoticeKind::kFallbackNative, "m"}},
       R"({"data":{"kind":"fallback_native","message":"m"},"seq":1,"time":2,"type":"code-mode-notice"})"},
      {ev::Event{ev::SessionConfigChanged{std::nullopt, std::nullopt, true, std::nullopt, std::nullopt}},
       R"({"data":{"agent_preset":null,"approval_policy":null,"plan_mode":true,"sandbox_mode":null,)"
       R"("tool_mode":null},"seq":1,"time":2,"type":"session-config-changed"})"},
      {ev::Event{ev::SessionConfigChanged{SandboxMode::kReadOnly, ApprovalPolicy::kNever, false,
                                          ToolMode::kCodeOnly, "p"}},
       R"({"data":{"agent_preset":"p","approval_policy":"never","plan_mode":false,"sandbox_mode":"read-only",)"
       R"("tool_mode":"code_only"},"seq":1,"time":2,"type":"session-config-changed"})"},
      {ev::Event{ev::ModelSelectionChanged{{"p", "m", std::nullopt}}},
       R"({"data":{"model":"m","provider":"p","reasoning_effort":null},"seq":1,"time":2,"type":"model-selection"})"},
      {ev::Event{ev::ModelSelectionChanged{{"p", "m", "low"}}},
       R"({"data":{"model":"m","provider":"p","reasoning_effort":"low"},"seq":1,"time":2,"type":"model-selection"})"},
      // sent after a settings reload: no route, nothing fetched
      {ev::Event{ev::RouteModelsUpdated{"", ev::ModelListSource::kStatic, std::nullopt, 0}},
       R"({"data":{"fetched_at":null,"model_count":0,"models_source":"static","route_id":""},)"
       R"("seq":1,"time":2,"type":"llm-models-updated"})"},
  };
  std::set<size_t> covered;
  for (const Case& c : kCases) {
    SCOPED_TRACE(ev::event_name(c.event));
    EXPECT_EQ(written(event_to_session_event(c.event, 1, 2)), c.want);
    covered.insert(c.event.value.index());
  }
  // No event kind is left without a row.
  for (size_t i = 0; i < std::variant_size_v<ev::EventValue::variant>; ++i) {
    EXPECT_TRUE(covered.contains(i)) << "no row for event " << i;
  }
}

// The caller's sequence number and time go into the envelope unchanged;
// two mappings of one event differ in nothing else.
TEST(LiveEvents, EnvelopeFromTheCaller) {
  const ev::Event e{ev::TitleChanged{"t"}};
  SessionEvent a = event_to_session_event(e, 7, -1500);
  SessionEvent b = event_to_session_event(e, 8, 99);
  EXPECT_EQ(a.seq, 7u);
  EXPECT_EQ(a.time, -1500);
  EXPECT_FALSE(a.ignorable || a.source_event_seqs || a.surface_op);
  b.seq = a.seq;
  b.time = a.time;
  EXPECT_EQ(a, b);
}

// Text that is not UTF-8 (model output, free JSON values) never reaches a
// client as a frame it cannot parse.
TEST(LiveEvents, InvalidTextIsReplaced) {
  json::Object args;
  args.insert_or_assign("k\xff", json::Value("v\xfe"));
  EXPECT_EQ(written(event_to_session_event(ev::Event{ev::TextDelta{"a\xff"}}, 0, 0)),
            R"({"data":{"delta":"a)" "\xef\xbf\xbd" R"("},"seq":0,"time":0,"type":"assistant-message"})");
  EXPECT_EQ(written(event_to_session_event(
                ev::Event{ev::ToolCallRequested{0, 0, {"c", "t", json::Value(std::move(args))}}}, 0, 0)),
            R"({"data":{"arguments":{"k)" "\xef\xbf\xbd" R"(":"v)" "\xef\xbf\xbd"
            R"("},"call_id":"c","name":"t","step":0,"turn":0},"seq":0,"time":0,"type":"tool-call"})");
}

TEST(MessageEvents, ByRole) {
  struct Case {
    message::Message message;
    std::string_view want;
  };
  message::Message user = msg(Role::kUser, {message::ContentBlock::text("hi")});
  message::Message user_rpc = user;
  user_rpc.rpc_id = "r1";
  user_rpc.source = source::MessageSource{source::Goal{"g", 1, 2}};
  message::Message assistant = msg(Role::kAssistant, {});
  message::Message assistant_full = msg(Role::kAssistant, {message::ContentBlock::text("a")});
  assistant_full.model = "m";
  assistant_full.provider = "p";
  assistant_full.reasoning_effort = "low";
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
    SessionEvent e;
    e.type = d.type;
    e.data = std::move(d.data);
    EXPECT_EQ(written(e), c.want);
  }
}

TEST(MessageEvents, ContentToWireBlocks) {
  message::ServerToolResult fetch{"s2", "web_fetch",
                                  message::ServerToolResultContent{WebFetchResult{"https://b", std::nullopt, "B", "page"}},
                                  "partial"};
  message::ServerToolResult search{
      "s1", "web_search",
      message::ServerToolResultContent{std::vector<WebSearchResultItem>{
          {"https://a", "A", "1d", "snippet", "opaque"}, {"https://c", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      std::nullopt};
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
