#include "process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/test_files.h"
#include "process/internal/group_guard.h"

namespace brelm::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using Stream = asio::posix::stream_descriptor;

// Reads until `lines` line feeds have arrived, or to the end of the stream.
awaitable<std::string> read_lines(Stream& stream, std::size_t lines = SIZE_MAX) {
  std::string out;
  char buf[4096];
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// Waits for a condition that becomes true by itself soon; the deadline only
// keeps a broken build from hanging.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `pid` ends, where its group was to end with its parent; otherwise it
// runs on, and is killed here.
void expect_ends_or_kill(pid_t pid, bool ends) {
  if (ends) {
    EXPECT_TRUE(eventually([&] { return base::test::process_gone(pid); })) << pid;
  } else {
    EXPECT_FALSE(base::test::process_gone(pid)) << pid;
    ::kill(pid, SIGKILL);
  }
}

// True once `pid` has been reaped by its parent.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::set<std::string> open_fds(pid_t pid) {
  std::set<std::string> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// The two ways a child is created; behaviour must not depend on which.
enum class Way { kPosixSpawn, kForkExec };
void PrintTo(Way way, std::ostream* os) {
  *os << (way == Way::kPosixSpawn ? "posix_spawn" : "fork/exec");
}

class ProcessTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as brelm itself does at start
    char tmpl[] = "/tmp/brelm-process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Command command(std::string program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.env = {{"PATH", "/usr/bin:/bin"}};
    if (GetParam() == Way::kForkExec) c.pre_exec = [] { return 0; };
    return c;
  }

  Child start(const Command& c) {
    auto child = spawn(io_.get_executor(), c);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : Child();
  }

  // Runs `task` on the single-threaded io_context until it is done.
  void run(awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    io_.restart();
    io_.run_for(60s);
    ASSERT_TRUE(done) << "task did not finish";
  }

  // Runs `c` with stdout (and stderr) piped; returns stdout and the status.
  std::pair<std::string, ExitStatus> output_of(Command c) {
    c.stdout_mode = Stdio::kPipe;
    Child child = start(c);
    return collect(child);
  }

  // Reads the child's piped stdout to its end and waits for the child.
  std::pair<std::string, ExitStatus> collect(Child& child) {
    std::string out;
    ExitStatus status;
    run([&]() -> awaitable<void> {
      auto stdout_pipe = child.take_stdout();
      out = co_await read_lines(*stdout_pipe);
      auto s = co_await child.wait();
      EXPECT_TRUE(s) << s.error().message;
      if (s) status = *s;
    }());
    return {out, status};
  }

  void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_P(ProcessTest, GroupSignalReachesGrandchildren) {
  Command c = command("bash", {"-c", "sleep 100 & echo $!; sleep 100 & echo $!; wait"});
  c.stdout_mode = Stdio::kPipe;
  Child child = start(c);
  std::vector<pid_t> grandchildren;
  run([&]() -> awaitable<void> {
    auto out = child.take_stdout();
    std::istringstream lines(co_await read_lines(*out, 2));
    for (pid_t pid; lines >> pid;) grandchildren.push_back(pid);
    EXPECT_TRUE(child.kill_group());
    auto status = co_await child.wait();
    EXPECT_TRUE(status && status->signal == SIGKILL);
  }());
  ASSERT_EQ(grandchildren.size(), 2u);
  for (pid_t pid : grandchildren) EXPECT_TRUE(eventually([&] { return base::test::process_gone(pid); })) << pid;
}

TEST_P(ProcessTest, DestroyingTheHandleKillsTheGroupAndReaps) {
  Command c = command("bash", {"-c", "sleep 100 & echo $!; wait"});
  c.stdout_mode = Stdio::kPipe;
  std::optional<Child> child = start(c);
  const pid_t pid = *child->pid();
  pid_t grandchild = 0;
  run([&]() -> awaitable<void> {
    auto out = child->take_stdout();
    grandchild = std::stoi(co_await read_lines(*out, 1));
  }());
  child.reset();
  EXPECT_TRUE(eventually([&] { return base::test::process_gone(grandchild); }));
  EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "left a zombie";
}

