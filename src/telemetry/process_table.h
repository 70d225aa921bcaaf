// The system's process table, read from /proc: each process's id, parent,
// name, start time, CPU time and resident memory, for the metrics sampler.
//
// A refresh lists /proc once and reads each process's "stat" file (one
// read each). The files of the processes named by keep_open() stay open
// between refreshes and are read again from the start, which costs half
// an open, read and close; a file kept open is bound to its process, so a
// process id reused by a new process is seen as new. At most `max_open`
// files stay open (also bounded by a quarter of the descriptor limit).
//
// Blocks on /proc: callers run it on the blocking pool. Not thread-safe:
// one owner at a time (the sampler moves between the pool's threads, one
// job after the other).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"

namespace brelm::telemetry {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 when the system reports none
  std::string name;              // the kernel's name of the program (at most 15 bytes)
  std::int64_t start_time = 0;   // Unix seconds
  std::uint64_t cpu_time_ms = 0;  // user and system time since it started
  std::uint64_t memory_bytes = 0;  // resident
};

// The fields of one "stat" line, or none when it does not read as one.
// `boot_time` (Unix seconds) and `ticks_per_second` turn the start time
// and CPU times into Unix seconds and milliseconds.
std::optional<ProcessInfo> parse_proc_stat(std::string_view line, std::int64_t boot_time,
                                           std::uint64_t ticks_per_second,
                                           std::uint64_t page_size);

class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path proc_root = "/proc", std::size_t max_open = 1024);
  ProcessTable(ProcessTable&&) noexcept;
  ProcessTable& operator=(ProcessTable&&) noexcept;
  ~ProcessTable();

  // Reads every process alive now; those that ended are gone.
  void refresh();
  // The processes of the last refresh, in no particular order.
  const std::vector<ProcessInfo>& processes() const { return processes_; }
  const ProcessInfo* find(std::uint32_t pid) const;

  // Keeps the stat files of `pids` open from the next refresh on, and
  // closes the others'.
  void keep_open(std::span<const std::uint32_t> pids);

  // Logical processors online, 1 when the system cannot tell.
  static std::uint32_t logical_cores();

 private:
  std::optional<ProcessInfo> read_process(std::uint32_t pid, std::string& buffer);

  std::filesystem::path root_;
  base::UniqueFd root_fd_;
  std::size_t max_open_;
  std::int64_t boot_time_ = 0;
  std::uint64_t ticks_ = 100;
  std::uint64_t page_size_ = 4096;
  std::vector<ProcessInfo> processes_;
  std::unordered_map<std::uint32_t, std::size_t> index_;  // pid -> processes_ position
  std::unordered_map<std::uint32_t, base::UniqueFd> open_;  // stat files kept open
  std::unordered_set<std::uint32_t> keep_;
};

}  // namespace brelm::telemetry
