// Whole-process costs of the executable: `brelm --version` and `--help`
// beside an empty C++ program (start-up work the command does not need
// shows as the difference; peak RSS as the counter `max_rss_kib`), and
// `brelm run` to the first byte of its answer against the scripted
// provider on loopback.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "routes/models_cache.h"
#include "tests/support/scripted_provider.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, when piped
};

Child spawn(const std::vector<std::string>& argv, bool pipe_out,
            const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int fds[2] = {-1, -1};
  if (pipe_out) {
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_out) {
    ::close(fds[1]);
    child.out = fds[0];
  }
  return child;
}

// Waits for the child; its resource usage.
rusage reap(const Child& child) {
  int status = 0;
  rusage usage{};
  ::wait4(child.pid, &status, 0, &usage);
  if (child.out >= 0) ::close(child.out);
  return usage;
}

// The command's own peak resident set, measured through the probe.
long peak_rss_kib(const std::vector<std::string>& argv) {
  std::vector<std::string> probed{RSS_PROBE};
  probed.insert(probed.end(), argv.begin(), argv.end());
  Child child = spawn(probed, true);
  char buf[64] = {};
  const ssize_t n = ::read(child.out, buf, sizeof buf - 1);
  reap(child);
  return n > 0 ? std::atol(buf) : -1;
}

// Times whole runs of the command. Its page faults per run are the figure
// least moved by other load on the machine (each costs microseconds: the
// loader's relocations touch every page they write).
void run_to_exit(benchmark::State& state, const std::vector<std::string>& argv) {
  long faults = 0;
  for (auto _ : state) {
    const rusage usage = reap(spawn(argv, false));
    faults += usage.ru_minflt + usage.ru_majflt;
  }
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
  state.counters["max_rss_kib"] = static_cast<double>(peak_rss_kib(argv));
}

void BM_EmptyProgram(benchmark::State& state) { run_to_exit(state, {EMPTY_EXE}); }
void BM_BrelmVersion(benchmark::State& state) { run_to_exit(state, {BRELM_EXE, "--version"}); }
void BM_BrelmHelp(benchmark::State& state) { run_to_exit(state, {BRELM_EXE, "--help"}); }
BENCHMARK(BM_EmptyProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrelmVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrelmHelp)->Unit(benchmark::kMillisecond);

// Another build of the executable beside this one in the same run (before
// and after a change): BRELM_START_BENCH_BASE=/path/to/old/brelm.
[[maybe_unused]] const bool base_registered = [] {
  const char* base = std::getenv("BRELM_START_BENCH_BASE");
  if (base == nullptr || *base == '\0') return false;
  const std::string exe(base);
  benchmark::RegisterBenchmark("BM_BaseVersion", [exe](benchmark::State& state) {
    run_to_exit(state, {exe, "--version"});
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_BaseHelp", [exe](benchmark::State& state) {
    run_to_exit(state, {exe, "--help"});
  })->Unit(benchmark::kMillisecond);
  return true;
}();

// `brelm run` from spawn to the first byte of the answer on its standard
// output; the rest of the run (tear-down, flush) is not timed.
void BM_RunToFirstByte(benchmark::State& state) {
  using brelm::testing::ScriptedProvider;
  using brelm::testing::ScriptedReply;
  ScriptedProvider provider(brelm::testing::WireApi::kChatCompletions);
  char pattern[] = "/tmp/brelm-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path home = root / "home";
  fs::create_directories(home / "presets" / "llm");
  std::ofstream(home / "presets" / "llm" / "scripted.json")
      << R"({"id":"scripted","name":"Scripted","api":"openai-completions","channels":[{"id":"api",)"
         R"("label":"API","base_url":")" + provider.base_url() +
             R"(","supported_auth":["api_key_env"],"default_auth":"api_key_env"}]})";
  brelm::config::ModelInfo m;
  m.id = "m";
  m.name = "m";
  auto cache = brelm::routes::model_fetcher::cache_file_path(home / "cache", "scripted", "api");
  (void)brelm::routes::model_fetcher::write_cache(*cache, {m});
  const std::vector<std::string> argv{BRELM_EXE, "--home", home.string(), "--workspace",
                                      root.string(), "--log-file", "false", "run", "hi"};
  for (auto _ : state) {
    state.PauseTiming();
    // The first turn also asks for a session title; that request gets its
    // own answer so the turn's reply is the one that streams.
    provider.when_body_contains("Generate the session title", ScriptedReply().text("Bench"));
    provider.enqueue(ScriptedReply().text("first byte"));
    state.ResumeTiming();
    Child child = spawn(argv, true, {"SCRIPTED_API_API_KEY=sk-bench"});
    char byte = 0;
    if (::read(child.out, &byte, 1) != 1) state.SkipWithError("no output");
    state.PauseTiming();
    reap(child);
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_RunToFirstByte)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