TEST_P(ProcessTest, ChildLeadsItsOwnGroupAndWhenAskedItsOwnSession) {
  for (const bool new_session : {false, true}) {
    SCOPED_TRACE(new_session ? "new session" : "group only");
    Command c = command("sh", {"-c", "echo $$; cut -d' ' -f5,6,7 /proc/$$/stat"});
    c.new_session = new_session;
    auto [out, status] = output_of(c);
    std::istringstream lines(out);
    pid_t pid = 0, pgid = 0, sid = 0;
    int tty = -1;
    lines >> pid >> pgid >> sid >> tty;
    EXPECT_NE(pid, 0);
    EXPECT_EQ(pid, pgid);
    EXPECT_NE(pgid, ::getpgrp());
    if (new_session) {
      // A session of its own has no controlling terminal, whatever ours.
      EXPECT_EQ(sid, pid);
      EXPECT_EQ(tty, 0);
    } else {
      EXPECT_EQ(sid, ::getsid(0));
    }
  }
}

TEST_P(ProcessTest, AGroupSignalReachesEveryProcessOfANewSession) {
  Command c = command("sh", {"-c", "sleep 600 & echo $!; wait"});
  c.new_session = true;
  c.stdout_mode = Stdio::kPipe;
  Child child = start(c);
  pid_t background = 0;
  run([&]() -> awaitable<void> {
    auto out = child.take_stdout();
    background = std::stoi(co_await read_lines(*out, 1));
  }());
  ASSERT_TRUE(child.kill_group());
  EXPECT_TRUE(eventually([&] { return base::test::process_gone(background); }));
}

TEST_P(ProcessTest, WhatStaysInTheGroupEndsWithTheChildUnlessKept) {
  for (const bool end_group : {true, false}) {
    SCOPED_TRACE(end_group ? "group ended" : "group kept");
    // The child is gone at once; its background sleep stays in its group.
    Command c = command("sh", {"-c", "sleep 300 & echo $!; exit 0"});
    c.new_session = true;
    c.end_group_on_exit = end_group;
    c.stdout_mode = Stdio::kPipe;
    Child child = start(c);
    pid_t left = 0;
    run([&]() -> awaitable<void> {
      auto out = child.take_stdout();
      left = std::stoi(co_await read_lines(*out, 1));
      auto status = co_await child.wait();
      EXPECT_TRUE(status && status->success());
    }());
    ASSERT_GT(left, 0);
    expect_ends_or_kill(left, end_group);
  }
}

TEST_P(ProcessTest, WaitingLeavesTheThreadFreeForOtherWork) {
  // `cat` ends only when the timer below closes its stdin, and the timer
  // can only fire if wait() does not hold the one io_context thread.
  Command c = command("timeout", {"30", "cat"});
  c.stdin_mode = Stdio::kPipe;
  c.stdout_mode = Stdio::kNull;
  Child child = start(c);
  auto stdin_pipe = child.take_stdin();
  bool closed_stdin = false;
  bool waited = false;
  asio::steady_timer timer(io_, 100ms);
  timer.async_wait([&](auto) {
    closed_stdin = true;
    stdin_pipe.reset();
  });
  run([&]() -> awaitable<void> {
    auto status = co_await child.wait();
    EXPECT_TRUE(closed_stdin);
    EXPECT_TRUE(status && *status == ExitStatus{});  // cat saw EOF, timeout did not fire
    waited = true;
  }());
  EXPECT_TRUE(waited);
}

TEST_P(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("BRELM_PROCESS_TEST_PARENT_ONLY", "1", 1);
  Command c = command("/usr/bin/env");
  c.env = {{"B", "two words"}, {"A", "1"}, {"EMPTY", ""}, {"X", "y=z"}};
  EXPECT_EQ(output_of(c).first, "A=1\nB=two words\nEMPTY=\nX=y=z\n");
}

