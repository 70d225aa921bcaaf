/*
 * Chooses the stretch of a session log that a compaction may replace with a summary, and checks a
 * chosen span against the log. select_region works on positions in the list of visible messages
 * but returns seqs, both ends included. The functions after it take such a span and widen it over
 * older summaries, estimate what stays outside it, or move its start past system messages. All of
 * them only read the records.
 */
#include "prompt/region.h"

#include <algorithm>
#include <limits>

#include "prompt/estimates.h"
#include "prompt/summarizer.h"
#include "protocol/tokens.h"

namespace brelm::prompt {

namespace {

const protocol::Message* message_of(const session_log::LogEntry& e) {
  const auto* m = std::get_if<session_log::Message>(&e.kind);
  return m == nullptr ? nullptr : &m->message;
}

bool has_tool_result(const protocol::Message& m) {
  return std::any_of(m.content.begin(), m.content.end(), [](const auto& b) {
    return std::holds_alternative<protocol::ToolResultData>(b.value);
  });
}

bool has_tool_call(const protocol::Message& m) {
  return std::any_of(m.content.begin(), m.content.end(), [](const auto& b) {
    return std::holds_alternative<protocol::message::ToolCall>(b.value);
  });
}

}  // namespace

std::vector<const session_log::LogEntry*> live_message_entries(derive::Records records) {
  const auto ranges = derive::surface_hidden_ranges(records);
  const derive::SpanIndex hidden(ranges);
  std::vector<const session_log::LogEntry*> out;
  for (const auto& e : records) {
    if (message_of(e) != nullptr && !hidden.contains(e.seq)) out.push_back(&e);
  }
  return out;
}

uint64_t keep_recent_count(derive::Records records) {
  const uint64_t n = static_cast<uint64_t>(
      std::count_if(records.begin(), records.end(),
                    [](const auto& e) { return message_of(e) != nullptr; }));
  // n includes hidden messages. 18 messages give 2.88, so 2 are kept; 30 give 4.8, so 4. The bound
  // is there because converting a float of 2^64 or more to uint64_t is undefined.
  const float k = static_cast<float>(n) * 0.16f;
  const uint64_t keep = k >= 18446744073709551616.0f ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(k);
  return keep < 3 ? 2 : keep;
}

std::optional<CompactionRegion> select_region(derive::Records records, uint64_t keep, bool read_only) {
  const auto live = live_message_entries(records);
  const uint64_t count = live.size();
  auto msg = [&](uint64_t i) -> const protocol::Message& { return *message_of(*live[i]); };
  // The first test also keeps `keep + 1` from overflowing in the second.
  if (keep >= count || count <= keep + 1) return std::nullopt;

  uint64_t c = 0;
  if (msg(0).role == protocol::Role::kSystem) {
    while (c + 1 < count && msg(c + 1).role == protocol::Role::kSystem) ++c;
  }
  // The leading system messages, or else the first message, stay outside. With 10 live messages,
  // one leading system message and keep 2, the candidates are positions 1 to 7, as d is exclusive.
  uint64_t j = c + 1;
  uint64_t d = count - keep;
  // Only what the model has read is summarised: nothing after its last
  // answer (a prompt it is still to read, however long, is sent whole or
  // refused as too long, never replaced by a summary of itself).
  uint64_t answered = read_only ? 0 : count;  // messages up to and including the last answer
  // With no assistant message `answered` stays 0, so there is no region.
  for (uint64_t i = count; read_only && i-- > 0;) {
    if (msg(i).role == protocol::Role::kAssistant) {
      answered = i + 1;
      break;
    }
  }
  d = std::min(d, answered);
  if (j >= d) return std::nullopt;
  // A result at the front answers a call left outside the region; summarising it would part the
  // two.
  while (msg(j).role == protocol::Role::kUser && has_tool_result(msg(j))) {
    if (++j >= d) return std::nullopt;
  }
  // Likewise a call at the end stays out, beside results that may follow in the kept tail.
  while (d > j && msg(d - 1).role == protocol::Role::kAssistant && has_tool_call(msg(d - 1))) {
    if (--d <= j) return std::nullopt;
  }
  // The region ends before the first system message in it, so none is summarised.
  for (uint64_t i = j; i < d; ++i) {
    if (msg(i).role == protocol::Role::kSystem) {
      d = i;
      break;
    }
  }
  if (j >= d) return std::nullopt;

  CompactionRegion region;
  region.messages.reserve(d - j);
  for (uint64_t i = j; i < d; ++i) region.messages.push_back(msg(i));
  region.start_seq = live[j]->seq;
  region.end_seq = live[d - 1]->seq;
  return region;
}

PriorSummaryScan prior_summary_scan(derive::Records records, Span span) {
  const auto spans = derive::compaction_spans(records);
  const derive::SpanIndex folded(spans);
  PriorSummaryScan out;
  uint64_t start = span.start;
  uint64_t latest = span.end;
  for (const auto& e : records) {
    const auto* s = std::get_if<session_log::CompactionSummary>(&e.kind);
    // Skips summaries that a later compaction has already folded in.
    if (s == nullptr || s->span_start_seq >= span.start || folded.contains(e.seq)) continue;
    start = std::min(start, s->span_start_seq);
    latest = std::max(latest, e.seq);
    if (auto text = extract_prior_summary(s->summary)) {
      out.prior_tokens += protocol::text_token_estimate(*text);
      out.texts.push_back(std::move(*text));
    }
  }
  uint64_t next_live = std::numeric_limits<uint64_t>::max();
  for (const auto& e : records) {
    if (e.seq > span.end && message_of(e) != nullptr && !folded.contains(e.seq)) {
      next_live = e.seq;
      break;
    }
  }
  // A merged range reaches to the last summary's seq, so no live message may lie in between. With
  // span 20..40 and a summary of 5..15 logged at 45, a next message at 50 gives 5..45; one at 43
  // leaves 20..40.
  out.merge = !out.texts.empty() && latest < next_live;
  if (out.merge) {
    out.start = start;
    out.end = std::max(span.end, latest);
  } else {
    out.start = span.start;
    out.end = span.end;
  }
  return out;
}

uint32_t surface_estimate(derive::Records records, Span span) {
  uint32_t sum = 0;
  for (const auto* e : live_message_entries(records)) {
    if (e->seq < span.start || e->seq > span.end) sum += message_token_estimate(*message_of(*e));
  }
  return sum;
}

SystemPreservation system_preservation_check(derive::Records records, Span span) {
  uint64_t last = 0;
  bool seen_system = false;
  for (const auto& e : records) {
    const auto* m = message_of(e);
    if (m == nullptr) continue;
    if (m->role == protocol::Role::kSystem) {
      last = e.seq;
      seen_system = true;
    } else if (seen_system) {
      break;
    }
  }
  SystemPreservation out;
  // Starts after the first run of system messages: with those at 1 and 2, span 1..9 becomes 3..9,
  // and another at 6 fails the check.
  out.adjusted_start = std::max(span.start, last + 1);
  out.passes = span.end >= out.adjusted_start;
  if (out.passes) {
    for (const auto& e : records) {
      const auto* m = message_of(e);
      if (m != nullptr && m->role == protocol::Role::kSystem && e.seq >= out.adjusted_start &&
          e.seq <= span.end) {
        out.passes = false;
        break;
      }
    }
  }
  return out;
}

}  // namespace brelm::prompt
