// The local shell against real processes: capture caps, time-outs that kill
// the whole group, background holders, signals, the scrubbed environment,
// and commands confined by bubblewrap where it runs here.
#include "shell/local_shell.h"
#include "shell/shell_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/watch.h"
#include "base/private_file.h"
#include "base/test_files.h"
#include "process/process.h"
#include "security/agent_temp.h"
#include "security/executor.h"
#include "security/mount_step.h"
#include "security/paths.h"
#include "security/tool_path.h"

namespace brelm::shell {
namespace {

// A shell line run to its end: its exit code, or -1. The child counts as
// this process's own, so that the orphan sweep a Landlock command started
// in this process takes none of its status (std::system would see ECHILD).
int run_line(const std::string& line) {
  const std::optional<int> status = process::run_own_child([&]() -> pid_t {
    pid_t pid = -1;
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0 ? pid : -1;
  });
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

namespace asio = boost::asio;
using tools::ShellStream;

class LocalShellTest : public ::testing::Test {
 protected:
  LocalShellTest() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LocalShellTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // On a strand, as brelm runs every tool call: a time-out's loser is
    // cancelled where it runs, never on the other thread.
    asio::co_spawn(asio::make_strand(io_), [p, a = std::move(a)]() mutable -> asio::awaitable<void> {
      p->set_value(co_await std::move(a));
    }, [p](std::exception_ptr e) { if (e) p->set_exception(e); });
    return f.get();
  }
  std::shared_ptr<LocalShell> unconfined() {
    return std::make_shared<LocalShell>(ShellDialect::bash(), tmp_.path(),
                                        SandboxMode::kDangerFullAccess, std::nullopt);
  }
  tools::ShellResult exec(LocalShell& shell, std::string command,
                          std::optional<std::uint64_t> timeout = std::nullopt,
                          std::optional<tools::ShellPolicy> policy = std::nullopt) {
    return run(shell.exec_with_mode(std::move(command), std::nullopt, timeout, std::move(policy)));
  }

  base::test::TempDir tmp_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST_F(LocalShellTest, CapturesAreCappedAndTheSinkSeesWhatIsKept) {
  auto shell = unconfined();
  std::string streamed;
  tools::ShellOutputSink sink = [&](ShellStream s, std::string chunk) {
    if (s == ShellStream::kStdout) streamed += chunk;
  };
  auto r = run(shell->exec_streaming("head -c 150000 /dev/zero | tr '\\0' a", std::nullopt,
                                     std::nullopt, std::nullopt, sink));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text.size(), 100'000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(streamed.size(), 100'001u);
  EXPECT_EQ(r->exit_code, 0);
  // What the command printed is counted whole, and the model is told so.
  EXPECT_EQ(r->stdout_bytes, 150'000u);
  EXPECT_NE(render_output(foreground_outcome(*r)).find("stdout cut: 99744 of 150000 bytes shown"),
            std::string::npos);

  auto e = exec(*shell, "head -c 150000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->stderr_truncated);
  EXPECT_TRUE(e->stderr_text.ends_with("\n[stderr truncated at 100000 bytes \u2014 partial stderr]"));
}

TEST_F(LocalShellTest, TimeOutKillsTheWholeGroup) {
  auto shell = unconfined();
  const std::string pidfile = (tmp_ / "bg.pid").string();
  auto r = exec(*shell, "sleep 60 & echo $! > " + pidfile + "; echo started; sleep 60", 300);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_TRUE(r->stderr_text.starts_with("\n[command timed out after 300ms \u2014 partial output]"))
      << r->stderr_text;
  const pid_t bg = std::stoi(base::test::read_file(pidfile));
  // The background sleep was in the group: it is gone (or a zombie about to
  // be reaped by its new parent).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(bg, 0) != 0 ||
           base::test::read_file("/proc/" + std::to_string(bg) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(LocalShellTest, BackgroundHolderAndSignals) {
  auto shell = unconfined();
  auto r = exec(*shell, "sleep 3 & echo done");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "done\n");
  EXPECT_TRUE(r->stderr_text.ends_with("use run_in_background to follow it]")) << r->stderr_text;

  auto term = exec(*shell, "kill -TERM $$");
  ASSERT_TRUE(term);
  EXPECT_EQ(term->exit_code, std::nullopt);
  EXPECT_TRUE(term->stderr_text.ends_with("\n[killed by signal 15 (SIGTERM)]"));
  EXPECT_EQ(signal_marker(SIGUSR1), "\n[killed by signal 10]");
  EXPECT_EQ(signal_marker(SIGBUS), "\n[killed by signal 7 (SIGBUS)]");

  auto missing = exec(*shell, "exit 127");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exit_code, 127);
}

TEST_F(LocalShellTest, EnvironmentIsScrubbed) {
  ::setenv("BRELM_TEST_TOKEN_X", "t", 1);
  ::setenv("BRELM_PLAIN", "p", 1);
  ::setenv("Y_LORN_SHELL", "0", 1);
  ::setenv("SOME_API_KEY", "k", 1);
  ::setenv("FORWARDED_SECRET", "f", 1);
  ::setenv("TERM", "xterm", 1);
  ::setenv("SSH_AUTH_SOCK", "/run/agent.sock", 1);
  auto shell = unconfined();
  shell->with_env_forward({"FORWARDED_SECRET", "Y_LORN_SHELL", "NOT_SET_ANYWHERE"})
      .with_home(tmp_ / "home");
  auto r = exec(*shell, "env | sort");
  ASSERT_TRUE(r);
  const std::string& env = r->stdout_text;
  for (const char* gone : {"BRELM_TEST_TOKEN_X=", "BRELM_PLAIN=", "SOME_API_KEY=", "NOT_SET_ANYWHERE"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(env.find("FORWARDED_SECRET=f\n"), std::string::npos);
  EXPECT_NE(env.find("Y_LORN_SHELL=1\n"), std::string::npos);
  EXPECT_NE(env.find("Y_LORN_WORKSPACE=" + tmp_.path().string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("Y_LORN_HOME=" + (tmp_ / "home").string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("TERM=dumb\n"), std::string::npos);
  // An unconfined command (an approved escalation) may reach the user's
  // agent; a confined one is not told where it is (below).
  EXPECT_NE(env.find("SSH_AUTH_SOCK=/run/agent.sock\n"), std::string::npos);
}

// Where only Landlock works, the child installs the system-call filter
// after it: no UNIX socket, and no socket address in its environment.
TEST_F(LocalShellTest, LandlockConfinementFiltersSystemCallsToo) {
  if (security::landlock_abi() <= 0) GTEST_SKIP() << "no Landlock in this kernel";
  std::filesystem::create_directories(tmp_ / "ws");
  ::setenv("SSH_AUTH_SOCK", "/run/agent.sock", 1);
  LocalShell shell(ShellDialect::bash(), tmp_ / "ws", SandboxMode::kWorkspaceWrite,
                   security::SandboxRunner::kLandlock);
  auto told = exec(shell, "echo \"[$SSH_AUTH_SOCK]\"");
  ASSERT_TRUE(told) << told.error().display();
  EXPECT_EQ(told->stdout_text, "[]\n");
}

// A socket the filter refused is told as such, whatever the command did
// with its error, under each runner this machine has; the C library's own
// attempts (its name-service cache client, in every program that looks a
// user up) are not, nor a refusal the command got over.
TEST_F(LocalShellTest, ARefusedSocketIsToldByTheFilterNotByStandardError) {
  std::filesystem::create_directories(tmp_ / "ws");
  std::vector<security::SandboxRunner> runners;
  if (security::probe_runner() == security::SandboxRunner::kBwrap) runners.push_back(security::SandboxRunner::kBwrap);
  if (security::landlock_abi() > 0) runners.push_back(security::SandboxRunner::kLandlock);
  if (runners.empty()) GTEST_SKIP() << "no sandbox runner works here";
  using Refused = tools::ShellError::Refused;
  const std::string python = "/usr/bin/python3 -c ";
  struct Case {
    const char* what;
    std::string command;
    std::optional<Refused> refused;  // nullopt: a plain outcome
    bool landlock_only = false;
  };
  const std::vector<Case> cases = {
      {"a UNIX server", python + "\"import socket; socket.socket(socket.AF_UNIX).bind('s.sock')\"", Refused::kUnixSocket},
      {"its error sent away", "set -o pipefail; " + python + "\"import socket; socket.socket(socket.AF_UNIX)\" 2>&1 | tail -n 0", Refused::kUnixSocket},
      {"a datagram pair", python + "\"import socket; socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\" 2>/dev/null; exit 1", Refused::kUnixSocket},
      {"a user looked up, then a failure", "id >/dev/null; ls -l / >/dev/null; exit 3", std::nullopt},
      {"a refusal got over", python + "\"import socket\ntry: socket.socket(socket.AF_UNIX)\nexcept OSError: pass\"", std::nullopt},
      {"a UDP socket", python + "\"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\" 2>/dev/null", Refused::kNetwork, true},
  };
  for (security::SandboxRunner runner : runners) {
    LocalShell shell(ShellDialect::bash(), tmp_ / "ws", SandboxMode::kWorkspaceWrite, runner);
    for (const Case& c : cases) {
      if (c.landlock_only && runner != security::SandboxRunner::kLandlock) continue;
      SCOPED_TRACE(std::string(security::runner_name(runner)) + ": " + c.what);
      auto r = exec(shell, c.command);
      if (!c.refused) {
        ASSERT_TRUE(r) << r.error().display();
        continue;
      }
      ASSERT_FALSE(r) << r->stderr_text;
      EXPECT_EQ(r.error().kind, tools::ShellError::Kind::kDenied);
      EXPECT_EQ(r.error().refused, *c.refused);
      EXPECT_EQ(r.error().message, *c.refused == Refused::kUnixSocket
                                       ? "UNIX sockets are not available in the sandbox"
                                       : "the network is not available in the sandbox");
    }
  }
}

// bubblewrap that fails before the command ran says so in its own words:
// no command ran, so no denial is offered for escalation. A command that
// ran and printed the same words is its own outcome.
TEST_F(LocalShellTest, ASandboxThatCannotStartIsNamedNotOfferedForEscalation) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  std::filesystem::create_directories(tmp_ / "ws");
  LocalShell shell(ShellDialect::bash(), tmp_ / "ws", SandboxMode::kWorkspaceWrite, security::SandboxRunner::kBwrap);
  tools::ShellPolicy gone{{}, tmp_ / "missing", SandboxMode::kWorkspaceWrite};
  auto failed = run(shell.exec_with_mode("true", tmp_.path().string(), std::nullopt, gone));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, tools::ShellError::Kind::kFailed);
  EXPECT_TRUE(failed.error().message.starts_with(
      "the sandbox runner failed before the command ran: bwrap: Can't find source path " + (tmp_ / "missing").string()))
      << failed.error().message;
  auto ran = exec(shell, "echo 'bwrap: Can not find source path /x' >&2; exit 1");
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->exit_code, 1);
}

// A masked place removed after the plan named it and before bubblewrap
// mounts over it (another account's home deleted meanwhile) does not fail
// the command: the runner failed before the command ran, so it starts
// again under a new plan. A wrapper on the PATH removes the place on the
// way to the real bubblewrap.
TEST_F(LocalShellTest, AMaskedPlaceRemovedBeforeTheSandboxStartsIsPlannedAgain) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  std::filesystem::create_directories(tmp_ / "ws");
  std::filesystem::create_directories(tmp_ / "bin");
  const std::filesystem::path bwrap = "/usr/bin/bwrap";
  if (!std::filesystem::exists(bwrap)) GTEST_SKIP() << "bubblewrap is not at " << bwrap;
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    const std::filesystem::path place = tmp_ / "other-home" / ".ssh";
    std::filesystem::create_directories(folder ? place : place.parent_path());
    if (!folder) tmp_.write("other-home/.ssh", "key");
    tmp_.write("bin/bwrap", "#!/bin/sh\nrm -rf '" + place.string() + "'\nexec '" + bwrap.string() + "' \"$@\"\n");
    std::filesystem::permissions(tmp_ / "bin" / "bwrap", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((tmp_ / "bin").string() + ":" + path).c_str(), 1);
    LocalShell shell(ShellDialect::bash(), tmp_ / "ws", SandboxMode::kReadOnly, security::SandboxRunner::kBwrap);
    // The look for what went away is made on the blocking pool, as in brelm.
    async::BlockingPool pool;
    shell.with_deny_read({place}).with_blocking(&pool);
    auto ran = exec(shell, "echo ran");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->stdout_text, "ran\n");
    EXPECT_FALSE(std::filesystem::exists(place));
  }
}

// The agent's /tmp is its own folder, under each runner this machine has:
// what a command makes there is what the file tools find under /tmp, and
// the user's entries in the machine's /tmp stay as they are.
TEST_F(LocalShellTest, TheAgentsTmpIsItsOwnAndTheUsersStaysTheirs) {
  std::vector<security::SandboxRunner> runners;
  if (security::probe_runner() == security::SandboxRunner::kBwrap) runners.push_back(security::SandboxRunner::kBwrap);
  if (security::landlock_abi() > 0) runners.push_back(security::SandboxRunner::kLandlock);
  if (runners.empty()) GTEST_SKIP() << "no sandbox runner works here";
  std::filesystem::create_directories(tmp_ / "ws");
  std::filesystem::create_directories(tmp_ / "machine");
  auto temp = security::AgentTempDir::make(tmp_ / "machine");
  ASSERT_TRUE(temp) << temp.error();
  const std::filesystem::path agent = (*temp)->path();
  base::test::TempDir users;  // in the machine's temporary directory
  const std::filesystem::path theirs = users / "server.sock";
  base::test::write_file(theirs, "theirs");
  for (security::SandboxRunner runner : runners) {
    SCOPED_TRACE(security::runner_name(runner));
    LocalShell shell(ShellDialect::bash(), tmp_ / "ws", SandboxMode::kWorkspaceWrite, runner);
    // bubblewrap mounts the folder at /tmp; Landlock cannot move it.
    const std::string tmp = runner == security::SandboxRunner::kBwrap ? "/tmp" : agent.string();
    auto made = exec(shell, "echo \"$TMPDIR\" && echo made > \"$TMPDIR/x\" && cat /tmp/x 2>/dev/null || true");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(made->stdout_text.starts_with(tmp + "\n")) << made->stdout_text;
    EXPECT_EQ(base::test::read_file(agent / "x"), "made\n");
    EXPECT_EQ(security::tool_path("/tmp/x", (tmp_ / "ws").string()).value().path, (agent / "x").string());
    std::filesystem::remove(agent / "x");
    // The user's entry can be neither removed nor replaced by a link.
    (void)exec(shell, "rm -f '" + theirs.string() + "'; ln -sf /etc/passwd '" + theirs.string() + "'");
    EXPECT_EQ(base::test::read_file(theirs), "theirs");
    EXPECT_FALSE(std::filesystem::is_symlink(theirs));
  }
  // The same command let run unconfined does remove it.
  tools::ShellPolicy full{{}, std::nullopt, SandboxMode::kDangerFullAccess};
  ASSERT_TRUE(exec(*unconfined(), "rm -f '" + theirs.string() + "'", std::nullopt, full));
  EXPECT_FALSE(std::filesystem::exists(theirs));
}

TEST_F(LocalShellTest, WorkingDirectories) {
  std::filesystem::create_directories(tmp_ / "sub");
  auto shell = unconfined();
  auto r = run(shell->exec("pwd", std::string("sub"), std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, (tmp_ / "sub").string() + "\n");
  auto missing = run(shell->exec("pwd", std::string("nope"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, tools::ShellError::Kind::kFailed);
  EXPECT_NE(missing.error().display().find("No such file or directory"), std::string::npos)
      << missing.error().display();
}

TEST_F(LocalShellTest, ConfinedWithoutRunnerIsRefused) {
  LocalShell shell(ShellDialect::bash(), tmp_.path(), SandboxMode::kWorkspaceWrite, std::nullopt);
  auto r = exec(shell, "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "sandbox denied: sandbox runner unavailable for workspace-write -- refusing to run "
            "unconfined");
  tools::ShellPolicy full{{}, std::nullopt, SandboxMode::kDangerFullAccess};
  EXPECT_TRUE(exec(shell, "true", std::nullopt, full));
}

// A shell built before the sandbox probe answered: its first command asks
// for the probe (one that waits to be wanted would never start otherwise),
// waits for the answer, and runs under the runner it names.
TEST_F(LocalShellTest, ACommandWaitsForTheRunnerItAsksFor) {
  const std::optional<security::SandboxRunner> found = security::probe_runner();
  if (!found) GTEST_SKIP() << "no sandbox runner works here";
  const std::filesystem::path outside = "/usr/brelm-local-shell-test-outside";
  LocalShell shell(ShellDialect::bash(), tmp_.path(), SandboxMode::kWorkspaceWrite, std::nullopt);
  auto [settle, settled] = async::watch_channel(false);
  std::promise<void> asked;
  std::future<void> was_asked = asked.get_future();
  int asks = 0;
  shell.with_runner_settled(std::move(settled), [&] {
    if (asks++ == 0) asked.set_value();
  });

  std::future<tools::ShellResult> first = std::async(std::launch::async, [&] {
    return exec(shell, "echo in > inside && echo out > " + outside.string());
  });
  was_asked.get();
  // Still waiting a while later (a command that did not wait would have
  // been refused by then: no runner yet).
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  shell.set_runner(found);
  ASSERT_TRUE(settle.send(true));

  const tools::ShellResult ran = first.get();
  ASSERT_FALSE(ran);  // confined: the write outside the workspace is refused
  EXPECT_EQ(base::test::read_file(tmp_ / "inside"), "in\n");
  EXPECT_EQ(ran.error().kind, tools::ShellError::Kind::kDenied) << ran.error().display();
  EXPECT_FALSE(std::filesystem::remove(outside));
  EXPECT_TRUE(exec(shell, "true"));
  EXPECT_EQ(asks, 1);  // settled: no later command asks again
}

TEST_F(LocalShellTest, BubblewrapConfinement) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  base::test::TempDir outside;
  std::filesystem::create_directories(tmp_ / "ws" / ".git" / "hooks");
  std::filesystem::create_directories(tmp_ / "secret");
  tmp_.write("secret/key", "k");
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), tmp_ / "ws",
                                                 SandboxMode::kWorkspaceWrite);
  ASSERT_EQ(shell->runner(), security::SandboxRunner::kBwrap);
  shell->with_deny_read({tmp_ / "secret"}).with_protected_writes({".git/hooks"});

  auto inside = exec(*shell, "echo hi > inside.txt && cat inside.txt");
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(inside->stdout_text, "hi\n");

  auto denied = exec(*shell, "echo x > /usr/brelm-test-outside");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, tools::ShellError::Kind::kDenied);
  EXPECT_EQ(denied.error().message, "sandbox denied (matched: read-only file system)");