TEST_P(ProcessTest, ProgramIsLookedUpAlongTheChildsPath) {
  std::filesystem::create_directory(dir_ + "/bin");
  write_file(dir_ + "/bin/brelm-probe", "#!/bin/sh\necho found\n", 0755);
  write_file(dir_ + "/bin/brelm-plain", "#!/bin/sh\necho found\n", 0644);
  // Only the child's PATH counts, never ours.
  ::setenv("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str(), 1);

  struct Case {
    std::string program;
    std::optional<std::string> path;  // the child's PATH; none = unset
    std::optional<std::string> cwd;
    std::string expected;  // stdout, or the spawn error
  };
  const std::vector<Case> cases = {
      {"brelm-probe", dir_ + "/bin", {}, "found\n"},
      {"brelm-probe", "/nowhere:" + dir_ + "/bin", {}, "found\n"},
      {"brelm-probe", "bin", dir_, "found\n"},  // relative entry: from the child's cwd
      {"brelm-probe", "/usr/bin:/bin", {}, "spawn brelm-probe: No such file or directory"},
      {"brelm-probe", std::nullopt, {}, "spawn brelm-probe: No such file or directory"},
      {"echo", std::nullopt, {}, "\n"},  // default search path
      {"brelm-plain", dir_ + "/bin", {}, "spawn brelm-plain: Permission denied"},
      {dir_ + "/bin/brelm-probe", "/usr/bin", {}, "found\n"},
      {"", "/usr/bin", {}, "spawn : No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program + " PATH=" + tc.path.value_or("(unset)"));
    Command c = command(tc.program);
    c.env.clear();
    if (tc.path) c.env["PATH"] = *tc.path;
    c.cwd = tc.cwd;
    c.stdout_mode = Stdio::kPipe;
    auto child = spawn(io_.get_executor(), c);
    EXPECT_EQ(child ? collect(*child).first : child.error().message, tc.expected);
  }
}

TEST_P(ProcessTest, WorkingDirectoryIsHonoured) {
  Command c = command("pwd", {"-P"});
  c.cwd = dir_;
  EXPECT_EQ(output_of(c).first, std::filesystem::canonical(dir_).string() + "\n");
}

TEST_P(ProcessTest, SpawnFailuresAreErrorValues) {
  write_file(dir_ + "/plain", "", 0644);
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    Environment env;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/prog", {}, {}, "spawn /nonexistent/prog: No such file or directory", ENOENT},
      {"/bin/true", "/nonexistent-dir", {}, "spawn /bin/true: No such file or directory", ENOENT},
      {dir_, {}, {}, "spawn " + dir_ + ": Permission denied", EACCES},
      {dir_ + "/plain", {}, {}, "spawn " + dir_ + "/plain: Permission denied", EACCES},
      {"/bin/true", {}, {{"A=B", "1"}}, "spawn /bin/true: invalid environment variable name \"A=B\"",
       EINVAL},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program);
    Command c = command(tc.program);
    c.cwd = tc.cwd;
    c.env = tc.env;
    auto child = spawn(io_.get_executor(), c);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, tc.message);
    EXPECT_EQ(child.error().code, tc.code);
    EXPECT_EQ(child.error().program, tc.program);
  }
}

TEST_P(ProcessTest, NoDescriptorBeyondTheStandardStreamsIsInherited) {
  // Neither a descriptor we opened without close-on-exec, nor the
  // io_context's own (epoll, eventfd), nor the pipes of another child.
  int leaked = ::open((dir_ + "/marker").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaked, 3);
  Command other = command("cat");
  other.stdin_mode = Stdio::kPipe;
  other.stdout_mode = Stdio::kPipe;
  Child sibling = start(other);

  Command c = command("sleep", {"100"});
  c.stdin_mode = Stdio::kNull;
  c.stdout_mode = Stdio::kPipe;
  c.stderr_mode = Stdio::kPipe;
  Child child = start(c);
  const std::set<std::string> standard = {"0", "1", "2"};
  // The dynamic loader opens and closes files right after exec; wait for
  // the process to settle rather than sample it once.
  EXPECT_TRUE(eventually([&] { return open_fds(*child.pid()) == standard; }));
  const std::string fd0 = std::filesystem::read_symlink(
      "/proc/" + std::to_string(*child.pid()) + "/fd/0");
  EXPECT_EQ(fd0, "/dev/null");
  ::close(leaked);
}

