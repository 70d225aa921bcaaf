// grep and glob of the file tools beside ripgrep and fd, over a generated
// tree of about 250 MB with nested ignore files (a git repository, so that
// both peers honour them) and over /usr/include. Each comparison runs both
// sides on one thread and both at their default; the peers run as child
// processes inside the same benchmark run, so the figures sit side by
// side; a peer that is not installed is skipped. Before timing, each side
// walks the tree once (warming the page cache) and the peer's count of
// matches is checked against ours: the benchmark fails when they differ.
//
// The tree is generated once and cached in $BRELM_BENCH_CACHE (default
// ~/.cache/brelm-bench); delete it to regenerate.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_cache.h"
#include "run_harness.h"
#include "file_tools/glob.h"
#include "file_tools/search.h"
#include "file_tools/searcher.h"

namespace fs = std::filesystem;
using namespace brelm::file_tools;

namespace {

const std::string kHeavy = "'!{.git,.hg,.svn,build,dist,node_modules,target}/'";

// About 250 MB of text in ~24,000 files, 4 levels deep, with ignore files
// that hide about a tenth of it.
const std::string& big_tree() {
  static const std::string root = [] {
    const std::string dir = brelm::bench::cache_dir() + "/tree-250m-v2";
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
    // A repository: fd honours .gitignore files only inside one.
    if (std::system(("git init -q '" + dir + "' >/dev/null 2>&1").c_str()) != 0) {
      fs::create_directories(dir + "/.git");
    }
    std::ofstream(dir + "/.complete") << "ok\n";
    return dir;
  }();
  return root;
}

// About 400 MB in 100,000 files (200 folders of 500), the literal
// "needle_wide" in 37 of them: a tree as wide as a large monorepo's.
const std::string& wide_tree() {
  static const std::string root = [] {
    const std::string dir = brelm::bench::cache_dir() + "/tree-100k-v1";
    if (fs::exists(dir + "/.complete")) return dir;
    fs::remove_all(dir);
    std::mt19937 rng(7);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "return", "struct", "const", "value", "index",
                           "buffer", "thread", "mutex", "vector", "string", "error", "result", "config"};
    std::string text;
    std::string line;
    for (int d = 0; d < 200; ++d) {
      const fs::path folder = fs::path(dir) / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 500; ++f) {
        const int index = d * 500 + f;
        text.clear();
        while (text.size() < 3'900) {
          line.clear();
          const int n = 3 + static_cast<int>(rng() % 8);
          for (int w = 0; w < n; ++w) line += std::string(w ? " " : "    ") + words[rng() % std::size(words)];
          line += '\n';
          text += line;
        }
        if (index % 2703 == 0) text += "    needle_wide here\n";
        std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << text;
      }
    }
    if (std::system(("git init -q '" + dir + "' >/dev/null 2>&1").c_str()) != 0) {
      fs::create_directories(dir + "/.git");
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

// Runs `cmd` once, its output counted in lines; -1 when it failed.
long long peer_lines(const std::string& cmd) {
  FILE* out = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return -1;
  long long lines = 0;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  const int rc = ::pclose(out);
  return rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1 ? -1 : lines;
}

// Times `cmd`, once its count (`expected`, ours) has been checked.
void run_peer(benchmark::State& state, const std::string& cmd, std::uint64_t expected) {
  const long long counted = peer_lines(cmd);
  if (counted != static_cast<long long>(expected)) {
    state.SkipWithError(("counts differ: ours " + std::to_string(expected) + ", peer " +
                         std::to_string(counted) + ": " + cmd).c_str());
    return;
  }
  for (auto _ : state) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
  }
  state.counters["matches"] = static_cast<double>(counted);
}

// Options that keep a peer following links (-L) out of the links to
// directories below `root`: the tools search links to regular files but
// never walk into a linked directory. `flag` is the peer's exclude option
// and the start of its pattern ("-E " for fd; "-g !**/" for rg, whose
// globs with a slash do not match below an absolute root otherwise).
std::string dir_link_excludes(const std::string& root, const std::string& flag) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) && fs::is_directory(it->path(), ec)) {
      out += " " + flag.substr(0, flag.find(' ') + 1) + "'" + flag.substr(flag.find(' ') + 1) +
             it->path().lexically_relative(root).string() + "'";
    }
  }
  return out;
}

