// What confinement costs per command: `true` through the local shell under
// the probed runner (bubblewrap here) beside the same command unconfined,
// in one run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "shell/local_shell.h"

namespace {

namespace asio = boost::asio;
using brelm::protocol::SandboxMode;
using brelm::shell::LocalShell;
using brelm::shell::ShellDialect;

void run_true(benchmark::State& state, SandboxMode mode) {
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), std::filesystem::temp_directory_path(),
                                                 SandboxMode::kWorkspaceWrite);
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
void BM_PlainTrue(benchmark::State& state) { run_true(state, SandboxMode::kDangerFullAccess); }
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfinedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
