/*
 * Derives the turn loop's state from log records, with no state kept between calls. Functions
 * given IndexedRecords jump to the positions of one kind or role, while those given plain Records
 * scan, mostly from the newest record back, and stop at the first match. Both rest on small typed
 * lookups that return pointers into the records, so results are copied out before returning. The
 * title questions build on each other: failed turns without an answer are found first, and human
 * prompts are then sorted by whether their turn is among them.
 */
#include "agent/log_visitors.h"

#include <algorithm>
#include <ranges>

namespace brelm::agent {

namespace {

using session_log::LogEntry;

// Null when the entry is of another kind. The pointer refers into the entry itself, so it must not
// outlive the records it came from.
template <class Kind>
const Kind* as(const LogEntry& entry) {
  return std::get_if<Kind>(&entry.kind);
}

const protocol::Message* message_of(const LogEntry& entry) {
  const auto* m = as<session_log::Message>(entry);
  return m ? &m->message : nullptr;
}

bool is_human(const protocol::Message& message) {
  return message.role == protocol::Role::kUser && !message.source;
}

// The newest record of kind `Kind` that `accept` takes, if any.
template <class Kind, class Accept>
const Kind* newest(derive::Records records, Accept accept) {
  // Walks backwards and stops at the first accepted record, so a recent match costs little and a
  // missing one costs a full walk.
  for (const LogEntry& entry : std::views::reverse(records)) {
    if (const auto* k = as<Kind>(entry); k && accept(*k)) return k;
  }
  return nullptr;
}
template <class Kind>
const Kind* newest(derive::Records records) {
  return newest<Kind>(records, [](const Kind&) { return true; });
}

}  // namespace

std::optional<std::string> joined_text(const protocol::Message& message,
                                       std::string_view separator) {
  std::optional<std::string> out;
  for (const auto& block : message.content) {
    const auto* text = std::get_if<protocol::message::TextData>(&block.value);
    if (!text) continue;
    // An engaged `out` marks that a text block came before, so the separator goes only between
    // text blocks. Texts "a" and "b" with " " give "a b", and a tool call between them adds
    // nothing. A single empty text block gives an empty string, not nullopt.
    if (out) {
      *out += separator;
    } else {
      out.emplace();
    }
    *out += text->text;
  }
  return out;
}

std::optional<std::string> human_text(const protocol::Message& message) {
  if (!is_human(message)) return std::nullopt;
  auto text = joined_text(message, " ");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Answers without building the joined string, and stops at the first non-empty block.
bool is_human_with_text(const protocol::Message& message) {
  if (!is_human(message)) return false;
  for (const auto& block : message.content) {
    const auto* text = std::get_if<protocol::message::TextData>(&block.value);
    if (text && !text->text.empty()) return true;
  }
  return false;
}

std::optional<session_log::RenameSource> title_source(const derive::IndexedRecords& records) {
  const auto* rename = records.newest<session_log::SessionRename>();
  if (!rename) return std::nullopt;
  return rename->source;
}

std::optional<std::string> last_system_prompt(const derive::IndexedRecords& records) {
  const auto positions = records.index().messages_with_role(protocol::Role::kSystem);
  if (positions.empty()) return std::nullopt;
  // Positions run oldest first, so back() is the newest. The pointer is used unchecked because the
  // index lists a role only for message records; the emptiness check above must stay before it.
  return message_of(records.records()[positions.back()])->text();
}

// Works in two passes: collect the turns whose turn_end reports a failure, then strike out each
// turn that has an assistant message. With "error" ends for turns 3 and 5 and an assistant message
// in turn 3, the result is {5}.
std::vector<uint64_t> unanswered_failed_turns(const derive::IndexedRecords& records) {
  std::vector<uint64_t> failed;
  for (uint32_t p : records.index().of_kind<session_log::TurnEnd>()) {
    const auto& end = std::get<session_log::TurnEnd>(records.records()[p].kind);
    if (end.reason == "error" || end.reason == "refused") failed.push_back(end.turn);
  }
  if (failed.empty()) return failed;
  for (uint32_t p : records.index().messages_with_role(protocol::Role::kAssistant)) {
    const uint64_t turn = std::get<session_log::Message>(records.records()[p].kind).turn;
    std::erase(failed, turn);
    // Once nothing is left to strike out, the remaining assistant messages cannot change the
    // result.
    if (failed.empty()) break;
  }
  return failed;
}

namespace {

// Calls fn(message) for each human message record with text whose turn
// `counts` (oldest first) until fn returns true.
template <class Counts, class Fn>
void visit_human_texts(const derive::IndexedRecords& records, Counts counts, Fn&& fn) {
  for (uint32_t p : records.index().messages_with_role(protocol::Role::kUser)) {
    const auto& m = std::get<session_log::Message>(records.records()[p].kind);
    // The order of the tests matters: `counts` is asked only for human messages with text, which
    // lets a caller put off costly work until the first one turns up.
    if (is_human_with_text(m.message) && counts(m.turn) && fn(m.message)) return;
  }
}

}  // namespace

bool has_earlier_human_text(const derive::IndexedRecords& records) {
  bool found = false;
  std::optional<std::vector<uint64_t>> failed;  // read only when a human text is found
  visit_human_texts(
      records,
      [&](uint64_t turn) {
        // Computed at the first human text and kept for the later ones, so a log without any never
        // pays for it.
        if (!failed) failed = unanswered_failed_turns(records);
        return std::find(failed->begin(), failed->end(), turn) == failed->end();
      },
      [&](const protocol::Message&) { return found = true; });
  return found;
}

std::vector<base::Uuid> unanswered_prompt_ids(const derive::IndexedRecords& records) {
  std::vector<base::Uuid> out;
  const std::vector<uint64_t> failed = unanswered_failed_turns(records);
  if (failed.empty()) return out;
  visit_human_texts(
      records,
      [&](uint64_t turn) { return std::find(failed.begin(), failed.end(), turn) != failed.end(); },
      [&](const protocol::Message& m) {
        out.push_back(m.id);
        // Returning false keeps the visit going, so each matching id is collected, oldest first.
        return false;
      });
  return out;
}

// A turn_end in the window settles the answer, and step ends are searched only without one.
// Records older than the window are ignored, so "not found" does not mean the log has none.
TurnClosed turn_closed(derive::Records records, uint64_t turn) {
  const derive::Records window =
      records.size() > kTurnClosedWindow ? records.last(kTurnClosedWindow) : records;
  TurnClosed out;
  if (newest<session_log::TurnEnd>(window,
                                   [&](const session_log::TurnEnd& e) { return e.turn == turn; })) {
    out.ended = true;
    return out;
  }
  const auto* step = newest<session_log::StepEnd>(
      window, [&](const session_log::StepEnd& e) { return e.turn == turn; });
  // turn_completing is an optional bool with three outcomes: the test for absence has to come
  // before the dereference that reads true or false.
  if (!step) {
    out.step_end = TurnClosed::StepEnd::kNotFound;
  } else if (!step->turn_completing) {
    out.step_end = TurnClosed::StepEnd::kUnmarked;
  } else {
    out.step_end = *step->turn_completing ? TurnClosed::StepEnd::kCompleting
                                          : TurnClosed::StepEnd::kContinuing;
  }
  return out;
}

TurnOutcome last_turn_outcome(derive::Records records) {
  TurnOutcome out;
  const LatestTurns latest = latest_turns(records);
  if (const auto* end = newest<session_log::TurnEnd>(records)) {
    // A turn_end for turn 1 followed by a turn_start for turn 2 gives 1 < 2, hence "interrupted".
    // With turn 1 as the newest start, 1 < 1 is false and the recorded reason stands.
    out.reason = latest.started && end->turn < *latest.started ? std::string("interrupted")
                                                               : end->reason;
    // Tests the reason after that replacement, so an "error" turn followed by a newer start
    // reports no failure text.
    if (out.reason == "error") {
      const auto* failed = newest<session_log::StepError>(
          records, [turn = end->turn](const session_log::StepError& e) { return e.turn == turn; });
      if (failed) out.failure = failed->message;
    }
  }
  // Not tied to the turn found above: the text may come from an older or newer turn. A message of
  // tool calls only yields nullopt and the walk goes on.
  for (const LogEntry& entry : std::views::reverse(records)) {
    const auto* m = message_of(entry);
    if (!m || m->role != protocol::Role::kAssistant) continue;
    if (auto text = joined_text(*m, "\n")) {
      out.assistant_text = std::move(text);
      break;
    }
  }
  return out;
}

std::optional<uint64_t> last_ended_turn(derive::Records records) {
  const auto* end = newest<session_log::TurnEnd>(records);
  if (!end) return std::nullopt;
  return end->turn;
}

LatestTurns latest_turns(derive::Records records) {
  LatestTurns out;
  for (const LogEntry& entry : std::views::reverse(records)) {
    // The `!out.started` guard keeps the first value met, which is the newest since the walk runs
    // backwards; the next line does the same for `ended`.
    if (const auto* s = as<session_log::TurnStart>(entry); s && !out.started) out.started = s->turn;
    if (const auto* e = as<session_log::TurnEnd>(entry); e && !out.ended) out.ended = e->turn;
    if (out.started && out.ended) break;
  }
  return out;
}

std::optional<ParentLink> parent_link(derive::Records records) {
  // The filter on origin lets a later session_init of another origin pass without hiding the
  // subagent's link.
  const auto* init = newest<session_log::SessionInit>(records, [](const session_log::SessionInit& i) {
    return i.origin == session_log::SessionOrigin::kSubagent;
  });
  if (!init) return std::nullopt;
  return ParentLink{init->parent_session, init->continuable};
}

std::optional<std::string> root_session(derive::Records records) {
  // Walks forward, unlike the lookups above: the first session_init that names a root wins, and
  // later ones cannot change it.
  for (const LogEntry& entry : records) {
    if (const auto* init = as<session_log::SessionInit>(entry); init && init->root_session) {
      return init->root_session;
    }
  }
  return std::nullopt;
}

std::optional<std::string> original_id(derive::Records records) {
  // Also oldest first, so a later session_init with another original_id does not replace the
  // first.
  for (const LogEntry& entry : records) {
    if (const auto* init = as<session_log::SessionInit>(entry); init && init->original_id) {
      return init->original_id;
    }
  }
  return std::nullopt;
}

}  // namespace brelm::agent
