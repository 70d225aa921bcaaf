// The process's resident size, for benchmarks that report what a workload
// leaves in memory.
#pragma once

#include <unistd.h>

#include <fstream>

namespace brelm::bench {

// Resident bytes now (Linux: /proc/self/statm).
inline double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace brelm::bench
