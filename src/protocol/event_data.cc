/*
 * Converts internal events and messages into the session events a client receives, each with a
 * type and a JSON `data` value. Most data objects come from the field declarations at the top
 * through serde::to_value; small helpers then wrap them or add a marker member where several
 * events share one type. event_to_session_event picks a branch by the event's static type, fills
 * type and data together, and sets a surface operation for the few events that need one. The
 * finished data gets one last text check, after the branch has run.
 */
#include "protocol/event_data.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/text.h"
#include "serde/serde.h"

// The `data` objects of the events whose members are the event's own
// fields. Declared only here: the JSON form of an event is its session
// event, and nothing else writes or reads these structs.
namespace brelm::serde {

namespace ev = protocol::event;

// Sent as kRequestContext, a type shared with the start and end of a compaction and with a rewind.
// Those three carry a `compaction` or `rewind` member; this one has neither, which is how a reader
// tells it apart.
template <>
struct Describe<ev::StatusChanged> {
  static constexpr RecordOpts record{.name = "StatusChanged"};
  static constexpr auto fields = serde::Fields{field("status", &ev::StatusChanged::status)};
};
template <>
struct Describe<ev::TurnStarted> {
  static constexpr RecordOpts record{.name = "TurnStarted"};
  static constexpr auto fields = serde::Fields{field("turn", &ev::TurnStarted::turn)};
};
template <>
struct Describe<ev::StepStarted> {
  using T = ev::StepStarted;
  static constexpr RecordOpts record{.name = "StepStarted"};
  static constexpr auto fields = serde::Fields{field("turn", &T::turn), field("step", &T::step)};
};
// The same two members as StepStarted, so only the session event type (kStepEnd against
// kStepStart) tells the two apart.
template <>
struct Describe<ev::StepEnded> {
  using T = ev::StepEnded;
  static constexpr RecordOpts record{.name = "StepEnded"};
  static constexpr auto fields = serde::Fields{field("turn", &T::turn), field("step", &T::step)};
};
// Nested under `first_token` in the session event, so `turn` and `step` sit one level deeper here
// than in a full assistant message.
template <>
struct Describe<ev::FirstTokenReceived> {
  using T = ev::FirstTokenReceived;
  static constexpr RecordOpts record{.name = "FirstTokenReceived"};
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step), field("at_ms", &T::at_ms)};
};
// The two web request counts are written as null when absent, so their keys are in the object
// either way. The whole object is nested under `usage`, without the turn or step it belongs to.
template <>
struct Describe<ev::UsageReported> {
  using T = ev::UsageReported;
  static constexpr RecordOpts record{.name = "UsageReported"};
  static constexpr auto fields = serde::Fields{
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("reasoning_tokens", &T::reasoning_tokens),
      field("cache_read_tokens", &T::cache_read_tokens),
      field("cache_write_tokens", &T::cache_write_tokens),
      field("web_search_requests", &T::web_search_requests).write_null_when_absent(),
      field("web_fetch_requests", &T::web_fetch_requests).write_null_when_absent(),
  };
};
// `questions` is free JSON and goes through the codec for such values, while the id is declared as
// text.
template <>
struct Describe<ev::QuestionAsked> {
  using T = ev::QuestionAsked;
  static constexpr RecordOpts record{.name = "QuestionAsked"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("question_id", &T::question_id),
      field<protocol::JsonValueCodec>("questions", &T::questions),
  };
};
template <>
struct Describe<ev::ApprovalRequested> {
  using T = ev::ApprovalRequested;
  static constexpr RecordOpts record{.name = "ApprovalRequested"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("approval_id", &T::approval_id),
      protocol::text_field("tool_name", &T::tool_name),
      field<protocol::JsonValueCodec>("arguments", &T::arguments),
      field("source", &T::source),
      protocol::text_field("kept_place", &T::kept_place),
  };
};
// Does not repeat the question: `question_id` is the member it has in common with QuestionAsked.
// ApprovalSettled does the same with `approval_id`.
template <>
struct Describe<ev::QuestionSettled> {
  using T = ev::QuestionSettled;
  static constexpr RecordOpts record{.name = "QuestionSettled"};
  static constexpr auto fields = serde::Fields{protocol::text_field("question_id", &T::question_id),
                                            protocol::text_field("outcome", &T::outcome)};
};
template <>
struct Describe<ev::ApprovalSettled> {
  using T = ev::ApprovalSettled;
  static constexpr RecordOpts record{.name = "ApprovalSettled"};
  static constexpr auto fields = serde::Fields{protocol::text_field("approval_id", &T::approval_id),
                                            protocol::text_field("outcome", &T::outcome)};
};
// compaction_started_data adds a `compaction` member to this object. A field of that name declared
// here would be overwritten; the same holds for CompactionEnded, and for `rewind` in Rewound.
template <>
struct Describe<ev::CompactionStarted> {
  using T = ev::CompactionStarted;
  static constexpr RecordOpts record{.name = "CompactionStarted"};
  static constexpr auto fields = serde::Fields{field("span_start_seq", &T::span_start_seq),
                                            field("span_end_seq", &T::span_end_seq)};
};
template <>
struct Describe<ev::CompactionEnded> {
  using T = ev::CompactionEnded;
  static constexpr RecordOpts record{.name = "CompactionEnded"};
  static constexpr auto fields = serde::Fields{field("freed_tokens", &T::freed_tokens),
                                            protocol::text_field("error", &T::error)};
};
template <>
struct Describe<ev::Rewound> {
  static constexpr RecordOpts record{.name = "Rewound"};
  static constexpr auto fields = serde::Fields{field("at_seq", &ev::Rewound::at_seq)};
};
template <>
struct Describe<ev::TitleChanged> {
  static constexpr RecordOpts record{.name = "TitleChanged"};
  static constexpr auto fields = serde::Fields{protocol::text_field("title", &ev::TitleChanged::title)};
};
// Goes out under the type kAssistantAttempt and carries no turn or step.
template <>
struct Describe<ev::StepFailed> {
  using T = ev::StepFailed;
  static constexpr RecordOpts record{.name = "StepFailed"};
  static constexpr auto fields = serde::Fields{protocol::text_field("code", &T::code),
                                            protocol::text_field("message", &T::message)};
};
template <>
struct Describe<ev::LlmRetryScheduled> {
  using T = ev::LlmRetryScheduled;
  static constexpr RecordOpts record{.name = "LlmRetryScheduled"};
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn),
      field("step", &T::step),
      protocol::text_field("provider", &T::provider),
      protocol::text_field("retry_id", &T::retry_id),
      field("mode", &T::mode),
      field("retry", &T::retry),
      field("max_retries", &T::max_retries),
      field("delay_ms", &T::delay_ms),
      protocol::text_field("failure", &T::failure),
  };
};
// Has `turn`, `step`, `retry_id` and `retry` in common with LlmRetryScheduled, which lets a reader
// match a started attempt with its announcement. The delay, mode and failure are given only in the
// announcement.
template <>
struct Describe<ev::RetryAttemptStarted> {
  using T = ev::RetryAttemptStarted;
  static constexpr RecordOpts record{.name = "RetryAttemptStarted"};
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step),
                 protocol::text_field("retry_id", &T::retry_id), field("retry", &T::retry)};
};
template <>
struct Describe<ev::SessionDeleted> {
  static constexpr RecordOpts record{.name = "SessionDeleted"};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("session_id", &ev::SessionDeleted::session_id)};
};
template <>
struct Describe<ev::QueueChanged> {
  static constexpr RecordOpts record{.name = "QueueChanged"};
  static constexpr auto fields = serde::Fields{field("queue", &ev::QueueChanged::queue)};
};
// `outcome` and `duration_ms` become null when absent, so each update has the same set of keys
// whatever its phase.
template <>
struct Describe<ev::CodeCellCallUpdated> {
  using T = ev::CodeCellCallUpdated;
  static constexpr RecordOpts record{.name = "CodeCellCallUpdated"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("cell_id", &T::cell_id),
      field("index", &T::index),
      protocol::text_field("tool_name", &T::tool_name),
      field("phase", &T::phase),
      field("outcome", &T::outcome).write_null_when_absent(),
      field("duration_ms", &T::duration_ms).write_null_when_absent(),
  };
};
template <>
struct Describe<ev::CodeModeNotice> {
  using T = ev::CodeModeNotice;
  static constexpr RecordOpts record{.name = "CodeModeNotice"};
  static constexpr auto fields =
      serde::Fields{field("kind", &T::kind), protocol::text_field("message", &T::message)};
};
// Each member is written as null when absent, so the object has all five keys on every change and
// a reader need not tell a missing key from an empty setting.
template <>
struct Describe<ev::SessionConfigChanged> {
  using T = ev::SessionConfigChanged;
  static constexpr RecordOpts record{.name = "SessionConfigChanged"};
  static constexpr auto fields = serde::Fields{
      field("sandbox_mode", &T::sandbox_mode).write_null_when_absent(),
      field("approval_policy", &T::approval_policy).write_null_when_absent(),
      field("plan_mode", &T::plan_mode).write_null_when_absent(),
      field("tool_mode", &T::tool_mode).write_null_when_absent(),
      protocol::text_field("agent_preset", &T::agent_preset).write_null_when_absent(),
  };
};
// Only `fetched_at` is marked to be written as null when absent.
template <>
struct Describe<ev::RouteModelsUpdated> {
  using T = ev::RouteModelsUpdated;
  static constexpr RecordOpts record{.name = "RouteModelsUpdated"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("route_id", &T::route_id),
      field("models_source", &T::models_source),
      protocol::text_field("fetched_at", &T::fetched_at).write_null_when_absent(),
      field("model_count", &T::model_count),
  };
};

}  // namespace brelm::serde

