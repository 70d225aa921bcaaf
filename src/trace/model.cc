/*
 * Implements the operations on events that depend on which alternative is held: reading the turn,
 * comparing, and closing what is still open. settle_open_items picks a turn's events and
 * settle_open_item closes each according to its type, with durations taken through instant_diff so
 * that extreme instants cannot overflow.
 */
#include "trace/model.h"

#include <algorithm>
#include <limits>

namespace brelm::trace {

BehaviorEvent::BehaviorEvent() noexcept = default;
BehaviorEvent::BehaviorEvent(const BehaviorEvent&) = default;
BehaviorEvent::BehaviorEvent(BehaviorEvent&&) noexcept = default;
BehaviorEvent& BehaviorEvent::operator=(const BehaviorEvent&) = default;
BehaviorEvent& BehaviorEvent::operator=(BehaviorEvent&&) noexcept = default;
BehaviorEvent::~BehaviorEvent() = default;

// The casts select std::variant's own comparison; without them this operator would call itself
// endlessly.
bool operator==(const BehaviorEvent& a, const BehaviorEvent& b) {
  return static_cast<const BehaviorEvent::variant&>(a) ==
         static_cast<const BehaviorEvent::variant&>(b);
}

std::string_view ent_kind_label(EntKind kind) {
  switch (kind) {
    case EntKind::kFile: return "file";
    case EntKind::kSearch: return "search";
    case EntKind::kWeb: return "web";
    case EntKind::kShell: return "shell";
    case EntKind::kSubagent: return "subagent";
  }
  return "file";
}

uint64_t event_turn(const BehaviorEvent& event) {
  return std::visit([](const auto& e) { return e.turn; }, event);
}

int64_t instant_diff(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Overflow needs operands of opposite sign, so b alone tells the direction: 1 minus the
    // smallest value gives the maximum.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

void settle_open_item(BehaviorEvent& event, int64_t instant) {
  const auto closed = [instant](int64_t started_at) {
    // Log instants may run backwards: a start at 500 closed at 400 gives 0, not -100.
    return std::max<int64_t>(instant_diff(instant, started_at), 0);
  };
  if (auto* use = std::get_if<ToolUse>(&event)) {
    // Makes settling repeatable: a finished call keeps its duration and error code. A
    // BackgroundJob matches no branch and stays running.
    if (!use->still_running) return;
    use->duration_ms = closed(use->started_at);
    use->failed = true;
    use->error_code = "interrupted";
    use->still_running = false;
  } else if (auto* step = std::get_if<LlmStep>(&event)) {
    if (!step->still_running) return;
    step->duration_ms = closed(step->started_at);
    step->still_running = false;
  } else if (auto* wait = std::get_if<Wait>(&event)) {
    if (!wait->open) return;
    wait->duration_ms = closed(wait->started_at);
    wait->wait_outcome = "expired";
    wait->open = false;
  }
}

void settle_open_items(std::vector<BehaviorEvent>& events, uint64_t turn, int64_t instant) {
  for (BehaviorEvent& event : events) {
    if (event_turn(event) == turn) settle_open_item(event, instant);
  }
}

}  // namespace brelm::trace
