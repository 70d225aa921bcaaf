// Many confined commands at once through one shell, on a few threads, in a
// repository whose missing commondir every one of them needs a placeholder
// for, while the workspace's folders change under the walk that each plan
// reads, some commands are refused sockets and some make repositories
// judged after them: every command ends with its own outcome, the
// placeholder goes with the last one, nothing races.
// Meant to run under ThreadSanitizer (-DTSAN=ON) as well.
#include "shell/local_shell.h"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "base/test_files.h"
#include "process/process.h"
#include "security/agent_temp.h"
#include "security/executor.h"
#include "security/mount_step.h"
#include "security/paths.h"

namespace brelm::shell {
namespace {

namespace asio = boost::asio;

// A workspace `ws` in `tmp` holding a repository, and the folder
// `machine` beside it for the agent's temporary folder: the workspace.
std::filesystem::path make_repository(const base::test::TempDir& tmp) {
  const std::filesystem::path ws = tmp / "ws";
  std::filesystem::create_directories(ws / ".git" / "hooks");
  tmp.write("ws/.git/HEAD", "ref: refs/heads/main\n");
  std::filesystem::create_directories(tmp / "machine");
  return ws;
}

asio::awaitable<std::optional<tools::ShellResult>> run_one(LocalShell& shell, std::string command) {
  tools::ShellResult r = co_await shell.exec(std::move(command), std::nullopt, std::nullopt);
  co_return std::optional<tools::ShellResult>(std::move(r));
}

TEST(LocalShellStress, ConcurrentConfinedCommandsShareTheWalkThePlaceholderAndTheTemporaryFolder) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  // The kept entries are mounted by brelm's own step, in each child,
  // where it runs here (as for every command of brelm's).
  if (!security::mount_step_available()) std::cerr << "the mount step cannot run here: bubblewrap binds the entries\n";
  base::test::TempDir tmp;
  const std::filesystem::path ws = make_repository(tmp);
  auto temp = security::AgentTempDir::make(tmp / "machine");
  ASSERT_TRUE(temp) << temp.error();

  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 3});
  LocalShell shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite, security::SandboxRunner::kBwrap);
  shell.with_protected_writes(security::protected_write_paths({})).with_blocking(&runtime.blocking());

  // The tree the walk keeps changes all along.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::filesystem::path repo = ws / "nested" / ("r" + std::to_string(i % 8));
      std::error_code ec;
      if (i % 2 == 0) {
        std::filesystem::create_directories(repo / ".git", ec);
      } else {
        std::filesystem::remove_all(repo, ec);
      }
      std::this_thread::yield();
    }
  });
  constexpr int kCommands = 24;
  // Each command is a task of its own, as brelm runs every tool call:
  // on a strand, so that its awaits never run on two threads at once.
  std::vector<async::JoinHandle<std::optional<tools::ShellResult>>> runs;
  for (int i = 0; i < kCommands; ++i) {
    // Every third makes a repository whose configuration runs a command,
    // which a judgement after it sets aside.
    const std::string made = i % 3 == 1 ? " && mkdir -p mk" + std::to_string(i) + "/.git && printf '[core]\\n\\tfsmonitor = x\\n' > mk" +
                                              std::to_string(i) + "/.git/config"
                                        : "";
    const std::string command = i % 3 == 0
        ? "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX)' 2>/dev/null"
        : "echo " + std::to_string(i) + " > /tmp/f" + std::to_string(i) + " && cat /tmp/f" + std::to_string(i) +
              " && test -e .git/commondir" + made;
    runs.push_back(runtime.spawn(run_one(shell, command)));
  }
  auto join = [](async::JoinHandle<std::optional<tools::ShellResult>> run) -> asio::awaitable<std::optional<tools::ShellResult>> {
    auto joined = co_await run.join();
    co_return joined ? std::move(*joined) : std::nullopt;
  };
  for (int i = 0; i < kCommands; ++i) {
    std::optional<tools::ShellResult> ended = runtime.block_on(join(runs[static_cast<std::size_t>(i)]));
    ASSERT_TRUE(ended) << i;
    tools::ShellResult r = std::move(*ended);
    if (i % 3 == 0) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().refused, tools::ShellError::Refused::kUnixSocket) << i;
    } else {
      ASSERT_TRUE(r) << i << ": " << r.error().display();
      EXPECT_EQ(r->stdout_text, std::to_string(i) + "\n") << i << ": " << r->stderr_text;
      EXPECT_EQ(r->exit_code, 0) << i << ": " << r->stderr_text;
    }
  }
  stop = true;
  churn.join();
  EXPECT_FALSE(std::filesystem::exists(ws / ".git" / "commondir"));
  // Each made configuration was set aside (after its command, or after one
  // that ran beside it and did not know the repository either).
  for (int i = 1; i < kCommands; i += 3) {
    const std::filesystem::path g = ws / ("mk" + std::to_string(i)) / ".git";
    EXPECT_FALSE(std::filesystem::exists(g / "config")) << i;
    EXPECT_TRUE(std::filesystem::exists(g / "config.brelm-set-aside")) << i;
  }
  for (int i = 1; i < kCommands; i += 3) EXPECT_TRUE(std::filesystem::exists((*temp)->path() / ("f" + std::to_string(i))));
}