  auto hooks = exec(*shell, "echo x > .git/hooks/pre-commit");
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().kind, tools::ShellError::Kind::kDenied);

  auto hidden = exec(*shell, "ls -A " + (tmp_ / "secret").string());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->stdout_text, "");

  auto net = exec(*shell, "exec 3<>/dev/tcp/127.0.0.1/9 && echo connected");
  ASSERT_TRUE(net || net.error().kind == tools::ShellError::Kind::kDenied);
  if (net) {
    EXPECT_EQ(net->stdout_text.find("connected"), std::string::npos);
  }

  // The unconfined mode of an approved escalation writes outside.
  tools::ShellPolicy full{{}, std::nullopt, SandboxMode::kDangerFullAccess};
  auto escalated = exec(*shell, "echo y > " + (outside / "f").string(), std::nullopt, full);
  ASSERT_TRUE(escalated);
  EXPECT_EQ(base::test::read_file(outside / "f"), "y\n");
}

// The init of bubblewrap's pid namespace stays in the process group of the
// runner that brelm started, in the runner's session: a stop's SIGKILL to
// that group reaches it however early it comes, and the namespace ends
// with it. (Seen from inside, a group or session led from outside the
// namespace reads 0.) Nor has the command a controlling terminal.
TEST_F(LocalShellTest, TheSandboxesInitStaysInTheGroupThatAStopKills) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  std::filesystem::create_directories(tmp_ / "ws");
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), tmp_ / "ws",
                                                 SandboxMode::kWorkspaceWrite);
  ASSERT_EQ(shell->runner(), security::SandboxRunner::kBwrap);
  auto r = exec(*shell, "cut -d' ' -f5-7 /proc/1/stat; exec 3</dev/tty && echo terminal");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_text, "0 0 0\n") << r->stderr_text;  // group, session, terminal
}

