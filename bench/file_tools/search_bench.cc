// grep and glob of the file tools beside ripgrep and fd, each peer on one
// thread (-j1), over a generated tree of about 250 MB with nested ignore
// files and over /usr/include. The peers run as child processes inside the
// same benchmark run, so the figures sit side by side; a peer that is not
// installed is skipped.
//
// The tree is generated once and cached in $BRELM_BENCH_CACHE (default
// ~/.cache/brelm-bench); delete it to regenerate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "file_tools/glob.h"
#include "file_tools/search.h"
#include "file_tools/searcher.h"

namespace fs = std::filesystem;
using namespace brelm::file_tools;

namespace {

const std::string kHeavy = "'!{.git,.hg,.svn,build,dist,node_modules,target}/'";

std::string cache_dir() {
  if (const char* c = ::getenv("BRELM_BENCH_CACHE")) return c;
  const char* home = ::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.cache/brelm-bench";
}

// About 250 MB of text in ~24,000 files, 4 levels deep, with ignore files
// that hide about a tenth of it.
const std::string& big_tree() {
  static const std::string root = [] {
    const std::string dir = cache_dir() + "/tree-250m-v1";
    if (fs::exists(dir + "/.complete")) return dir;
    fs::remove_all(dir);
    std::mt19937 rng(42);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "return", "struct", "const", "value", "index",
                           "buffer", "thread", "mutex", "vector", "string", "error", "result", "config"};
    std::string line;
    for (int a = 0; a < 12; ++a) {
      for (int b = 0; b < 20; ++b) {
        const fs::path d = fs::path(dir) / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b));
        fs::create_directories(d / "gen");
        std::ofstream(d / ".gitignore") << "*.tmp\ngen/\n";
        for (int f = 0; f < 100; ++f) {
          const char* ext = f % 10 == 0 ? ".tmp" : (f % 3 == 0 ? ".h" : ".cc");
          std::ofstream out(d / (f % 25 == 0 ? "gen" : ".") / ("file" + std::to_string(f) + ext));
          std::size_t written = 0;
          while (written < 10'500) {
            line.clear();
            const int n = 3 + static_cast<int>(rng() % 8);
            for (int w = 0; w < n; ++w) line += std::string(w ? " " : "    ") + words[rng() % std::size(words)];
            if (rng() % 997 == 0) line += " needle_literal";
            line += '\n';
            out << line;
            written += line.size();
          }
        }
      }
    }
    std::ofstream(dir + "/.complete") << "ok\n";
    return dir;
  }();
  return root;
}

bool have(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void run_peer(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
  }
}

const std::string& tree(int which) {
  static const std::string usr_include = "/usr/include";
  return which == 0 ? big_tree() : usr_include;
}

const char* kPatterns[] = {"needle_literal", "mutex\\s+[a-z]+_(lock|guard)", "PTHREAD_MUTEX_INITIALIZER",
                           "[A-Z]{4,}_MAX\\b"};

void BM_Grep(benchmark::State& state) {
  const std::string& root = tree(static_cast<int>(state.range(0)));
  const auto pattern = GrepPattern::compile(kPatterns[state.range(1)]);
  std::uint64_t total = 0;
  for (auto _ : state) {
    total = grep_search_blocking(root, S_IFDIR, *pattern, std::nullopt, 250, {}).total_matches;
  }
  state.counters["matches"] = static_cast<double>(total);
}

void BM_GrepRg(benchmark::State& state) {
  if (!have("rg")) return state.SkipWithError("rg not installed");
  run_peer(state, "rg -j1 -n --hidden --no-require-git --no-config -g " + kHeavy + " -e '" +
                      kPatterns[state.range(1)] + "' " + tree(static_cast<int>(state.range(0))));
}

void BM_Glob(benchmark::State& state) {
  const std::string& root = tree(static_cast<int>(state.range(0)));
  const auto matcher = GlobMatcher::compile("**/*.h", GlobMatcher::Syntax::kPaths);
  std::uint64_t total = 0;
  for (auto _ : state) total = glob_walk_blocking(root, &*matcher, "**/*.h", 100, {}).total_matched;
  state.counters["matches"] = static_cast<double>(total);
}

void BM_GlobFd(benchmark::State& state) {
  if (!have("fdfind")) return state.SkipWithError("fdfind not installed");
  run_peer(state, "fdfind -j1 --hidden -t f -g '*.h' -E .git -E .hg -E .svn -E build -E dist "
                  "-E node_modules -E target . " + tree(static_cast<int>(state.range(0))));
}

// Arguments: tree (0 generated, 1 /usr/include), pattern index.
void grep_args(benchmark::internal::Benchmark* b) {
  b->Args({0, 0})->Args({0, 1})->Args({1, 2})->Args({1, 3})->Unit(benchmark::kMillisecond)->UseRealTime();
}
void glob_args(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Grep)->Apply(grep_args);
BENCHMARK(BM_GrepRg)->Apply(grep_args);
BENCHMARK(BM_Glob)->Apply(glob_args);
BENCHMARK(BM_GlobFd)->Apply(glob_args);
