/*
 * Defines the out-of-line parts of the op and event variants, the fixed texts for turn end reasons
 * and event kinds, and the factory for a session's channels. Building an event through a per-kind
 * constructor fixes the variant's active alternative, whose index later selects the name in a
 * table. The header's list of alternatives and that table must therefore stay in the same order.
 * The factory creates the channel ends together and moves them into one SessionChannels, which
 * then owns them.
 */
#include "protocol/session.h"

#include <iterator>

#include "protocol/session_channels.h"

namespace brelm::protocol {

namespace op {

// A default OpValue holds the variant's first alternative, a Submit with no messages, so
// reordering the list changes what a default means.
OpValue::OpValue() = default;
OpValue::OpValue(const OpValue&) = default;
OpValue::OpValue(OpValue&&) noexcept = default;
OpValue& OpValue::operator=(const OpValue&) = default;
OpValue& OpValue::operator=(OpValue&&) noexcept = default;
OpValue::~OpValue() = default;

}  // namespace op

namespace event {

// The variant value-initializes its first alternative, so a default EventValue is a StatusChanged
// with status kIdle.
EventValue::EventValue() = default;
EventValue::EventValue(const EventValue&) = default;
EventValue::EventValue(EventValue&&) noexcept = default;
EventValue& EventValue::operator=(const EventValue&) = default;
EventValue& EventValue::operator=(EventValue&&) noexcept = default;
EventValue::~EventValue() = default;
// The payload arrives by value and is moved on, so a temporary's strings and vectors reach the
// variant without a copy. A new event kind needs its constructor here as well as its place in the
// variant and in kEventNames.
EventValue::EventValue(StatusChanged v) : variant(std::move(v)) {}
EventValue::EventValue(TurnStarted v) : variant(std::move(v)) {}
EventValue::EventValue(StepStarted v) : variant(std::move(v)) {}
EventValue::EventValue(StepEnded v) : variant(std::move(v)) {}
EventValue::EventValue(FirstTokenReceived v) : variant(std::move(v)) {}
EventValue::EventValue(TextDelta v) : variant(std::move(v)) {}
EventValue::EventValue(ReasoningDelta v) : variant(std::move(v)) {}
EventValue::EventValue(UsageReported v) : variant(std::move(v)) {}
EventValue::EventValue(AssistantMessage v) : variant(std::move(v)) {}
EventValue::EventValue(ToolCallRequested v) : variant(std::move(v)) {}
EventValue::EventValue(ToolResultReceived v) : variant(std::move(v)) {}
EventValue::EventValue(ServerToolCallRequested v) : variant(std::move(v)) {}
EventValue::EventValue(ServerToolResultReceived v) : variant(std::move(v)) {}
EventValue::EventValue(QuestionAsked v) : variant(std::move(v)) {}
EventValue::EventValue(ApprovalRequested v) : variant(std::move(v)) {}
EventValue::EventValue(QuestionSettled v) : variant(std::move(v)) {}
EventValue::EventValue(ApprovalSettled v) : variant(std::move(v)) {}
EventValue::EventValue(MessageAppended v) : variant(std::move(v)) {}
EventValue::EventValue(CompactionStarted v) : variant(std::move(v)) {}
EventValue::EventValue(CompactionSummarized v) : variant(std::move(v)) {}
EventValue::EventValue(CompactionEnded v) : variant(std::move(v)) {}
EventValue::EventValue(Rewound v) : variant(std::move(v)) {}
EventValue::EventValue(TurnEnded v) : variant(std::move(v)) {}
EventValue::EventValue(TitleChanged v) : variant(std::move(v)) {}
EventValue::EventValue(StepFailed v) : variant(std::move(v)) {}
EventValue::EventValue(LlmRetryScheduled v) : variant(std::move(v)) {}
EventValue::EventValue(RetryAttemptStarted v) : variant(std::move(v)) {}
EventValue::EventValue(SessionDeleted v) : variant(std::move(v)) {}
EventValue::EventValue(QueueChanged v) : variant(std::move(v)) {}
EventValue::EventValue(CodeCellCallUpdated v) : variant(std::move(v)) {}
EventValue::EventValue(CodeModeNotice v) : variant(std::move(v)) {}
EventValue::EventValue(SessionConfigChanged v) : variant(std::move(v)) {}
EventValue::EventValue(ModelSelectionChanged v) : variant(std::move(v)) {}
EventValue::EventValue(RouteModelsUpdated v) : variant(std::move(v)) {}

std::string_view TurnEndReason::text() const {
  switch (kind) {
    case Kind::kCompleted: return "completed";
    case Kind::kInterrupted: return "interrupted";
    case Kind::kError: return "error";
    case Kind::kMaxTokens: return "max-tokens";
    case Kind::kRefused: return "refused";
  }
  // Reached only when kind holds a value outside the enumerators; with no default case above,
  // compilers can warn about an unhandled new kind.
  return "";
}

namespace {
// Entry i names alternative i: a TurnStarted has index 1 and yields the second entry.
constexpr std::string_view kEventNames[] = {
    "StatusChanged",       "TurnStarted",           "StepStarted",
    "StepEnded",           "FirstTokenReceived",    "TextDelta",
    "ReasoningDelta",      "UsageReported",         "AssistantMessage",
    "ToolCallRequested",   "ToolResultReceived",    "ServerToolCallRequested",
    "ServerToolResultReceived", "QuestionAsked",    "ApprovalRequested",
    "QuestionSettled",     "ApprovalSettled",       "MessageAppended",
    "CompactionStarted",   "CompactionSummarized",  "CompactionEnded",
    "Rewound",             "TurnEnded",             "TitleChanged",
    "StepFailed",          "LlmRetryScheduled",     "RetryAttemptStarted",
    "SessionDeleted",      "QueueChanged",          "CodeCellCallUpdated",
    "CodeModeNotice",      "SessionConfigChanged",  "ModelSelectionChanged",
    "RouteModelsUpdated"};
// Stops the build when the counts differ; two swapped names would still pass, so order has to be
// checked by hand.
static_assert(std::size(kEventNames) == std::variant_size_v<EventValue::variant>);
}  // namespace

// The view points at a string literal, so it stays valid after the event is gone.
std::string_view event_name(const Event& e) { return kEventNames[e.value.index()]; }

}  // namespace event

SessionChannels make_session_channels() {
  auto [ops, ops_rx] = async::channel<op::Op>(kOpChannelCapacity);
  auto [events_in, events_in_rx] = async::unbounded_channel<event::Event>();
  // A structured binding lives until the function returns, so the receiver is moved into a
  // block-local variable, which is destroyed before the channels are handed out.
  auto [events, first_follower] = async::broadcast_channel<event::Event>(kEventBroadcastCapacity);
  { auto unused = std::move(first_follower); }  // followers subscribe themselves
  auto [status, status_rx] = async::watch_channel<status::Status>(status::Status::kIdle);
  // Structured bindings are not moved implicitly, hence each std::move; the values are positional
  // and must follow the member order of SessionChannels.
  return SessionChannels{std::move(ops),    std::move(ops_rx), std::move(events_in),
                         std::move(events_in_rx), std::move(events), std::move(status),
                         std::move(status_rx)};
}

}  // namespace brelm::protocol