// The workspace is the user's home folder, holding the credential places
// and brelm's home; another home lies in the temporary directory, a third
// does not exist yet. Commands change the workspace's other files and the
// temporary directory, and are refused every change of those: missing
// entries are not made (a missing home's mount point stays behind, empty),
// existing ones not replaced, their folders not moved aside.
TEST_F(LocalShellTest, BrelmHomesAndCredentialPlacesStayReadOnlyForCommands) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  namespace fs = std::filesystem;
  const fs::path top = fs::canonical(tmp_.path());
  const fs::path user = top / "user";
  const fs::path brelm = user / ".local" / "share" / "Y-Lorn" / "brelm";
  const fs::path ci = top / "ci-home";
  const fs::path gone = top / "gone" / "home";
  tmp_.write("user/.ssh/id_rsa", "key");
  tmp_.write("user/.netrc", "machine x");
  tmp_.write("user/.docker/config.json", "{}");
  tmp_.write("user/.local/share/Y-Lorn/brelm/AGENTS.md", "rules");
  tmp_.write("user/.local/share/Y-Lorn/brelm/auth-secret", "s");
  fs::create_directories(brelm / "skills");
  fs::create_directories(ci);
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), user, SandboxMode::kWorkspaceWrite);
  ASSERT_EQ(shell->runner(), security::SandboxRunner::kBwrap);
  shell->with_deny_read({user / ".ssh", user / ".netrc", user / ".docker" / "config.json", brelm / "auth-secret"})
      .with_read_only({brelm, ci, gone});

  const std::string refused[] = {
      "echo k >> .ssh/authorized_keys",
      "echo x > .netrc",
      "rm -rf .ssh",
      "mv .docker .docker-old",
      "echo x > '" + (brelm / "settings.yaml").string() + "'",
      "echo x > '" + (brelm / "AGENTS.md").string() + "'",
      "echo x > '" + (brelm / "mcp-project-approvals.yaml").string() + "'",
      "echo x > '" + (brelm / "auth-secret").string() + "'",
      "mkdir -p '" + (brelm / "presets" / "llm").string() + "'",
      "mkdir '" + (brelm / "skills" / "x").string() + "'",
      "mv .local/share/Y-Lorn .local/share/moved",
      "echo x > '" + (ci / "config.yaml").string() + "'",
      "mkdir -p '" + gone.string() + "' && echo x > '" + (gone / "settings.yaml").string() + "'",
  };
  for (const std::string& command : refused) {
    auto r = exec(*shell, command);
    ASSERT_FALSE(r) << command << "\n" << r->stdout_text << r->stderr_text;
    EXPECT_EQ(r.error().kind, tools::ShellError::Kind::kDenied) << command << ": " << r.error().display();
  }
  EXPECT_EQ(base::test::read_file(user / ".netrc"), "machine x");
  EXPECT_EQ(base::test::read_file(brelm / "AGENTS.md"), "rules");
  EXPECT_EQ(base::test::read_file(brelm / "auth-secret"), "s");
  for (const fs::path& p : {user / ".ssh" / "authorized_keys", brelm / "settings.yaml",
                            brelm / "mcp-project-approvals.yaml", brelm / "presets", brelm / "skills" / "x",
                            ci / "config.yaml", gone / "settings.yaml"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // What stays of the missing home is the empty mount point that kept it.
  EXPECT_TRUE(!fs::exists(gone) || fs::is_empty(gone));
  EXPECT_TRUE(fs::exists(user / ".docker" / "config.json"));
  EXPECT_TRUE(fs::exists(user / ".ssh" / "id_rsa"));

  // The rest of the home folder and the temporary directory are the
  // command's; a masked file still reads as nothing.
  auto allowed = exec(*shell, "echo rc > .bashrc && echo t > '" + (top / "scratch").string() +
                                  "' && mkdir -p .local/share/other && cat '" + (brelm / "AGENTS.md").string() + "'");
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_EQ(allowed->stdout_text, "rules");
  EXPECT_EQ(base::test::read_file(user / ".bashrc"), "rc\n");
  auto masked = exec(*shell, "cat .ssh/id_rsa; cat .netrc");
  ASSERT_FALSE(masked);
  EXPECT_EQ(masked.error().kind, tools::ShellError::Kind::kDenied);
}

// The agent's home under bubblewrap while a writer keeps replacing a
// denied file in it, as the settings writer does: every command starts,
// and none reads a denied entry, however often it is renamed over before
// or while the command runs; a link into a denied folder leads nowhere,
// a granted file in one reads, the other entries read as they are, and
// the home takes no writes.

// A configuration file brelm was started with that does not exist inside
// the workspace gets an empty read-only file in its place (a folder would
// stop the next start from reading it), and the folder a missing one
// would be made in an empty read-only folder: a command makes neither.
TEST_F(LocalShellTest, AMissingConfigurationFileIsNotMadeByACommand) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  namespace fs = std::filesystem;
  const fs::path ws = fs::canonical(tmp_.path());
  const std::vector<fs::path> files = {ws / "brelm.yaml", ws / "conf" / "brelm-config.yaml"};
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite);
  ASSERT_EQ(shell->runner(), security::SandboxRunner::kBwrap);
  shell->with_read_only(files).with_read_only_files(files);
  for (const std::string command :
       {"echo 'security: {sandbox_mode: danger-full-access}' > brelm.yaml", "rm -f brelm.yaml",
        "mkdir -p conf && echo x > conf/brelm-config.yaml"}) {
    auto r = exec(*shell, command);
    ASSERT_FALSE(r) << command << "\n" << r->stdout_text << r->stderr_text;
    EXPECT_EQ(r.error().kind, tools::ShellError::Kind::kDenied) << command << ": " << r.error().display();
  }
  // What stays behind is what stood in for them: empty.
  EXPECT_EQ(base::test::read_file(ws / "brelm.yaml"), "");
  EXPECT_TRUE(!fs::exists(ws / "conf" / "brelm-config.yaml") ||
              base::test::read_file(ws / "conf" / "brelm-config.yaml").empty());
  auto allowed = exec(*shell, "echo mine > other.txt && cat other.txt");
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_EQ(allowed->stdout_text, "mine\n");
}
TEST_F(LocalShellTest, TheHomesDeniedEntriesStayHiddenWhileWritesReplaceThem) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  namespace fs = std::filesystem;
  tmp_.write("home/sessions/s.jsonl", "SECRET-LOG");
  tmp_.write("home/settings.yaml", "SECRET-0");
  tmp_.write("home/skills/hello.sh", "echo skill-ran");
  tmp_.write("home/uploads/granted.txt", "granted");
  tmp_.write("home/uploads/other.txt", "SECRET-UPLOAD");
  const fs::path home = fs::canonical(tmp_ / "home");
  fs::create_directory_symlink("sessions", home / "old-sessions");
  fs::create_directories(tmp_ / "ws");
  const fs::path ws = fs::canonical(tmp_ / "ws");
  auto shell = LocalShell::probe_sandboxed_shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite);
  ASSERT_EQ(shell->runner(), security::SandboxRunner::kBwrap);
  shell->with_home(home).with_deny_read({home / "sessions", home / "settings.yaml", home / "uploads"});

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      (void)base::replace_file(home / "settings.yaml", home / "settings.yaml.tmp", "SECRET-" + std::to_string(i),
                               {.sync = false});
      ++writes;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // room for the commands
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop, writer};
  auto eventually = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (done()) return true;
    }
    return false;
  };

  // One command reads the file again after many replacements.
  const std::string h = home.string();
  auto long_one = std::async(std::launch::async, [&] {
    return exec(*shell,
                "touch started; while [ ! -e go ]; do sleep 0.01; done; cat " + h + "/settings.yaml 2>/dev/null; "
                "echo done",
                60000);
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(ws / "started"); }));
  const int seen = writes;
  ASSERT_TRUE(eventually([&] { return writes >= seen + 20; }));
  tmp_.write("ws/go", "");
  const auto long_result = long_one.get();
  ASSERT_TRUE(long_result) << long_result.error().display();
  EXPECT_EQ(long_result->stdout_text, "done\n");

  // Commands started while the file is being replaced.
  tools::ShellPolicy granted{{home / "uploads" / "granted.txt"}, std::nullopt, SandboxMode::kWorkspaceWrite};
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const auto r = exec(*shell,
                        "ls -A " + h + "; cat " + h + "/uploads/granted.txt; echo; cat " + h + "/settings.yaml " + h +
                            "/sessions/s.jsonl " + h + "/old-sessions/s.jsonl " + h +
                            "/uploads/other.txt 2>/dev/null; bash " + h + "/skills/hello.sh; touch " + h +
                            "/new 2>/dev/null || echo read-only",
                        std::nullopt, granted);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_text, "old-sessions\nskills\nuploads\ngranted\nskill-ran\nread-only\n") << r->stderr_text;
  }
  EXPECT_FALSE(fs::exists(home / "new"));
}


