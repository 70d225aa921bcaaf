// The interface of a live session's actor: the operations it receives
// (`op::Op`), the events it publishes (`event::Event`) and its observable
// state (`status::Status`). Plain values with no behaviour of their own; an
// `Op` owns its messages and is moved into the channel, an `Event` owns its
// data and is copied to every follower.
//
// The JSON form of an event is the session event clients receive for it
// (event_data.h); only the text forms of the small enumerations are fixed
// here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/value.h"
#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/settings.h"
#include "protocol/web.h"
#include "serde/describe.h"

namespace brelm::protocol {

// One prompt waiting in a session's display queue.
struct SessionQueuedItem {
  std::string item_id;
  std::string session_id;
  std::vector<content::ContentBlock> content;
  bool is_steer = false;
  // It waits for the user (the turn it was queued behind was interrupted):
  // no turn's end starts it, only the user's "send" (or a new prompt).
  bool waiting = false;
  friend bool operator==(const SessionQueuedItem&, const SessionQueuedItem&) = default;
};

// Where a tool call that waits for approval came from, when a code cell
// made it.
struct ApprovalSource {
  std::string kind;
  std::string cell_id;
  std::optional<std::string> job_id;
  std::string label;
  uint32_t index = 0;
  friend bool operator==(const ApprovalSource&, const ApprovalSource&) = default;
};

// The outcome of a tool call made from a code cell.
enum class ToolOutcome : uint8_t {
  kOk, kToolError, kDenied, kTimeout, kCancelled, kLimitExceeded, kNotStarted, kUnknown
};

namespace status {

// Only Idle, Running and Shutdown are ever set: a cancelled turn returns to
// Idle, and the interruption shows in TurnEnded.
enum class Status : uint8_t { kIdle, kRunning, kInterrupted, kShutdown };

}  // namespace status

namespace op {

// Messages for a turn. With no turn running, they start one; while a turn
// runs, they form one group of the next turn and the other two fields are
// dropped.
struct Submit {
  std::vector<Message> messages;
  std::optional<ModelSelection> model_selection;
  std::optional<std::string> client_time_zone;
  // Held in the queue even with no turn running: prompts that wait for the
  // user (the turn they were queued behind was interrupted) start nothing,
  // and no turn's end takes them.
  bool wait = false;
  // A waiting prompt the user sends: a turn it starts leaves the other
  // waiting prompts waiting (a new prompt takes them along).
  bool leaves_waiting = false;
};
struct Cancel {};
struct RefreshTitle {};
struct AbortTitle {};
// A message for the running turn, delivered at its next step.
struct Steer {
  Message message;
};
// A plain text for the running turn, wrapped in a user message.
struct Inject {
  std::string text;
};
// Each present field replaces the session's value; absent ones keep it.
struct UpdateConfig {
  std::optional<AgentMode> agent_mode;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<ToolMode> tool_mode;
  std::optional<SandboxMode> sandbox_mode;
};
struct Shutdown {};

// The variant's copy, move and destruction are defined once, in
// session.cc: each user calls them instead of instantiating the variant's
// machinery again (the same for `event::EventValue`).
struct OpValue
    : std::variant<Submit, Cancel, RefreshTitle, AbortTitle, Steer, Inject, UpdateConfig, Shutdown> {
  using variant::variant;
  using variant::operator=;
  OpValue();
  OpValue(const OpValue&);
  OpValue(OpValue&&) noexcept;
  OpValue& operator=(const OpValue&);
  OpValue& operator=(OpValue&&) noexcept;
  ~OpValue();
};

struct Op {
  OpValue value;
};

}  // namespace op

namespace event {

// Why a turn ended; `Error` carries the error text.
struct TurnEndReason {
  enum class Kind : uint8_t { kCompleted, kInterrupted, kError, kMaxTokens, kRefused };
  Kind kind = Kind::kCompleted;
  std::string error;  // Kind::kError only