// A runner that reads its input from numbered descriptors gets exactly
// those, in order, beside the standard streams; and a mask asked for is
// the child's whatever this process's is.
TEST_P(ProcessTest, PassedDescriptorsArriveInOrderAndTheMaskIsTheOneAsked) {
  auto pipe_with = [](const std::string& text) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    return ends[0];
  };
  const int first = pipe_with("first "), second = pipe_with("second");
  const mode_t before = ::umask(077);
  Command c = command("sh", {"-c", "cat <&3; cat <&4; echo; umask; ls /proc/$$/fd"});
  c.fds = {second, first};
  c.umask = 022;
  EXPECT_EQ(output_of(c).first, "secondfirst \n0022\n0\n1\n2\n3\n4\n");
  // This process's mask and descriptors are its own still.
  EXPECT_EQ(::umask(before), 077);
  EXPECT_EQ(::fcntl(first, F_GETFD), FD_CLOEXEC);
  ::close(first);
  ::close(second);
}

TEST_P(ProcessTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit 0", {0, 0, false}},
      {"exit 7", {7, 0, false}},
      {"exit 255", {255, 0, false}},
      {"kill -TERM $$", {0, SIGTERM, false}},
      {"kill -KILL $$", {0, SIGKILL, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto [out, status] = output_of(command("sh", {"-c", tc.script}));
    EXPECT_EQ(status, tc.status);
    const int raw = status.wait_status();
    if (tc.status.signal == 0) {
      EXPECT_TRUE(WIFEXITED(raw));
      EXPECT_EQ(WEXITSTATUS(raw), tc.status.exit_code);
    } else {
      EXPECT_TRUE(WIFSIGNALED(raw));
      EXPECT_EQ(WTERMSIG(raw), tc.status.signal);
    }
  }
}

TEST_P(ProcessTest, ChildGetsDefaultSigpipeAndAnEmptyMask) {
  // We ignore SIGPIPE and block SIGUSR1 here; a child must see neither, or
  // `yes | head` would end with a write error instead of SIGPIPE.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto [out, status] = output_of(command(
      "bash", {"-c", "yes | head -n1 >/dev/null; echo ${PIPESTATUS[0]}; grep SigBlk /proc/self/status"}));
  EXPECT_EQ(out, "141\nSigBlk:\t0000000000000000\n");
}

TEST_P(ProcessTest, StandardStreamsArePipedOrNull) {
  Command c = command("sh", {"-c", "echo out; echo err >&2; cat; echo done"});
  c.stdin_mode = Stdio::kNull;
  c.stdout_mode = Stdio::kPipe;
  c.stderr_mode = Stdio::kPipe;
  Child child = start(c);
  EXPECT_FALSE(child.take_stdin());
  run([&]() -> awaitable<void> {
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    EXPECT_FALSE(child.take_stdout());  // taken once
    EXPECT_EQ(co_await read_lines(*out), "out\ndone\n");
    EXPECT_EQ(co_await read_lines(*err), "err\n");
    auto status = co_await child.wait();
    EXPECT_TRUE(status && status->success());
  }());
}

TEST_P(ProcessTest, ReapedChildIsNeverSignalled) {
  Child child = start(command("sleep", {"100"}));
  const pid_t pid = *child.pid();
  auto polled = child.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);
  EXPECT_TRUE(child.signal(SIGTERM));
  run([&]() -> awaitable<void> {
    auto status = co_await child.wait();
    EXPECT_TRUE(status && status->signal == SIGTERM);
  }());
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(child.pid());
  // The pid may now belong to anyone: nothing is sent, nothing fails.
  EXPECT_TRUE(child.kill());
  EXPECT_TRUE(child.kill_group());
  auto again = child.try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->signal, SIGTERM);
}

