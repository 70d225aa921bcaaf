#include "history/sdk_event.h"

#include <variant>

#include "protocol/event_data.h"
#include "protocol/session.h"

namespace brelm::history {

std::optional<protocol::history::SessionEvent> event_to_sdk_notification(
    const protocol::event::Event& event, uint64_t seq, int64_t time_ms) {
  namespace ph = protocol::history;
  if (std::holds_alternative<protocol::event::CompactionSummarized>(event.value)) {
    return std::nullopt;
  }
  ph::SessionEvent out = ph::event_to_session_event(event, seq, time_ms);
  switch (out.type) {
    case ph::SessionEventType::kUserMessage:
    case ph::SessionEventType::kSystemMessage:
    case ph::SessionEventType::kAssistantMessage:
    case ph::SessionEventType::kToolResult:
      out.surface_op = ph::SurfaceOp{serde::Unit{}};
      break;
    default:
      out.surface_op.reset();
      break;
  }
  return out;
}

}  // namespace brelm::history
