// The behaviour fold on the session-log benchmark's generated log
// (bench/session_log/generated_log.h; BRELM_SESSION_LOG_BENCH_MB=100 for
// the full size): reducing its records (throughput counted in bytes of line
// text), folding the reduced records, and the memory the reduced records
// hold beside the log's size. The lines are decoded before any timing; a
// bare walk over the records' texts gives the floor of the reduction.
//
// Then what a sidecar flush does with the folded model: the compact
// projection and the behaviour records, once with nothing written yet and
// once with every record written already (a flush that finds nothing new);
// and the split of one turn's time over 5,000 overlapping activities.
#include <benchmark/benchmark.h>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <malloc.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "generated_log.h"
#include "session_log/entry.h"
#include "trace/behavior_records.h"
#include "trace/compact.h"
#include "trace/fold.h"
#include "trace/record.h"
#include "trace/timeshare.h"

namespace {

namespace sl = brelm::session_log;
namespace trace = brelm::trace;
using Log = brelm::bench::GeneratedLog;

const std::vector<sl::LogEntry>& entries() { return Log::get().entries(); }

// The records reduced once, with the heap bytes they took.
struct Reduced {
  std::vector<trace::FoldRecord> records;
  size_t heap_bytes = 0;

  static const Reduced& get() {
    static const Reduced r;
    return r;
  }

 private:
  Reduced() {
    const auto& all = entries();
    const size_t before = mallinfo2().uordblks;
    records.reserve(all.size());
    for (const sl::LogEntry& e : all) records.push_back(trace::reduce(e));
    heap_bytes = mallinfo2().uordblks - before;
  }
};

void per_byte(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Log::get().bytes()));
  state.counters["records"] = static_cast<double>(entries().size());
}

