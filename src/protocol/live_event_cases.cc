/*
 * Builds a table that pairs hand-made events with the exact JSON text of the session event they
 * map to, for tests to compare against. A few shared inputs (a user message, a web search result,
 * a usage record) are made first and then copied into the cases that need them. The expected texts
 * are compact, with the keys of every object in alphabetical order, and all carry seq 1 and time
 * 2. Nothing is mapped or checked here: a caller maps `event` itself and compares the result with
 * `want`.
 */
#include "protocol/live_event_cases.h"

#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "protocol/message.h"

namespace brelm::protocol::test {

namespace {

namespace ev = event;
using message::Role;

// Dereferences the parse result without looking at it, so the text must be valid JSON; the callers
// below pass only literals. Key order in the input has no bearing on the expected text: the tool
// call's {"path":"a","b":[1]} comes back as {"b":[1],"path":"a"}.
json::Value parsed(std::string_view text) { return *json::Value::parse(text); }

}  // namespace

// Builds the whole table anew on each call, so a caller may change or move from its copy. The
// `want` views point at string literals, which live as long as the program, so they stay valid
// after the vector is gone; text built at run time could not be put there without an owner.
// Adjacent raw literals join into one string with nothing between them, so a split across source
// lines adds no whitespace to the expected text.
std::vector<LiveEventCase> live_event_cases() {
  // `create` gives the message a random id, different on every call. The case stays repeatable
  // because its expected text holds no id. It also uses the event form of a text block,
  // {"text":"plan","type":"text"}, and not the stored form with a "content" key.
  message::Message notice = message::Message::create(Role::kUser, {message::ContentBlock::text("plan")});
  // Must be set before the message is copied into its case below. It puts
  // {"active":true,"kind":"plan-mode-notice"} under "source" in the expected text; the summary
  // message of the compaction case has no source, and there the key is missing altogether.
  notice.source = source::MessageSource{source::PlanModeNotice{true}};
  // One hit with only url, title and encrypted content set. Its two empty optionals and the empty
  // `error` at the end are left out of the expected text, not written as null. The hit vector is
  // the alternative that goes with "kind":"web_search", which appears inside "content", while the
  // tool name is a separate string beside it.
  message::ServerToolResult search{
      "s1", "web_search",
      message::ServerToolResultContent{std::vector<WebSearchResultItem>{
          {"https://a", "A", std::nullopt, std::nullopt, "opaque"}}},
      std::nullopt};
  // Used by the second AssistantMessage case; the first one passes no usage at all and expects
  // "usage":null.
  TokenUsage usage;
  // The two plain counters get different values, so that a mapping that swapped them would not
  // match the expected text.
  usage.input_tokens = 1;
  usage.output_tokens = 2;
  // A counter set to zero differs from one never set: this gives "cache_read_tokens":0, while the
  // optional counters left alone are missing from the expected text. The UsageReported case
  // follows another rule and writes its unset counter as null.
  usage.cache_read_tokens = 0;

  // How an absent value is written depends on the event, so check the neighbouring cases before
  // adding one. Config and model selection changes write null, while a retry without a limit drops
  // "max_retries" and a completed turn drops "error". Many events share the type
  // "assistant-message" and are told apart by the keys in "data". "surface_op" appears only where
  // a message or tool result joins the conversation, as an append, or where a summary replaces a
  // span, such as 4 to 9. In the text delta, the newline byte becomes the two characters \n, while
  // é stays as raw UTF-8.
  return {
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
      {ev::Event{ev::ToolCallRequested{3, 1, {"c1", "read", parsed(R"({"path":"a","b":[1]})")}}},
       R"({"data":{"arguments":{"b":[1],"path":"a"},"call_id":"c1","name":"read","step":1,"turn":3},)"
       R"("seq":1,"time":2,"type":"tool-call"})"},
      {ev::Event{ev::ToolResultReceived{3, 1, "c1", {"c1", parsed(R"({"ok":true})"), "done", false}}},
       R"({"data":{"call_id":"c1","result":{"canonical":{"ok":true},"is_error":false,"rendered":"done",)"
       R"("tool_call_id":"c1"},"step":1,"turn":3},"seq":1,"surface_op":{"op":"append"},"time":2,"type":"tool-result"})"},
      {ev::Event{ev::ServerToolCallRequested{3, 1, {"s1", "web_search", parsed(R"({"query":"q"})")}}},
       R"({"data":{"server_tool_call":{"call_id":"s1","input":{"query":"q"},"name":"web_search","step":1,"turn":3}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ServerToolResultReceived{3, 1, search}},
       R"({"data":{"server_tool_result":{"result":{"content":{"content":[{"encrypted_content":"opaque",)"
       R"("title":"A","url":"https://a"}],"kind":"web_search"},"tool":"web_search","tool_use_id":"s1"},)"
       R"("step":1,"turn":3}},"seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::QuestionAsked{"q1", parsed(R"([{"question":"?"}])")}},
       R"({"data":{"user_question":{"question_id":"q1","questions":[{"question":"?"}]}},)"
       R"("seq":1,"time":2,"type":"assistant-message"})"},
      {ev::Event{ev::ApprovalRequested{"a1", "bash", parsed(R"({"command":"ls"})"),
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
      {ev::Event{ev::CompactionSummarized{4, 9, message::Message::create(Role::kSystem, {message::ContentBlock::text("sum")})}},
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
}

}  // namespace brelm::protocol::test
