/*
 * Turns live events and stored log entries into the same kind of session-event record. Both
 * converters leave the field mapping to shared conversion functions, then pass the result through
 * one switch that overwrites the surface operation, which keeps the two paths in step. The last
 * function stands apart: it answers from the event's type alone, and neither converter calls it.
 */
#include "history/sdk_event.h"

#include <type_traits>
#include <variant>

#include "history/projection.h"
#include "protocol/event_data.h"
#include "protocol/session.h"
#include "session_log/entry.h"

namespace brelm::history {

namespace {

// Every user, system and assistant message and every tool result is
// appended; nothing else carries a surface operation.
void set_sdk_surface(protocol::history::SessionEvent& out) {
  namespace ph = protocol::history;
  switch (out.type) {
    case ph::SessionEventType::kUserMessage:
    case ph::SessionEventType::kSystemMessage:
    case ph::SessionEventType::kAssistantMessage:
    case ph::SessionEventType::kToolResult:
      out.surface_op = ph::SurfaceOp{serde::Unit{}};
      break;
    // Clears whatever the shared conversion put there. An event type added later also lands here
    // and carries no operation until it is listed above.
    default:
      out.surface_op.reset();
      break;
  }
}

}  // namespace

std::optional<protocol::history::SessionEvent> event_to_sdk_notification(
    const protocol::event::Event& event, uint64_t seq, int64_t time_ms) {
  namespace ph = protocol::history;
  if (std::holds_alternative<protocol::event::CompactionSummarized>(event.value)) {
    return std::nullopt;
  }
  ph::SessionEvent out = ph::event_to_session_event(event, seq, time_ms);
  set_sdk_surface(out);
  return out;
}

std::optional<protocol::history::SessionEvent> log_entry_to_sdk_notification(
    const session_log::LogEntry& entry) {
  // Not sent live either.
  if (std::holds_alternative<session_log::CompactionSummary>(entry.kind)) return std::nullopt;
  std::optional<protocol::history::SessionEvent> out =
      log_entry_to_session_event_with_shadow(entry, /*shadowed=*/false);
  // The conversion may yield nothing for an entry; that empty result is returned as it is, and
  // only a present record is dereferenced.
  if (out) set_sdk_surface(*out);
  return out;
}

bool logged_event(const protocol::event::Event& event) {
  namespace ev = protocol::event;
  // The visitor is generic, so a new alternative in the variant compiles without a change here and
  // counts as not logged until it is named in the list.
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Exact type comparison, independent of the record type: TextDelta gives false although it
        // maps to an assistant message, as the logged AssistantMessage does.
        return std::is_same_v<T, ev::TurnStarted> || std::is_same_v<T, ev::StepStarted> ||
               std::is_same_v<T, ev::StepEnded> || std::is_same_v<T, ev::FirstTokenReceived> ||
               std::is_same_v<T, ev::AssistantMessage> || std::is_same_v<T, ev::ToolCallRequested> ||
               std::is_same_v<T, ev::ToolResultReceived> || std::is_same_v<T, ev::QuestionAsked> ||
               std::is_same_v<T, ev::ApprovalRequested> || std::is_same_v<T, ev::QuestionSettled> ||
               std::is_same_v<T, ev::ApprovalSettled> || std::is_same_v<T, ev::MessageAppended> ||
               std::is_same_v<T, ev::CompactionStarted> || std::is_same_v<T, ev::CompactionEnded> ||
               std::is_same_v<T, ev::Rewound> || std::is_same_v<T, ev::TurnEnded> ||
               std::is_same_v<T, ev::StepFailed> || std::is_same_v<T, ev::LlmRetryScheduled> ||
               std::is_same_v<T, ev::RetryAttemptStarted> ||
               std::is_same_v<T, ev::ModelSelectionChanged>;
      },
      static_cast<const ev::EventValue::variant&>(event.value));
}

}  // namespace brelm::history
