// Time by state: the precedence of overlapping activities, and the sweep
// against the plain scan of every span per interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "trace/timeshare.h"

namespace brelm::trace::timeshare_test {
namespace {

using Totals = std::map<std::string, int64_t>;

// One window with its spans and the totals due for it. A span holds its tool name as a view, which
// stays valid here because the tables use string literals.
struct ShareCase {
  const char* name;
  int64_t window_start;
  int64_t window_end;
  std::vector<Span> spans;
  Totals expected;
};

TEST(TimeByState, Examples) {
  // Two of these traced: in "the later end wins", a is alone over [0, 2000), then b, ending at
  // 8000 against 6000, takes the overlap and the rest, 6000 in all. In "the earlier start wins", a
  // and c tie on everything but the label, and from 50 on a's start of 0 beats b's 50, so a gets
  // the whole 100.
  const ShareCase kCases[] = {
      {"no spans: all gap", 0, 10'000, {}, {{"gap", 10'000}}},
      {"empty window", 5, 5, {{LlmStream{}, 0, 10}}, {}},
      {"inverted window", 10, 5, {{LlmStream{}, 0, 10}}, {}},
      {"outside or touching the window: no share, no bound",
       100,
       200,
       {{UserWait{}, 0, 100}, {UserWait{}, 200, 300}, {UserWait{}, 150, 150}, {UserWait{}, 170, 160}},
       {{"gap", 100}}},
      {"a user wait hides the tool",
       0,
       10'000,
       {{ToolRun{"bash"}, 0, 10'000}, {UserWait{}, 2'000, 5'000}},
       {{"tool:bash", 7'000}, {"user_wait", 3'000}}},
      {"streaming over a job",
       0,
       20'000,
       {{LlmStream{}, 0, 10'000}, {JobWait{}, 0, 20'000}},
       {{"llm_stream", 10'000}, {"job_wait", 10'000}}},
      {"equal rank: the later end wins",
       0,
       8'000,
       {{ToolRun{"a"}, 0, 6'000}, {ToolRun{"b"}, 2'000, 8'000}},
       {{"tool:a", 2'000}, {"tool:b", 6'000}}},
      {"equal rank and bounds: the smaller label wins",
       0,
       100,
       {{ToolRun{"a"}, 0, 100}, {SubagentWait{"z"}, 0, 100}},
       {{"subagent_wait:z", 100}}},
      {"equal rank and end: the earlier start wins",
       0,
       100,
       {{ToolRun{"b"}, 50, 100}, {ToolRun{"a"}, 0, 100}, {ToolRun{"c"}, 0, 100}},
       {{"tool:a", 100}}},
      {"first token, stream, then nothing",
       0,
       5'000,
       {{LlmWait{}, 0, 1'500}, {LlmStream{}, 1'500, 4'000}},
       {{"llm_wait", 1'500}, {"llm_stream", 2'500}, {"gap", 1'000}}},
      {"spans clipped to the window",
       1'000,
       2'000,
       {{JobWait{}, 0, 5'000}, {ToolRun{""}, 1'500, 9'000}},
       {{"job_wait", 500}, {"tool:", 500}}},
  };
  for (const ShareCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing whole maps also fails on a surplus label, such as one reported with 0 ms.
    EXPECT_EQ(time_by_state(c.window_start, c.window_end, c.spans), c.expected);
  }
}

TEST(TimeByState, LabelsAndRanks) {
  EXPECT_EQ(span_state_label(ToolRun{"read"}), "tool:read");
  EXPECT_EQ(span_state_label(SubagentWait{""}), "subagent_wait:");
  EXPECT_EQ(span_state_rank(UserWait{}), 0);
  EXPECT_EQ(span_state_rank(JobWait{}), 3);
  EXPECT_EQ(span_state_rank(LlmWait{}), 2);
}

// Each elementary interval charged to the winner among all spans covering
// it: the definition, in O(S²).
Totals scan(int64_t ws, int64_t we, const std::vector<Span>& spans) {
  Totals out;
  // Without this return the sort below would turn an inverted window such as [10, 5) into the
  // interval from 5 to 10 and charge 5 ms to the gap.
  if (we <= ws) return out;
  struct Kept {
    int64_t start;
    int64_t end;
    int rank;
    std::string label;
  };
  std::vector<Kept> kept;
  for (const Span& s : spans) {
    const int64_t a = std::max(s.start, ws);
    const int64_t b = std::min(s.end, we);
    // Clipping comes before the ranking, so ends past the window tie: with a window ending at 10,
    // ends of 12 and 15 both count as 10 and the start decides next. A span that is empty,
    // inverted or outside the window has a >= b and drops out.
    if (a < b) kept.push_back({a, b, span_state_rank(s.state), span_state_label(s.state)});
  }
  std::vector<int64_t> bounds = {ws, we};
  for (const Kept& k : kept) {
    bounds.push_back(k.start);
    bounds.push_back(k.end);
  }
  std::sort(bounds.begin(), bounds.end());
  // A repeated bound would make an interval of length zero, which could enter a label with 0 ms
  // that wins no time elsewhere.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int64_t p = bounds[i];
    const int64_t q = bounds[i + 1];
    const Kept* best = nullptr;
    for (const Kept& k : kept) {
      // No bound lies inside an interval, so a span covers it whole or not at all and these two
      // tests are enough.
      if (k.start > p || k.end < q) continue;
      if (!best || k.rank < best->rank ||
          (k.rank == best->rank &&
           (k.end > best->end ||
            (k.end == best->end &&
             (k.start < best->start || (k.start == best->start && k.label < best->label)))))) {
        best = &k;
      }
    }
    out[best ? best->label : "gap"] += q - p;
  }
  return out;
}

TEST(TimeByState, SweepEqualsTheScan) {
  std::mt19937_64 rng(65);
  // Gives a value from 0 to n - 1; n must be above zero, being the divisor.
  const auto pick = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  for (int round = 0; round < 2'000; ++round) {
    // Few distinct instants and names, so that bounds, ranks and labels tie.
    const int64_t range = 4 + pick(30);
    std::vector<Span> spans;
    const int64_t count = pick(25);
    for (int64_t i = 0; i < count; ++i) {
      const int64_t a = pick(range + 4) - 2;
      // The end runs from a - 1 to a + range / 2, so inverted and empty spans occur among the
      // rest.
      const int64_t b = a + pick(range / 2 + 2) - 1;
      const char* names[] = {"a", "b", ""};
      SpanState state;
      switch (pick(6)) {
        case 0: state = UserWait{}; break;
        case 1: state = ToolRun{names[pick(3)]}; break;
        case 2: state = SubagentWait{names[pick(3)]}; break;
        case 3: state = JobWait{}; break;
        case 4: state = LlmWait{}; break;
        default: state = LlmStream{}; break;
      }
      spans.push_back({state, a, b});
    }
    const int64_t ws = pick(range / 2 + 1) - 1;
    // The length runs from -1 to range - 2, so some windows are inverted or empty; the sum
    // expected below is then 0.
    const int64_t we = ws + pick(range) - 1;
    const Totals got = time_by_state(ws, we, spans);
    ASSERT_EQ(got, scan(ws, we, spans)) << "round " << round;
    int64_t sum = 0;
    for (const auto& [label, ms] : got) sum += ms;
    ASSERT_EQ(sum, std::max<int64_t>(we - ws, 0));
  }
}

// The uncovered part from kMin to 0 is 2^63 ms, one more than int64_t can hold, and saturates to
// kMax. The wait from 0 to kMax fits exactly.
TEST(TimeByState, ExtremeInstantsSaturate) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Totals got = time_by_state(kMin, kMax, std::vector<Span>{{UserWait{}, 0, kMax}});
  EXPECT_EQ(got, (Totals{{"gap", kMax}, {"user_wait", kMax}}));
}

}  // namespace
}  // namespace brelm::trace::timeshare_test
