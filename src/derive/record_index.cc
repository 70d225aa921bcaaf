/*
 * Folds the records of a log into position lists one at a time, and gathers beside them what the
 * hidden ranges are made of, rewinds_ and summaries_. sync() drives fold() over the unseen records
 * and runs rehide() once at the end, only if a rewind or a summary was among them. rehide()
 * rebuilds hidden_ and merged_, the list covering() searches.
 */
#include "derive/record_index.h"

#include <limits>

namespace brelm::derive {

namespace sl = session_log;

void RecordIndex::sync(Records records) {
  // With fewer records than covered_, kept positions could point past the end. After the reset
  // covered_ is 0, so the loop below indexes the whole log.
  if (records.size() < covered_) reset();
  bool hiding = false;
  for (size_t i = covered_; i < records.size(); ++i) {
    const sl::LogEntry& e = records[i];
    fold(e, static_cast<uint32_t>(i));
    hiding = hiding || std::holds_alternative<sl::Rewind>(e.kind) ||
             std::holds_alternative<sl::CompactionSummary>(e.kind);
  }
  covered_ = records.size();
  if (hiding) rehide();
}

void RecordIndex::reset() { *this = RecordIndex(); }

void RecordIndex::fold(const sl::LogEntry& e, uint32_t position) {
  // An equal seq clears the flag too. Position 0 is exempt because last_seq_ then holds only its
  // initial 0.
  if (position != 0 && e.seq <= last_seq_) ascending_ = false;
  last_seq_ = e.seq;
  by_kind_.add(e.kind.index(), position);
  if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
    const size_t role = static_cast<size_t>(m->message.role);
    if (role < by_role_.size()) by_role_[role].push_back(position);
    if (m->message.source) by_source_.add(m->message.source->value.index(), position);
  } else if (const auto* rewind = std::get_if<sl::Rewind>(&e.kind)) {
    // As rewind_dead_ranges: what lies strictly between the target and
    // the rewind itself.
    if (rewind->at_seq != std::numeric_limits<uint64_t>::max() && e.seq != 0 &&
        rewind->at_seq + 1 <= e.seq - 1) {
      // Rewind{13} at seq 15 gives 14..14. Rewind{14} at seq 15 gives nothing, as 15 > 14.
      rewinds_.push_back({rewind->at_seq + 1, e.seq - 1});
    }
  } else if (const auto* start = std::get_if<sl::CompactionStart>(&e.kind)) {
    open_compaction_ = SeqRange{start->span_start_seq, start->span_end_seq};
  } else if (std::holds_alternative<sl::CompactionEnd>(e.kind)) {
    open_compaction_.reset();
  } else if (const auto* s = std::get_if<sl::CompactionSummary>(&e.kind)) {
    // As resolve_summary_spans: the summary's own span, else the open one.
    if (s->span_start_seq != 0) {
      summaries_.push_back({e.seq, {s->span_start_seq, s->span_end_seq}});
    } else if (open_compaction_) {
      summaries_.push_back({e.seq, *open_compaction_});
    }
  }
}

void RecordIndex::rehide() {
  // As surface_hidden_ranges: the live compactions' spans, then the
  // rewinds' dead ranges.
  const SpanIndex dead(rewinds_);
  hidden_.clear();
  for (const ResolvedSummarySpan& s : summaries_) {
    // A summary that was itself rewound hides nothing, so the records in its span show again.
    if (!dead.contains(s.summary_seq)) hidden_.push_back(s.range);
  }
  hidden_.insert(hidden_.end(), rewinds_.begin(), rewinds_.end());

  std::vector<SeqRange> sorted = hidden_;
  std::erase_if(sorted, [](const SeqRange& r) { return r.first > r.last; });
  std::sort(sorted.begin(), sorted.end(),
            [](const SeqRange& a, const SeqRange& b) { return a.first < b.first; });
  merged_.clear();
  for (const SeqRange& r : sorted) {
    if (!merged_.empty() && r.first <= merged_.back().last) {
      // A range can nest in the last one: 14..14 after 10..20 must not shorten it.
      merged_.back().last = std::max(merged_.back().last, r.last);
    } else if (!merged_.empty() && merged_.back().last != std::numeric_limits<uint64_t>::max() &&
               r.first == merged_.back().last + 1) {
      merged_.back().last = std::max(merged_.back().last, r.last);
    } else {
      merged_.push_back(r);
    }
  }
}

const SeqRange* RecordIndex::covering(uint64_t seq) const {
  auto it = std::upper_bound(merged_.begin(), merged_.end(), seq,
                             [](uint64_t s, const SeqRange& r) { return s < r.first; });
  // The merged ranges are disjoint, so only the last one starting at or before seq can hold it.
  // With 2..7 and 10..20, seq 8 tries 2..7 and gets nullptr.
  if (it == merged_.begin()) return nullptr;
  --it;
  return it->last >= seq ? &*it : nullptr;
}

IndexedRecords::IndexedRecords(Records records)
    : records_(records), owned_(std::make_shared<RecordIndex>()) {
  // The index lives on the heap and copies share it, so index_ stays valid in each copy.
  owned_->sync(records);
  index_ = owned_.get();
}

}  // namespace brelm::derive
