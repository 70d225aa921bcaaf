// Throughput of the session-log codec on a log shaped like a real session
// (generated_log.h; BRELM_SESSION_LOG_BENCH_MB sets its size). Decoding
// lines into records is measured beside Boost.JSON's parse of the same
// lines and simdjson's DOM parse (the floor); encoding records into lines
// on its own.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

#include "generated_log.h"
#include "session_log/codec.h"

namespace {

namespace sl = brelm::session_log;
using Log = brelm::bench::GeneratedLog;

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Log::get().bytes()));
}

void BM_DecodeRecords(benchmark::State& state) {
  const auto& lines = Log::get().lines();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto e = sl::read_log_entry(line);
      if (!e) state.SkipWithError("a generated line did not read");
      benchmark::DoNotOptimize(e);
    }
  }
  finish(state);
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const auto& lines = Log::get().lines();
  // One parser and one block of memory, reused: Boost.JSON at its fastest.
  boost::json::parser p;
  std::vector<unsigned char> block(64 << 20);
  for (auto _ : state) {
    for (std::string_view line : lines) {
      boost::json::monotonic_resource mr(block.data(), block.size());
      p.reset(&mr);
      boost::system::error_code ec;
      p.write(line.data(), line.size(), ec);
      if (ec) state.SkipWithError("boost::json failed");
      boost::json::value v = p.release();
      benchmark::DoNotOptimize(v);
    }
  }
  finish(state);
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDom(benchmark::State& state) {
  const auto& lines = Log::get().lines();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto doc = parser.parse(line.data(), line.size(), /*realloc_if_needed=*/false);
      if (doc.error()) state.SkipWithError("simdjson failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  finish(state);
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);

void BM_EncodeRecords(benchmark::State& state) {
  const auto& entries = Log::get().entries();
  std::string out;
  for (auto _ : state) {
    for (const sl::LogEntry& e : entries) {
      out.clear();
      sl::append_log_entry(out, e);
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state);
}
BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond);

}  // namespace
