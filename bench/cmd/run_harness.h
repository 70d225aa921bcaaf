// What the executable's benchmarks share: child processes of the real
// `brelm` (spawned, timed, their resource use and peak memory read), and a
// bench home whose one route answers from the scripted provider on
// loopback.
//
// BRELM_BENCH_WRAP, when set, is put before the command of every run that
// `run_to_end` and `peak_rss_kib` make (split at spaces): a profiler or tracer, e.g.
// "strace -f -c -o /tmp/trace" or "heaptrack -o /tmp/heap". Timed figures
// are then the wrapped ones.
//
// A run of `run_to_end` or `peak_rss_kib` is bounded: one still going
// after BRELM_BENCH_RUN_SECONDS (default 120) is killed with its whole
// process group, said on stderr, and counts as failed, so a command that
// hangs stops its benchmark with an error rather than the whole bench run.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_provider.h"

namespace brelm::bench {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, when piped
  int in = -1;   // write end of its standard input, when piped
};

// Starts `argv` (argv[0] a path) with this process's environment, where
// `extra_env` ("NAME=value" each) adds or replaces variables; standard error goes to /dev/null, standard input too unless
// piped.
Child spawn(const std::vector<std::string>& argv, bool pipe_out,
            const std::vector<std::string>& extra_env = {}, bool pipe_in = false);
// Waits for the child; its resource usage and exit status.
rusage reap(const Child& child, int* status = nullptr);

// The command's own peak resident set in KiB, measured through the probe
// program (a child's peak would else count what it shared with this
// process before exec); -1 when the probe gave none. `exited_0`, when
// given, tells whether the command exited 0.
long peak_rss_kib(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extra_env = {}, bool* exited_0 = nullptr);

// One whole run of a command: its wall time from spawn to exit, its CPU
// (user and system, every thread), its standard output, and whether it
// exited 0.
struct RunResult {
  double wall_s = 0;
  double cpu_s = 0;
  std::string out;
  bool ok = false;
};
RunResult run_to_end(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {});

// Median, lowest and highest of a sample (all 0 when empty).
struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> values);

// A temporary home whose preset catalogue holds the route "scripted-api"
// on a scripted provider (chat completions unless another API is named),
// its model list cached, and an empty workspace directory beside it;
// removed with the value.
struct BenchHome {
  explicit BenchHome(testing::WireApi api = testing::WireApi::kChatCompletions);
  ~BenchHome();
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  // `brelm run <prompt>` of `exe` in this home and workspace, without a
  // log file.
  std::vector<std::string> run_argv(std::string prompt, const std::string& exe = BRELM_EXE) const;
  // The environment a run needs (the route's API key).
  static std::vector<std::string> run_env();
  // The first turn also asks for a session title; that request gets its
  // own answer so the turn's replies are the ones queued.
  void title_reply();

  testing::ScriptedProvider provider;
  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path workspace;
};

// The provider's reply holding one tool call of `tool` with `arguments`
// (JSON text) under the id `id`.
testing::ScriptedReply tool_call_reply(std::string id, std::string tool, std::string arguments);

// `program` found along PATH, as `run` finds a bare command.
std::string on_path(const std::string& program);

}  // namespace brelm::bench
