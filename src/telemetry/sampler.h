// The process metrics sampler: the CPU and memory use of this process and
// of every process it started, directly or not (shells of tools, MCP
// servers, the code host), one sample per period.
//
// CPU percentages are per interval and per processor (they may pass 100),
// rounded to one decimal: the CPU time a process used since the previous
// sample over the time between the samples. A process first seen in this
// sample is measured over its own age (at most the interval); processes
// are told apart by id and start time, so a reused id is a new process.
//
// A Sampler blocks on /proc: the metrics loop runs it on the blocking
// pool, one sample at a time. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "telemetry/process_table.h"

namespace brelm::telemetry {

struct ProcessUsage {
  std::uint32_t pid = 0;
  std::uint64_t cpu_time_ms = 0;
  double cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  friend bool operator==(const ProcessUsage&, const ProcessUsage&) = default;
};

struct ChildUsage {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 when the system reports none
  std::string program;           // the program's label ("git", "other")
  std::string started_at;        // RFC 3339, whole seconds, "Z"
  std::uint64_t cpu_time_ms = 0;
  double cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  friend bool operator==(const ChildUsage&, const ChildUsage&) = default;
};

struct ChildrenTotal {
  std::uint32_t process_count = 0;
  double cpu_percent = 0;  // the children's sum, rounded to one decimal
  std::uint64_t memory_bytes = 0;
  friend bool operator==(const ChildrenTotal&, const ChildrenTotal&) = default;
};

struct ProcessSample {
  std::vector<ChildUsage> children;  // ascending by pid
  std::uint64_t interval_ms = 0;     // since the previous sample
  ProcessUsage main;                 // zeros when this process was not found
  ChildrenTotal children_total;
};

// The label a program name gets in the samples.
using ProgramLabel = std::function<std::string(std::string_view name)>;

// Percent of one processor used by a process over the last interval,
// rounded to one decimal (halves away from zero). `previous_ms`: its CPU
// time at the previous sample; none for a process new since then, which
// is measured over `age_ms` (at least 1 ms, at most the interval).
double cpu_percent(std::uint64_t cpu_time_ms, std::optional<std::uint64_t> previous_ms,
                   std::int64_t age_ms, std::uint64_t interval_ms);

class Sampler {
 public:
  // Takes a baseline sample at once (and drops it), so that the first real
  // sample has previous CPU times and a previous time.
  Sampler(std::uint32_t own_pid, ProgramLabel label,
          std::shared_ptr<const base::Clock> clock = base::real_clock(),
          ProcessTable table = ProcessTable());

  ProcessSample sample();

 private:
  struct Key {
    std::uint32_t pid;
    std::int64_t start;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  using CpuTimes = std::unordered_map<Key, std::uint64_t, KeyHash>;

  std::uint32_t own_pid_;
  ProgramLabel label_;
  std::shared_ptr<const base::Clock> clock_;
  ProcessTable table_;
  CpuTimes previous_;
  base::SteadyTime previous_at_;
};

}  // namespace brelm::telemetry