// What any reduction must touch: the length of every text it counts.
void BM_BareWalk(benchmark::State& state) {
  const auto& all = entries();
  for (auto _ : state) {
    size_t sum = 0;
    for (const sl::LogEntry& e : all) {
      if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
        for (const auto& block : m->message.content) {
          if (const auto* t = std::get_if<brelm::protocol::message::TextData>(&block.value)) {
            sum += t->text.size();
          }
        }
      } else if (const auto* c = std::get_if<sl::ToolCall>(&e.kind)) {
        sum += c->name.size() + c->call_id.size();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  per_byte(state);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

void BM_Reduce(benchmark::State& state) {
  const auto& all = entries();
  for (auto _ : state) {
    std::vector<trace::FoldRecord> records;
    records.reserve(all.size());
    for (const sl::LogEntry& e : all) records.push_back(trace::reduce(e));
    benchmark::DoNotOptimize(records.data());
  }
  per_byte(state);
}
BENCHMARK(BM_Reduce)->Unit(benchmark::kMillisecond);

void BM_Fold(benchmark::State& state) {
  const Reduced& reduced = Reduced::get();
  for (auto _ : state) {
    trace::BehaviorModel model =
        trace::fold(std::span<const trace::FoldRecord>(reduced.records), std::nullopt);
    benchmark::DoNotOptimize(model.events.data());
  }
  state.counters["records"] = static_cast<double>(reduced.records.size());
}
BENCHMARK(BM_Fold)->Unit(benchmark::kMillisecond);

// The records' share of the log: their array and everything they own.
void BM_RecordMemory(benchmark::State& state) {
  const Reduced& reduced = Reduced::get();
  for (auto _ : state) benchmark::DoNotOptimize(reduced.records.data());
  const double bytes = static_cast<double>(reduced.heap_bytes);
  state.counters["record_bytes"] = bytes;
  state.counters["log_bytes"] = static_cast<double>(Log::get().bytes());
  state.counters["share_pct"] = 100.0 * bytes / static_cast<double>(Log::get().bytes());
}
BENCHMARK(BM_RecordMemory)->Iterations(1);

// ---- the compact trace and its records ------------------------------------------------------

const trace::BehaviorModel& model() {
  static const trace::BehaviorModel m =
      trace::fold(std::span<const trace::FoldRecord>(Reduced::get().records), std::nullopt);
  return m;
}

const brelm::protocol::ClientIdentity kIdentity{"0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e", "macos",
                                                "x86_64", "Y-Lorn", "0.9.9", "production"};
const brelm::base::Uuid kSession(brelm::base::Uuid::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80});

// The record ids a sidecar holds, looked up by view as a flush does.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return boost::hash_value(s); }
};
using IdSet = boost::unordered_flat_set<std::string, IdHash, std::equal_to<>>;

// Far past the log's last instant, as a flush's clock is.
int64_t now() { return trace::latest_timestamp(model()) + 60'000; }

void BM_Project(benchmark::State& state) {
  const int64_t t = now();
  for (auto _ : state) {
    trace::CompactTrace compact = trace::project_with(model(), kIdentity, t, std::nullopt);
    benchmark::DoNotOptimize(compact.turns.data());
  }
  state.counters["turns"] = static_cast<double>(
      trace::project_with(model(), kIdentity, t, std::nullopt).turns.size());
  state.counters["events"] = static_cast<double>(model().events.size());
}
BENCHMARK(BM_Project)->Unit(benchmark::kMillisecond);

// A flush's work after the fold: project, then every record's text.
void BM_ProjectAndRecords(benchmark::State& state) {
  const int64_t t = now();
  size_t records = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const trace::CompactTrace compact = trace::project_with(model(), kIdentity, t, std::nullopt);
    const auto out = trace::final_records(compact, kSession, 0, t);
    records = out.size();
    bytes = 0;
    for (const auto& r : out) bytes += r.line.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectAndRecords)->Unit(benchmark::kMillisecond);

// The same when the sidecar holds every id: no text is made.
void BM_ProjectAndRecordsAllWritten(benchmark::State& state) {
  const int64_t t = now();
  IdSet written;
  for (auto& r : trace::final_records(trace::project_with(model(), kIdentity, t, std::nullopt),
                                      kSession, 0, t)) {
    written.insert(std::move(r.record_id));
  }
  const trace::AlreadyWritten held = [&written](std::string_view id) {
    return written.find(id) != written.end();
  };
  for (auto _ : state) {
    const trace::CompactTrace compact = trace::project_with(model(), kIdentity, t, std::nullopt);
    const auto out = trace::final_records(compact, kSession, 0, t, held);
    if (!out.empty()) state.SkipWithError("a record was not written yet");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ids"] = static_cast<double>(written.size());
}
BENCHMARK(BM_ProjectAndRecordsAllWritten)->Unit(benchmark::kMillisecond);

// The records alone, of a trace projected once; with and without their text.
void BM_Records(benchmark::State& state) {
  const int64_t t = now();
  const trace::CompactTrace compact = trace::project_with(model(), kIdentity, t, std::nullopt);
  IdSet written;
  if (state.range(0) == 1) {
    for (auto& r : trace::final_records(compact, kSession, 0, t)) written.insert(std::move(r.record_id));
  }
  const trace::AlreadyWritten held = [&written](std::string_view id) {
    return written.find(id) != written.end();
  };
  for (auto _ : state) {
    const auto out = trace::final_records(compact, kSession, 0, t, held);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Records)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One long autonomous turn: 5,000 activities of every kind, overlapping.
void BM_TimeByState5000(benchmark::State& state) {
  std::mt19937_64 rng(34);
  std::vector<trace::Span> spans;
  const char* tools[] = {"bash", "read", "edit", "grep", "job_output"};
  for (int i = 0; i < 5'000; ++i) {
    const int64_t start = static_cast<int64_t>(rng() % 3'600'000);
    const int64_t end = start + 1 + static_cast<int64_t>(rng() % 60'000);
    trace::SpanState s;
    switch (rng() % 6) {
      case 0: s = trace::UserWait{}; break;
      case 1: s = trace::ToolRun{tools[rng() % 5]}; break;
      case 2: s = trace::SubagentWait{"job_output"}; break;
      case 3: s = trace::JobWait{}; break;
      case 4: s = trace::LlmWait{}; break;
      default: s = trace::LlmStream{}; break;
    }
    spans.push_back({std::move(s), start, end});
  }
  for (auto _ : state) {
    auto totals = trace::time_by_state(0, 3'700'000, spans);
    benchmark::DoNotOptimize(totals.size());
  }
}
BENCHMARK(BM_TimeByState5000)->Unit(benchmark::kMicrosecond);

}  // namespace
