#include "trace/timeshare.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "trace/model.h"

namespace brelm::trace {

namespace {

// The fixed part of each label, in byte order; a label is its prefix and
// the tool name, so labels compare as (prefix, name).
enum Prefix : uint8_t { kJobWait, kLlmStream, kLlmWait, kSubagentWait, kTool, kUserWait };
constexpr std::string_view kPrefixes[] = {"job_wait", "llm_stream", "llm_wait",
                                          "subagent_wait:", "tool:", "user_wait"};

// A prefix's state (its index in SpanState), and back.
constexpr size_t kStateOf[] = {3, 5, 4, 2, 1, 0};
constexpr Prefix kPrefixOf[] = {kUserWait, kTool, kSubagentWait, kJobWait, kLlmWait, kLlmStream};
static_assert(std::is_same_v<std::variant_alternative_t<3, SpanState>, JobWait> &&
              std::is_same_v<std::variant_alternative_t<5, SpanState>, LlmStream> &&
              std::is_same_v<std::variant_alternative_t<4, SpanState>, LlmWait> &&
              std::is_same_v<std::variant_alternative_t<2, SpanState>, SubagentWait> &&
              std::is_same_v<std::variant_alternative_t<1, SpanState>, ToolRun> &&
              std::is_same_v<std::variant_alternative_t<0, SpanState>, UserWait>);

struct Labelled {
  Prefix prefix;
  std::string_view name;
  int rank;
};

struct StateParts {
  Labelled operator()(const UserWait&) const { return {kUserWait, {}, 0}; }
  Labelled operator()(const ToolRun& s) const { return {kTool, s.tool_name, 1}; }
  Labelled operator()(const SubagentWait& s) const { return {kSubagentWait, s.tool_name, 1}; }
  Labelled operator()(const JobWait&) const { return {kJobWait, {}, 3}; }
  Labelled operator()(const LlmWait&) const { return {kLlmWait, {}, 2}; }
  Labelled operator()(const LlmStream&) const { return {kLlmStream, {}, 2}; }
};

// A span clipped to the window, with what its precedence compares.
struct Clipped {
  int64_t start = 0;
  int64_t end = 0;
  Labelled label;
};

template <class T>
using SmallVector = boost::container::small_vector<T, 32>;

int64_t add_sat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace

std::string span_state_label(const SpanState& state) {
  const Labelled l = std::visit(StateParts{}, state);
  std::string out(kPrefixes[l.prefix]);
  out += l.name;
  return out;
}

int span_state_rank(const SpanState& state) { return std::visit(StateParts{}, state).rank; }

// A sweep over the sorted bounds. The spans that have started sit in a
// heap ordered by precedence; one that has ended is dropped when it comes
// to the top, so the top is always the winner among the spans covering the
// current interval (every start and end is a bound, so a span that covers
// the interval's first instant covers all of it).
std::map<std::string, int64_t> time_by_state(int64_t window_start, int64_t window_end,
                                             std::span<const Span> spans) {
  std::map<std::string, int64_t> out;
  const StateTotals totals = time_by_state_totals(window_start, window_end, spans);
  if (totals.gap) out.emplace("gap", *totals.gap);
  for (const StateTotal& t : totals.states) {
    std::string label(kPrefixes[kPrefixOf[t.state]]);
    label += t.tool_name;
    out.emplace_hint(out.end(), std::move(label), t.ms);
  }
  return out;
}

StateTotals time_by_state_totals(int64_t window_start, int64_t window_end,
                                 std::span<const Span> spans) {
  StateTotals out;
  if (window_end <= window_start) return out;

  // A turn holds a few dozen spans at most, mostly: no heap for those.
  SmallVector<Clipped> kept;
  kept.reserve(spans.size());
  for (const Span& span : spans) {
    const int64_t start = std::max(span.start, window_start);
    const int64_t end = std::min(span.end, window_end);
    if (start < end) kept.push_back(Clipped{start, end, std::visit(StateParts{}, span.state)});
  }

  SmallVector<int64_t> bounds;
  bounds.reserve(2 * kept.size() + 2);
  bounds.push_back(window_start);
  bounds.push_back(window_end);
  for (const Clipped& c : kept) {
    bounds.push_back(c.start);
    bounds.push_back(c.end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  SmallVector<uint32_t> by_start(kept.size());
  std::iota(by_start.begin(), by_start.end(), uint32_t{0});
  std::sort(by_start.begin(), by_start.end(), [&kept](uint32_t a, uint32_t b) {
    return kept[a].start != kept[b].start ? kept[a].start < kept[b].start : a < b;
  });

  // "a loses to b": the heap keeps the winner on top.
  const auto loses_to = [&kept](uint32_t a, uint32_t b) {
    const Clipped& x = kept[a];
    const Clipped& y = kept[b];
    if (x.label.rank != y.label.rank) return x.label.rank > y.label.rank;
    if (x.end != y.end) return x.end < y.end;
    if (x.start != y.start) return x.start > y.start;
    if (x.label.prefix != y.label.prefix) return x.label.prefix > y.label.prefix;
    if (const int c = x.label.name.compare(y.label.name); c != 0) return c > 0;
    return a > b;
  };
  SmallVector<uint32_t> heap;
  heap.reserve(kept.size());

  // What each run of intervals won by one span added, by label as
  // (prefix, name); summed per label at the end.
  struct Total {
    Prefix prefix;
    std::string_view name;
    int64_t ms;
  };
  SmallVector<Total> totals;
  int64_t gap = 0;
  bool has_gap = false;
  size_t next = 0;
  std::optional<uint32_t> winner;
  int64_t won = 0;
  const auto settle = [&] {
    if (!winner) return;
    const Labelled& l = kept[*winner].label;
    totals.push_back(Total{l.prefix, l.name, won});
    winner.reset();
    won = 0;
  };
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t p = bounds[i];
    const int64_t length = instant_diff(bounds[i + 1], p);
    while (next < by_start.size() && kept[by_start[next]].start <= p) {
      heap.push_back(by_start[next++]);
      std::push_heap(heap.begin(), heap.end(), loses_to);
    }
    while (!heap.empty() && kept[heap.front()].end <= p) {
      std::pop_heap(heap.begin(), heap.end(), loses_to);
      heap.pop_back();
    }
    if (heap.empty()) {
      settle();
      gap = add_sat(gap, length);
      has_gap = true;
      continue;
    }
    // Runs of intervals won by the same span are added up first.
    if (winner != heap.front()) {
      settle();
      winner = heap.front();
    }
    won = add_sat(won, length);
  }
  settle();

  if (has_gap) out.gap = gap;
  std::sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.name < b.name;
  });
  for (size_t i = 0; i < totals.size();) {
    int64_t ms = 0;
    size_t j = i;
    for (; j < totals.size() && totals[j].prefix == totals[i].prefix &&
           totals[j].name == totals[i].name;
         ++j) {
      ms = add_sat(ms, totals[j].ms);
    }
    out.states.push_back(StateTotal{kStateOf[totals[i].prefix], totals[i].name, ms});
    i = j;
  }
  return out;
}

}  // namespace brelm::trace