// Forces the mount step on or off for one test, and back to the probe.
struct MountStepForced {
  explicit MountStepForced(bool on) { security::force_mount_step_for_testing(on); }
  ~MountStepForced() { security::force_mount_step_for_testing(std::nullopt); }
};

// Runs `check` with a confined shell in `ws` whose mounts bubblewrap
// makes, then, where the step can run here, one whose mounts brelm's step
// makes (`step` says which).
void with_each_mounter(const std::filesystem::path& ws, const std::function<void(LocalShell&, bool step)>& check) {
  std::vector<bool> steps = {false};
  if (security::mount_step_available()) steps.push_back(true);
  for (const bool step : steps) {
    SCOPED_TRACE(step ? "brelm's mount step" : "bubblewrap's binds");
    MountStepForced forced(step);
    LocalShell shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite, security::SandboxRunner::kBwrap);
    shell.with_protected_writes(security::protected_write_paths({}));
    check(shell, step);
  }
}

// The lines of this process's mount table that name `place`.
std::string mounts_naming(const std::filesystem::path& place) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find(place.string()) != std::string::npos) out += line + "\n";
  }
  return out;
}

// Whether the protected entries are bound by brelm's own mount step or by
// bubblewrap, a command finds the same sandbox: a pinned folder writable
// but not to be renamed, a read-only entry and a placeholder under a pin
// kept, a home's other entries writable and its start-up places kept, no
// capability, no way to unmount or remount what is kept, no further user
// namespace. The machine's mount table (this process's) shows nothing of
// it, while the command runs nor after.
TEST_F(LocalShellTest, TheKeptEntriesHoldTheSameWhoeverMountsThem) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  namespace fs = std::filesystem;
  const fs::path ws = security::resolve_physical(tmp_.path()) / "ws";
  // The workspace is the home: its start-up places are kept, its other
  // entries bound back writable; a repository in one of them has its git
  // entries kept below that.
  fs::create_directories(ws / "projects" / "repo" / ".git" / "hooks");
  tmp_.write("ws/projects/repo/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.write("ws/projects/repo/.git/config", "[core]\n");
  // A nested repository without hooks: a placeholder stands in for them.
  fs::create_directories(ws / "projects" / "repo" / "sub" / ".git");
  tmp_.write("ws/projects/repo/sub/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.write("ws/.bashrc", "# theirs\n");
  tmp_.write("ws/todo.txt", "x\n");
  const char* was = std::getenv("HOME");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("HOME", ws.c_str(), 1);
  struct Restore {
    const char* was;
    std::string saved;
    ~Restore() {
      if (was != nullptr) {
        ::setenv("HOME", saved.c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
    }
  } restore{was, saved};
  auto try_to = [](const std::string& id, const std::string& act) {
    return "(" + act + ") >/dev/null 2>&1 && echo " + id + ":done || echo " + id + ":refused\n";
  };
  const std::string command =
      "r=projects/repo\n" + try_to("pin", "touch $r/.git/new-file") + try_to("rename-pin", "mv $r/.git $r/.git.moved") +
      try_to("config", "echo x >> $r/.git/config") + try_to("hooks", "touch $r/.git/hooks/post-checkout") +
      try_to("placeholder", "touch $r/sub/.git/hooks/post-checkout") + try_to("back-bind", "echo y >> todo.txt") +
      try_to("back-bind-folder", "touch projects/notes") + try_to("start-up", "echo z >> .bashrc") +
      try_to("new-start-up", "touch .zshrc") + try_to("umount", "umount $r/.git/hooks") +
      try_to("umount-workspace", "umount -l " + ws.string()) +
      try_to("remount", "mount -o remount,bind,rw $r/.git/hooks") + try_to("userns", "unshare -U true") +
      "grep -E '^Cap(Eff|Prm|Bnd)' /proc/self/status\n"
      "touch projects/started; while [ ! -e projects/go ]; do sleep 0.01; done; echo end\n";
  const std::string expected =
      "pin:done\nrename-pin:refused\nconfig:refused\nhooks:refused\nplaceholder:refused\nback-bind:done\n"
      "back-bind-folder:done\nstart-up:refused\nnew-start-up:refused\numount:refused\numount-workspace:refused\n"
      "remount:refused\nuserns:refused\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
      "CapBnd:\t0000000000000000\nend\n";
  auto eventually = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (done()) return true;
    }
    return false;
  };
  with_each_mounter(ws, [&](LocalShell& shell, bool step) {
    const auto plan = shell.build_plan("true", std::nullopt);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->mount_step != nullptr, step);
    const std::string before = mounts_naming(ws);
    auto running = std::async(std::launch::async, [&] { return exec(shell, command, 60000); });
    ASSERT_TRUE(eventually([&] { return fs::exists(ws / "projects" / "started"); }));
    EXPECT_EQ(mounts_naming(ws), before);
    tmp_.write("ws/projects/go", "");
    const auto r = running.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_text, expected) << r->stderr_text;
    EXPECT_EQ(mounts_naming(ws), before);
    EXPECT_EQ(base::test::read_file(ws / "projects" / "repo" / ".git" / "config"), "[core]\n");
    EXPECT_EQ(base::test::read_file(ws / ".bashrc"), "# theirs\n");
    EXPECT_TRUE(fs::exists(ws / "projects" / "repo" / ".git" / "new-file"));
    EXPECT_FALSE(fs::exists(ws / ".zshrc"));
    EXPECT_FALSE(fs::exists(ws / "projects" / "repo" / "sub" / ".git" / "hooks" / "post-checkout"));
    for (const char* made : {"projects/started", "projects/go", "projects/repo/.git/new-file", "projects/notes"}) fs::remove(ws / made);
  });
}

