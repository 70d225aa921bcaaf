// What confinement costs per command: `true` through the local shell under
// the probed runner (bubblewrap here) beside the same command unconfined,
// in one run, the confined plan alone and brelm's mount step alone; and
// the walk that finds the nested repositories a confined command must not
// change, over a workspace of half a million entries, whole (the first
// command) and kept (every later one), and a confined `true` there, in a
// small project with ten nested repositories (with brelm's own plan and
// judgement there alone), in both with a user's credential places masked,
// and in a user's home folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "base/process_init.h"
#include "security/agent_temp.h"
#include "security/mount_step.h"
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

// As brelm starts: its own mask private (commands get the user's, which
// takes the fork path), and the agent's temporary folder made, which
// commands see at /tmp.
void start_as_brelm() {
  brelm::base::init_process();
  static const auto temp = brelm::security::AgentTempDir::make();
  (void)temp;
}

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
  start_as_brelm();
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

// Times `true` through `shell`, one command per iteration.
void time_true(benchmark::State& state, LocalShell& shell) {
  asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await shell.exec("true", std::nullopt, std::nullopt);
      ok = r && r->exit_code == 0;
    }, asio::detached);
    io.run();
    io.restart();
    if (!ok) state.SkipWithError("command failed");
  }
}

// The same under the Landlock fallback, where bubblewrap cannot make
// namespaces: each command under a supervisor of its own that ends what it
// leaves should brelm be killed, beside BM_ConfinedTrue.
void BM_ConfinedTrueLandlock(benchmark::State& state) {
  brelm::base::init_process();
  if (brelm::security::landlock_abi() <= 0) {
    state.SkipWithError("no Landlock on this machine");
    return;
  }
  LocalShell shell(ShellDialect::bash(), project(), SandboxMode::kWorkspaceWrite,
                   brelm::security::SandboxRunner::kLandlock);
  shell.with_protected_writes(brelm::security::protected_write_paths({}));
  time_true(state, shell);
}
BENCHMARK(BM_ConfinedTrueLandlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The small project's like with ten nested repositories as `git init`
// makes them: what the git entries of each cost a confined `true`, beside
// BM_ConfinedTrue.
const fs::path& project_with_nested() {
  static const brelm::bench::TempDir tree;
  static const bool made = [] {
    std::string script = "cd '" + tree.path.string() + "' && git init -q . && mkdir -p .vscode src/lib";
    for (int i = 0; i < 10; ++i) script += " && git init -q libs/l" + std::to_string(i);
    const bool ok = std::system(script.c_str()) == 0;
    // As a user's project is: its folders changed longer ago than the walk
    // distrusts a change time (it lists those again at every check).
    std::this_thread::sleep_for(brelm::security::NestedRepoCache::kSettle + std::chrono::seconds(1));
    return ok;
  }();
  (void)made;
  return tree.path;
}

void confined_true_in(benchmark::State& state, const fs::path& root);
void BM_ConfinedTrueTenNestedRepos(benchmark::State& state) { confined_true_in(state, project_with_nested()); }
BENCHMARK(BM_ConfinedTrueTenNestedRepos)->Unit(benchmark::kMillisecond)->UseRealTime();

// A user's home folder of 200 top-level entries as the workspace, the
// argument of them not hidden (folders and files in halves): its
// start-up places kept (the home read-only, each entry that is not one
// bound back writable), beside BM_ConfinedTrue. A mount costs bubblewrap
// about 0.3-0.5 ms, and more the more mounts there are (it reads its whole
// mount table again after each bind, writable or read-only), so the figure
// grows faster than the entries bound back.
// One home of each shape, made once and settled as project_with_nested.
const brelm::bench::TempDir& home_with(int shown) {
  static std::map<int, std::unique_ptr<brelm::bench::TempDir>> homes;
  std::unique_ptr<brelm::bench::TempDir>& tree = homes[shown];
  if (tree) return *tree;
  tree = std::make_unique<brelm::bench::TempDir>();
  for (int i = 0; i < 200; ++i) {
    const fs::path entry = tree->path / ((i < 200 - shown ? ".entry" : "entry") + std::to_string(i));
    if (i % 2 == 0) {
      fs::create_directories(entry);
    } else {
      std::ofstream(entry) << "x\n";
    }
  }
  std::this_thread::sleep_for(brelm::security::NestedRepoCache::kSettle + std::chrono::seconds(1));
  return *tree;
}
void BM_ConfinedTrueInAHome(benchmark::State& state) {
  const brelm::bench::TempDir& tree = home_with(static_cast<int>(state.range(0)));
  const char* was = std::getenv("HOME");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("HOME", tree.path.c_str(), 1);
  start_as_brelm();
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), tree.path, SandboxMode::kWorkspaceWrite);
  shell->with_protected_writes(brelm::security::protected_write_paths({}));
  if (!shell->runner()) {
    state.SkipWithError("no sandbox runner on this machine");
  } else {
    asio::io_context io;
    for (auto _ : state) {
      bool ok = false;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await shell->exec("true", std::nullopt, std::nullopt);
        ok = r && r->exit_code == 0;
      }, asio::detached);
      io.run();
      io.restart();
      if (!ok) state.SkipWithError("command failed");
    }
  }
  if (was != nullptr) ::setenv("HOME", saved.c_str(), 1);
}