TEST_P(ProcessTest, CancelledWaitLeavesTheChildWaitable) {
  // The shape of a command time-out: the wait loses a race to a timer.
  using namespace asio::experimental::awaitable_operators;
  Child child = start(command("sleep", {"100"}));
  run([&]() -> awaitable<void> {
    asio::steady_timer timer(io_, 50ms);
    auto first = co_await (child.wait() || timer.async_wait(use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(child.pid());
    EXPECT_TRUE(child.kill_group());
    auto status = co_await child.wait();
    EXPECT_TRUE(status && status->signal == SIGKILL);
  }());
}

TEST_P(ProcessTest, DetachedChildRunsOnAndIsReapedWhenItEnds) {
  Child child = start(command("sleep", {"100"}));
  const pid_t pid = *child.pid();
  child.detach();
  EXPECT_FALSE(child.pid());
  { Child gone = std::move(child); }  // destroying a detached handle kills nothing
  EXPECT_FALSE(base::test::process_gone(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "left a zombie";
}

// What a child leaves in a session of its own comes to us once orphaned
// and is ended; a child still running is not.
TEST_P(ProcessTest, AnOrphanLeftInASessionOfItsOwnIsEndedAndAChildRunningIsNot) {
  adopt_orphans();
  Child running = start(command("sleep", {"100"}));
  // The orphan tells its pid once it has a session of its own: its parent
  // ends after that, and the group killed with it no longer holds it.
  Command c = command("sh", {"-c", "{ setsid sh -c 'echo $$; exec sleep 100' </dev/null 2>/dev/null & } | head -n 1"});
  c.stdout_mode = Stdio::kPipe;
  Child leaving = start(c);
  pid_t orphan = 0;
  run([&]() -> awaitable<void> {
    auto out = leaving.take_stdout();
    orphan = std::stoi(co_await read_lines(*out, 1));
    (void)co_await leaving.wait();
  }());
  // Handed to us once its parent has ended.
  const std::string status = "/proc/" + std::to_string(orphan) + "/status";
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("PPid:")) return std::stoi(line.substr(5)) == ::getpid();
    }
    return false;
  }));
  EXPECT_GE(end_adopted_orphans(), 1u);
  EXPECT_TRUE(reaped(orphan));
  EXPECT_FALSE(base::test::process_gone(*running.pid()));
  EXPECT_EQ(end_adopted_orphans(), 0u);
}

// The children of this process that have ended and wait to be reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream pids(base::test::read_file(task.path() / "children"));
    for (pid_t pid = 0; pids >> pid;) {
      const std::string stat = base::test::read_proc_file(pid, "stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') out.push_back(pid);
    }
  }
  return out;
}

// Orphans that end on their own are reaped as they end, while children
// spawned here, and one started by other means and waited for by its
// starter, start and end beside them on several threads (some of them
// with their groups watched): each status reaches its owner, and no
// zombie is left.
TEST_P(ProcessTest, OrphansThatEndAreReapedAndEveryChildsStatusStaysItsOwners) {
  adopt_orphans();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < kRounds; ++i) {
        const int code = t * kRounds + i + 1;
        // Its orphan, in a session of its own, ends at once or a moment later.
        const std::string orphan = i % 2 == 0 ? "true" : "sleep 0.02";
        Command c = command("sh", {"-c", "setsid " + orphan + " </dev/null >/dev/null 2>&1 & exit " +
                                             std::to_string(code)});
        // Half of them listed with the group watcher and taken off again.
        c.kill_group_with_parent = t % 2 == 0;
        auto child = spawn(io.get_executor(), c);
        if (!child) {
          ++wrong;
          continue;
        }
        std::optional<base::Expected<ExitStatus>> status;
        asio::co_spawn(io, [&]() -> awaitable<void> { status = co_await child->wait(); }, asio::detached);
        io.restart();
        io.run();
        if (!status || !*status || (*status)->exit_code != code) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"), nullptr};
    for (int i = 0; i < kRounds; ++i) {
      const std::optional<int> status = run_own_child([&] {
        pid_t pid = -1;
        return ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
      });
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 7) ++wrong;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = zombie_children()).empty(); })) << left.size() << " zombies left";
}

