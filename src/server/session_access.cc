#include "server/session_access.h"

#include <utility>
#include <variant>

#include "derive/projections.h"
#include "protocol/naming.h"
#include "session_log/entry.h"

namespace brelm::server {

namespace sl = session_log;

SummaryPieces summary_pieces(derive::Records records, int64_t fallback_ms) {
  SummaryPieces out;
  // The last record gives the time even when it is a rewind.
  out.updated_at = records.empty() ? fallback_ms : derive::record_time_ms(records.back());
  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(records);
  const derive::SpanIndex rewound(dead);
  bool turn_end_found = false;
  // The index is tested before it is decremented, so an empty log runs no round and the unsigned
  // value never wraps inside the body: three records give 2, 1, 0.
  for (size_t i = records.size(); i-- > 0;) {
    const sl::LogEntry& e = records[i];
    if (rewound.contains(e.seq)) continue;
    // The flag keeps an older turn end from replacing the newest while the scan goes on for a
    // message.
    if (!turn_end_found) {
      if (const auto* end = std::get_if<sl::TurnEnd>(&e.kind)) {
        out.last_turn_end = end->reason;
        turn_end_found = true;
      }
    }
    if (out.blank &&
        (std::holds_alternative<sl::Message>(e.kind) || std::holds_alternative<sl::QueuePush>(e.kind))) {
      out.blank = false;
    }
    // Older records can change neither answer now.
    if (turn_end_found && !out.blank) break;
  }
  for (const sl::LogEntry& e : records) {
    if (rewound.contains(e.seq)) continue;
    if (std::holds_alternative<sl::TurnStart>(e.kind)) {
      ++out.turns;
    } else if (const auto* m = std::get_if<sl::Message>(&e.kind); m && !out.first_prompt) {
      if (m->message.role != protocol::Role::kUser || m->message.source) continue;
      std::string text;
      for (const auto& block : m->message.content) {
        // The space keeps the words of neighbouring text blocks apart; blocks of other types add
        // nothing.
        if (const auto* t = std::get_if<protocol::message::TextData>(&block.value)) text += t->text + " ";
      }
      std::string prompt = protocol::title::normalize_session_title(text);
      // A prompt that normalises to nothing leaves the field unset, so the next typed message is
      // tried.
      if (!prompt.empty()) out.first_prompt = std::move(prompt);
    }
  }
  out.jobs = derive::derive_jobs(records);
  return out;
}

bool request_seen(derive::Records records, std::string_view request_id) {
  for (const sl::LogEntry& e : records) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    // Presence is tested first, so a message without an id does not match even an empty
    // request_id.
    if (m != nullptr && m->message.rpc_id && *m->message.rpc_id == request_id) return true;
  }
  return false;
}

tools::Goal goal_entry_to_goal(const sl::GoalEntry& entry) {
  tools::Goal goal;
  goal.id = entry.id;
  goal.revision = entry.revision;
  goal.objective = entry.objective;
  goal.phase = entry.phase;
  goal.rounds_started = entry.rounds_started;
  goal.max_rounds = entry.max_rounds;
  goal.blocker_reason = entry.blocker_reason;
  return goal;
}

std::optional<std::vector<tools::TodoItem>> standing_todos(derive::Records records) {
  auto entries = derive::last_standing_todo(records);
  // No standing list stays distinct from a standing list that is empty.
  if (!entries) return std::nullopt;
  std::vector<tools::TodoItem> items;
  items.reserve(entries->size());
  for (sl::TodoEntry& t : *entries) items.push_back({std::move(t.content), std::move(t.status)});
  return items;
}

GoalAndTodos goal_and_todos(derive::Records records) {
  GoalAndTodos out;
  if (auto goal = derive::current_goal(records)) out.goal = goal_entry_to_goal(*goal);
  out.todos = standing_todos(records);
  return out;
}

actor::SessionMetadata recover_metadata_from_entries(derive::Records records,
                                                     protocol::ApprovalPolicy approval,
                                                     protocol::SandboxMode sandbox) {
  actor::SessionMetadata m;
  // Set up front for a log without a session_init; a record found below replaces them only with
  // policies it carries.
  m.approval_policy = approval;
  m.sandbox_mode = sandbox;
  for (size_t i = records.size(); i-- > 0;) {
    const auto* init = std::get_if<sl::SessionInit>(&records[i].kind);
    if (init == nullptr) continue;
    m.cwd = init->cwd;
    m.agent_preset = init->agent_preset;
    m.client_kind = init->client_kind;
    m.parent_session = init->parent_session;
    m.delegation_depth = init->delegation_depth;
    m.continuable = init->continuable;
    m.approval_policy = init->approval_policy.value_or(approval);
    m.sandbox_mode = init->sandbox_mode.value_or(sandbox);
    m.origin = init->origin;
    // The newest record decides alone: what it leaves absent is not looked up in older ones.
    break;
  }
  return m;
}

}  // namespace brelm::server
