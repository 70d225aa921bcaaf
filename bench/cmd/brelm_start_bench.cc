// Whole-process costs of the executable: `brelm --version` and `--help`
// beside an empty C++ program (start-up work the command does not need
// shows as the difference; peak RSS as the counter `max_rss_kib`),
// `brelm run` to the first byte of its answer against the scripted
// provider on loopback, and to its first model request with stdio MCP
// servers configured, beside those servers' own start.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
  int in = -1;   // write end of its standard input, when piped
};

Child spawn(const std::vector<std::string>& argv, bool pipe_out,
            const std::vector<std::string>& extra_env = {}, bool pipe_in = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_fds[2] = {-1, -1};
  // The parent's ends are close-on-exec: a later child must not hold them
  // (a server whose stdin stays open elsewhere never sees its end).
  if (pipe_in) {
    if (::pipe2(in_fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, in_fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int fds[2] = {-1, -1};
  if (pipe_out) {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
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
  if (pipe_in) {
    ::close(in_fds[0]);
    child.in = in_fds[1];
  }
  return child;
}

// Waits for the child; its resource usage.
rusage reap(const Child& child) {
  int status = 0;
  rusage usage{};
  if (child.in >= 0) ::close(child.in);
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

// A home whose preset catalogue holds the route "scripted-api" on a
// scripted provider, its model list cached; removed with the value.
struct BenchHome {
  brelm::testing::ScriptedProvider provider{brelm::testing::WireApi::kChatCompletions};
  fs::path root;
  fs::path home;

  BenchHome() {
    char pattern[] = "/tmp/brelm-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    home = root / "home";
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
  }
  ~BenchHome() { fs::remove_all(root); }

  std::vector<std::string> run_argv(std::string prompt) const {
    return {BRELM_EXE, "--home", home.string(), "--workspace", root.string(), "--log-file", "false",
            "run", std::move(prompt)};
  }
  // The first turn also asks for a session title; that request gets its
  // own answer so the turn's reply is the one that streams.
  void title_reply() {
    provider.when_body_contains("Generate the session title",
                                brelm::testing::ScriptedReply().text("Bench"));
  }
};

// `brelm run` from spawn to the first byte of the answer on its standard
// output; the rest of the run (tear-down, flush) is not timed.
void BM_RunToFirstByte(benchmark::State& state) {
  using brelm::testing::ScriptedReply;
  BenchHome h;
  const std::vector<std::string> argv = h.run_argv("hi");
  for (auto _ : state) {
    state.PauseTiming();
    h.title_reply();
    h.provider.enqueue(ScriptedReply().text("first byte"));
    state.ResumeTiming();
    Child child = spawn(argv, true, {"SCRIPTED_API_API_KEY=sk-bench"});
    char byte = 0;
    if (::read(child.out, &byte, 1) != 1) state.SkipWithError("no output");
    state.PauseTiming();
    reap(child);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunToFirstByte)->Unit(benchmark::kMillisecond)->Iterations(20);

// A BenchHome whose settings.yaml names `servers` stdio MCP servers.
struct McpBenchHome : BenchHome {
  explicit McpBenchHome(int servers) {
    if (servers == 0) return;
    std::ofstream settings(home / "settings.yaml");
    settings << "mcp:\n  servers:\n";
    for (int i = 0; i < servers; ++i) {
      settings << "    s" << i << ": {transport: stdio, command: node, args: [\"" << MCP_FIXTURE
               << "\", echo]}\n";
    }
  }

  // One `brelm run` from spawn to its first model request, in seconds;
  // nullopt when no request came.
  std::optional<double> run_to_first_request() {
    using brelm::testing::ScriptedReply;
    title_reply();
    auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto mu = std::make_shared<std::mutex>();
    provider.when(
        [first, mu](const brelm::testing::RecordedRequest& r) {
          if (r.body.find("Generate the session title") != std::string::npos) return false;
          std::lock_guard lock(*mu);
          *first = std::chrono::steady_clock::now();
          return true;
        },
        ScriptedReply().text("answer"));
    const auto start = std::chrono::steady_clock::now();
    Child child = spawn(run_argv("hi"), true, {"SCRIPTED_API_API_KEY=sk-bench"});
    char buf[512];
    while (::read(child.out, buf, sizeof buf) > 0) {
    }
    reap(child);
    std::lock_guard lock(*mu);
    if (!*first) return std::nullopt;
    return std::chrono::duration<double>(**first - start).count();
  }
};

// `program` found along PATH, as `run` finds a bare command.
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return program;
}

// Sends `line` to a server and reads until the answer with `id` has come.
bool exchange(const Child& server, const std::string& line, std::string_view id) {
  if (::write(server.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string seen;
  char buf[4096];
  while (seen.find(id) == std::string::npos) {
    const ssize_t n = ::read(server.out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The servers' own start as `run` meets it, one after the other, in
// seconds: spawn, initialize and its answer (a client may send nothing
// else before it), then tools/list and its answer, over plain pipes. The
// servers end after the measurement.
std::optional<double> servers_own_start(int count) {
  static const std::string node = on_path("node");
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  const std::string list =
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  std::vector<Child> servers;
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count && ok; ++i) {
    servers.push_back(spawn({node, MCP_FIXTURE, "echo"}, true, {}, true));
    ok = exchange(servers.back(), initialize, "\"id\":1") &&
         exchange(servers.back(), list, "\"id\":2");
  }
  const auto end = std::chrono::steady_clock::now();
  for (const Child& server : servers) reap(server);  // stdin closes: the server ends
  if (!ok) return std::nullopt;
  return std::chrono::duration<double>(end - start).count();
}

// `brelm run` from spawn to its first model request, without MCP servers
// (argument 0) and with that many stdio servers (the scripted fixture in
// echo mode, which answers as soon as node has started). `run` sends its
// prompt once the servers are up.
void BM_RunToFirstRequest(benchmark::State& state) {
  McpBenchHome h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::optional<double> took = h.run_to_first_request();
    if (!took) {
      state.SkipWithError("no model request");
      break;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_RunToFirstRequest)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_McpServersOwnStart(benchmark::State& state) {
  for (auto _ : state) {
    const std::optional<double> took = servers_own_start(static_cast<int>(state.range(0)));
    if (!took) {
      state.SkipWithError("server did not answer");
      break;
    }
    state.SetIterationTime(*took);
  }
}
BENCHMARK(BM_McpServersOwnStart)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// What two stdio MCP servers add to `run` before its first model request
// beyond their own start: each iteration measures, back to back, a run
// with the servers, one without, and the servers' own start, so that a
// change of the machine's load between them counts little. The time is the
// run with the servers; the counters give the median, lowest and highest
// difference (with servers) - (without) - (own start), in milliseconds.
void BM_McpStartOverhead(benchmark::State& state) {
  McpBenchHome with(2);
  McpBenchHome without(0);
  std::vector<double> overhead_ms;
  for (auto _ : state) {
    const std::optional<double> a = with.run_to_first_request();
    const std::optional<double> b = without.run_to_first_request();
    const std::optional<double> c = servers_own_start(2);
    if (!a || !b || !c) {
      state.SkipWithError("a measurement failed");
      break;
    }
    state.SetIterationTime(*a);
    overhead_ms.push_back((*a - *b - *c) * 1000);
  }
  if (overhead_ms.empty()) return;
  std::sort(overhead_ms.begin(), overhead_ms.end());
  state.counters["overhead_median_ms"] = overhead_ms[overhead_ms.size() / 2];
  state.counters["overhead_min_ms"] = overhead_ms.front();
  state.counters["overhead_max_ms"] = overhead_ms.back();
}
BENCHMARK(BM_McpStartOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