// Run as a process of its own (this test binary started again with
// BRELM_GROUP_PARENT naming the mode): spawns a shell that starts a sleep
// in its group and tells the sleep's pid on standard output, says
// "spawned" once the spawn has returned, and waits to be killed. Fresh, as no thread may be started in a fork of a threaded one.
[[maybe_unused]] const bool kGroupParent = [] {
  const char* mode = std::getenv("BRELM_GROUP_PARENT");
  if (mode == nullptr) return false;
  Command c;
  c.program = "sh";
  c.args = {"-c", "sleep 100 & echo $!; wait"};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  c.new_session = true;
  c.kill_group_with_parent = std::string(mode) == "guarded" || std::string(mode) == "stalled";
  if (std::string(mode) == "guarded-fork") {
    c.kill_group_with_parent = true;
    c.pre_exec = [] { return 0; };
  }
  asio::io_context io;
  auto child = spawn(io.get_executor(), c);
  if (!child) std::_Exit(1);
  if (std::string(mode) == "stalled") {
    // The watcher stopped, as one far behind, told "w PID"; then many
    // groups listed and taken off (far more than a socket to it would
    // hold, were each sent), and two more made, one by run_own_child (on
    // a thread: it waits for its child) and one by spawn.
    pid_t watcher = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid = 0; children >> pid;) {
        if (internal::is_group_watcher(pid)) watcher = pid;
      }
    }
    if (watcher <= 0 || ::kill(watcher, SIGSTOP) != 0) std::_Exit(2);
    const std::string told = "w " + std::to_string(watcher) + "\n";
    (void)!::write(1, told.data(), told.size());
    auto start_sh = [](const char* script) {
      return [script]() -> pid_t {
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
        ::posix_spawnattr_destroy(&attr);
        return rc == 0 ? pid : -1;
      };
    };
    for (int i = 0; i < 400; ++i) {
      if (run_own_child(start_sh("exit 0"), true) != 0) std::_Exit(3);
    }
    std::thread([start_sh] { (void)run_own_child(start_sh("sleep 100 & echo $!; wait"), true); }).detach();
    auto more = spawn(io.get_executor(), c);
    if (!more) std::_Exit(4);
    (void)!::write(1, "spawned\n", 8);
    for (;;) ::pause();
  }
  (void)!::write(1, "spawned\n", 8);
  for (;;) ::pause();
}();

// A child asked to have its group killed with its parent: what is left in
// that group dies with a parent killed by SIGKILL, which runs nothing of
// its own; without it, that stays running (the control).
TEST_P(ProcessTest, AGroupKilledWithItsParentEndsWhenTheParentIsKilled) {
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "killed with its parent" : "not asked");
    Command parent_cmd = command(std::filesystem::read_symlink("/proc/self/exe").string());
    parent_cmd.env["BRELM_GROUP_PARENT"] =
        !guarded ? "plain" : (GetParam() == Way::kForkExec ? "guarded-fork" : "guarded");
    parent_cmd.stdout_mode = Stdio::kPipe;
    Child parent = start(parent_cmd);
    pid_t sleeper = 0;
    run([&]() -> awaitable<void> {
      auto out = parent.take_stdout();
      // The sleep's pid, and the word that its spawn has returned.
      std::istringstream lines(co_await read_lines(*out, 2));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) sleeper = std::stoi(line);
      }
      EXPECT_TRUE(parent.kill());
      (void)co_await parent.wait();
    }());
    ASSERT_GT(sleeper, 0);
    // Unguarded, its parent (the sh) is gone with nothing to end it.
    expect_ends_or_kill(sleeper, guarded);
  }
}

// However far behind the watcher is (stopped while hundreds of groups come
// and go), every group listed with it ends once a parent killed by SIGKILL
// is gone and the watcher runs again: none was lost on the way to it.
TEST_P(ProcessTest, EveryGroupEndsWithItsKilledParentHoweverFarBehindTheWatcherIs) {
  Command parent_cmd = command(std::filesystem::read_symlink("/proc/self/exe").string());
  parent_cmd.env["BRELM_GROUP_PARENT"] = "stalled";
  parent_cmd.stdout_mode = Stdio::kPipe;
  Child parent = start(parent_cmd);
  std::vector<pid_t> sleepers;
  pid_t watcher = 0;
  run([&]() -> awaitable<void> {
    auto out = parent.take_stdout();
    // Three sleepers' pids, the watcher's and the word that the spawns
    // have returned, in any order.
    std::istringstream lines(co_await read_lines(*out, 5));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("w ")) watcher = std::stoi(line.substr(2));
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) sleepers.push_back(std::stoi(line));
    }
    EXPECT_TRUE(parent.kill());
    (void)co_await parent.wait();
  }());
  ASSERT_GT(watcher, 0);
  ASSERT_EQ(sleepers.size(), 3u);
  ASSERT_EQ(::kill(watcher, SIGCONT), 0);
  for (const pid_t sleeper : sleepers) {
    EXPECT_TRUE(eventually([&] { return base::test::process_gone(sleeper); })) << sleeper;
  }
  for (const pid_t sleeper : sleepers) ::kill(sleeper, SIGKILL);
}

