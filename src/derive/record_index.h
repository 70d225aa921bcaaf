// Newest-first lookups over a session log that grows at its end.
//
// The turn engine reads several "newest X" values from the log before each
// model call (the newest system prompt, the newest visible time context,
// runtime context, skill catalogue, instruction changes, the title's
// source). Walking the records newest first costs the whole log when the
// value sits at its start or is absent. RecordIndex keeps, beside the
// records, the positions of each kind of record and of each role and source
// of message, oldest first, and the hidden ranges (surface_hidden_ranges)
// of what it has seen, so such a read costs what it visits.
//
// The store keeps one per log: sync() after each append folds in the new
// record; a log whose kept records changed in place is indexed again after
// reset(). Not thread-safe: the owner locks around it (the store syncs under
// its write lock and reads under its read lock).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "derive/ranges.h"
#include "protocol/message.h"
#include "session_log/entry.h"

namespace brelm::derive {

namespace detail {
// The position of T among the alternatives of V, a std::variant or a class
// derived from one.
template <class T, class... Ts>
constexpr size_t alternative_index(const std::variant<Ts...>*) {
  constexpr std::array<bool, sizeof...(Ts)> same{std::is_same_v<T, Ts>...};
  constexpr auto value =
      static_cast<size_t>(std::find(same.begin(), same.end(), true) - same.begin());
  static_assert(value < sizeof...(Ts), "not an alternative of the variant");
  return value;
}
template <class... Ts>
constexpr size_t alternative_count(const std::variant<Ts...>*) {
  return sizeof...(Ts);
}
template <class V>
inline constexpr size_t kAlternativeCount = alternative_count(static_cast<const V*>(nullptr));
template <class T, class V>
inline constexpr size_t kAlternativeIndex = alternative_index<T>(static_cast<const V*>(nullptr));
// Position lists under small keys (0..N-1), held only for the keys seen: a
// log holds a dozen of the forty record kinds, and a live session keeps
// its index as long as it lives. A list read stays valid until the next
// add().
template <size_t N>
class PositionLists {
 public:
  std::span<const uint32_t> operator[](size_t key) const {
    const uint8_t slot = slot_[key];
    return slot == 0 ? std::span<const uint32_t>() : std::span<const uint32_t>(lists_[slot - 1]);
  }
  void add(size_t key, uint32_t position) {
    uint8_t& slot = slot_[key];
    if (slot == 0) {
      lists_.emplace_back();
      slot = static_cast<uint8_t>(lists_.size());
    }
    lists_[slot - 1].push_back(position);
  }

 private:
  static_assert(N < 256);
  std::array<uint8_t, N> slot_{};  // 1 + the key's list in lists_; 0: none yet
  std::vector<std::vector<uint32_t>> lists_;
};
}  // namespace detail

class RecordIndex {
 public:
  using Positions = std::span<const uint32_t>;

  // Folds in the records after those seen. `records` must be the log last
  // seen with records appended, or any log after reset().
  void sync(Records records);
  // Forgets everything; the next sync() indexes the whole log.
  void reset();
  // How many records are folded in.
  size_t covered() const { return covered_; }

  // Positions (into the records) of the records of `Kind`, oldest first.
  template <class Kind>
  Positions of_kind() const {
    return by_kind_[detail::kAlternativeIndex<Kind, session_log::LogEntryType>];
  }
  // Positions of the message records of `role`, oldest first.
  Positions messages_with_role(protocol::Role role) const {
    return by_role_[static_cast<size_t>(role)];
  }
  // Positions of the message records whose source is a `Source`.
  template <class Source>
  Positions messages_with_source() const {
    using V = decltype(protocol::source::MessageSource::value);
    return by_source_[detail::kAlternativeIndex<Source, V>];
  }

  // surface_hidden_ranges() of the records seen, in its order.
  const std::vector<SeqRange>& hidden_ranges() const { return hidden_; }
  bool hidden(uint64_t seq) const { return covering(seq) != nullptr; }

  // Calls fn(entry) for the records at `positions` (of these `records`)
  // that are not hidden, newest first, until fn returns true. A hidden
  // stretch is crossed with one search, so the cost is the records
  // visited plus one search per hidden range crossed.
  template <class Fn>
  void visit_visible_backwards(Records records, Positions positions, Fn&& fn) const {
    size_t i = positions.size();
    while (i > 0) {
      const session_log::LogEntry& e = records[positions[i - 1]];
      if (const SeqRange* r = covering(e.seq)) {
        if (!ascending_) {
          --i;
          continue;
        }
        const auto before = std::lower_bound(
            positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(i), r->first,
            [&](uint32_t p, uint64_t seq) { return records[p].seq < seq; });
        i = static_cast<size_t>(before - positions.begin());
        continue;
      }
      if (fn(e)) return;
      --i;
    }
  }

 private:
  void fold(const session_log::LogEntry& e, uint32_t position);
  // Recomputes hidden_ and merged_ from rewinds_ and summaries_.
  void rehide();
  // The merged hidden range holding `seq`, or nullptr.
  const SeqRange* covering(uint64_t seq) const;

  size_t covered_ = 0;
  bool ascending_ = true;  // seqs strictly increase in log order
  uint64_t last_seq_ = 0;
  detail::PositionLists<session_log::kKindCount> by_kind_;
  std::array<std::vector<uint32_t>, 4> by_role_;
  detail::PositionLists<
      detail::kAlternativeCount<decltype(protocol::source::MessageSource::value)>>
      by_source_;
  // What the hidden ranges are made of, as rewind_dead_ranges and
  // resolve_summary_spans compute them.
  std::vector<SeqRange> rewinds_;
  std::vector<ResolvedSummarySpan> summaries_;
  std::optional<SeqRange> open_compaction_;
  std::vector<SeqRange> hidden_;
  std::vector<SeqRange> merged_;  // hidden_ merged, disjoint, ascending
};

// A log's records with an index of them: the store hands out its kept
// index; built from records alone, it indexes them first (a full pass).
class IndexedRecords {
 public:
  IndexedRecords(Records records, const RecordIndex& index) : records_(records), index_(&index) {}
  // No records.
  IndexedRecords() : IndexedRecords(Records()) {}
  // Indexes `records` now.
  IndexedRecords(Records records);  // NOLINT: implicit, for one-off reads
  IndexedRecords(const std::vector<session_log::LogEntry>& records)  // NOLINT: implicit
      : IndexedRecords(Records(records)) {}

  Records records() const { return records_; }
  const RecordIndex& index() const { return *index_; }

  // The newest record of `Kind`, hidden ones included; nullptr without one.
  template <class Kind>
  const Kind* newest() const {
    const RecordIndex::Positions p = index_->of_kind<Kind>();
    return p.empty() ? nullptr : &std::get<Kind>(records_[p.back()].kind);
  }
  // Calls fn(entry, message) for the visible message records at
  // `positions`, newest first, until fn returns true.
  template <class Fn>
  void visit_visible_messages(RecordIndex::Positions positions, Fn&& fn) const {
    index_->visit_visible_backwards(records_, positions, [&](const session_log::LogEntry& e) {
      return fn(e, std::get<session_log::Message>(e.kind).message);
    });
  }

 private:
  Records records_;
  const RecordIndex* index_;
  std::shared_ptr<RecordIndex> owned_;
};

}  // namespace brelm::derive
