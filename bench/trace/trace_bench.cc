// The behaviour fold on the session-log benchmark's generated log
// (bench/session_log/generated_log.h; BRELM_SESSION_LOG_BENCH_MB=100 for
// the full size): reducing its records (throughput counted in bytes of line
// text), folding the reduced records, and the memory the reduced records
// hold beside the log's size. The lines are decoded before any timing; a
// bare walk over the records' texts gives the floor of the reduction.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <span>
#include <vector>

#include "generated_log.h"
#include "session_log/entry.h"
#include "trace/fold.h"
#include "trace/record.h"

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

}  // namespace
