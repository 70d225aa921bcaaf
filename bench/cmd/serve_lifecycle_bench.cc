// The serve lifecycle's process costs: `brelm serve --port 0` from spawn to
// its ready line on stdout, in an empty home and in one holding 3,000
// stored sessions (start-up must not read them), beside `brelm --version`
// in the same run; and SIGINT to exit with no session live.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_harness.h"

namespace {

namespace fs = std::filesystem;
using brelm::bench::BenchHome;
using brelm::bench::Child;
using brelm::bench::reap;
using brelm::bench::spawn;

std::vector<std::string> serve_argv(const BenchHome& h) {
  return {BRELM_EXE, "--home",   h.home.string(), "--workspace", h.workspace.string(),
          "--log-file", "false", "serve",         "--port",      "0"};
}

// Reads the child's stdout up to the end of its first line.
bool read_ready_line(const Child& child) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(child.out, &c, 1);
    if (n != 1) return false;
    if (c == '\n') return true;
  }
}

void stop(const Child& child) {
  ::kill(child.pid, SIGINT);
  reap(child);
  ::close(child.out);
}

// One stored session (from a real run), copied under fresh names.
void store_sessions(BenchHome& h, int count) {
  using brelm::testing::ScriptedReply;
  h.title_reply();
  h.provider.enqueue(ScriptedReply().text("stored"));
  (void)brelm::bench::run_to_end(h.run_argv("hi"), BenchHome::run_env());
  fs::path first;
  for (const auto& e : fs::recursive_directory_iterator(h.home / "sessions")) {
    if (e.path().extension() == ".jsonl") first = e.path();
  }
  if (first.empty()) return;
  for (int i = 1; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012d.jsonl", i);
    fs::copy_file(first, first.parent_path() / name, fs::copy_options::overwrite_existing);
  }
}

void BM_ServeToReadyLine(benchmark::State& state) {
  BenchHome h;
  if (state.range(0) > 0) store_sessions(h, static_cast<int>(state.range(0)));
  std::size_t stored = 0;
  if (fs::exists(h.home / "sessions")) {
    for (const auto& e : fs::recursive_directory_iterator(h.home / "sessions")) {
      stored += e.path().extension() == ".jsonl" ? 1 : 0;
    }
  }
  state.counters["stored_sessions"] = static_cast<double>(stored);
  const auto argv = serve_argv(h);
  for (auto _ : state) {
    Child child = spawn(argv, true, BenchHome::run_env());
    if (!read_ready_line(child)) state.SkipWithError("no ready line");
    state.PauseTiming();
    stop(child);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServeToReadyLine)->Arg(0)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_VersionBeside(benchmark::State& state) {
  for (auto _ : state) reap(spawn({BRELM_EXE, "--version"}, false));
}
BENCHMARK(BM_VersionBeside)->Unit(benchmark::kMillisecond)->Iterations(20);

// From SIGINT to the process's end, no session live.
void BM_InterruptToExit(benchmark::State& state) {
  BenchHome h;
  const auto argv = serve_argv(h);
  for (auto _ : state) {
    state.PauseTiming();
    Child child = spawn(argv, true, BenchHome::run_env());
    if (!read_ready_line(child)) state.SkipWithError("no ready line");
    state.ResumeTiming();
    ::kill(child.pid, SIGINT);
    int status = 0;
    reap(child, &status);
    state.PauseTiming();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("unclean exit");
    ::close(child.out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InterruptToExit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