// The confined command's plan alone (protected entries, the nested walk).
void BM_ConfinedPlan(benchmark::State& state) {
  start_as_brelm();
  LocalShell shell(ShellDialect::bash(), project(), SandboxMode::kWorkspaceWrite,
                   brelm::security::SandboxRunner::kBwrap);
  shell.with_protected_writes(brelm::security::protected_write_paths({}));
  for (auto _ : state) benchmark::DoNotOptimize(shell.build_plan("true", std::nullopt));
}
BENCHMARK(BM_ConfinedPlan)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same in the project with ten nested repositories, after its first
// plan: what of BM_ConfinedTrueTenNestedRepos is brelm's own work before
// the start (the walk kept, the git entries judged, the mounts recorded).
// A shell of brelm's over that project, after its first plan.
std::unique_ptr<LocalShell> shell_in_nested() {
  start_as_brelm();
  auto shell = std::make_unique<LocalShell>(ShellDialect::bash(), project_with_nested(),
                                            SandboxMode::kWorkspaceWrite, brelm::security::SandboxRunner::kBwrap);
  shell->with_protected_writes(brelm::security::protected_write_paths({}));
  (void)shell->build_plan("true", std::nullopt);
  return shell;
}
void BM_ConfinedPlanTenNestedRepos(benchmark::State& state) {
  const std::unique_ptr<LocalShell> shell = shell_in_nested();
  for (auto _ : state) benchmark::DoNotOptimize(shell->build_plan("true", std::nullopt));
}
BENCHMARK(BM_ConfinedPlanTenNestedRepos)->Unit(benchmark::kMillisecond)->UseRealTime();
// What of BM_ConfinedTrueTenNestedRepos is brelm's own work once the
// command has ended: the judgement (the walk again, the git folders
// listed again, stopped sequences, the record removed), each after a
// plan of its own, whose making and release (the placeholders) are not
// timed.
void BM_ConfinedJudgementTenNestedRepos(benchmark::State& state) {
  const std::unique_ptr<LocalShell> shell = shell_in_nested();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto plan = shell->build_plan("true", std::nullopt);
      if (!plan) {
        state.SkipWithError("no plan");
        break;
      }
      state.ResumeTiming();
      benchmark::DoNotOptimize(shell->judge_after(*plan));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConfinedJudgementTenNestedRepos)->Unit(benchmark::kMillisecond)->UseRealTime();

