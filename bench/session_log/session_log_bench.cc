// Throughput of the session-log codec on a log shaped like a real session
// (generated_log.h; BRELM_SESSION_LOG_BENCH_MB sets its size). Decoding
// lines into records is measured beside Boost.JSON's parse of the same
// lines and simdjson's DOM parse (the floor); encoding records into lines
// beside Boost.JSON's serializer of the same lines' values, with the ratio
// of the two (`over_boost_json`, from runs side by side).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <ctime>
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

// The lines as Boost.JSON values, parsed once.
const std::vector<boost::json::value>& boost_values() {
  static const std::vector<boost::json::value> values = [] {
    std::vector<boost::json::value> out;
    out.reserve(Log::get().lines().size());
    for (std::string_view line : Log::get().lines()) out.push_back(boost::json::parse(line));
    return out;
  }();
  return values;
}

// Serializes every value straight into one reused string's storage: the
// serializer at its fastest.
void serialize_all(std::string& out) {
  boost::json::serializer sr;
  for (const boost::json::value& v : boost_values()) {
    sr.reset(&v);
    std::size_t n = 0;
    while (!sr.done()) {
      if (n == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
      n += sr.read(out.data() + n, out.size() - n).size();
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void encode_all(std::string& out) {
  for (const sl::LogEntry& e : Log::get().entries()) {
    out.clear();
    sl::append_log_entry(out, e);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BoostJsonSerialize(benchmark::State& state) {
  std::string out;
  for (auto _ : state) serialize_all(out);
  finish(state);
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

// This thread's CPU time in seconds: unlike wall time, not stretched by
// other load on the machine.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each iteration encodes the records and serializes the values back to
// back; `over_boost_json` is the median of the ratios of their CPU times.
void BM_EncodeOverBoostJson(benchmark::State& state) {
  std::string out;
  std::vector<double> ratios;
  encode_all(out);  // the records decoded and the values parsed before timing
  serialize_all(out);
  for (auto _ : state) {
    const double t0 = thread_cpu_s();
    encode_all(out);
    const double t1 = thread_cpu_s();
    serialize_all(out);
    const double t2 = thread_cpu_s();
    ratios.push_back((t1 - t0) / (t2 - t1));
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["over_boost_json"] = ratios[ratios.size() / 2];
  state.counters["over_boost_json_min"] = ratios.front();
  state.counters["over_boost_json_max"] = ratios.back();
}
BENCHMARK(BM_EncodeOverBoostJson)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
