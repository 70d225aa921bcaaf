// The SDK mode's own cost per request: the round trip of an empty
// `initialize` line through `brelm stdio` beside the same line through a
// bare `cat`, both children on pipes, one line in flight at a time. The
// counters give each one's median and 99th percentile in microseconds and
// what brelm adds to cat's (`added_p50_us`, `added_p99_us`).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "run_harness.h"

namespace {

using brelm::bench::BenchHome;
using brelm::bench::Child;
using brelm::bench::on_path;
using brelm::bench::reap;
using brelm::bench::spawn;
using Clock = std::chrono::steady_clock;

constexpr const char* kLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"cwd":"","provider":"","model":""}})"
    "\n";

// Writes the line, reads one line back; false when the child went away.
bool round_trip(const Child& child, std::string& pending) {
  const std::string line = kLine;
  if (::write(child.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  char buf[4096];
  for (;;) {
    const auto end = pending.find('\n');
    if (end != std::string::npos) {
      pending.erase(0, end + 1);
      return true;
    }
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Sampled {
  std::vector<double> us;
  std::string pending;
};

bool sample(const Child& child, Sampled& s) {
  const auto start = Clock::now();
  if (!round_trip(child, s.pending)) return false;
  s.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  return true;
}

void BM_InitializeRoundTrip(benchmark::State& state) {
  BenchHome home;
  std::vector<std::string> argv{BRELM_EXE, "--home", home.home.string(), "--workspace",
                                home.workspace.string(), "stdio"};
  const Child brelm = spawn(argv, true, BenchHome::run_env(), true);
  const Child cat = spawn({on_path("cat")}, true, {}, true);
  Sampled b, c;
  // Warm both: the first replies pay the start-up.
  for (int i = 0; i < 50; ++i) {
    if (!sample(brelm, b) || !sample(cat, c)) {
      state.SkipWithError("a child went away");
      break;
    }
  }
  b.us.clear();
  c.us.clear();
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = sample(brelm, b);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok || !sample(cat, c)) {
      state.SkipWithError("a child went away");
      break;
    }
  }
  ::close(brelm.in);
  ::close(cat.in);
  reap(brelm);
  reap(cat);
  const double bp50 = percentile(b.us, 0.50), bp99 = percentile(b.us, 0.99);
  const double cp50 = percentile(c.us, 0.50), cp99 = percentile(c.us, 0.99);
  state.counters["brelm_p50_us"] = bp50;
  state.counters["brelm_p99_us"] = bp99;
  state.counters["cat_p50_us"] = cp50;
  state.counters["cat_p99_us"] = cp99;
  state.counters["added_p50_us"] = bp50 - cp50;
  state.counters["added_p99_us"] = bp99 - cp99;
}
BENCHMARK(BM_InitializeRoundTrip)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