// A user's credential places and brelm's own home as a real session has
// them: eight places masked (five folders, three files) and brelm's home
// sealed (ten entries, its secret and sessions denied), in the small
// project (argument 0) and the one with ten nested repositories (1),
// beside BM_ConfinedTrue and BM_ConfinedTrueTenNestedRepos. Where
// bubblewrap makes a mask it reads its whole mount table again, which
// grows with the git entries' mounts. (Outside the machine's /tmp, which
// commands do not see: nothing there is masked.)
const fs::path& user_places() {
  static const brelm::bench::TempDir tree("/var/tmp");
  static const bool made = [] {
    for (const char* folder : {"u/.ssh", "u/.aws", "u/.gnupg", "u/.config/gh", "u/.docker"}) {
      fs::create_directories(tree.path / folder);
      std::ofstream(tree.path / folder / "key") << "k\n";
    }
    for (const char* file : {"u/.netrc", "u/.npmrc", "u/.bash_history"}) std::ofstream(tree.path / file) << "k\n";
    for (int i = 0; i < 8; ++i) fs::create_directories(tree.path / "brelm" / ("d" + std::to_string(i)));
    std::ofstream(tree.path / "brelm" / "auth-secret") << "k\n";
    fs::create_directories(tree.path / "brelm" / "sessions");
    return true;
  }();
  (void)made;
  return tree.path;
}
void BM_ConfinedTrueWithMasks(benchmark::State& state) {
  start_as_brelm();
  const fs::path& places = user_places();
  LocalShell shell(ShellDialect::bash(), state.range(0) == 0 ? project() : project_with_nested(),
                   SandboxMode::kWorkspaceWrite, brelm::security::SandboxRunner::kBwrap);
  std::vector<fs::path> deny;
  for (const char* p : {"u/.ssh", "u/.aws", "u/.gnupg", "u/.config/gh", "u/.docker", "u/.netrc", "u/.npmrc",
                        "u/.bash_history", "brelm/auth-secret", "brelm/sessions"}) {
    deny.push_back(places / p);
  }
  shell.with_protected_writes(brelm::security::protected_write_paths({})).with_home(places / "brelm").with_deny_read(deny);
  time_true(state, shell);
}
BENCHMARK(BM_ConfinedTrueWithMasks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// brelm's mount step alone, in a child that ends once it is made (fork and
// exit included): the small project's tree (argument 0) and the one with
// ten nested repositories (1), what of BM_ConfinedTrue and
// BM_ConfinedTrueTenNestedRepos is the step's own.
void BM_MountStep(benchmark::State& state) {
  start_as_brelm();
  if (!brelm::security::mount_step_available()) {
    state.SkipWithError("the mount step cannot run here");
    return;
  }
  LocalShell shell(ShellDialect::bash(), state.range(0) == 0 ? project() : project_with_nested(),
                   SandboxMode::kWorkspaceWrite, brelm::security::SandboxRunner::kBwrap);
  shell.with_protected_writes(brelm::security::protected_write_paths({}));
  const auto plan = shell.build_plan("true", std::nullopt);
  if (!plan || plan->mount_step == nullptr) {
    state.SkipWithError("no mount step in the plan");
    return;
  }
  const brelm::security::MountStep& step = *plan->mount_step;
  // The child tells how long the step itself took (without the fork, the
  // exit and the namespace's teardown): `in_step` in milliseconds; and the
  // processor time the child took, `child_cpu` (less swayed by a loaded
  // machine than the time that passed).
  int times[2];
  if (::pipe(times) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  double in_step = 0, child_cpu = 0;
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      timespec start{}, end{};
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      const int rc = step.apply_in_child();
      ::clock_gettime(CLOCK_MONOTONIC, &end);
      const std::int64_t ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
      [[maybe_unused]] const ssize_t n = ::write(times[1], &ns, sizeof ns);
      ::_exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    rusage used{};
    ::wait4(pid, &status, 0, &used);
    child_cpu += static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
    std::int64_t ns = 0;
    if (::read(times[0], &ns, sizeof ns) == sizeof ns) in_step += static_cast<double>(ns) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the step failed");
  }
  ::close(times[0]);
  ::close(times[1]);
  state.counters["mounts"] = static_cast<double>(step.size());
  state.counters["in_step"] = benchmark::Counter(in_step, benchmark::Counter::kAvgIterations);
  state.counters["child_cpu"] = benchmark::Counter(child_cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MountStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_PlainTrue(benchmark::State& state) { run_true(state, SandboxMode::kDangerFullAccess); }
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfinedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfinedTrueInAHome)->Arg(20)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime();

// A workspace of half a million entries: a repository of 100 packages of
// 10 by 10 folders, each deepest folder 44 files (about 451,000 entries),
// a node_modules of 50,000 files, and a nested repository in every tenth
// package, one of them in a hidden folder.
const fs::path& huge_tree() {
  static const brelm::bench::TempDir tree;
  static const bool made = [] {
    const fs::path root = tree.path;
    fs::create_directories(root / ".git" / "hooks");
    std::ofstream(root / ".git" / "HEAD") << "ref: refs/heads/main\n";
    for (int p = 0; p < 100; ++p) {
      const fs::path pkg = root / "src" / (p == 50 ? ".hidden" : "p" + std::to_string(p));
      if (p % 10 == 0) fs::create_directories(pkg / ".git" / "hooks");
      for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
          const fs::path dir = pkg / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
          fs::create_directories(dir);
          for (int f = 0; f < 44; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
        }
      }
    }
    for (int m = 0; m < 5000; ++m) {
      const fs::path dir = root / "node_modules" / ("m" + std::to_string(m));
      fs::create_directories(dir);
      for (int f = 0; f < 9; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
    }
    // Settled, as project_with_nested.
    std::this_thread::sleep_for(brelm::security::NestedRepoCache::kSettle + std::chrono::seconds(1));
    return true;
  }();
  (void)made;
  return tree.path;
}

// The walk's whole cost, as the first command of a workspace pays it.
void BM_NestedReposFirstWalk(benchmark::State& state) {
  const fs::path& root = huge_tree();
  std::size_t found = 0;
  for (auto _ : state) found = brelm::security::find_nested_repos(root).found.size();
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_NestedReposFirstWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every later command pays: the change times of the folders in turn,
// within the budget.
void BM_NestedReposLaterCommand(benchmark::State& state) {
  brelm::security::NestedRepoCache cache;
  (void)cache.find(huge_tree());
  std::size_t found = 0;
  for (auto _ : state) found = cache.find(huge_tree()).found.size();
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_NestedReposLaterCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The confined plan there after the first: the walk kept, the git entries
// of its eleven repositories, bubblewrap's arguments.
void BM_ConfinedPlanHugeWorkspace(benchmark::State& state) {
  LocalShell shell(ShellDialect::bash(), huge_tree(), SandboxMode::kWorkspaceWrite,
                   brelm::security::SandboxRunner::kBwrap);
  shell.with_protected_writes(brelm::security::protected_write_paths({}));
  (void)shell.build_plan("true", std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(shell.build_plan("true", std::nullopt));
}
BENCHMARK(BM_ConfinedPlanHugeWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();

// `true` confined in `root` after its first command: the walk, the git
// entries of its repositories and the runner.
void confined_true_in(benchmark::State& state, const fs::path& root) {
  start_as_brelm();
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), root, SandboxMode::kWorkspaceWrite);
  shell->with_protected_writes(brelm::security::protected_write_paths({}));
  if (!shell->runner()) {
    state.SkipWithError("no sandbox runner on this machine");
    return;
  }
  asio::io_context io;
  std::string why;
  auto once = [&] {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await shell->exec("true", std::nullopt, std::nullopt);
      ok = r && r->exit_code == 0;
      if (!r) why = r.error().display();
    }, asio::detached);
    io.run();
    io.restart();
    return ok;
  };
  if (!once()) {
    state.SkipWithError(("command failed: " + why).c_str());
    return;
  }
  for (auto _ : state) {
    if (!once()) state.SkipWithError(("command failed: " + why).c_str());
  }
}
// In that workspace, beside BM_ConfinedTrue.
void BM_ConfinedTrueHugeWorkspace(benchmark::State& state) { confined_true_in(state, huge_tree()); }
BENCHMARK(BM_ConfinedTrueHugeWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