// Commands that each make a repository whose configuration runs a
// command, on a few threads at once: some end, some are cancelled while
// brelm's exit cuts the rest short (their processes killed, the exit's
// judgement run from another thread meanwhile). Every repository is
// judged once and its configuration set aside, whichever judgement came
// first; nothing races.
// Under Landlock, the orphans of the commands are ended meanwhile too.
TEST(LocalShellStress, CommandsEndingCancelledAndCutByTheExitAtOnceAreEachJudged) {
  std::vector<security::SandboxRunner> runners;
  if (security::probe_runner() == security::SandboxRunner::kBwrap) runners.push_back(security::SandboxRunner::kBwrap);
  if (security::landlock_abi() > 0) runners.push_back(security::SandboxRunner::kLandlock);
  if (runners.empty()) GTEST_SKIP() << "neither bubblewrap nor Landlock can run here";
  for (const security::SandboxRunner runner : runners) {
    SCOPED_TRACE(runner == security::SandboxRunner::kBwrap ? "bubblewrap" : "Landlock");
    base::test::TempDir tmp;
    const std::filesystem::path ws = make_repository(tmp);
    auto temp = security::AgentTempDir::make(tmp / "machine");
    ASSERT_TRUE(temp) << temp.error();

    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 3});
    LocalShell shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite, runner);
    shell.with_protected_writes(security::protected_write_paths({})).with_blocking(&runtime.blocking());

    constexpr int kCommands = 18;
    auto config = [&](int i) { return ws / ("mk" + std::to_string(i)) / ".git" / "config"; };
    std::vector<async::JoinHandle<std::optional<tools::ShellResult>>> runs;
    for (int i = 0; i < kCommands; ++i) {
      // i % 3: 0 ends, 1 is cancelled, 2 is cut by the exit.
      const std::string command = "mkdir -p mk" + std::to_string(i) + "/.git && printf '[core]\\n\\tfsmonitor = x\\n' > mk" +
                                  std::to_string(i) + "/.git/config && touch written" + std::to_string(i) +
                                  (i % 3 == 0 ? " && (setsid sleep 600 &)" : " && sleep 600");
      runs.push_back(async::spawn(runtime.executor(), run_one(shell, command)));
    }
    // Every one has written its configuration (which a command ending
    // beside it may have judged already).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto all_written = [&] {
      for (int i = 0; i < kCommands; ++i) {
        if (!std::filesystem::exists(ws / ("written" + std::to_string(i)))) return false;
      }
      return true;
    };
    while (!all_written() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(all_written());

    std::thread cancel([&] {
      for (int i = 1; i < kCommands; i += 3) runs[static_cast<std::size_t>(i)].abort();
    });
    std::thread exit([&] {
      process::kill_running_groups();
      judge_cut_commands();
      process::start_children_again_for_testing();
    });
    cancel.join();
    exit.join();
    auto join = [](async::JoinHandle<std::optional<tools::ShellResult>> run) -> asio::awaitable<void> {
      (void)co_await run.join();
    };
    for (auto& run : runs) runtime.block_on(join(run));
    // A cancelled call is judged on the blocking pool once dropped.
    auto all_judged = [&] {
      for (int i = 0; i < kCommands; ++i) {
        if (std::filesystem::exists(config(i))) return false;
      }
      return true;
    };
    while (!all_judged() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int i = 0; i < kCommands; ++i) {
      EXPECT_FALSE(std::filesystem::exists(config(i))) << i;
      EXPECT_TRUE(std::filesystem::exists(config(i).string() + ".brelm-set-aside")) << i;
    }
  }
}
// Plans made on several threads at once, each with brelm's own mount step
// (forced on: a sanitizer's build starts its children by fork, where the
// sanitizer's own thread keeps a child from entering a user namespace, so
// there the commands above run with bubblewrap's binds): each step holds
// the same mounts, whatever the others do meanwhile.
TEST(LocalShellStress, PlansMadeAtOnceEachHoldTheirOwnMountStep) {
  base::test::TempDir tmp;
  const std::filesystem::path ws = tmp / "ws";
  for (const char* repo : {"", "libs/a/", "libs/b/"}) {
    std::filesystem::create_directories(ws / (std::string(repo) + ".git/hooks"));
    tmp.write("ws/" + std::string(repo) + ".git/HEAD", "ref: refs/heads/main\n");
  }
  LocalShell shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite, security::SandboxRunner::kBwrap);
  shell.with_protected_writes(security::protected_write_paths({}));
  security::force_mount_step_for_testing(true);
  struct Unforce {
    ~Unforce() { security::force_mount_step_for_testing(std::nullopt); }
  } unforce;
  const auto first = shell.build_plan("true", std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_NE(first->mount_step, nullptr);
  const std::size_t mounts = first->mount_step->size();
  EXPECT_GE(mounts, 6u);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto plan = shell.build_plan("true", std::nullopt);
        if (!plan || plan->mount_step == nullptr || plan->mount_step->size() != mounts) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
}  // namespace
}  // namespace brelm::shell
