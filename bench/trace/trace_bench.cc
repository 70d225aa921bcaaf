// The behaviour fold on the session-log benchmark's generated log
// (bench/session_log/generated_log.h; BRELM_SESSION_LOG_BENCH_MB=100 for
// the full size): reducing its records (throughput counted in bytes of line
// text), folding the reduced records, and the memory the reduced records
// hold beside the log's size. The lines are decoded before any timing; a
// bare walk over the records' texts gives the floor of the reduction.
//
// Then what a sidecar flush does with the folded model: the compact
// projection and the behaviour records, once with nothing written yet and
// once with every record written already (a flush that finds nothing new:
// the turns the previous flush stored are held, projected for the summary
// only, and the ids of the rest looked up); and the split of one turn's
// time over 5,000 overlapping activities.
//
// Last, the live sidecar's own costs: a flush of a 20k-record session
// whose sidecar holds all but its last turn (the rebuild, then the few
// records that are new), and the tap's `feed` of a 1 MiB message, with the
// heap it takes per record kept (`heap_bytes_per_feed`: far below the
// message's size when its text is not copied).
#include <benchmark/benchmark.h>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <malloc.h>
#include <sys/resource.h>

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
#include "trace/sidecar.h"
#include "trace/sink.h"
#include "trace/timeshare.h"
#include "async/runtime.h"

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

