// What a file tool's call costs the local backend: one `read` of a small
// file (and of one with a second hard link), and one `grep` over a tree of
// 10,000 small files with a few links among them (symbolic links to files
// beside the tree and to a credential folder; files of the tree with a
// second hard link in the tree, and a hard link to the credential key),
// each awaited through the blocking pool as a tool call awaits it. The
// policy of the calls is the one a session gets: the user's credential
// locations of a home beside the tree, and the judge of a call it let run,
// which looks at every file the call opens (the links to the credential
// folder are not searched).
//
// Beside them, the index of a browser profile of 30,000 files a hard
// link is judged against: built, and asked once built.
//
// The tree is generated once and cached in $BRELM_BENCH_CACHE (default
// ~/.cache/brelm-bench); delete it to regenerate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "async/runtime.h"
#include "bench_cache.h"
#include "base/opened_file.h"
#include "file_tools/local_fs.h"
#include "security/file_judge.h"
#include "security/paths.h"
#include "tools/security_wiring.h"

namespace fs = std::filesystem;
using namespace brelm;

namespace {

// <top>/ws: 100 folders of 100 files of about 1 KB, a small file at the
// top (and its second hard link), links to a file outside and into
// <top>/home/.ssh, 100 files with a second hard link in another folder,
// and a hard link to the credential key; <top>/home with the credential
// folder.
const fs::path& tree() {
  static const fs::path top = [] {
    const fs::path dir = fs::path(brelm::bench::cache_dir()) / "access-10k-v2";
    if (fs::exists(dir / ".complete")) return dir;
    fs::remove_all(dir);
    const fs::path ws = dir / "ws";
    std::string line;
    for (int d = 0; d < 100; ++d) {
      const fs::path sub = ws / ("dir" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(sub / ("file" + std::to_string(f) + ".txt"));
        for (int l = 0; l < 16; ++l) {
          out << "line " << l << " of file " << f << " in folder " << d
              << (l == 7 && f % 50 == 0 ? " needle" : "") << " with some filler text\n";
        }
      }
    }
    std::ofstream(ws / "small.txt") << "a small file\nof three lines\nto read\n";
    fs::create_directories(dir / "home" / ".ssh");
    std::ofstream(dir / "home" / ".ssh" / "id_rsa") << "needle key\n";
    std::ofstream(dir / "outside.txt") << "needle outside\n";
    for (int i = 0; i < 10; ++i) {
      fs::create_symlink(dir / "outside.txt", ws / ("dir" + std::to_string(i)) / "linked.txt");
      fs::create_symlink(dir / "home" / ".ssh" / "id_rsa", ws / ("dir" + std::to_string(i)) / "key.txt");
    }
    fs::create_hard_link(ws / "small.txt", ws / "small-linked.txt");
    for (int i = 0; i < 100; ++i) {
      fs::create_hard_link(ws / ("dir" + std::to_string(i)) / "file1.txt",
                           ws / ("dir" + std::to_string((i + 1) % 100)) / ("twin" + std::to_string(i) + ".txt"));
    }
    fs::create_hard_link(dir / "home" / ".ssh" / "id_rsa", ws / "dir50" / "hard-key.txt");
    std::ofstream(dir / ".complete") << "ok\n";
    return dir;
  }();
  return top;
}

struct Fixture {
  Fixture() {
    tools::SecurityInputs in;
    in.workspace_root = tree() / "ws";
    in.sensitive_read_roots = security::home_protected_dirs(tree() / "home");
    policy = tools::build_security(in);
    judge = policy->file_judge(protocol::SandboxMode::kWorkspaceWrite, false);
  }
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 4}};
  file_tools::LocalFs fs{(tree() / "ws").string(), rt.blocking()};
  std::shared_ptr<const security::RuleSecurity> policy;
  // What the pipeline hands a call the policy let run.
  tools::FileJudgeRef judge;
};

// Arg 0: a file with one link; arg 1: the same file by its second hard
// link, which the judge also looks up among the credential files.
void BM_ReadSmallFile(benchmark::State& state) {
  Fixture f;
  const std::string name = state.range(0) == 0 ? "small.txt" : "small-linked.txt";
  for (auto _ : state) {
    auto out = f.rt.block_on(f.fs.read(name, std::nullopt, {}, f.judge));
    if (!out) return state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out->content);
  }
}

// The part of a read that changed, without the trip to the blocking pool
// that dominates a read's time on a busy machine: arg 0 opens as reads
// did by name (stat, open, fstat), arg 1 as they do now (stat, open once,
// what the descriptor is, the judge).
void BM_OpenSmallFile(benchmark::State& state) {
  Fixture f;
  const std::string path = (tree() / "ws" / "small.txt").string();
  for (auto _ : state) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return state.SkipWithError("stat");
    if (state.range(0) == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 || ::fstat(fd, &st) != 0) return state.SkipWithError("open");
      ::close(fd);
    } else {
      auto file = base::open_file(path);
      if (!file || !f.judge->may_read(*file)) return state.SkipWithError("open_file");
    }
  }
}

void BM_Grep10kFiles(benchmark::State& state) {
  Fixture f;
  std::uint64_t total = 0;
  for (auto _ : state) {
    tools::GrepRequest req{"needle", ".", std::nullopt, std::nullopt, 250, f.policy->deny_read_roots(), f.judge};
    auto out = f.rt.block_on(f.fs.grep(std::move(req)));
    if (!out) return state.SkipWithError(out.error().display().c_str());
    total = out->total_matches;
  }
  state.counters["matches"] = static_cast<double>(total);
}

// A browser profile of 30,000 files (300 folders of 100), and one of its
// files hard-linked beside it: what the first question about a linked
// file costs, the walk that indexes the place's linked files (a new index
// each iteration: the place is named anew), and what each later question
// costs.
const fs::path& profile() {
  static const fs::path top = [] {
    const fs::path dir = fs::path(brelm::bench::cache_dir()) / "profile-30k-v1";
    if (fs::exists(dir / ".complete")) return dir;
    fs::remove_all(dir);
    for (int d = 0; d < 300; ++d) {
      const fs::path sub = dir / "profile" / "cache2" / std::to_string(d);
      fs::create_directories(sub);
      for (int f = 0; f < 100; ++f) std::ofstream(sub / std::to_string(f)) << "x";
    }
    std::ofstream(dir / "profile" / "cookies.sqlite") << "cookies";
    fs::create_hard_link(dir / "profile" / "cookies.sqlite", dir / "linked.db");
    std::ofstream(dir / ".complete") << "ok\n";
    return dir;
  }();
  return top;
}

void BM_IndexProfile30k(benchmark::State& state) {
  struct stat st {};
  if (::stat((profile() / "linked.db").c_str(), &st) != 0) return state.SkipWithError("stat");
  // Every run of the benchmark (its repetitions too) names it anew.
  static std::string name = (profile() / "profile").string();
  for (auto _ : state) {
    name += "/.";  // another name of the place: an index of its own
    const base::PlaceSet places({fs::path(name)});
    if (!places.holds_identity(st)) return state.SkipWithError("not found");
  }
}

void BM_AskIndexedProfile(benchmark::State& state) {
  struct stat st {};
  if (::stat((profile() / "linked.db").c_str(), &st) != 0) return state.SkipWithError("stat");
  const base::PlaceSet places({profile() / "profile"});
  for (auto _ : state) {
    if (!places.holds_identity(st)) return state.SkipWithError("not found");
  }
}

}  // namespace

BENCHMARK(BM_IndexProfile30k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_AskIndexedProfile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSmallFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenSmallFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Grep10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
