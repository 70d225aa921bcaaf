// Times of benchmark iterations measured by hand (wall time, for work that
// waits on other processes): each is handed to the benchmark as its manual
// time, and the counters give their median and range.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace brelm::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Median, smallest and largest of the iterations' times.
struct Times {
  std::vector<double> ms;
  void add(benchmark::State& state, double t) {
    ms.push_back(t);
    state.SetIterationTime(t / 1000.0);
  }
  void report(benchmark::State& state) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
  }
};

}  // namespace brelm::bench