// Minor page faults of this process so far: memory the allocator took
// from the system afresh (or took back and maps again) is touched page by
// page, and that shows in a run's time.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A flush's work after the fold: project, then every record's text, into
// one list kept from run to run as a caller that makes records again and
// again keeps it (Arg 0; only the very first run takes its memory), or
// into a new list each run (Arg 1: its memory is the allocator's to find,
// and to give back to the system or not).
void BM_ProjectAndRecords(benchmark::State& state) {
  const int64_t t = now();
  size_t records = 0;
  size_t bytes = 0;
  static trace::BehaviorRecords kept;
  const long faults = minor_faults();
  for (auto _ : state) {
    const trace::CompactTrace compact = trace::project_with(model(), kIdentity, t, std::nullopt);
    trace::BehaviorRecords fresh;
    trace::BehaviorRecords& out = state.range(0) == 0 ? kept : fresh;
    trace::final_records(compact, kSession, 0, t, out);
    records = out.size();
    bytes = out.text_size() - records;
    benchmark::DoNotOptimize(out.blocks().data());
  }
  state.counters["page_faults"] = benchmark::Counter(
      static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
  state.counters["records"] = static_cast<double>(records);
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectAndRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same when the sidecar holds every id, as a sidecar task finds it
// after a flush that stored everything: the turns that flush completed are
// held, the ids of the others looked up; no text is made.
void BM_ProjectAndRecordsAllWritten(benchmark::State& state) {
  const int64_t t = now();
  trace::WrittenIds written(kSession);
  size_t ids = 0;
  std::vector<uint64_t> complete;
  const trace::BehaviorRecords all = trace::final_records(
      trace::project_with(model(), kIdentity, t, std::nullopt), kSession, 0, t, {}, &complete);
  for (const auto& r : all) {
    written.add(r.record_id());
    ++ids;
  }
  trace::HeldTurns held_turns;
  held_turns.turns.insert(complete.begin(), complete.end());
  held_turns.events = model().events.size();
  const trace::AlreadyWritten held = [&written](std::string_view id) {
    return written.contains(id);
  };
  for (auto _ : state) {
    const trace::CompactTrace compact =
        trace::project_with(model(), kIdentity, t, std::nullopt, &held_turns);
    std::vector<uint64_t> done;
    const auto out = trace::final_records(compact, kSession, 0, t, held, &done);
    if (!out.empty()) state.SkipWithError("a record was not written yet");
    benchmark::DoNotOptimize(out.blocks().data());
    benchmark::DoNotOptimize(done.data());
  }
  state.counters["ids"] = static_cast<double>(ids);
  state.counters["held_turns"] = static_cast<double>(held_turns.turns.size());
}
BENCHMARK(BM_ProjectAndRecordsAllWritten)->Unit(benchmark::kMillisecond);

// The records alone, of a trace projected once; with and without their text.
void BM_Records(benchmark::State& state) {
  const int64_t t = now();
  const trace::CompactTrace compact = trace::project_with(model(), kIdentity, t, std::nullopt);
  IdSet written;
  if (state.range(0) == 1) {
    for (const auto& r : trace::final_records(compact, kSession, 0, t)) {
      written.emplace(r.record_id());
    }
  }
  const trace::AlreadyWritten held = [&written](std::string_view id) {
    return written.find(id) != written.end();
  };
  for (auto _ : state) {
    const auto out = trace::final_records(compact, kSession, 0, t, held);
    benchmark::DoNotOptimize(out.blocks().data());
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

// ---- the live sidecar -----------------------------------------------------------------------

// A flush of a session of 20k records, as a sidecar task makes it: the
// records folded and projected again, the turns the previous flush stored
// held, the records of the last turn new.
void BM_Flush20k(benchmark::State& state) {
  const auto& all = Reduced::get().records;
  const std::span<const trace::FoldRecord> records(all.data(), std::min<size_t>(all.size(), 20'000));
  const trace::CompactTrace whole = trace::trace_with(records, kSession, kIdentity, std::nullopt,
                                                      std::nullopt);
  const int64_t t = trace::latest_timestamp(*whole.model) + 1'000;
  const uint64_t last = whole.turns.empty() ? 0 : whole.turns.back().turn_number;
  const std::string last_turn = "/turn/" + std::to_string(last) + "/";
  const std::string last_summary = "/after_turn/" + std::to_string(last);
  trace::WrittenIds written(kSession);
  for (const auto& r : trace::final_records(whole, kSession, 0, t)) {
    if (r.record_id().find(last_turn) == std::string::npos && !r.record_id().ends_with(last_summary)) {
      written.add(r.record_id());
    }
  }
  // The previous flush, before the last turn began: every earlier turn held.
  trace::HeldTurns held_turns;
  for (const trace::TraceTurn& turn : whole.turns) {
    if (turn.turn_number != last) held_turns.turns.insert(turn.turn_number);
  }
  const auto& events = whole.model->events;
  while (held_turns.events < events.size() && trace::event_turn(events[held_turns.events]) != last) {
    ++held_turns.events;
  }
  const trace::AlreadyWritten held = [&written](std::string_view id) {
    return written.contains(id);
  };
  size_t fresh = 0;
  for (auto _ : state) {
    const trace::BehaviorModel model = trace::fold(records, kSession);
    const trace::CompactTrace compact =
        trace::project_with(model, kIdentity, t, std::nullopt, &held_turns);
    std::vector<uint64_t> complete;
    const auto out = trace::final_records(compact, kSession, 0, t, held, &complete);
    fresh = out.size();
    benchmark::DoNotOptimize(out.blocks().data());
  }
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["fresh"] = static_cast<double>(fresh);
  state.counters["held_turns"] = static_cast<double>(held_turns.turns.size());
}
BENCHMARK(BM_Flush20k)->Unit(benchmark::kMillisecond);

class NullSink final : public trace::SidecarSink {
 public:
  brelm::base::Result<trace::RecordIds, brelm::base::IoError> open(const brelm::base::Uuid&) override {
    return trace::RecordIds{};
  }
  brelm::base::Result<void, brelm::base::IoError> append(
      const brelm::base::Uuid&, const trace::BehaviorRecords&) override {
    return {};
  }
  brelm::base::Result<void, brelm::base::IoError> remove(const brelm::base::Uuid&) override {
    return {};
  }
};

// The tap's share of an append: reduce the record, queue it for the task.
void BM_FeedOneMiBMessage(benchmark::State& state) {
  sl::LogEntry big;
  for (const sl::LogEntry& e : entries()) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (m == nullptr) continue;
    for (const auto& block : m->message.content) {
      if (std::holds_alternative<brelm::protocol::message::TextData>(block.value)) big = e;
    }
    if (big.seq != 0) break;
  }
  for (auto& block : std::get<sl::Message>(big.kind).message.content) {
    if (auto* text = std::get_if<brelm::protocol::message::TextData>(&block.value)) {
      text->text = std::string(1 << 20, 'x');
    }
  }
  brelm::async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  auto hook = std::make_shared<trace::SidecarHook>(
      std::make_shared<NullSink>(), rt.executor(), rt.blocking(), kIdentity,
      trace::SidecarOptions{nullptr, std::chrono::hours(1)});
  auto tap = hook->attach(kSession, {});
  const size_t before = mallinfo2().uordblks;
  for (auto _ : state) tap->feed(big);
  const size_t after = mallinfo2().uordblks;
  state.counters["heap_bytes_per_feed"] =
      static_cast<double>(after > before ? after - before : 0) / static_cast<double>(state.iterations());
  tap.reset();
}
BENCHMARK(BM_FeedOneMiBMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