const std::string& tree(int which) {
  static const std::string usr_include = "/usr/include";
  return which == 0 ? big_tree() : which == 1 ? usr_include : wide_tree();
}

const char* kPatterns[] = {"needle_literal", "mutex\\s+[a-z]+_(lock|guard)", "PTHREAD_MUTEX_INITIALIZER",
                           "[A-Z]{4,}_MAX\\b", "needle_wide", "ne.dl._w.de"};

// Our grep's count of matching lines; `threads` 0 is its default.
std::uint64_t our_grep(const std::string& root, int pattern, unsigned threads) {
  const auto compiled = GrepPattern::compile(kPatterns[pattern]);
  return grep_search_blocking(root, S_IFDIR, *compiled, std::nullopt, 250, {}, threads).total_matches;
}

// Arguments of the grep benchmarks: tree (0 generated, 1 /usr/include, 2
// the wide tree),
// pattern index, threads (1, or 0 for each side's default).
void BM_Grep(benchmark::State& state) {
  const std::string& root = tree(static_cast<int>(state.range(0)));
  const int pattern = static_cast<int>(state.range(1));
  const auto threads = static_cast<unsigned>(state.range(2));
  std::uint64_t total = our_grep(root, pattern, threads);  // warms the tree
  for (auto _ : state) total = our_grep(root, pattern, threads);
  state.counters["matches"] = static_cast<double>(total);
}

// -L: the tool searches links to regular files, rg only when it follows
// links.
void BM_GrepRg(benchmark::State& state) {
  if (!have("rg")) return state.SkipWithError("rg not installed");
  const std::string& root = tree(static_cast<int>(state.range(0)));
  const int pattern = static_cast<int>(state.range(1));
  const std::string jobs = state.range(2) == 1 ? "-j1 " : "";
  run_peer(state,
           "rg " + jobs + "-L -n --hidden --no-require-git --no-config -g " + kHeavy +
               dir_link_excludes(root, "-g !**/") + " -e '" + kPatterns[pattern] + "' " + root,
           our_grep(root, pattern, static_cast<unsigned>(state.range(2))));
}

std::uint64_t our_glob(const std::string& root) {
  const auto matcher = GlobMatcher::compile("**/*.h", GlobMatcher::Syntax::kPaths);
  return glob_walk_blocking(root, &*matcher, "**/*.h", 100, {}).total_matched;
}

// Arguments of the glob benchmarks: tree, threads (1, or 0 for fd's
// default; ours walks on one).
void BM_Glob(benchmark::State& state) {
  const std::string& root = tree(static_cast<int>(state.range(0)));
  std::uint64_t total = our_glob(root);  // warms the tree
  for (auto _ : state) total = our_glob(root);
  state.counters["matches"] = static_cast<double>(total);
}

// With -g the glob is the pattern: the one path given is the root.
void BM_GlobFd(benchmark::State& state) {
  if (!have("fdfind")) return state.SkipWithError("fdfind not installed");
  const std::string& root = tree(static_cast<int>(state.range(0)));
  const std::string jobs = state.range(1) == 1 ? "-j1 " : "";
  run_peer(state,
           "fdfind " + jobs + "-L --hidden -t f -g '*.h' -E .git -E .hg -E .svn -E build -E dist "
           "-E node_modules -E target" + dir_link_excludes(root, "-E ") + " " + root,
           our_glob(root));
}

