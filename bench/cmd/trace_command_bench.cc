// `brelm trace` of the session-log benchmark's generated log
// (bench/session_log/generated_log.h; BRELM_SESSION_LOG_BENCH_MB=100 for
// the full size), stored in a home of its own: the whole process (wall
// time, `cpu_ms`), its peak resident set (`max_rss_kib`), and beside it, in
// the same run, a pass that only reads and decodes the same file a chunk
// at a time (`decode_ms`, `decode_cpu_ms`; `ratio` and `cpu_ratio` are the
// command's over it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "generated_log.h"
#include "session_log/codec.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "5f0e3c1a-9b2d-4e8f-a7c6-1d2e3f405162";

// A home holding the generated log as one stored session, made once.
struct Home {
  fs::path dir;
  fs::path log;

  static const Home& get() {
    static const Home h;
    return h;
  }

 private:
  Home() {
    char tmpl[] = "/tmp/brelm-trace-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "sessions" / "project");
    log = dir / "sessions" / "project" / (std::string(kId) + ".jsonl");
    std::ofstream out(log, std::ios::binary);
    for (std::string_view line : brelm::bench::GeneratedLog::get().lines()) {
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      out.put('\n');
    }
    std::ofstream(dir / "installation_id") << "0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e\n";
  }
};

// What one `brelm --home <home> trace <id>` took, its output dropped. It
// runs under the small rss_probe, so that its peak resident set is its
// own, not the benchmark's (a child shares its parent's memory until it
// executes); the CPU time counts the probe's waited-for child.
struct Ran {
  long max_rss_kib = 0;
  double cpu_s = 0;
};

Ran run_trace(const Home& h) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv{RSS_PROBE, BRELM_EXE, "--home", h.dir.string(), "trace", kId};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Ran{std::atol(text.c_str()), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

double process_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads the log 1 MiB at a time and decodes every line, keeping nothing.
size_t decode_only(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<char> chunk(1 << 20);
  std::string pending;
  size_t decoded = 0;
  auto take = [&decoded](std::string_view line) {
    if (line.empty()) return;
    auto e = brelm::session_log::read_log_entry(line);
    decoded += static_cast<bool>(e);
    benchmark::DoNotOptimize(e);
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
      if (pending.empty()) {
        take(data.substr(0, end));
      } else {
        pending.append(data.substr(0, end));
        take(pending);
        pending.clear();
      }
      data.remove_prefix(end + 1);
    }
    pending.append(data);
  }
  take(pending);
  ::close(fd);
  return decoded;
}

void BM_TraceCommand(benchmark::State& state) {
  const Home& h = Home::get();
  long rss = 0;
  double trace_s = 0, trace_cpu_s = 0;
  double decode_s = 0, decode_cpu_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Ran ran = run_trace(h);
    const auto t1 = Clock::now();
    const double c1 = process_cpu_s();
    benchmark::DoNotOptimize(decode_only(h.log));
    const double c2 = process_cpu_s();
    const auto t2 = Clock::now();
    rss = std::max(rss, ran.max_rss_kib);
    trace_s += std::chrono::duration<double>(t1 - t0).count();
    trace_cpu_s += ran.cpu_s;
    decode_s += std::chrono::duration<double>(t2 - t1).count();
    decode_cpu_s += c2 - c1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["max_rss_kib"] = static_cast<double>(rss);
  state.counters["cpu_ms"] = 1000.0 * trace_cpu_s / n;
  state.counters["decode_ms"] = 1000.0 * decode_s / n;
  state.counters["decode_cpu_ms"] = 1000.0 * decode_cpu_s / n;
  state.counters["ratio"] = trace_s / decode_s;
  state.counters["cpu_ratio"] = trace_cpu_s / decode_cpu_s;
  state.counters["log_mb"] =
      static_cast<double>(brelm::bench::GeneratedLog::get().bytes()) / (1 << 20);
}
BENCHMARK(BM_TraceCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