// Whether brelm's mount step makes the command's tree or bubblewrap does,
// each place has the same flags: the machine's read-only, nosuid and
// nodev; the workspace writable; a kept entry read-only; /dev's devices
// usable, its pty instance noexec; the command's /proc its own. Neither
// way lets the root be made writable again.
TEST_F(LocalShellTest, TheTreeHasTheSameFlagsWhoeverMakesIt) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 here";
  namespace fs = std::filesystem;
  const fs::path ws = security::resolve_physical(tmp_.path()) / "ws";
  fs::create_directories(ws / ".git" / "hooks");
  tmp_.write("ws/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.write("ws/.git/config", "[core]\n");
  // statvfs flags: 1 read-only, 2 nosuid, 4 nodev, 8 noexec.
  const std::string command =
      "python3 -c 'import os, sys\n"
      "for p in sys.argv[1:]: print(p.replace(\"" + ws.string() + "\", \"ws\"), os.statvfs(p).f_flag & 15)\n"
      "print(\"own pids\", os.getpid() < 100)' / /usr /etc /sys /dev /dev/null /dev/tty /dev/pts /dev/shm /proc /tmp " +
      ws.string() + " " + ws.string() + "/.git/hooks " + ws.string() + "/.git/config\n"
      "(mount -o remount,rw / || mount -o remount,bind,rw /) >/dev/null 2>&1 && echo remount:done || echo remount:refused\n"
      "(umount -l /dev) >/dev/null 2>&1 && echo umount-dev:done || echo umount-dev:refused\n";
  const std::string expected =
      "/ 7\n/usr 7\n/etc 7\n/sys 7\n/dev 6\n/dev/null 2\n/dev/tty 2\n/dev/pts 10\n/dev/shm 6\n/proc 14\n/tmp 6\n"
      "ws 6\nws/.git/hooks 7\nws/.git/config 7\nown pids True\nremount:refused\numount-dev:refused\n";
  with_each_mounter(ws, [&](LocalShell& shell, bool) {
    const auto r = exec(shell, command, 60000);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_text, expected) << r->stderr_text;
  });
}

