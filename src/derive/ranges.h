// Which records of a session log still reach the model.
//
// A `rewind` record kills every record strictly between the record it
// returns to (`at_seq`) and itself; a live compaction (one whose summary
// record no rewind killed) hides the seq range its summary replaces. These
// functions compute those ranges from a slice of records; the message
// derivation (messages.h), compaction, context injection, history pages and
// search use them to decide what the model no longer sees.
//
// `Records` is any contiguous slice of a log in log order (seqs increasing).
// Every function is pure: it reads the slice, which must stay alive for the
// call only, and returns a fresh value. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "session_log/entry.h"

namespace brelm::derive {

using Records = std::span<const session_log::LogEntry>;

// An inclusive range of seqs; `first <= last` in every range made here.
struct SeqRange {
  uint64_t first = 0;
  uint64_t last = 0;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

// A compaction summary and the range of records it stands for.
struct ResolvedSummarySpan {
  uint64_t summary_seq = 0;
  SeqRange range;
  friend bool operator==(const ResolvedSummarySpan&, const ResolvedSummarySpan&) = default;
};

// Answers "does this seq lie inside any of these ranges" in O(log n).
// Ranges may overlap or nest and are kept as given (not merged): the index
// sorts their starts and keeps, per position, the largest end seen so far.
// Immutable once built; safe to share between threads.
class SpanIndex {
 public:
  SpanIndex() = default;  // contains nothing
  explicit SpanIndex(std::span<const SeqRange> ranges);

  bool contains(uint64_t seq) const;
  bool empty() const { return starts_.empty(); }

 private:
  std::vector<uint64_t> starts_;    // ascending
  std::vector<uint64_t> max_ends_;  // running maximum of the ends, same order
};

// One range per `rewind` record that kills something, in record order:
// (at_seq + 1, the rewind's own seq - 1). Every rewind counts, also one that
// lies inside a later rewind's range.
std::vector<SeqRange> rewind_dead_ranges(Records records);

// The span of every `compaction_summary` that has one, in record order: the
// summary's own (span_start_seq, span_end_seq) when span_start_seq is not
// 0, otherwise the range of the `compaction_start` still open before it (a
// `compaction_end` closes it). A summary with neither is left out.
std::vector<ResolvedSummarySpan> resolve_summary_spans(Records records);

// The ranges of the live compactions, in record order: resolved spans whose
// summary record is not inside a rewind's dead range.
std::vector<SeqRange> compaction_spans(Records records);

// Every range whose records no longer reach the model: compaction_spans()
// followed by rewind_dead_ranges().
std::vector<SeqRange> surface_hidden_ranges(Records records);

}  // namespace brelm::derive
