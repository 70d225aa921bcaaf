// What confinement costs per command: `true` through the local shell under
// the probed runner (bubblewrap here) beside the same command unconfined,
// in one run, and the confined plan alone; and the walk that finds the
// nested repositories a confined command must not change, over a huge
// tree and over its worst case.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "base/process_init.h"
#include "security/nested_repos.h"
#include "security/paths.h"
#include "shell/local_shell.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using brelm::protocol::SandboxMode;
using brelm::shell::LocalShell;
using brelm::shell::ShellDialect;

// A small project: a repository with hooks and editor settings.
const fs::path& project() {
  static const brelm::bench::TempDir tree;
  static const bool made = [] {
    fs::create_directories(tree.path / ".git" / "hooks");
    std::ofstream(tree.path / ".git" / "config") << "[core]\n";
    fs::create_directories(tree.path / ".vscode");
    fs::create_directories(tree.path / "src" / "lib");
    return true;
  }();
  (void)made;
  return tree.path;
}

void run_true(benchmark::State& state, SandboxMode mode) {
  // As in brelm: its own mask private, commands started with the user's
  // (which takes the fork path).
  brelm::base::init_process();
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), project(), SandboxMode::kWorkspaceWrite);
  shell->with_protected_writes(brelm::security::protected_write_paths({}));
  if (mode != SandboxMode::kDangerFullAccess && !shell->runner()) {
    state.SkipWithError("no sandbox runner on this machine");
    return;
  }
  brelm::tools::ShellPolicy policy{{}, std::nullopt, mode};
  asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await shell->exec_with_mode("true", std::nullopt, std::nullopt, policy);
      ok = r && r->exit_code == 0;
    }, asio::detached);
    io.run();
    io.restart();
    if (!ok) state.SkipWithError("command failed");
  }
}

void BM_ConfinedTrue(benchmark::State& state) { run_true(state, SandboxMode::kWorkspaceWrite); }

// The confined command's plan alone (protected entries, the nested walk).
void BM_ConfinedPlan(benchmark::State& state) {
  LocalShell shell(ShellDialect::bash(), project(), SandboxMode::kWorkspaceWrite,
                   brelm::security::SandboxRunner::kBwrap);
  shell.with_protected_writes(brelm::security::protected_write_paths({}));
  for (auto _ : state) benchmark::DoNotOptimize(shell.build_plan("true", std::nullopt));
}
BENCHMARK(BM_ConfinedPlan)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_PlainTrue(benchmark::State& state) { run_true(state, SandboxMode::kDangerFullAccess); }
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfinedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// A monorepo of 100,000 files: 20 packages of 3 levels of folders (10, 10, 4)
// (each deepest folder 10 files), a node_modules of 20,000 files, and a
// nested repository in a few packages.
const fs::path& huge_tree() {
  static const brelm::bench::TempDir tree;
  static const bool made = [] {
    const fs::path root = tree.path;
    fs::create_directories(root / ".git" / "hooks");
    std::size_t files = 0;
    for (int p = 0; p < 20; ++p) {
      const fs::path pkg = root / "packages" / ("pkg" + std::to_string(p));
      if (p % 5 == 0) fs::create_directories(pkg / ".git" / "hooks");
      for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
          for (int c = 0; c < 4; ++c) {
            const fs::path dir = pkg / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
            fs::create_directories(dir);
            for (int f = 0; f < 10 && files < 80000; ++f, ++files) std::ofstream(dir / ("f" + std::to_string(f)));
          }
        }
      }
    }
    for (int m = 0; m < 2000; ++m) {
      const fs::path dir = root / "node_modules" / ("m" + std::to_string(m));
      fs::create_directories(dir / ".vscode");
      for (int f = 0; f < 10; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
    }
    return true;
  }();
  (void)made;
  return tree.path;
}

// The walk's worst case: 40 folders of 40 folders of 40 (65,640 folders),
// none of them a repository, so that only the bounds end it.
const fs::path& wide_tree() {
  static const brelm::bench::TempDir tree;
  static const bool made = [] {
    for (int a = 0; a < 40; ++a) {
      for (int b = 0; b < 40; ++b) {
        for (int c = 0; c < 40; ++c) {
          fs::create_directories(tree.path / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c)));
        }
      }
    }
    return true;
  }();
  (void)made;
  return tree.path;
}

void walk(benchmark::State& state, const fs::path& root) {
  std::size_t found = 0;
  bool cut = false;
  for (auto _ : state) {
    auto repos = brelm::security::find_nested_repos(root);
    found = repos.found.size();
    cut = repos.cut_short;
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["cut_short"] = cut ? 1 : 0;
}

void BM_NestedReposHugeTree(benchmark::State& state) { walk(state, huge_tree()); }
void BM_NestedReposWorstCase(benchmark::State& state) { walk(state, wide_tree()); }
BENCHMARK(BM_NestedReposHugeTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NestedReposWorstCase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
