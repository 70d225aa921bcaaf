/*
 * Sorts reader failures into two model errors: a time-out built from the idle duration, or the
 * reader's own message.
 */
#include "llm/sse.h"

#include <algorithm>

namespace brelm::llm {

LlmError stream_error(const SseError& error) {
  if (error.kind == SseError::Kind::kTimeout) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(error.idle).count();
    return LlmError::timeout(static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 1)));
  }
  return LlmError::stream(error.message);
}

}  // namespace brelm::llm