  // "completed", "interrupted", "error", "max-tokens", "refused".
  std::string_view text() const;
  friend bool operator==(const TurnEndReason&, const TurnEndReason&) = default;
};

enum class CellCallPhase : uint8_t { kStarted, kFinished };
enum class CodeModeNoticeKind : uint8_t { kFallbackNative, kDisabled, kRecovered };
enum class ModelListSource : uint8_t { kApi, kCache, kStatic, kUnavailable };

struct StatusChanged { status::Status status; };
struct TurnStarted { uint64_t turn = 0; };
struct StepStarted { uint64_t turn = 0; uint64_t step = 0; };
struct StepEnded { uint64_t turn = 0; uint64_t step = 0; };
struct FirstTokenReceived { uint64_t turn = 0; uint64_t step = 0; int64_t at_ms = 0; };
struct TextDelta { std::string delta; };
struct ReasoningDelta { std::string delta; };
struct UsageReported {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  uint32_t reasoning_tokens = 0;
  uint32_t cache_read_tokens = 0;
  uint32_t cache_write_tokens = 0;
  std::optional<uint32_t> web_search_requests;
  std::optional<uint32_t> web_fetch_requests;
};
struct AssistantMessage {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::vector<content::ContentBlock> content;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> reasoning_effort;
  std::optional<TokenUsage> usage;
};
struct ToolCallRequested { uint64_t turn = 0; uint64_t step = 0; message::ToolCall call; };
struct ToolResultReceived {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string call_id;
  ToolResultData result;
};
struct ServerToolCallRequested { uint64_t turn = 0; uint64_t step = 0; message::ServerToolCall call; };
struct ServerToolResultReceived {
  uint64_t turn = 0;
  uint64_t step = 0;
  message::ServerToolResult result;
};
struct QuestionAsked { std::string question_id; json::Value questions; };
struct ApprovalRequested {
  std::string approval_id;
  std::string tool_name;
  json::Value arguments;
  std::optional<ApprovalSource> source;  // present when a code cell made the call
  // What the call reaches that only the user changes ("~/.ssh/config is
  // in a credential place, which only the user changes"), said by the
  // dialog; absent when it reaches none.
  std::optional<std::string> kept_place = std::nullopt;
};
struct QuestionSettled { std::string question_id; std::string outcome; };
struct ApprovalSettled { std::string approval_id; std::string outcome; };
struct MessageAppended { uint64_t turn = 0; uint64_t step = 0; Message message; };
struct CompactionStarted { uint64_t span_start_seq = 0; uint64_t span_end_seq = 0; };
struct CompactionSummarized { uint64_t start_seq = 0; uint64_t end_seq = 0; Message summary; };
struct CompactionEnded { uint32_t freed_tokens = 0; std::optional<std::string> error; };
struct Rewound { uint64_t at_seq = 0; };
struct TurnEnded { uint64_t turn = 0; TurnEndReason reason; };
struct TitleChanged { std::string title; };
struct StepFailed { std::string code; std::string message; };
struct LlmRetryScheduled {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string provider;
  std::string retry_id;
  RetryMode mode = RetryMode::kNormal;
  uint64_t retry = 0;
  std::optional<uint32_t> max_retries;
  uint64_t delay_ms = 0;
  std::string failure;
};
struct RetryAttemptStarted { uint64_t turn = 0; uint64_t step = 0; std::string retry_id; uint64_t retry = 0; };
// Sent to every live session, naming the deleted one.
struct SessionDeleted { std::string session_id; };
// The whole display queue after the change.
struct QueueChanged { std::vector<SessionQueuedItem> queue; };
struct CodeCellCallUpdated {
  std::string cell_id;
  uint32_t index = 0;
  std::string tool_name;
  CellCallPhase phase = CellCallPhase::kStarted;
  std::optional<ToolOutcome> outcome;
  std::optional<uint64_t> duration_ms;
};
struct CodeModeNotice { CodeModeNoticeKind kind = CodeModeNoticeKind::kFallbackNative; std::string message; };
// Absent fields did not change.
struct SessionConfigChanged {
  std::optional<SandboxMode> sandbox_mode;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<bool> plan_mode;
  std::optional<ToolMode> tool_mode;
  std::optional<std::string> agent_preset;
};
struct ModelSelectionChanged { ModelSelection selection; };
// Sent to every live session; `route_id` may be empty (after a settings
// reload re-applied every route).
struct RouteModelsUpdated {
  std::string route_id;
  ModelListSource models_source = ModelListSource::kApi;
  std::optional<std::string> fetched_at;
  uint64_t model_count = 0;
};

struct EventValue
    : std::variant<StatusChanged, TurnStarted, StepStarted, StepEnded, FirstTokenReceived, TextDelta,
               ReasoningDelta, UsageReported, AssistantMessage, ToolCallRequested,
               ToolResultReceived, ServerToolCallRequested, ServerToolResultReceived,
               QuestionAsked, ApprovalRequested, QuestionSettled, ApprovalSettled,
               MessageAppended, CompactionStarted, CompactionSummarized, CompactionEnded, Rewound,
               TurnEnded, TitleChanged, StepFailed, LlmRetryScheduled, RetryAttemptStarted,
               SessionDeleted, QueueChanged, CodeCellCallUpdated, CodeModeNotice,
               SessionConfigChanged, ModelSelectionChanged, RouteModelsUpdated> {
  // One non-template constructor per kind, defined in session.cc: building an
  // event then costs its user a call instead of the variant's converting
  // constructor (overload resolution over every kind) and its destructor.
  EventValue(StatusChanged v);
  EventValue(TurnStarted v);
  EventValue(StepStarted v);
  EventValue(StepEnded v);
  EventValue(FirstTokenReceived v);
  EventValue(TextDelta v);
  EventValue(ReasoningDelta v);
  EventValue(UsageReported v);
  EventValue(AssistantMessage v);
  EventValue(ToolCallRequested v);
  EventValue(ToolResultReceived v);
  EventValue(ServerToolCallRequested v);
  EventValue(ServerToolResultReceived v);
  EventValue(QuestionAsked v);
  EventValue(ApprovalRequested v);
  EventValue(QuestionSettled v);
  EventValue(ApprovalSettled v);
  EventValue(MessageAppended v);
  EventValue(CompactionStarted v);
  EventValue(CompactionSummarized v);
  EventValue(CompactionEnded v);
  EventValue(Rewound v);
  EventValue(TurnEnded v);
  EventValue(TitleChanged v);
  EventValue(StepFailed v);
  EventValue(LlmRetryScheduled v);
  EventValue(RetryAttemptStarted v);
  EventValue(SessionDeleted v);
  EventValue(QueueChanged v);
  EventValue(CodeCellCallUpdated v);
  EventValue(CodeModeNotice v);
  EventValue(SessionConfigChanged v);
  EventValue(ModelSelectionChanged v);
  EventValue(RouteModelsUpdated v);
  using variant::operator=;
  EventValue();
  EventValue(const EventValue&);
  EventValue(EventValue&&) noexcept;
  EventValue& operator=(const EventValue&);
  EventValue& operator=(EventValue&&) noexcept;
  ~EventValue();
};

struct Event {
  EventValue value;
};

// The variant's name ("TurnStarted"), for logs.
std::string_view event_name(const Event& e);

}  // namespace event

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::status::Status> {
  static constexpr EnumOpts enumeration{.name = "Status"};
  static constexpr std::array variants = {Variant{"idle"}, Variant{"running"},
                                          Variant{"interrupted"}, Variant{"shutdown"}};
};
template <>
struct Describe<protocol::ToolOutcome> {
  static constexpr EnumOpts enumeration{.name = "ToolOutcome"};
  static constexpr std::array variants = {
      Variant{"ok"},        Variant{"tool_error"},     Variant{"denied"},      Variant{"timeout"},
      Variant{"cancelled"}, Variant{"limit_exceeded"}, Variant{"not_started"}, Variant{"unknown"}};
};
template <>
struct Describe<protocol::event::CellCallPhase> {
  static constexpr EnumOpts enumeration{.name = "CellCallPhase"};
  static constexpr std::array variants = {Variant{"started"}, Variant{"finished"}};
};
template <>
struct Describe<protocol::event::CodeModeNoticeKind> {
  static constexpr EnumOpts enumeration{.name = "CodeModeNoticeKind"};
  static constexpr std::array variants = {Variant{"fallback_native"}, Variant{"disabled"},
                                          Variant{"recovered"}};
};
template <>
struct Describe<protocol::event::ModelListSource> {
  static constexpr EnumOpts enumeration{.name = "ModelListSource"};
  static constexpr std::array variants = {Variant{"api"}, Variant{"cache"}, Variant{"static"},
                                          Variant{"unavailable"}};
};
template <>
struct Describe<protocol::SessionQueuedItem> {
  using T = protocol::SessionQueuedItem;
  static constexpr RecordOpts record{.name = "SessionQueuedItem"};
  static constexpr auto fields = serde::Fields{
      field("item_id", &T::item_id), field("session_id", &T::session_id),
      field("content", &T::content), field("is_steer", &T::is_steer),
      field("waiting", &T::waiting).defaulted().write_if_true()};
};
template <>
struct Describe<protocol::ApprovalSource> {
  using T = protocol::ApprovalSource;
  static constexpr RecordOpts record{.name = "ApprovalSource"};
  static constexpr auto fields = serde::Fields{
      field("kind", &T::kind), field("cell_id", &T::cell_id), field("job_id", &T::job_id),
      field("label", &T::label), field("index", &T::index)};
};

}  // namespace brelm::serde
