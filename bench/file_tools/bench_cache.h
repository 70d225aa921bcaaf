// Where the file tools' benchmarks keep the trees they generate once:
// $BRELM_BENCH_CACHE, else ~/.cache/brelm-bench.
#pragma once

#include <stdlib.h>

#include <string>

namespace brelm::bench {

inline std::string cache_dir() {
  if (const char* c = ::getenv("BRELM_BENCH_CACHE")) return c;
  const char* home = ::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/brelm-bench";
}

}  // namespace brelm::bench