// What a process ending at once does to the commands it started.
TEST_P(ProcessTest, KillRunningGroupsEndsEveryLiveChildButNotAGivenUpOne) {
  Command c = command("bash", {"-c", "sleep 100 & echo $!; wait"});
  c.stdout_mode = Stdio::kPipe;
  Child child = start(c);
  Child given_up = start(command("sleep", {"100"}));
  const pid_t kept = *given_up.pid();
  given_up.detach();
  pid_t grandchild = 0;
  run([&]() -> awaitable<void> {
    auto out = child.take_stdout();
    grandchild = std::stoi(co_await read_lines(*out, 1));
    kill_running_groups();
    // A spawn that was under way meanwhile is ended once it is tracked.
    Child late = start(command("sleep", {"100"}));
    start_children_again_for_testing();
    auto status = co_await child.wait();
    EXPECT_TRUE(status && status->signal == SIGKILL);
    auto late_status = co_await late.wait();
    EXPECT_TRUE(late_status && late_status->signal == SIGKILL);
  }());
  EXPECT_TRUE(eventually([&] { return base::test::process_gone(grandchild); }));
  EXPECT_FALSE(base::test::process_gone(kept));
  ::kill(kept, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessTest, ::testing::Values(Way::kPosixSpawn, Way::kForkExec),
                         [](const auto& info) {
                           return info.param == Way::kPosixSpawn ? "PosixSpawn" : "ForkExec";
                         });

// Behaviour of the fork/exec path alone.
class ForkExecTest : public ProcessTest {};

// The child shares this process's memory until its exec: what the hook
// changes of the process (mask, limits, directory) is still the child's alone.
TEST_P(ForkExecTest, PreExecHookRunsInTheChildOnly) {
  const mode_t before = ::umask(022);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, 64u);
  const std::filesystem::path cwd = std::filesystem::current_path();
  Command c = command("sh", {"-c", "umask; ulimit -n; pwd"});
  c.pre_exec = [] {
    ::umask(0077);
    rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return errno;
    return ::chdir("/") == 0 ? 0 : errno;
  };
  EXPECT_EQ(output_of(c).first, "0077\n64\n/\n");
  EXPECT_EQ(::umask(before), 022);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, files.rlim_cur);
  EXPECT_EQ(after.rlim_max, files.rlim_max);
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

TEST_P(ForkExecTest, PreExecHookFailureIsASpawnError) {
  Command c = command("/bin/true");
  c.pre_exec = [] { return EPERM; };
  auto child = spawn(io_.get_executor(), c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "spawn /bin/true: pre-exec hook: Operation not permitted");
  EXPECT_EQ(child.error().code, EPERM);
}

TEST_P(ForkExecTest, KillWithParentEndsTheChildWithItsSpawningThread) {
  Command c = command("sleep", {"100"});
  c.kill_with_parent = true;
  std::optional<Child> child;
  std::thread([&] { child = start(c); }).join();
  ASSERT_TRUE(child && child->pid());
  run([&]() -> awaitable<void> {
    auto status = co_await child->wait();
    EXPECT_TRUE(status && status->signal == SIGKILL);
  }());
}

INSTANTIATE_TEST_SUITE_P(Only, ForkExecTest, ::testing::Values(Way::kForkExec),
                         [](const auto&) { return "ForkExec"; });

// A supervised command: what it leaves, however it left it, is ended
// before its status is told; asking it to end ends them all; the
// supervisor stays out of what the hook does to the command and holds the
// descriptor it was given as long as any of them lives.
class SupervisedTest : public ProcessTest {
 protected:
  Command supervised(const std::string& script) {
    Command c = command("bash", {"-c", script});
    c.supervised = true;
    c.stdout_mode = Stdio::kPipe;
    c.stdin_mode = Stdio::kNull;
    return c;
  }
};

// The pids a script printed, one a line, up to its "ready" line.
std::vector<pid_t> pids_before_ready(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line) && line != "ready";) pids.push_back(std::stoi(line));
  return pids;
}

// What stays behind after the command: in a session of its own, double
// forked, in a group of its own, deaf to SIGTERM and SIGHUP.
constexpr const char* kLeaves =
    "setsid sleep 100 </dev/null >/dev/null 2>&1 & echo $!; "
    "( ( trap '' TERM HUP; exec sleep 100 ) </dev/null >/dev/null 2>&1 & echo $! ) ; "
    "set -m; sleep 100 </dev/null >/dev/null 2>&1 & echo $!; set +m; "
    "echo ready; ";

