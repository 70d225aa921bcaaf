// Where a turn's wall time went. The activities of a turn overlap (a tool
// runs while the model streams, the user answers while a tool waits, jobs
// run under everything), yet the turn reports totals that add up to its
// length: each millisecond is charged to the one activity that wins it by a
// fixed precedence, or to "gap" when none covers it.
//
// Pure functions; they keep nothing and may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/container/small_vector.hpp>

namespace brelm::trace {

// What was happening, with the label its time is reported under and its
// rank (a lower rank wins):
//   UserWait      "user_wait"                 0
//   ToolRun       "tool:" + tool name          1
//   SubagentWait  "subagent_wait:" + tool name 1
//   JobWait       "job_wait"                  3
//   LlmWait       "llm_wait" (first token)    2
//   LlmStream     "llm_stream"                2
struct UserWait {
  friend bool operator==(const UserWait&, const UserWait&) = default;
};
struct ToolRun {
  std::string_view tool_name;
  friend bool operator==(const ToolRun&, const ToolRun&) = default;
};
struct SubagentWait {
  std::string_view tool_name;
  friend bool operator==(const SubagentWait&, const SubagentWait&) = default;
};
struct JobWait {
  friend bool operator==(const JobWait&, const JobWait&) = default;
};
struct LlmWait {
  friend bool operator==(const LlmWait&, const LlmWait&) = default;
};
struct LlmStream {
  friend bool operator==(const LlmStream&, const LlmStream&) = default;
};
using SpanState = std::variant<UserWait, ToolRun, SubagentWait, JobWait, LlmWait, LlmStream>;

// One timed activity over [start, end) in milliseconds since the Unix
// epoch; a span whose end is not after its start covers nothing. A span
// borrows its tool name from the call it records.
struct Span {
  SpanState state;
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

std::string span_state_label(const SpanState& state);
int span_state_rank(const SpanState& state);

// Milliseconds per label over the window [window_start, window_end): empty
// for an empty or inverted window. Spans are clipped to the window; each
// elementary interval between their bounds goes to the covering span of
// the lowest rank, then the latest end, the earliest start, the smallest
// label (bytes) and the first in `spans`; uncovered time to "gap". The
// totals add up to the window's length (saturated at the bounds of i64).
// O(S log S) in the number of spans.
std::map<std::string, int64_t> time_by_state(int64_t window_start, int64_t window_end,
                                             std::span<const Span> spans);

// The same totals before they become labels: per state (its index in
// SpanState) and tool name (a view of the spans'), in label order, and the
// uncovered time, if any.
struct StateTotal {
  size_t state = 0;
  std::string_view tool_name;  // ToolRun and SubagentWait
  int64_t ms = 0;
};
struct StateTotals {
  boost::container::small_vector<StateTotal, 8> states;
  std::optional<int64_t> gap;
};
StateTotals time_by_state_totals(int64_t window_start, int64_t window_end,
                                 std::span<const Span> spans);

}  // namespace brelm::trace
