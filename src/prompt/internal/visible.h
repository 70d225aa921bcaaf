// Walking the messages of a log slice that the model can still see.
// Internal to prompt.
#pragma once

#include <variant>

#include "derive/ranges.h"
#include "prompt/instructions.h"
#include "protocol/message.h"
#include "session_log/entry.h"

namespace brelm::prompt::internal {

// The hidden ranges of `records`, ready for lookups.
inline derive::SpanIndex hidden_index(derive::Records records) {
  const auto ranges = derive::surface_hidden_ranges(records);
  return derive::SpanIndex(ranges);
}

// Calls fn(entry, message) for each message record outside `hidden`,
// newest first; stops when fn returns true.
template <class Fn>
void visit_visible_backwards(derive::Records records, const derive::SpanIndex& hidden, Fn&& fn) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto* m = std::get_if<session_log::Message>(&it->kind);
    if (m == nullptr || hidden.contains(it->seq)) continue;
    if (fn(*it, m->message)) return;
  }
}

// Adds the instruction changes of `m`, met while walking newest first, to
// `out` unless a newer one of the same scope is there already.
inline void take_older_instruction_changes(const protocol::Message& m,
                                           VisibleInstructionChanges& out) {
  if (!m.source) return;
  const auto* ai = std::get_if<protocol::source::AgentInstructions>(&m.source->value);
  if (ai == nullptr) return;
  for (auto c = ai->changes.rbegin(); c != ai->changes.rend(); ++c) out.try_emplace(c->scope, *c);
}

}  // namespace brelm::prompt::internal
