// The derivations over a long session (support/long_session_log.h: 100,000
// records by default); its last turn is left interrupted with a call
// unanswered, so the repair runs too.
#include <benchmark/benchmark.h>

#include <vector>

#include "derive/jobs.h"
#include "derive/messages.h"
#include "derive/projections.h"
#include "support/long_session_log.h"

namespace {

namespace sl = brelm::session_log;
namespace protocol = brelm::protocol;

// Times each derivation over a shared session log, which the benchmarks take by reference before
// their timed loops, so obtaining it is not measured. Results are made anew in each iteration and
// handed to DoNotOptimize, so building and destroying them is part of the time. After the loop
// this helper reports the log's size, so that a time can be set against the number of records
// behind it.
void records_counter(benchmark::State& state) {
  state.counters["records"] = static_cast<double>(brelm::bench::long_session_log().size());
}

void BM_DeriveMessages(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  for (auto _ : state) {
    auto messages = brelm::derive::derive_messages(log);
    benchmark::DoNotOptimize(messages);
  }
  records_counter(state);
}
BENCHMARK(BM_DeriveMessages)->Unit(benchmark::kMillisecond);

// The floor: a copy of every message record's message, nothing else.
void BM_CopyAllMessages(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  for (auto _ : state) {
    // Starts empty with no reserve, so the vector's regrowth is counted in the floor.
    std::vector<protocol::Message> messages;
    for (const sl::LogEntry& e : log) {
      // get_if gives null for a record of another kind, which is then skipped; the log is const,
      // so push_back copies the message.
      if (const auto* m = std::get_if<sl::Message>(&e.kind)) messages.push_back(m->message);
    }
    benchmark::DoNotOptimize(messages);
  }
  records_counter(state);
}
BENCHMARK(BM_CopyAllMessages)->Unit(benchmark::kMillisecond);

void BM_DeriveCompletedTurnMessages(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  for (auto _ : state) {
    // Takes the same log as BM_DeriveMessages, so the two times can be compared directly.
    auto messages = brelm::derive::derive_completed_turn_messages(log);
    benchmark::DoNotOptimize(messages);
  }
  records_counter(state);
}
BENCHMARK(BM_DeriveCompletedTurnMessages)->Unit(benchmark::kMillisecond);

void BM_DeriveProjections(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  for (auto _ : state) {
    auto projections = brelm::derive::derive_projections(log);
    benchmark::DoNotOptimize(projections);
  }
  records_counter(state);
}
BENCHMARK(BM_DeriveProjections)->Unit(benchmark::kMillisecond);

void BM_DeriveJobs(benchmark::State& state) {
  // The log is const here, so no iteration works on the result of the one before.
  const auto& log = brelm::bench::long_session_log();
  for (auto _ : state) {
    auto jobs = brelm::derive::derive_jobs(log);
    benchmark::DoNotOptimize(jobs);
  }
  records_counter(state);
}
BENCHMARK(BM_DeriveJobs)->Unit(benchmark::kMillisecond);

void BM_SurfaceHiddenRanges(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  for (auto _ : state) {
    auto ranges = brelm::derive::surface_hidden_ranges(log);
    benchmark::DoNotOptimize(ranges);
  }
  records_counter(state);
}
BENCHMARK(BM_SurfaceHiddenRanges)->Unit(benchmark::kMillisecond);

}  // namespace
