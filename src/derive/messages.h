// The conversation the model sees, derived from a session's records.
//
// The log is the record of truth; the model's messages are never stored but
// derived on demand:
//  - `message` records in log order, except those a rewind killed
//    (ranges.h) or a live compaction replaced;
//  - each live compaction's summary in place of the records it replaced
//    (sorted to where they began); of nested compactions only the outermost
//    summary shows;
//  - after a turn the user stopped (`turn_end` with reason "interrupted"),
//    a user message with kInterruptedTurnNotice; after one a later process
//    closed (reason "interrupted", `cut`: the process that ran it ended
//    without closing it), one with kCutTurnNotice;
//  - every tool call of an assistant message answered by the message right
//    after it, whatever the log holds (a crash can leave a call without its
//    results, and the next turn may begin with a system message): a user
//    message that answers some of the calls gets the missing results after
//    its own; before any other message (or at the end) a synthetic user
//    message with one tool-result block per missing call is put. A missing
//    call whose result the log holds elsewhere (its `tool_result` record,
//    else a result block further on, either after the call's message and
//    before the next message that calls that id again: models behind some
//    routes use "call_0" in every step) gets that result; any other gets an
//    error result reading kInterruptedToolCallText, plus the steps its code
//    cell had run (code_cell.h) when it was a cell. A result block that
//    answers no call open at its place is left out (and a message left
//    empty by that), so every request keeps each provider's order.
//
// The store runs these under its read lock; the functions themselves take
// no locks. Pure: the records are only read (and must outlive the call);
// the result owns copies. The ids of the notice and of synthetic messages
// are random UUIDs, so two derivations of one log may differ in those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "derive/ranges.h"
#include "protocol/message.h"
#include "protocol/message_list.h"

namespace brelm::derive {

// The text of the message that follows an interrupted turn.
inline constexpr std::string_view kInterruptedTurnNotice =
    "[The user stopped the previous request before it finished. Do not resume or complete it "
    "unless they ask again.]";

// The text of the message that follows a turn that was cut off: who or
// what ended the process that ran it is not known.
inline constexpr std::string_view kCutTurnNotice =
    "[The previous request was interrupted before it finished; the cause is unknown (the "
    "program running it stopped unexpectedly). Do not resume or complete it unless the user asks "
    "again.]";

// The text of a synthetic result for a call that never finished.
inline constexpr std::string_view kInterruptedToolCallText =
    "[interrupted \u2014 tool call cancelled before completion]";

// The conversation of `projected` (a prefix of the log, or all of it), with
// rewinds taken from `all` (every record of the log), so that a rewind
// written after the prefix still hides what it killed.
std::vector<protocol::Message> project_messages(Records projected, Records all);

// The conversation of the whole log: project_messages(records, records).
std::vector<protocol::Message> derive_messages(Records records);

// The conversation up to and including the last `turn_end` record (rewinds
// anywhere in the log still count); empty when no turn has ended.
std::vector<protocol::Message> derive_completed_turn_messages(Records records);

namespace detail {
class CallRepair;
}

// derive_messages of a log that grows at its end, kept between calls: the
// records appended since the last call extend the conversation instead of
// deriving it again. A record that hides or replaces others (rewind,
// compaction), or that changes a synthetic result already made, makes it
// derive the whole log once more, as does a log shorter than the one seen.
// The owner calls reset() whenever records already seen change in place
// (prunes, rewritten paths). Not thread-safe: the owner locks around it.
// The lists it hands out share one append-only block of messages (a new
// block after each full derivation, or when the block is full), so a call
// copies only the synthetic results at the end, and a list stays valid and
// unchanged after the cache has moved on.
class ConversationCache {
 public:
  // The conversation of `records`, which must be the log last seen here
  // with records appended (or anything after reset()).
  protocol::MessageList messages(Records records);
  void reset();

 private:
  void sync(Records records);
  void rebuild(Records records);
  bool needs_rebuild(const session_log::LogEntry& e) const;

  bool valid_ = false;
  size_t covered_ = 0;        // records folded in
  uint64_t last_key_ = 0;     // the sort key of the last message
  uint64_t hidden_up_to_ = 0; // the highest seq a rewind or compaction hides
  // Appends to block_, moving to a larger block when it is full.
  void append(protocol::Message m);

  // The conversation without the tail's synthetic results; never null
  // while valid_.
  std::shared_ptr<protocol::MessageBlock> block_;
  std::shared_ptr<detail::CallRepair> repair_;
};

}  // namespace brelm::derive