namespace brelm::protocol::history {

namespace {

using json::Object;
using json::Value;

// False for every type, but dependent on the template parameter. A static_assert on it therefore
// fires only when its branch is instantiated, so a new variant alternative without a branch of its
// own stops the build and names the type.
template <class>
inline constexpr bool kUnhandled = false;

// `data` with one member whose value is the record's object.
Value wrapped(std::string key, Value inner) {
  Object o;
  o.insert_or_assign(std::move(key), std::move(inner));
  return Value(std::move(o));
}

// The record's object with one constant member added.
Value with_member(Value v, std::string key, Value member) {
  v.as_object().insert_or_assign(std::move(key), std::move(member));
  return v;
}

Value turn_step(uint64_t turn, uint64_t step) {
  Object o;
  o.insert_or_assign("turn", Value(turn));
  o.insert_or_assign("step", Value(step));
  return Value(std::move(o));
}

// Shared by the live assistant message and by an appended one, which differ only when usage is
// missing: with `null_usage` the key is written as null, without it the key is left out. When
// usage is known both write the same object.
Value assistant_data(uint64_t turn, uint64_t step, const ModelMessageBody& body,
                     const std::optional<TokenUsage>& usage, bool null_usage) {
  Value v = turn_step(turn, step);
  Object& o = v.as_object();
  o.insert_or_assign("message", write_model_fields(body));
  // Always an empty array; the text itself is in `message`.
  o.insert_or_assign("stream", Value(json::Array{}));
  if (usage) {
    o.insert_or_assign("usage", serde::to_value(*usage));
  } else if (null_usage) {
    o.insert_or_assign("usage", Value());
  }
  return v;
}

// The if-constexpr chain is resolved at compile time for each alternative of the block variant,
// and the last branch rejects a type that has none. A new kind of block therefore needs a branch
// here before the program builds.
content::ContentBlock wire_block(const message::ContentBlock& b) {
  using content::ContentBlock;
  return std::visit(
      [](const auto& v) -> ContentBlock {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, message::TextData>) {
          return ContentBlock{content::Text{v.text, v.citations}};
        } else if constexpr (std::is_same_v<T, message::ReasoningData>) {
          return ContentBlock{content::Reasoning{v.text}};
        } else if constexpr (std::is_same_v<T, message::ToolCall>) {
          // The client form holds the arguments as JSON text, so the value is dumped: an object
          // {"a":1} becomes the string "{\"a\":1}". The input of a server tool call below is
          // treated the same way.
          return ContentBlock{content::ToolCall{v.id, v.name, v.arguments.dump()}};
        } else if constexpr (std::is_same_v<T, ToolResultData>) {
          content::ToolResult r;
          r.tool_call_id = v.tool_call_id;
          // The rendered text becomes the single content block of the result, with no citations.
          r.content.push_back(ContentBlock{content::Text{v.rendered, {}}});
          // Set only on failure, so a successful result keeps the member's default and is not
          // marked explicitly.
          if (v.is_error) r.is_error = true;
          return ContentBlock{std::move(r)};
        } else if constexpr (std::is_same_v<T, message::ImageData>) {
          return ContentBlock{content::Image{v.media_type, v.data, std::nullopt}};
        } else if constexpr (std::is_same_v<T, message::FileRef>) {
          return ContentBlock{content::File{v.receipt_id, v.name, v.bytes}};
        } else if constexpr (std::is_same_v<T, message::ServerToolCall>) {
          return ContentBlock{content::ServerToolCall{v.id, v.name, v.input.dump()}};
        } else if constexpr (std::is_same_v<T, message::ServerToolResult>) {
          content::ServerToolResult r;
          r.tool_use_id = v.tool_use_id;
          r.tool = v.tool;
          r.error = v.error;
          // Search hits fill `sources` and a fetch fills `fetched`, never both. An empty hit list
          // still takes this branch and leaves `sources` empty.
          if (const auto* hits = std::get_if<std::vector<WebSearchResultItem>>(&v.content.value)) {
            for (const WebSearchResultItem& h : *hits) {
              r.sources.push_back(content::WebSearchSource{h.url, h.title, h.page_age, h.content});
            }
          } else {
            // std::get throws std::bad_variant_access when the content is neither of the two, so a
            // third kind of content needs its own branch before this one.
            r.fetched = std::get<WebFetchResult>(v.content.value);
          }
          return ContentBlock{std::move(r)};
        } else {
          static_assert(kUnhandled<T>, "every message block has a client-facing form");
        }
      },
      b.value);
}

Value content_value(const std::vector<message::ContentBlock>& blocks) {
  return serde::to_value(content_to_wire_blocks(blocks));
}

// The unit alternative of a surface operation stands for appending; the other one used in this
// code is SurfaceReplace, which carries a range.
SurfaceOp append() { return SurfaceOp{serde::Unit{}}; }

}  // namespace

