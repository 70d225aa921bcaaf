// The session controls that read a whole log, in process through
// `rpc::dispatch` on a live session whose log holds 100,000 records:
//   - session/page of 100 (the aim: under 50 ms);
//   - session/rewind to the head (the aim: under 20 ms; each call appends
//     one record);
//   - one read_entries pass over the same log, the floor both stand on;
//   - the resident size that 1,000 pages add after a warm-up (the aim: flat;
//     counter rss_delta_KB).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "rpc/dispatch.h"
#include "server/file_store.h"
#include "server/job_store.h"
#include "server/state.h"
#include "session_log/entry.h"
#include "support/app_state.h"
#include "support/rss.h"

namespace {

using brelm::json::Value;
namespace sl = brelm::session_log;

brelm::async::Runtime& runtime() {
  static auto* rt = new brelm::async::Runtime(brelm::async::RuntimeOptions{.worker_threads = 2});
  return *rt;
}

brelm::protocol::RemoteResult call(const brelm::server::AppState& state, std::string method, Value args) {
  return runtime().block_on(brelm::rpc::dispatch(std::move(method), std::nullopt, std::move(args), state));
}

// A live session "long" over 100,000 user messages.
const brelm::server::AppState& long_session() {
  static const brelm::server::AppState* state = [] {
    brelm::server::AppStateParts parts = brelm::bench::in_memory_parts();
    auto* s = new brelm::server::AppState(
        brelm::server::AppState::with_all(std::move(parts), runtime().blocking()));
    (void)call(*s, "session/create", Value(brelm::json::Object{{"session_id", "long"}}));
    auto log = s->registry->get_log("long");
    for (int i = 0; i < 100'000; ++i) {
      std::vector<brelm::protocol::message::ContentBlock> content;
      content.push_back(brelm::protocol::message::ContentBlock::text("record " + std::to_string(i)));
      (void)log->append_best_effort(sl::LogEntryType(sl::Message{
          1, 1, brelm::protocol::Message::create(brelm::protocol::Role::kUser, std::move(content))}));
    }
    return s;
  }();
  return *state;
}

void BM_ReadEntriesPass(benchmark::State& st) {
  auto log = long_session().registry->get_log("long");
  for (auto _ : st) {
    uint64_t sum = 0;  // each record touched once, as a counting pass does
    log->read_entries([&](const std::vector<sl::LogEntry>& records) {
      for (const sl::LogEntry& e : records) sum += e.seq + e.kind.index();
    });
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadEntriesPass)->Unit(benchmark::kMillisecond);

void BM_PageOf100(benchmark::State& st) {
  const auto& state = long_session();
  for (auto _ : st) {
    auto reply = call(state, "session/page", Value(brelm::json::Object{{"session_id", "long"}}));
    if (!reply.is_ok()) st.SkipWithError("page failed");
  }
}
BENCHMARK(BM_PageOf100)->Unit(benchmark::kMillisecond);

void BM_ThousandPagesRss(benchmark::State& st) {
  const auto& state = long_session();
  const Value args(brelm::json::Object{{"session_id", "long"}});
  double delta = 0;
  for (auto _ : st) {
    for (int i = 0; i < 100; ++i) (void)call(state, "session/page", args);  // warm-up
    const double before = brelm::bench::rss_bytes();
    for (int i = 0; i < 1000; ++i) {
      if (!call(state, "session/page", args).is_ok()) st.SkipWithError("page failed");
    }
    delta = brelm::bench::rss_bytes() - before;
  }
  st.counters["rss_delta_KB"] = delta / 1024.0;
}
BENCHMARK(BM_ThousandPagesRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RewindToHead(benchmark::State& st) {
  const auto& state = long_session();
  auto log = state.registry->get_log("long");
  for (auto _ : st) {
    uint64_t head = 0;
    log->read_entries([&](const std::vector<sl::LogEntry>& records) { head = records.back().seq; });
    auto reply = call(state, "session/rewind",
                      Value(brelm::json::Object{{"session_id", "long"}, {"at_seq", Value(head)}}));
    if (!reply.is_ok()) st.SkipWithError("rewind failed");
  }
}
BENCHMARK(BM_RewindToHead)->Unit(benchmark::kMillisecond);

}  // namespace