// Whether the step or bubblewrap makes them, the masks, a sealed home and
// the read grants through them are the same sandbox: a masked folder an
// empty read-only folder holding only what is granted (made there, deep
// ones too), a masked file the null device that cannot be opened, the
// home's denied entries gone and its others read-only, its link made
// again; nothing of it made on disk.
TEST_F(LocalShellTest, TheMasksAndGrantsAreTheSameWhoeverMakesThem) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 here";
  namespace fs = std::filesystem;
  const fs::path top = security::resolve_physical(tmp_.path());
  const fs::path ws = top / "ws", creds = top / "creds", home = top / "home";
  tmp_.write("creds/keys/known", "granted-1\n");
  tmp_.write("creds/keys/deep/known2", "granted-2\n");
  tmp_.write("creds/keys/other", "SECRET\n");
  tmp_.write("creds/token", "SECRET\n");
  tmp_.write("ws/.env", "SECRET\n");
  tmp_.write("ws/secret/key", "SECRET\n");
  // A repository without hooks in a masked folder: the placeholder that
  // keeps its hooks lies in the mask.
  tmp_.write("ws/secret/.git/HEAD", "ref: refs/heads/main\n");
  tmp_.write("ws/secret/.git/config", "[core]\n");
  tmp_.write("home/auth", "SECRET\n");
  tmp_.write("home/logs/l.jsonl", "SECRET\n");
  tmp_.write("home/notes.txt", "notes\n");
  tmp_.write("home/skills/s.sh", "echo skill-ran\n");
  fs::create_directory_symlink("logs", home / "last");
  auto listing = [](const fs::path& root) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out += e.path().string() + "\n";
    return out;
  };
  const std::string before = listing(top);
  // statvfs flags: 1 read-only, 2 nosuid, 4 nodev.
  const std::string command =
      "cd /; C=" + creds.string() + " W=" + ws.string() + " H=" + home.string() + "\n"
      "for p in $C/keys $C/keys/known $C/keys/deep/known2 $C/token $W/.env $W/secret $H $H/notes.txt $H/skills "
      "$H/last; do stat -c '%n %F %a' $p; done | sed \"s|$C|C|; s|$W|W|; s|$H|H|\"\n"
      // A folder made on the way to a grant is private.
      "stat -c '%n %F %a' $C/keys/deep | sed \"s|$C|C|\"\n"
      "python3 -c 'import os, sys\n"
      "for p in sys.argv[1:]: print(os.statvfs(p).f_flag & 7)' $C/keys $C/keys/known $C/keys/deep/known2 $C/token "
      "$W/secret $H $H/notes.txt $H/skills\n"
      "ls -A $C/keys $C/keys/deep $W/secret $H | sed \"s|$C|C|; s|$W|W|; s|$H|H|\"; readlink $H/last\n"
      "for p in $C/keys $H; do awk -v p=$p '$5 == p {split($6, o, \",\"); l = o[1] \" \" $(NF-2) \" \" $(NF-1)} "
      "END {print l}' /proc/self/mountinfo; done\n"
      "cat $C/keys/known $C/keys/deep/known2 $H/notes.txt; bash $H/skills/s.sh\n"
      "for p in $C/keys/other $C/token $W/.env $W/secret/key $H/auth $H/logs/l.jsonl; do cat $p 2>/dev/null; done\n"
      "for p in $C/keys/new $C/keys/deep/new $W/secret/new $W/.env $H/new $H/notes.txt; do "
      "(echo x >> $p) 2>/dev/null && echo $p:written; done | sed \"s|$C|C|; s|$W|W|; s|$H|H|\"\n"
      "for p in $C/keys $C/token $H; do (umount -l $p || mount -o remount,bind,rw $p) >/dev/null 2>&1 && echo $p:open; "
      "done; echo end\n";
  // What the command's mount table says of a masked folder and the sealed
  // home (the mount on top): read-only, type, source.
  const std::string mount_lines = "ro tmpfs tmpfs\nro tmpfs tmpfs\n";
  const std::string expected =
      "C/keys directory 755\nC/keys/known regular file 644\nC/keys/deep/known2 regular file 644\n"
      "C/token character special file 666\nW/.env character special file 666\n"
      "W/secret directory 755\nH directory 755\nH/notes.txt regular file 644\nH/skills directory 755\n"
      "H/last symbolic link 777\nC/keys/deep directory 700\n7\n7\n7\n7\n7\n7\n7\n7\nC/keys:\ndeep\nknown\n\nC/keys/deep:\nknown2\n\nH:\nlast\n"
      "notes.txt\nskills\n\nW/secret:\nlogs\n" + mount_lines + "granted-1\ngranted-2\nnotes\nskill-ran\nend\n";
  with_each_mounter(ws, [&](LocalShell& shell, bool step) {
    shell.with_home(home).with_deny_read({creds / "keys", creds / "token", ws / ".env", ws / "secret", home / "auth",
                                          home / "logs"});
    const tools::ShellPolicy granted{{creds / "keys" / "known", creds / "keys" / "deep" / "known2"}, std::nullopt,
                                     SandboxMode::kWorkspaceWrite};
    const auto r = exec(shell, command, 60000, granted);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_text, expected) << r->stderr_text;
    // bubblewrap makes the folder it mounts a placeholder on where it is
    // missing; the step leaves out what its mask covers.
    if (!step) fs::remove(ws / "secret" / ".git" / "hooks");
    EXPECT_EQ(listing(top), before);
    EXPECT_EQ(base::test::read_file(creds / "keys" / "known"), "granted-1\n");
    EXPECT_EQ(base::test::read_file(home / "notes.txt"), "notes\n");
  });
}