TEST_P(SupervisedTest, TheStatusIsTheCommandsAndWhatItLeftIsGoneBeforeItIsTold) {
  struct Row {
    std::string end;  // how the command ends after leaving its processes
    ExitStatus status;
  };
  const Row rows[] = {{"exit 3", {3, 0, false}}, {"kill -TERM $$", {0, SIGTERM, false}}, {"kill -SEGV $$", {0, SIGSEGV, false}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.end);
    auto [out, status] = output_of(supervised(std::string(kLeaves) + r.end));
    EXPECT_EQ(status, r.status);
    const std::vector<pid_t> left = pids_before_ready(out);
    ASSERT_EQ(left.size(), 3u) << out;
    for (const pid_t pid : left) EXPECT_TRUE(base::test::process_gone(pid)) << pid;
  }
  Command failing = supervised("true");
  failing.pre_exec = [] { return EPERM; };
  auto child = spawn(io_.get_executor(), failing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "spawn bash: pre-exec hook: Operation not permitted");
}

TEST_P(SupervisedTest, AskingItToEndInAnyWayEndsAllItStarted) {
  const std::vector<std::pair<std::string, std::function<void(Child&)>>> ways = {
      {"kill", [](Child& c) { (void)c.kill(); }},
      {"group signal", [](Child& c) { (void)c.signal_group(SIGTERM); }},
      {"kill_running_groups",
       [](Child&) {
         kill_running_groups();
         start_children_again_for_testing();
       }},
  };
  for (const auto& [what, end] : ways) {
    SCOPED_TRACE(what);
    Child child = start(supervised(std::string(kLeaves) + "exec sleep 100"));
    std::vector<pid_t> left;
    run([&]() -> awaitable<void> {
      auto out = child.take_stdout();
      left = pids_before_ready(co_await read_lines(*out, 4));
      end(child);
      auto status = co_await child.wait();
      EXPECT_TRUE(status && status->signal == SIGKILL);
    }());
    ASSERT_EQ(left.size(), 3u);
    for (const pid_t pid : left) EXPECT_TRUE(base::test::process_gone(pid)) << pid;
  }
  // The handle destroyed: its tree ends all the same.
  std::vector<pid_t> left;
  {
    Child child = start(supervised(std::string(kLeaves) + "exec sleep 100"));
    run([&]() -> awaitable<void> {
      auto out = child.take_stdout();
      left = pids_before_ready(co_await read_lines(*out, 4));
    }());
  }
  for (const pid_t pid : left) EXPECT_TRUE(eventually([&] { return base::test::process_gone(pid); })) << pid;
}

TEST_P(SupervisedTest, TheSupervisorIsOutsideTheHookAndHoldsItsDescriptorUntilAllHaveEnded) {
  const std::string lock = dir_ + "/lock";
  base::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The command stays until it has been looked at.
  const std::string go = dir_ + "/go";
  Command c = supervised("setsid sleep 100 </dev/null >/dev/null 2>&1 & echo $$; echo ready; while [ ! -e '" + go +
                         "' ]; do sleep 0.01; done; exit 0");
  c.pre_exec = [] { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno; };
  c.held_by_supervisor = held.get();
  Child child = start(c);
  held.reset();
  auto no_new_privs = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("NoNewPrivs:")) return line.substr(11).find('1') != std::string::npos;
    }
    return false;
  };
  EXPECT_FALSE(no_new_privs(*child.pid()));
  base::UniqueFd other(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  run([&]() -> awaitable<void> {
    auto out = child.take_stdout();
    const std::vector<pid_t> command = pids_before_ready(co_await read_lines(*out, 2));
    EXPECT_TRUE(command.size() == 1 && no_new_privs(command[0]));
    std::ofstream(go) << "";
    auto status = co_await child.wait();
    EXPECT_TRUE(status && status->success());
  }());
  // Free once the supervisor is gone, not before.
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

INSTANTIATE_TEST_SUITE_P(Only, SupervisedTest, ::testing::Values(Way::kForkExec),
                         [](const auto&) { return "ForkExec"; });

}  // namespace
}  // namespace brelm::process