// One output block for each input block, in the same order; an empty list gives an empty list.
std::vector<content::ContentBlock> content_to_wire_blocks(
    const std::vector<message::ContentBlock>& blocks) {
  std::vector<content::ContentBlock> out;
  out.reserve(blocks.size());
  for (const message::ContentBlock& b : blocks) out.push_back(wire_block(b));
  return out;
}

// The role decides both type and shape. A user message is wrapped as {"message":{"content":[...]}}
// and drops `turn` and `step`; an assistant message carries both beside its body; system and tool
// messages share the form built after the switch.
EventData message_event_data(const message::Message& m, uint64_t turn, uint64_t step) {
  switch (m.role) {
    case message::Role::kUser: {
      Object body;
      body.insert_or_assign("content", content_value(m.content));
      // The key on the wire is `request_id`, not the field's name. This object is built by hand
      // and not through a record declaration, so the text is sanitised here.
      if (m.rpc_id) body.insert_or_assign("request_id", Value(sanitize_text(*m.rpc_id)));
      if (m.source) body.insert_or_assign("source", serde::to_value(*m.source));
      return {SessionEventType::kUserMessage, wrapped("message", Value(std::move(body)))};
    }
    case message::Role::kAssistant: {
      ModelMessageBody body{content_to_wire_blocks(m.content), m.model, m.provider,
                            m.reasoning_effort};
      // A message without usage leaves the key out, unlike the AssistantMessage event below, which
      // writes null.
      return {SessionEventType::kAssistantMessage,
              assistant_data(turn, step, body, m.usage, /*null_usage=*/false)};
    }
    case message::Role::kSystem:
    case message::Role::kTool:
      // Leaves the switch for the common system form, so a tool message also goes out as
      // kSystemMessage.
      break;
  }
  TurnMessageData data{turn, step, MessageBody{content_to_wire_blocks(m.content)}};
  return {SessionEventType::kSystemMessage, write_message_turn_step(data)};
}

