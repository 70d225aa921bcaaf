/*
 * Derives seq ranges from rewind and compaction records and answers membership queries on them.
 * Rewinds give the dead ranges, summaries are paired with their spans, and an index over the dead
 * ranges then drops the summaries that a rewind killed. What is left, followed by the dead ranges,
 * is the hidden set.
 */
#include "derive/ranges.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace brelm::derive {

SpanIndex::SpanIndex(std::span<const SeqRange> ranges) {
  std::vector<SeqRange> sorted(ranges.begin(), ranges.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const SeqRange& a, const SeqRange& b) { return a.first < b.first; });
  starts_.reserve(sorted.size());
  max_ends_.reserve(sorted.size());
  // For {1,100}, {5,6}, {50,51} each stored end is 100, so a lookup of 80 still finds the long
  // first range.
  uint64_t max_end = 0;
  for (const SeqRange& r : sorted) {
    max_end = std::max(max_end, r.last);
    starts_.push_back(r.first);
    max_ends_.push_back(max_end);
  }
}

bool SpanIndex::contains(uint64_t seq) const {
  // The ranges that start at or before `seq` are a prefix; the largest end
  // among them decides.
  const size_t n =
      static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), seq) - starts_.begin());
  return n != 0 && max_ends_[n - 1] >= seq;
}

std::vector<SeqRange> rewind_dead_ranges(Records records) {
  std::vector<SeqRange> out;
  for (const session_log::LogEntry& e : records) {
    const auto* rewind = std::get_if<session_log::Rewind>(&e.kind);
    if (rewind == nullptr) continue;
    // Guards the two lines below: adding 1 to the largest seq, or taking 1 from seq 0, would wrap.
    if (rewind->at_seq == std::numeric_limits<uint64_t>::max() || e.seq == 0) continue;
    const uint64_t first = rewind->at_seq + 1;
    const uint64_t last = e.seq - 1;
    // A rewind at seq 10 back to seq 9 gives 10 to 9, which is empty and left out.
    if (first <= last) out.push_back({first, last});
  }
  return out;
}

std::vector<ResolvedSummarySpan> resolve_summary_spans(Records records) {
  std::vector<ResolvedSummarySpan> out;
  std::optional<SeqRange> open;
  for (const session_log::LogEntry& e : records) {
    if (const auto* start = std::get_if<session_log::CompactionStart>(&e.kind)) {
      // A second start replaces the first without an end between them.
      open = SeqRange{start->span_start_seq, start->span_end_seq};
    } else if (std::holds_alternative<session_log::CompactionEnd>(e.kind)) {
      open.reset();
    } else if (const auto* s = std::get_if<session_log::CompactionSummary>(&e.kind)) {
      if (s->span_start_seq != 0) {
        out.push_back({e.seq, {s->span_start_seq, s->span_end_seq}});
      } else if (open) {
        // The start stays open, so a later summary without its own span gets the same range.
        out.push_back({e.seq, *open});
      }
    }
  }
  return out;
}

std::vector<SeqRange> compaction_spans(Records records) {
  const std::vector<SeqRange> dead_ranges = rewind_dead_ranges(records);
  const SpanIndex dead(dead_ranges);
  std::vector<SeqRange> out;
  for (const ResolvedSummarySpan& s : resolve_summary_spans(records)) {
    // The summary's own seq decides, not the range it covers.
    if (!dead.contains(s.summary_seq)) out.push_back(s.range);
  }
  return out;
}

std::vector<SeqRange> surface_hidden_ranges(Records records) {
  std::vector<SeqRange> out = compaction_spans(records);
  std::vector<SeqRange> dead = rewind_dead_ranges(records);
  out.insert(out.end(), dead.begin(), dead.end());
  return out;
}

}  // namespace brelm::derive
