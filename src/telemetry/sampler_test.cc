// The process sampler over a made-up /proc (exact figures on a manual
// clock) and over the real one with real child processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/test_files.h"
#include "telemetry/sampler.h"
#include "trace/labels.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::TempDir;
using namespace std::chrono_literals;

constexpr std::int64_t kBoot = 1'700'000'000;
const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

std::string label_of(std::string_view name) { return std::string(trace::program_label(name)); }

TEST(CpuPercentTest, IntervalsAgesAndRounding) {
  struct Case {
    std::uint64_t cpu;
    std::optional<std::uint64_t> previous;
    std::int64_t age_ms;
    std::uint64_t interval_ms;
    double want;
  };
  const Case cases[] = {
      {1500, 1000, 99'000, 10'000, 5.0},    // 500 ms over 10 s
      {500, std::nullopt, 1'000, 10'000, 50.0},  // new: over its own age
      {500, std::nullopt, 60'000, 10'000, 5.0},  // new but older than the interval
      {5, std::nullopt, 0, 10'000, 500.0},       // an age of 0 counts as 1 ms
      {5, std::nullopt, -3'000, 10'000, 500.0},  // started "after" now
      {900, 1000, 1'000, 10'000, 0.0},           // CPU time never goes back
      {1000, 0, 1'000, 0, 0.0},                  // no interval: 0
      {2500, 0, 1'000, 1'000, 250.0},            // several processors
      {1, 0, 1'000, 6'000, 0.0},                 // 0.0166... rounds to 0.0
      {1, 0, 1'000, 2'000, 0.1},                 // 0.05 rounds away from zero
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(cpu_percent(c.cpu, c.previous, c.age_ms, c.interval_ms), c.want)
        << c.cpu << " " << c.age_ms << " " << c.interval_ms;
  }
}

TEST(ProcStatTest, ReadsTheFieldsAfterTheLastParenthesis) {
  // pid (comm) state ppid ... utime(14) stime(15) ... starttime(22) vsize rss(24)
  const std::string line =
      "4242 (a) b) (c) S 17 4242 4242 0 -1 4194560 500 0 0 0 250 50 0 0 20 0 1 0 3000 "
      "1000000 25 18446744073709551615\n";
  auto info = parse_proc_stat(line, kBoot, 100, 4096);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, 4242u);
  EXPECT_EQ(info->parent_pid, 17u);
  EXPECT_EQ(info->name, "a) b) (c");
  EXPECT_EQ(info->cpu_time_ms, 3000u);
  EXPECT_EQ(info->start_time, kBoot + 30);
  EXPECT_EQ(info->memory_bytes, 25u * 4096);
  for (std::string_view bad : {"", "12 (x", "12 (x) S 1 2", "x (y) S 1 2 3 4 5 6 7 8 9 10 11 12 13"}) {
    EXPECT_FALSE(parse_proc_stat(bad, kBoot, 100, 4096)) << bad;
  }
}

// A /proc of our own: "stat" with the boot time and one "<pid>/stat" per
// process, rewritten in place as the test goes.
class FakeProc {
 public:
  FakeProc() { dir_.write("stat", "cpu  1 2 3\nbtime " + std::to_string(kBoot) + "\n"); }
  const fs::path& root() const { return dir_.path(); }

  // start: seconds after boot; cpu: milliseconds.
  void set(std::uint32_t pid, std::uint32_t ppid, std::string_view name, std::int64_t start,
           std::uint64_t cpu_ms, std::uint64_t rss_pages = 1) {
    dir_.write(std::to_string(pid) + "/stat",
               std::to_string(pid) + " (" + std::string(name) + ") S " + std::to_string(ppid) +
                   " 1 1 0 -1 0 0 0 0 0 " + std::to_string(cpu_ms / 10) + " 0 0 0 20 0 1 0 " +
                   std::to_string(start * 100) + " 0 " + std::to_string(rss_pages) + " 0\n");
  }
  void remove(std::uint32_t pid) { fs::remove_all(dir_ / std::to_string(pid)); }

 private:
  TempDir dir_;
};

TEST(SamplerTest, DescendantsWithTheirUsageFromTheTable) {
  FakeProc proc;
  auto clock = std::make_shared<base::ManualClock>(base::WallTime(std::chrono::seconds(kBoot + 100)));
  proc.set(10, 1, "brelm", 0, 1000, 100);
  proc.set(30, 10, "sh", 50, 2000);
  proc.set(20, 30, "Git.EXE", 60, 100);  // a grandchild, listed by pid
  proc.set(40, 1, "other-tree", 0, 100);
  proc.set(50, 40, "sleep", 0, 100);
  Sampler sampler(10, label_of, clock, ProcessTable(proc.root()));

  clock->advance(10s);
  proc.set(10, 1, "brelm", 0, 1500, 100);
  proc.set(30, 10, "sh", 50, 12000);
  proc.set(60, 10, "node", 109, 500, 3);  // new: one second old
  proc.set(20, 30, "Git.EXE", 99, 0);     // id reused by a new process
  ProcessSample s = sampler.sample();

  EXPECT_EQ(s.interval_ms, 10'000u);
  EXPECT_EQ(s.main, (ProcessUsage{10, 1500, 5.0, 100 * kPage}));
  ASSERT_EQ(s.children.size(), 3u);
  EXPECT_EQ(s.children[0], (ChildUsage{20, 30, "git", "2023-11-14T22:14:59Z", 0, 0.0, kPage}));
  EXPECT_EQ(s.children[1], (ChildUsage{30, 10, "sh", "2023-11-14T22:14:10Z", 12000, 100.0, kPage}));
  EXPECT_EQ(s.children[2], (ChildUsage{60, 10, "node", "2023-11-14T22:15:09Z", 500, 50.0, 3 * kPage}));
  EXPECT_EQ(s.children_total, (ChildrenTotal{3, 150.0, 5 * kPage}));

  // Children gone, the clock unchanged: no interval, nothing measured.
  proc.remove(20);
  proc.remove(30);
  proc.remove(60);
  s = sampler.sample();
  EXPECT_EQ(s.interval_ms, 0u);
  EXPECT_TRUE(s.children.empty());
  EXPECT_EQ(s.children_total, (ChildrenTotal{0, 0.0, 0}));
  EXPECT_EQ(s.main.cpu_percent, 0.0);

  // Our own process missing from the table: zeros.
  proc.remove(10);
  clock->advance(1s);
  EXPECT_EQ(sampler.sample().main, ProcessUsage{});
}

pid_t spawn(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

TEST(SamplerTest, RealChildrenAndGrandchildren) {
  const pid_t sleeper = spawn({"sleep", "30"});
  const pid_t busy = spawn({"sh", "-c", "sleep 30 & while :; do :; done"});
  Sampler sampler(static_cast<std::uint32_t>(::getpid()), label_of);

  // Sampled every 200 ms until the busy shell has been seen working and
  // its child has started (the bound only keeps a broken build from
  // hanging).
  ProcessSample s;
  const ChildUsage* shell = nullptr;
  const ChildUsage* grandchild = nullptr;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(200ms);
    s = sampler.sample();
    shell = grandchild = nullptr;
    for (const ChildUsage& c : s.children) {
      if (c.pid == static_cast<std::uint32_t>(busy)) shell = &c;
      if (c.parent_pid == static_cast<std::uint32_t>(busy)) grandchild = &c;
    }
    if (shell != nullptr && shell->cpu_percent > 0 && grandchild != nullptr) break;
  }
  ::kill(sleeper, SIGKILL);
  ::kill(busy, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ::waitpid(busy, nullptr, 0);

  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->program, "sh");
  EXPECT_GT(shell->cpu_percent, 0.0);
  EXPECT_GT(shell->memory_bytes, 0u);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(grandchild->program, "sleep");
  bool saw_sleeper = false;
  for (const ChildUsage& c : s.children) {
    if (c.pid == static_cast<std::uint32_t>(sleeper)) {
      saw_sleeper = true;
      EXPECT_EQ(c.program, "sleep");
      EXPECT_EQ(c.parent_pid, static_cast<std::uint32_t>(::getpid()));
    }
  }
  EXPECT_TRUE(saw_sleeper);
  for (std::size_t i = 1; i < s.children.size(); ++i) {
    EXPECT_LT(s.children[i - 1].pid, s.children[i].pid);
  }
  EXPECT_EQ(s.main.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(s.main.memory_bytes, 0u);
  EXPECT_GE(s.interval_ms, 200u);
}

}  // namespace
}  // namespace brelm::telemetry