// The grep tool's step through the executable over the wide tree: from
// the request the model answers with the call to the request that carries
// its result (the call's own reply is a few hundred bytes), beside
// `rg -n` over the same tree on the command line. Each iteration runs
// both; the counters give their medians and the median of the ratios.
void BM_GrepToolStep(benchmark::State& state) {
  using brelm::bench::BenchHome;
  const std::string& root = wide_tree();
  if (!have("rg")) return state.SkipWithError("rg not installed");
  std::vector<double> step_ms, rg_ms, ratio;
  const std::string rg = "rg -n needle_wide " + root + " >/dev/null 2>&1";
  (void)std::system(rg.c_str());  // warms the tree
  bool warmed = false;
  for (auto _ : state) {
    BenchHome h;
    h.title_reply();
    using Clock = std::chrono::steady_clock;
    struct Times {
      std::mutex mu;
      std::optional<Clock::time_point> call, result;
    };
    auto times = std::make_shared<Times>();
    h.provider.when(
        [times](const brelm::testing::RecordedRequest& r) {
          if (r.body.find("\"role\":\"tool\"") == std::string::npos) return false;
          std::lock_guard lock(times->mu);
          times->result = Clock::now();
          return true;
        },
        brelm::testing::ScriptedReply().text("found"));
    h.provider.when(
        [times](const brelm::testing::RecordedRequest& r) {
          if (r.body.find("Generate the session title") != std::string::npos) return false;
          std::lock_guard lock(times->mu);
          times->call = Clock::now();
          return true;
        },
        brelm::bench::tool_call_reply("g1", "grep", R"({"pattern":"needle_wide","path":"."})"));
    std::vector<std::string> argv = h.run_argv("find the needle");
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--workspace") argv[i + 1] = root;
    }
    const auto run = brelm::bench::run_to_end(argv, BenchHome::run_env());
    if (!run.ok || run.out.find("found") == std::string::npos) return state.SkipWithError("the run failed");
    std::lock_guard lock(times->mu);
    if (!times->call || !times->result) return state.SkipWithError("the run made no grep step");
    const auto rg_start = Clock::now();
    if (std::system(rg.c_str()) != 0) return state.SkipWithError("rg failed");
    const double rg_took = std::chrono::duration<double, std::milli>(Clock::now() - rg_start).count();
    const double step = std::chrono::duration<double, std::milli>(*times->result - *times->call).count();
    if (!warmed) {  // the first run reads the tree's metadata into the cache
      warmed = true;
      continue;
    }
    step_ms.push_back(step);
    rg_ms.push_back(rg_took);
    ratio.push_back(step / rg_took);
  }
  const auto median = [](std::vector<double> v) { return brelm::bench::spread(std::move(v)).median; };
  state.counters["step_ms"] = median(step_ms);
  state.counters["rg_ms"] = median(rg_ms);
  state.counters["over_rg"] = median(ratio);
}

// One file of one 200 MB line with the literal at its end, searched for
// the literal and for a regular expression without one: each run
// searches it in a child process, whose peak resident memory beyond what it
// started with is `peak_growth_mb`.
void BM_GrepHugeLine(benchmark::State& state) {
  const std::string file = brelm::bench::cache_dir() + "/one-line-200m-v1.txt";
  if (!fs::exists(file)) {
    fs::create_directories(brelm::bench::cache_dir());
    std::ofstream out(file + ".part");
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) out << chunk;
    out << " needle_wide\n";
    out.close();
    fs::rename(file + ".part", file);
  }
  const auto pattern = GrepPattern::compile(kPatterns[state.range(0)]);
  std::vector<double> growth;
  for (auto _ : state) {
    int report[2];
    if (::pipe(report) != 0) return state.SkipWithError("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
      // The child's peak beyond what it started with, in kB (-1: not
      // found as one cut line).
      const auto kb = [](const char* key) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
        }
        return 0L;
      };
      const long before = kb("VmRSS:");
      const auto out = grep_search_blocking(file, S_IFREG, *pattern, std::nullopt, 250, {}, 0);
      const bool found = out.total_matches == 1 && out.files.size() == 1 && out.files[0].lines[0].cut;
      const long grown = found ? kb("VmHWM:") - before : -1;
      (void)!::write(report[1], &grown, sizeof grown);
      ::_exit(0);
    }
    ::close(report[1]);
    long grown = -1;
    const bool read = ::read(report[0], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (!read || grown < 0) return state.SkipWithError("the line was not found as one cut line");
    growth.push_back(static_cast<double>(grown) / 1024.0);
  }
  std::sort(growth.begin(), growth.end());
  state.counters["peak_growth_mb"] = growth.empty() ? 0 : growth[growth.size() / 2];
}

// Arguments: tree (0 generated, 1 /usr/include), pattern index.
void grep_args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 0}) {
    b->Args({0, 0, threads})->Args({0, 1, threads})->Args({1, 2, threads})->Args({1, 3, threads});
    b->Args({2, 4, threads});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void glob_args(benchmark::internal::Benchmark* b) {
  b->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Grep)->Apply(grep_args);
BENCHMARK(BM_GrepRg)->Apply(grep_args);
BENCHMARK(BM_Glob)->Apply(glob_args);
BENCHMARK(BM_GlobFd)->Apply(glob_args);
BENCHMARK(BM_GrepHugeLine)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GrepToolStep)->Unit(benchmark::kMillisecond)->Iterations(6);
