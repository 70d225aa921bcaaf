#include "derive/ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "derive/test_log.h"

namespace brelm::derive {
namespace {

using namespace test;  // NOLINT

// Overlapping, nested, touching and repeated ranges, checked against a
// plain scan for every seq around them.
TEST(SpanIndex, AgreesWithAScanOfTheRanges) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<SeqRange> ranges(rng() % 8);
    for (SeqRange& r : ranges) {
      r.first = rng() % 40;
      r.last = r.first + rng() % 15;
    }
    const SpanIndex index(ranges);
    EXPECT_EQ(index.empty(), ranges.empty());
    for (uint64_t seq = 0; seq < 60; ++seq) {
      bool inside = false;
      for (const SeqRange& r : ranges) inside |= r.first <= seq && seq <= r.last;
      ASSERT_EQ(index.contains(seq), inside) << "seq " << seq << " round " << round;
    }
  }
  // A long range hidden behind later short ones is still seen.
  const SeqRange nested[] = {{1, 100}, {5, 6}, {50, 51}};
  EXPECT_TRUE(SpanIndex(nested).contains(80));
  EXPECT_FALSE(SpanIndex(nested).contains(101));
  EXPECT_FALSE(SpanIndex().contains(0));
}

TEST(RewindDeadRanges, OneRangePerRewindThatKillsSomething) {
  LogBuilder b;
  for (int i = 0; i < 8; ++i) b.add(user("x"));
  b.add(sl::Rewind{5});   // seq 9: kills 6..8
  b.add(sl::Rewind{9});   // seq 10: returns to the rewind itself, kills nothing
  b.add(sl::Rewind{8});   // seq 11: kills 9..10, rewinds included
  b.add(sl::Rewind{40});  // seq 12: points past itself
  EXPECT_EQ(rewind_dead_ranges(b.records()), (std::vector<SeqRange>{{6, 8}, {9, 10}}));

  // A rewind at seq 0 or at the largest seq kills nothing.
  sl::LogEntry odd[2];
  odd[0].kind = sl::Rewind{0};
  odd[1].seq = 3;
  odd[1].kind = sl::Rewind{UINT64_MAX};
  EXPECT_TRUE(rewind_dead_ranges(odd).empty());
}

TEST(SummarySpans, ResolvedFromTheRecordOrTheOpenStart) {
  LogBuilder b;
  b.add(summary(user("no span, nothing open"), 0, 0));  // 1: left out
  b.add(sl::CompactionStart{10, 40});                   // 2
  b.add(summary(user("open start"), 0, 0));             // 3
  b.add(summary(user("own span"), 5, 7));               // 4
  b.add(summary(user("start still open"), 0, 0));       // 5
  b.add(sl::CompactionEnd{});                           // 6
  b.add(summary(user("closed"), 0, 0));                 // 7: left out
  b.add(sl::CompactionStart{20, 30});                   // 8
  b.add(sl::CompactionStart{21, 31});                   // 9: replaces it
  b.add(summary(user("latest start"), 0, 0));           // 10
  EXPECT_EQ(resolve_summary_spans(b.records()),
            (std::vector<ResolvedSummarySpan>{
                {3, {10, 40}}, {4, {5, 7}}, {5, {10, 40}}, {10, {21, 31}}}));
}

// A compaction whose summary a rewind killed hides nothing; the hidden
// ranges are the live compactions' spans, then the dead ranges.
TEST(SummarySpans, CompactionAndHiddenRanges) {
  LogBuilder b;
  for (int i = 0; i < 4; ++i) b.add(user("x"));
  b.add(summary(user("live"), 1, 2));  // 5
  b.add(user("x"));                    // 6
  b.add(summary(user("dead"), 3, 6));  // 7
  b.add(sl::Rewind{6});                // 8 kills 7
  EXPECT_EQ(compaction_spans(b.records()), (std::vector<SeqRange>{{1, 2}}));
  EXPECT_EQ(surface_hidden_ranges(b.records()), (std::vector<SeqRange>{{1, 2}, {7, 7}}));
}

}  // namespace
}  // namespace brelm::derive