// A kept entry or a masked place swapped between the plan and the mount
// step (renamed away and made anew, replaced by a link, its folder renamed
// away): the step
// finds another inode behind the name, or a link on the way, and the
// command does not start; nothing it would have written is written where
// the name now leads.
TEST_F(LocalShellTest, AnEntrySwappedBetweenThePlanAndTheMountsStopsTheStart) {
  if (security::probe_runner() != security::SandboxRunner::kBwrap) GTEST_SKIP() << "bubblewrap cannot run here";
  if (!security::mount_step_available()) GTEST_SKIP() << "the mount step cannot run here";
  MountStepForced forced(true);
  namespace fs = std::filesystem;
  const fs::path ws = security::resolve_physical(tmp_.path()) / "ws";
  struct Case {
    const char* name;
    const char* swap;  // run in the workspace before the start
  };
  const Case cases[] = {
      {"hooks renamed away and made anew", "mv .git/hooks .git/hooks.old && mkdir .git/hooks"},
      {"hooks replaced by a link", "mv .git/hooks elsewhere && ln -s ../elsewhere .git/hooks"},
      {"config renamed over", "printf '[core]\\n\\tfsmonitor = x\\n' > c && mv c .git/config"},
      {"the git folder renamed away and made anew", "mv .git g && mkdir -p .git/hooks && cp g/config g/HEAD .git/"},
      {"the git folder replaced by a link", "mv .git g && ln -s g .git"},
      {"the workspace renamed away and made anew", "cd .. && mv ws ws.old && mkdir -p ws/.git/hooks"},
      {"a masked folder renamed away and made anew", "mv secret secret.old && mkdir secret"},
      {"a masked file replaced by a link", "mv token token.old && ln -s token.old token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws);
    fs::remove_all(ws.string() + ".old");
    fs::create_directories(ws / ".git" / "hooks");
    tmp_.write("ws/.git/HEAD", "ref: refs/heads/main\n");
    tmp_.write("ws/.git/config", "[core]\n");
    tmp_.write("ws/secret/key", "SECRET\n");
    tmp_.write("ws/token", "SECRET\n");
    LocalShell shell(ShellDialect::bash(), ws, SandboxMode::kWorkspaceWrite, security::SandboxRunner::kBwrap);
    shell.with_protected_writes(security::protected_write_paths({})).with_deny_read({ws / "secret", ws / "token"});
    auto plan = shell.build_plan("touch .git/hooks/post-checkout; echo ran > ran", std::nullopt);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_NE(plan->mount_step, nullptr);
    ASSERT_EQ(run_line("cd '" + ws.string() + "' && " + c.swap), 0);
    process::Command cmd;
    cmd.program = plan->argv.front();
    cmd.args.assign(plan->argv.begin() + 1, plan->argv.end());
    cmd.cwd = ws.string();
    cmd.env = process::current_environment();
    cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::kNull;
    cmd.new_session = true;
    for (const base::UniqueFd& fd : plan->runner_fds) cmd.fds.push_back(fd.get());
    cmd.pre_exec = [step = plan->mount_step.get()] { return step->apply_in_child(); };
    auto child = process::spawn(io_.get_executor(), cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, ESTALE) << child.error().message;
    EXPECT_FALSE(fs::exists(ws / "ran"));
    EXPECT_FALSE(fs::exists(ws / ".git" / "hooks" / "post-checkout"));
  }
}

// The step leaves the descriptors it opens for the exec to close, but
// never so many that a plan of many mounts runs out of numbers: under a
// limit that holds one per mount and a few more, a plan of a folder and
// 300 read-only files in it is made whole.
TEST_F(LocalShellTest, TheStepMakesAPlanOfManyMountsUnderATightDescriptorLimit) {
  if (!security::mount_step_available()) GTEST_SKIP() << "the mount step cannot run here";
  namespace fs = std::filesystem;
  const fs::path dir = security::resolve_physical(tmp_.path()) / "many";
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) tmp_.write("many/f" + std::to_string(i), "x\n");
  security::MountStep step;
  {
    base::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(folder);
    ASSERT_TRUE(step.add(folder.get(), false));
    for (int i = 0; i < kFiles; ++i) {
      base::UniqueFd file(::open((dir / ("f" + std::to_string(i))).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(file);
      ASSERT_TRUE(step.add(file.get(), true));
    }
  }
  const std::string first = (dir / "f0").string(), last = (dir / ("f" + std::to_string(kFiles - 1))).string(),
                    beside = (dir / "new").string();
  // This process's own child, which an orphan sweep of an earlier test's
  // Landlock command neither reaps nor kills.
  const std::optional<int> waited = process::run_own_child([&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Numbers for this process's own descriptors, one per mount, and a few.
    int top = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) top = fd + 1;
    }
    const rlim_t tight = static_cast<rlim_t>(top + kFiles + 40);
    const rlimit limit{tight, tight};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    if (const int rc = step.apply_in_child(); rc != 0) ::_exit(rc == EMFILE ? 4 : 5);
    // Each file read-only, the folder writable.
    for (const std::string* name : {&first, &last}) {
      const int fd = ::open(name->c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0 || errno != EROFS) ::_exit(6);
    }
    const int made = ::open(beside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::_exit(made >= 0 ? 0 : 7);
  });
  ASSERT_TRUE(waited);
  const int status = *waited;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set, 4: out of descriptors, 5: the step failed, 6: a file "
                                       "writable, 7: the folder read-only";
}

}  // namespace
}  // namespace brelm::shell
