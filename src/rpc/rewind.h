// What a rewind cuts: the records after the kept one, weighed by kind.
#pragma once

#include <cstdint>
#include <span>

#include "derive/ranges.h"
#include "session_log/entry.h"

namespace brelm::rpc {

// Whether a record of this kind is part of the conversation itself
// (messages, turns, steps, retries, tool calls and results, compaction
// brackets and summaries, step errors, questions, approvals, code-cell
// dispatches); bookkeeping and unknown kinds are not.
bool counts_as_rewound(const session_log::LogEntryType& kind);

// The conversation records with seq in (at_seq, head] outside every dead
// range (inclusive at both ends): what a rewind to `at_seq` cuts that an
// earlier rewind has not cut already.
uint64_t count_rewound_entries(derive::Records records, uint64_t at_seq, uint64_t head,
                               std::span<const derive::SeqRange> dead);

}  // namespace brelm::rpc
