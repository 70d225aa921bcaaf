// Reading the turn loop's state back from the session log.
//
// Much of what a turn needs is never cached: it is recomputed from the
// records, so that it follows the log through restarts, forks, rewinds and
// compactions. Each function below is a pure walk over the records of one
// log (oldest first, as SessionLogStore::read_entries hands them over);
// those of derive::IndexedRecords look up what they need in the index the
// store keeps instead of walking the whole log.
// The turn machine calls them through read_log:
//
//   auto source = read_log(*log, title_source);
//   auto prompt = read_log(*log, last_system_prompt);
//   auto visible = read_log(*log, prompt::visible_instruction_changes);
//
// read_log runs the function under the log's read lock, so it must not
// touch the log; the other derivations of prompt/ and derive/ over
// derive::Records (retained contexts, last_model_selection, ...) are read
// the same way. Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "derive/ranges.h"
#include "derive/record_index.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "session_log/entry.h"

namespace brelm::agent {

// Calls `fn(records)` once under the log's read lock and returns its value.
// A function of derive::IndexedRecords gets the store's index with them.
template <class Fn>
auto read_log(const persistence::SessionLogStore& log, Fn&& fn) {
  if constexpr (std::is_invocable_v<Fn&, const derive::IndexedRecords&>) {
    using R = std::invoke_result_t<Fn&, const derive::IndexedRecords&>;
    std::optional<R> out;
    log.read_indexed([&](const derive::IndexedRecords& records) { out.emplace(fn(records)); });
    return std::move(*out);
  } else {
    using R = std::invoke_result_t<Fn&, derive::Records>;
    std::optional<R> out;
    log.read_entries([&](const std::vector<session_log::LogEntry>& records) {
      out.emplace(fn(derive::Records(records)));
    });
    return std::move(*out);
  }
}

// The text blocks of `message`, joined by `separator`; nullopt without any.
std::optional<std::string> joined_text(const protocol::Message& message,
                                       std::string_view separator);

// A human message: user role, no source. Its text for titles is its text
// blocks joined by one space; nullopt for another message or an empty
// text.
std::optional<std::string> human_text(const protocol::Message& message);
// A human message with at least one non-empty text block.
bool is_human_with_text(const protocol::Message& message);

// The source of the newest session_rename record; nullopt ("unknown")
// when the session was never titled.
std::optional<session_log::RenameSource> title_source(const derive::IndexedRecords& records);

// The text of the newest system-role message (its text blocks joined with
// nothing between them); nullopt without one.
std::optional<std::string> last_system_prompt(const derive::IndexedRecords& records);

// The turns that ended before the model said anything: their turn_end
// says "error" or "refused" and no assistant message of theirs is in the
// log (a partial answer kept from a broken stream counts as one). Their
// prompts never got an answer, so they do not title the session. A turn
// that was stopped ("interrupted") or still runs is not among them.
// Oldest first.
std::vector<uint64_t> unanswered_failed_turns(const derive::IndexedRecords& records);

// Whether any message record (hidden ones included) is a human message
// with text whose turn is not among unanswered_failed_turns: an earlier
// prompt that titled, or could have titled, the session.
bool has_earlier_human_text(const derive::IndexedRecords& records);

// The ids of the human messages with text of unanswered_failed_turns.
std::vector<base::Uuid> unanswered_prompt_ids(const derive::IndexedRecords& records);

// Whether `turn` was closed, looking only at the newest 20 records: `ended`
// when its turn_end is among them. Otherwise `step_end` tells what its
// newest step_end among them says.
struct TurnClosed {
  enum class StepEnd : uint8_t {
    kNotLooked,     // ended: the step_end was not consulted
    kNotFound,      // no step_end of the turn among the 20
    kCompleting,    // turn_completing true
    kContinuing,    // turn_completing false
    kUnmarked,      // turn_completing absent
  };
  bool ended = false;
  StepEnd step_end = StepEnd::kNotLooked;
  friend bool operator==(const TurnClosed&, const TurnClosed&) = default;
};
inline constexpr std::size_t kTurnClosedWindow = 20;
TurnClosed turn_closed(derive::Records records, uint64_t turn);

// How the newest turn that ended, ended, and what the model last said.
struct TurnOutcome {
  // "interrupted" when a later turn started after the newest turn_end;
  // else that turn_end's reason; nullopt when no turn ended.
  std::optional<std::string> reason;
  // The newest assistant message with text: its text blocks joined by "\n".
  std::optional<std::string> assistant_text;
  // A turn that ended "error": what its last step error says.
  std::optional<std::string> failure = std::nullopt;
  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};
TurnOutcome last_turn_outcome(derive::Records records);

// The turn of the newest turn_end.
std::optional<uint64_t> last_ended_turn(derive::Records records);

// The turns of the newest turn_start and the newest turn_end.
struct LatestTurns {
  std::optional<uint64_t> started;
  std::optional<uint64_t> ended;
  friend bool operator==(const LatestTurns&, const LatestTurns&) = default;
};
LatestTurns latest_turns(derive::Records records);

// The newest session_init of origin "subagent": its parent and whether the
// child is continuable; nullopt for a session that is no subagent.
struct ParentLink {
  std::optional<std::string> parent_session;
  bool continuable = false;
  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};
std::optional<ParentLink> parent_link(derive::Records records);

// The root_session of the oldest session_init that names one.
std::optional<std::string> root_session(derive::Records records);

// The original_id of the oldest session_init that records one: the id a
// client created the session under.
std::optional<std::string> original_id(derive::Records records);

}  // namespace brelm::agent
