#include "trace/timeshare.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <queue>
#include <vector>

#include "trace/model.h"

namespace brelm::trace {

namespace {

struct StateLabel {
  std::string operator()(const UserWait&) const { return "user_wait"; }
  std::string operator()(const ToolRun& s) const { return "tool:" + s.tool_name; }
  std::string operator()(const SubagentWait& s) const { return "subagent_wait:" + s.tool_name; }
  std::string operator()(const JobWait&) const { return "job_wait"; }
  std::string operator()(const LlmWait&) const { return "llm_wait"; }
  std::string operator()(const LlmStream&) const { return "llm_stream"; }
};

struct StateRank {
  int operator()(const UserWait&) const { return 0; }
  int operator()(const ToolRun&) const { return 1; }
  int operator()(const SubagentWait&) const { return 1; }
  int operator()(const JobWait&) const { return 3; }
  int operator()(const LlmWait&) const { return 2; }
  int operator()(const LlmStream&) const { return 2; }
};

// A span clipped to the window, with what its precedence compares.
struct Clipped {
  int64_t start = 0;
  int64_t end = 0;
  int rank = 0;
  std::string label;
};

int64_t add_sat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace

std::string span_state_label(const SpanState& state) { return std::visit(StateLabel{}, state); }

int span_state_rank(const SpanState& state) { return std::visit(StateRank{}, state); }

// A sweep over the sorted bounds. The spans that have started sit in a
// heap ordered by precedence; one that has ended is dropped when it comes
// to the top, so the top is always the winner among the spans covering the
// current interval (every start and end is a bound, so a span that covers
// the interval's first instant covers all of it).
std::map<std::string, int64_t> time_by_state(int64_t window_start, int64_t window_end,
                                             std::span<const Span> spans) {
  std::map<std::string, int64_t> out;
  if (window_end <= window_start) return out;

  std::vector<Clipped> kept;
  kept.reserve(spans.size());
  for (const Span& span : spans) {
    const int64_t start = std::max(span.start, window_start);
    const int64_t end = std::min(span.end, window_end);
    if (start < end) {
      kept.push_back(Clipped{start, end, span_state_rank(span.state), span_state_label(span.state)});
    }
  }

  std::vector<int64_t> bounds;
  bounds.reserve(2 * kept.size() + 2);
  bounds.push_back(window_start);
  bounds.push_back(window_end);
  for (const Clipped& c : kept) {
    bounds.push_back(c.start);
    bounds.push_back(c.end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  std::vector<size_t> by_start(kept.size());
  std::iota(by_start.begin(), by_start.end(), size_t{0});
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&kept](size_t a, size_t b) { return kept[a].start < kept[b].start; });

  // "a loses to b": the heap keeps the winner on top.
  const auto loses_to = [&kept](size_t a, size_t b) {
    const Clipped& x = kept[a];
    const Clipped& y = kept[b];
    if (x.rank != y.rank) return x.rank > y.rank;
    if (x.end != y.end) return x.end < y.end;
    if (x.start != y.start) return x.start > y.start;
    if (const int c = x.label.compare(y.label); c != 0) return c > 0;
    return a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(loses_to)> covering(loses_to);

  std::vector<int64_t> won(kept.size(), 0);
  std::vector<bool> has_won(kept.size(), false);
  int64_t gap = 0;
  bool has_gap = false;
  size_t next = 0;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t p = bounds[i];
    const int64_t length = instant_diff(bounds[i + 1], p);
    while (next < by_start.size() && kept[by_start[next]].start <= p) covering.push(by_start[next++]);
    while (!covering.empty() && kept[covering.top()].end <= p) covering.pop();
    if (covering.empty()) {
      gap = add_sat(gap, length);
      has_gap = true;
    } else {
      const size_t w = covering.top();
      won[w] = add_sat(won[w], length);
      has_won[w] = true;
    }
  }

  if (has_gap) out.emplace("gap", gap);
  for (size_t k = 0; k < kept.size(); ++k) {
    if (!has_won[k]) continue;
    int64_t& total = out[kept[k].label];
    total = add_sat(total, won[k]);
  }
  return out;
}

}  // namespace brelm::trace
