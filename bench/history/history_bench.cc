// A session as a client opens it, on a long log (support/long_session_log.h:
// 100,000 records by default): the header and the newest page of 50
// message-like events, as a snapshot or session/page builds them, against
// mapping every record (the work a page would cost if it were cut after
// building); and one streamed text piece to the text of its event frame,
// the follow stream's work per delta. The projections a snapshot adds are
// bench/derive's.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "base/clock.h"
#include "history/projection.h"
#include "protocol/event_data.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"
#include "protocol/session.h"
#include "support/long_session_log.h"

namespace {

namespace history = brelm::history;
namespace protocol = brelm::protocol;

void records_counter(benchmark::State& state) {
  state.counters["records"] = static_cast<double>(brelm::bench::long_session_log().size());
}

void BM_HeaderAndPageOf50(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  const auto clock = brelm::base::real_clock();
  size_t events = 0;
  for (auto _ : state) {
    protocol::SessionHeader header =
        history::build_session_header("s", log, history::HeaderMetadata{}, *clock);
    history::EventPage page = history::session_event_page(log, 50);
    events = page.events.size();
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(page);
  }
  records_counter(state);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_HeaderAndPageOf50)->Unit(benchmark::kMillisecond);

void BM_MapAllRecords(benchmark::State& state) {
  const auto& log = brelm::bench::long_session_log();
  size_t events = 0;
  for (auto _ : state) {
    auto all = history::log_entries_to_session_events(log);
    events = all.size();
    benchmark::DoNotOptimize(all);
  }
  records_counter(state);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_MapAllRecords)->Unit(benchmark::kMillisecond);

void BM_TextDeltaToFrameText(benchmark::State& state) {
  const protocol::event::Event delta{protocol::event::TextDelta{"the model writes a few words "}};
  uint64_t seq = 1;
  for (auto _ : state) {
    protocol::SessionFollowFrame frame{protocol::SessionEventRecord{
        protocol::history::event_to_session_event(delta, seq++, 1'765'843'200'000), std::nullopt}};
    std::string text = protocol::mux_frame_text(protocol::record_value(frame), 7);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TextDeltaToFrameText)->Unit(benchmark::kMicrosecond);

}  // namespace
