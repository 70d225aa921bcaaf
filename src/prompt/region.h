// Which part of a session's transcript compaction may replace by a
// checkpoint, and which earlier checkpoints the new one absorbs.
//
// The rules keep the leading system messages and the most recent
// messages, never split a tool call from its result at the edges of the
// span, and never summarise a system message. All functions are pure: they
// read the log's records (in log order, seqs increasing) and return
// values; `Records` must outlive the call only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "derive/ranges.h"
#include "protocol/message.h"

namespace brelm::prompt {

// An inclusive seq range of messages to compact.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct CompactionRegion {
  std::vector<protocol::Message> messages;  // copies, in log order
  uint64_t start_seq = 0;
  uint64_t end_seq = 0;
};

struct PriorSummaryScan {
  std::vector<std::string> texts;  // earlier checkpoints' summaries, in log order
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t prior_tokens = 0;
  bool merge = false;  // when false, the span stays as given and texts do not count
};

struct SystemPreservation {
  bool passes = false;
  uint64_t adjusted_start = 0;
  friend bool operator==(const SystemPreservation&, const SystemPreservation&) = default;
};

// The message records outside every hidden range, in log order.
std::vector<const session_log::LogEntry*> live_message_entries(derive::Records records);

// How many recent messages stay: 16 % of every message record (hidden ones
// included), in single precision and truncated, at least 2.
uint64_t keep_recent_count(derive::Records records);

// The span to summarise, keeping the last `keep` messages; with
// `read_only` it never reaches past the last assistant message (what came
// after it the model has not read yet: a compaction the session's size
// asks for never summarises a prompt before the model has read it; the
// user's own compaction may). None when nothing can be summarised.
std::optional<CompactionRegion> select_region(derive::Records records, uint64_t keep,
                                              bool read_only = true);

// Earlier checkpoints that the new span absorbs: those whose own span
// starts before it and that no later compaction folded in, merged only
// when no live message lies between the span and them.
PriorSummaryScan prior_summary_scan(derive::Records records, Span span);

// The estimate of the live messages outside the span: what survives.
uint32_t surface_estimate(derive::Records records, Span span);

// The span moved past the leading system messages; it passes when
// something is left and no system message lies inside.
SystemPreservation system_preservation_check(derive::Records records, Span span);

}  // namespace brelm::prompt
