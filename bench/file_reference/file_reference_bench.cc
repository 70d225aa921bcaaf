// The workspace file search on generated trees (warm page cache):
//   - the first walk of a 50,000-entry workspace, beside `fdfind -j1 -uu`
//     over the same tree (the aim: within 2x of it, under 1.5 s);
//   - an index-mode query over that index, p99 (the aim: under 30 ms);
//   - the listing of one 2,000-entry folder (the aim: under 10 ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_reference/search.h"
#include "support/iteration_times.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brelm::file_reference::FileSearchConfig;
using brelm::file_reference::WorkspaceFileSearch;

void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// 100 folders of 499 files (50,000 entries) and a folder of 2,000 files
// beside them, made once and removed at exit.
const fs::path& tree() {
  static const struct Tree {
    brelm::bench::TempDir dir;
    fs::path path = dir.path;
    Tree() {
      for (int d = 0; d < 100; ++d) {
        const fs::path dir = path / "ws" / ("module_" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 499; ++f) touch(dir / ("source_file_" + std::to_string(f) + ".cc"));
      }
      fs::create_directories(path / "wide" / "big");
      for (int f = 0; f < 2'000; ++f) touch(path / "wide" / "big" / ("entry_" + std::to_string(f) + ".txt"));
    }
  } t;
  return t.path;
}

// The median and range, and the 99th percentile.
void put_percentiles(benchmark::State& st, brelm::bench::Times& times) {
  times.report(st);
  if (!times.ms.empty()) st.counters["p99_ms"] = times.ms[std::min(times.ms.size() - 1, times.ms.size() * 99 / 100)];
}

void BM_FirstWalk50k(benchmark::State& st) {
  const fs::path ws = tree() / "ws";
  size_t n = 0;
  for (auto _ : st) {
    WorkspaceFileSearch search(ws, FileSearchConfig{});
    n = search.scan_workspace_now().size();
  }
  st.counters["paths"] = static_cast<double>(n);
}
BENCHMARK(BM_FirstWalk50k)->Iterations(10)->Unit(benchmark::kMillisecond);

// The reference walker over the same tree, its output thrown away.
void BM_FdFindReference(benchmark::State& st) {
  const std::string cmd = "fdfind -j1 -uu . '" + (tree() / "ws").string() + "' > /dev/null 2>&1";
  if (std::system("command -v fdfind > /dev/null 2>&1") != 0) {
    st.SkipWithError("fdfind not installed");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_FdFindReference)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_IndexQuery(benchmark::State& st) {
  WorkspaceFileSearch search(tree() / "ws", FileSearchConfig{});
  (void)search.search_now("warm");  // builds the index
  const std::vector<std::string> queries{"source_file_42", "mod", "sf4c", "zzq", "module_7", "FILE_1.CC"};
  brelm::bench::Times times;
  size_t i = 0;
  for (auto _ : st) {
    const auto t0 = brelm::bench::Clock::now();
    benchmark::DoNotOptimize(search.search_now(queries[i++ % queries.size()]));
    times.add(st, brelm::bench::ms_since(t0));
  }
  put_percentiles(st, times);
}
BENCHMARK(BM_IndexQuery)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListFolder2000(benchmark::State& st) {
  WorkspaceFileSearch search(tree() / "wide", FileSearchConfig{});
  brelm::bench::Times times;
  for (auto _ : st) {
    const auto t0 = brelm::bench::Clock::now();
    benchmark::DoNotOptimize(search.search_now("big/ent"));
    times.add(st, brelm::bench::ms_since(t0));
  }
  put_percentiles(st, times);
}
BENCHMARK(BM_ListFolder2000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