Value approval_request_data(const event::ApprovalRequested& e) {
  return wrapped("approval_request", serde::to_value(e));
}

EventData code_cell_tool_call_data(const event::CodeCellCallUpdated& e) {
  return {SessionEventType::kCodeCellCall, serde::to_value(e)};
}

EventData tool_mode_data(const event::CodeModeNotice& e) {
  return {SessionEventType::kCodeModeNotice, serde::to_value(e)};
}

Value compaction_started_data(const event::CompactionStarted& e) {
  // The "start" and "end" markers tell the two compaction events apart, as both go out as
  // kRequestContext.
  return with_member(serde::to_value(e), "compaction", Value("start"));
}

Value compaction_summary_data(const message::Message& summary) {
  // The function receives only the summary message, so turn and step are filled with 0.
  return write_message_turn_step(
      TurnMessageData{0, 0, MessageBody{content_to_wire_blocks(summary.content)}});
}

Value compaction_ended_data(const event::CompactionEnded& e) {
  return with_member(serde::to_value(e), "compaction", Value("end"));
}

Value rewind_data(const event::Rewound& e) {
  return with_member(serde::to_value(e), "rewind", Value(true));
}

// `seq` and `time_ms` are copied as given; ordering them is up to the caller. Everything else
// follows from the event. Only an assistant message, a tool result, an appended message and a
// compaction summary set `surface_op`; all other events leave it at its default.
SessionEvent event_to_session_event(const event::Event& e, uint64_t seq, int64_t time_ms) {
  using Type = SessionEventType;
  SessionEvent out;
  out.seq = seq;
  out.time = time_ms;
  // Sets type and data in one call so that no branch fills one without the other. It moves `data`
  // into the result, so a branch must finish building its object first.
  auto set = [&out](Type type, Value data) {
    out.type = type;
    out.data = std::move(data);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        namespace ev = event;
        // The branches test exact types, so their order does not affect the result. Where a branch
        // calls a named helper such as rewind_data, other callers of that helper get the same
        // shape.
        if constexpr (std::is_same_v<T, ev::StatusChanged>) {
          set(Type::kRequestContext, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::TurnStarted>) {
          set(Type::kTurnStart, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::StepStarted>) {
          set(Type::kStepStart, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::StepEnded>) {
          set(Type::kStepEnd, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::FirstTokenReceived>) {
          set(Type::kAssistantMessage, wrapped("first_token", serde::to_value(v)));
        } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
          set(Type::kAssistantMessage, wrapped("delta", Value(v.delta)));
        } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
          set(Type::kAssistantMessage, wrapped("reasoning_delta", Value(v.delta)));
        } else if constexpr (std::is_same_v<T, ev::UsageReported>) {
          set(Type::kAssistantMessage, wrapped("usage", serde::to_value(v)));
        } else if constexpr (std::is_same_v<T, ev::AssistantMessage>) {
          // The event's content goes into the body as it is, with no call to
          // content_to_wire_blocks; the message path in message_event_data has to convert its
          // blocks first.
          ModelMessageBody body{v.content, v.model, v.provider, v.reasoning_effort};
          set(Type::kAssistantMessage,
              assistant_data(v.turn, v.step, body, v.usage, /*null_usage=*/true));
          out.surface_op = append();
        } else if constexpr (std::is_same_v<T, ev::ToolCallRequested>) {
          Value d = turn_step(v.turn, v.step);
          d.as_object().insert_or_assign("call_id", Value(v.call.id));
          d.as_object().insert_or_assign("name", Value(v.call.name));
          // Stays a JSON value here, whereas wire_block turns the arguments of a call inside a
          // message into text. A reader has to expect both forms.
          d.as_object().insert_or_assign("arguments", v.call.arguments);
          set(Type::kToolCall, std::move(d));
        } else if constexpr (std::is_same_v<T, ev::ToolResultReceived>) {
          Value d = turn_step(v.turn, v.step);
          d.as_object().insert_or_assign("call_id", Value(v.call_id));
          d.as_object().insert_or_assign("result", serde::to_value(v.result));
          set(Type::kToolResult, std::move(d));
          // The result is appended to the surface; the matching request above sets no operation.
          out.surface_op = append();
        } else if constexpr (std::is_same_v<T, ev::ServerToolCallRequested>) {
          Value d = turn_step(v.turn, v.step);
          d.as_object().insert_or_assign("call_id", Value(v.call.id));
          d.as_object().insert_or_assign("name", Value(v.call.name));
          d.as_object().insert_or_assign("input", v.call.input);
          set(Type::kAssistantMessage, wrapped("server_tool_call", std::move(d)));
        } else if constexpr (std::is_same_v<T, ev::ServerToolResultReceived>) {
          Value d = turn_step(v.turn, v.step);
          d.as_object().insert_or_assign("result", serde::to_value(v.result));
          set(Type::kAssistantMessage, wrapped("server_tool_result", std::move(d)));
        } else if constexpr (std::is_same_v<T, ev::QuestionAsked>) {
          set(Type::kAssistantMessage, wrapped("user_question", serde::to_value(v)));
        } else if constexpr (std::is_same_v<T, ev::ApprovalRequested>) {
          set(Type::kAssistantMessage, approval_request_data(v));
        } else if constexpr (std::is_same_v<T, ev::QuestionSettled>) {
          set(Type::kAssistantMessage, wrapped("user_question_settled", serde::to_value(v)));
        } else if constexpr (std::is_same_v<T, ev::ApprovalSettled>) {
          set(Type::kAssistantMessage, wrapped("approval_request_settled", serde::to_value(v)));
        } else if constexpr (std::is_same_v<T, ev::MessageAppended>) {
          // The type comes from the message's role, so this one event can produce a user,
          // assistant or system session event. It is appended whichever it is.
          EventData d = message_event_data(v.message, v.turn, v.step);
          set(d.type, std::move(d.data));
          out.surface_op = append();
        } else if constexpr (std::is_same_v<T, ev::CompactionStarted>) {
          set(Type::kRequestContext, compaction_started_data(v));
        } else if constexpr (std::is_same_v<T, ev::CompactionSummarized>) {
          set(Type::kSystemMessage, compaction_summary_data(v.summary));
          // The summary takes the place of a range and is not appended: with start_seq 4 and
          // end_seq 9 the operation is SurfaceReplace{4, 9}. The data itself does not mention the
          // range.
          out.surface_op = SurfaceOp{SurfaceReplace{v.start_seq, v.end_seq}};
        } else if constexpr (std::is_same_v<T, ev::CompactionEnded>) {
          set(Type::kRequestContext, compaction_ended_data(v));
        } else if constexpr (std::is_same_v<T, ev::Rewound>) {
          set(Type::kRequestContext, rewind_data(v));
        } else if constexpr (std::is_same_v<T, ev::TurnEnded>) {
          Object d;
          d.insert_or_assign("turn", Value(v.turn));
          d.insert_or_assign("reason", Value(v.reason.text()));
          // `reason` is present on every turn end; `error` is added only for the error kind, so
          // its presence alone marks a failed turn.
          if (v.reason.kind == ev::TurnEndReason::Kind::kError) {
            d.insert_or_assign("error", Value(v.reason.error));
          }
          set(Type::kTurnEnd, Value(std::move(d)));
        } else if constexpr (std::is_same_v<T, ev::TitleChanged>) {
          set(Type::kSessionRename, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::StepFailed>) {
          set(Type::kAssistantAttempt, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::LlmRetryScheduled>) {
          set(Type::kLlmRetry, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::RetryAttemptStarted>) {
          set(Type::kLlmRetryStarted, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::SessionDeleted>) {
          set(Type::kSessionDeleted, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::QueueChanged>) {
          set(Type::kQueueChanged, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::CodeCellCallUpdated>) {
          EventData d = code_cell_tool_call_data(v);
          set(d.type, std::move(d.data));
        } else if constexpr (std::is_same_v<T, ev::CodeModeNotice>) {
          EventData d = tool_mode_data(v);
          set(d.type, std::move(d.data));
        } else if constexpr (std::is_same_v<T, ev::SessionConfigChanged>) {
          set(Type::kSessionConfigChanged, serde::to_value(v));
        } else if constexpr (std::is_same_v<T, ev::ModelSelectionChanged>) {
          Value d = serde::to_value(v.selection);
          // Writes an explicit null when no effort is chosen, so the key is present in either case
          // and a reader can see that the selection has none.
          if (!v.selection.reasoning_effort) d.as_object().insert_or_assign("reasoning_effort", Value());
          set(Type::kModelSelection, std::move(d));
        } else if constexpr (std::is_same_v<T, ev::RouteModelsUpdated>) {
          set(Type::kLlmModelsUpdated, serde::to_value(v));
        } else {
          static_assert(kUnhandled<T>, "every event has a session event");
        }
      },
      e.value);
  // Free JSON values and the few texts not written through the record
  // declarations may hold text that is not UTF-8 (model output); a client
  // must never receive a frame it cannot parse.
  if (!json_text_is_valid(out.data)) out.data = sanitize_json_text(out.data);
  return out;
}

}  // namespace brelm::protocol::history
